#include <platform/base64.hpp>

#include <openssl/evp.h>

#include <array>
#include <cstddef>

namespace platform {

namespace {

// OpenSSL takes lengths as int: long inputs go through in pieces of whole groups.
constexpr std::size_t piece = std::size_t{3} << 28;  // bytes in, a multiple of 3

constexpr std::array<signed char, 256> decoding = [] {
  std::array<signed char, 256> t{};
  t.fill(-1);
  constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int i = 0; i < 64; ++i)
    t[static_cast<unsigned char>(alphabet[i])] = static_cast<signed char>(i);
  return t;
}();

int value_of(char c) {
  return decoding[static_cast<unsigned char>(c)];
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string out((bytes.size() + 2) / 3 * 4, '\0');
  std::size_t written = 0;
  for (std::size_t at = 0; at < bytes.size(); at += piece) {
    std::string_view part = bytes.substr(at, piece);
    written += static_cast<std::size_t>(::EVP_EncodeBlock(
        reinterpret_cast<unsigned char*>(out.data() + written),
        reinterpret_cast<const unsigned char*>(part.data()), static_cast<int>(part.size())));
  }
  out.resize(written);
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  if (!text.empty() && text.back() == '=') {
    padding = text[text.size() - 2] == '=' ? 2 : 1;
  }
  std::string_view body = text.substr(0, text.size() - padding);
  for (char c : body) {
    if (value_of(c) < 0) return std::nullopt;
  }
  // The bits after the last whole byte must be zero, or two texts would decode alike.
  if (padding == 1 && (value_of(body.back()) & 0x3) != 0) return std::nullopt;
  if (padding == 2 && (value_of(body.back()) & 0xF) != 0) return std::nullopt;

  std::string out(text.size() / 4 * 3, '\0');
  std::size_t written = 0;
  const std::size_t in_piece = piece / 3 * 4;
  for (std::size_t at = 0; at < text.size(); at += in_piece) {
    std::string_view part = text.substr(at, in_piece);
    int n = ::EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data() + written),
                              reinterpret_cast<const unsigned char*>(part.data()),
                              static_cast<int>(part.size()));
    if (n < 0) return std::nullopt;
    written += static_cast<std::size_t>(n);
  }
  // EVP_DecodeBlock counts the padding as zero bytes.
  out.resize(written - padding);
  return out;
}

}  // namespace platform
