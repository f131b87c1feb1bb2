#include <platform/percent.hpp>

#include <boost/url/encode.hpp>
#include <boost/url/encoding_opts.hpp>
#include <boost/url/pct_string_view.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include <platform/hex.hpp>

namespace platform {

namespace {

bool escape_at(std::string_view text, std::size_t i) {
  return i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0;
}

}  // namespace

std::string percent_decode(std::string_view text, bool plus_is_space) {
  // Boost.URL decodes well-formed text only: a "%" that starts no escape is written as "%25"
  // first, so that it decodes to itself.
  std::string escaped;
  std::size_t copied = 0;  // bytes of `text` already in `escaped`
  for (std::size_t i = text.find('%'); i != std::string_view::npos; i = text.find('%', i + 1)) {
    if (escape_at(text, i)) continue;
    escaped.append(text.substr(copied, i - copied)).append("%25");
    copied = i + 1;
  }
  std::string_view source = text;
  if (copied != 0) {
    escaped.append(text.substr(copied));
    source = escaped;
  }
  auto pct = boost::urls::make_pct_string_view(source);
  if (!pct) return std::string(text);  // not reached: every "%" now starts an escape
  boost::urls::encoding_opts opts;
  opts.space_as_plus = plus_is_space;
  return pct->decode(opts);
}

std::size_t percent_encoded_size(std::string_view text) {
  return boost::urls::encoded_size(text, boost::urls::unreserved_chars);
}

}  // namespace platform
