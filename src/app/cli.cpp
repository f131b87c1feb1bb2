#include "app/cli.hpp"

#include <algorithm>
#include <stdexcept>

#include <fmt/format.h>
#include <platform/file.hpp>
#include <platform/unicode.hpp>

namespace tolvar::cli {

void throw_exception_from_error(const Misuse& e, const boost::source_location&) {
  throw std::runtime_error(e.message);
}

namespace {

Misuse misuse(std::string message) {
  return Misuse{std::move(message), 2};
}

Misuse usage() {
  return misuse(std::string(usage_line));
}

std::vector<std::string> split_commas(std::string_view value) {
  std::vector<std::string> items;
  for (;;) {
    auto comma = value.find(',');
    items.emplace_back(value.substr(0, comma));
    if (comma == std::string_view::npos) return items;
    value.remove_prefix(comma + 1);
  }
}

}  // namespace

std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

boost::system::result<ServerArgs, Misuse> parse_server_args(std::span<const std::string> args,
                                                            std::string_view cwd) {
  ServerArgs out;
  out.root = std::string(cwd);
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    const std::string* value = i + 1 < args.size() ? &args[i + 1] : nullptr;
    auto need = [&]() -> boost::system::result<const std::string*, Misuse> {
      if (value == nullptr) return misuse(fmt::format("{} needs a value", arg));
      ++i;
      return value;
    };
    if (arg == "--host") {
      auto v = need();
      if (!v) return v.error();
      out.host = **v;
    } else if (arg == "--port") {
      auto v = need();
      if (!v) return v.error();
      auto port = parse_port(**v);
      if (!port) return misuse("--port must be a number");
      out.port = *port;
    } else if (arg == "--token") {
      // A missing or empty value would silently start an unprotected server.
      auto v = need();
      if (!v) return v.error();
      if ((*v)->empty()) return misuse("--token must not be empty");
      out.token = **v;
    } else if (arg == "--token-file") {
      auto v = need();
      if (!v) return v.error();
      out.token_file = **v;
    } else if (arg == "--trust-loopback") {
      out.trust_loopback = true;
    } else if (arg == "--root") {
      auto v = need();
      if (!v) return v.error();
      out.root = **v;
    } else if (arg == "--tls") {
      out.tls = true;
    } else if (arg == "--exec-allow") {
      auto v = need();
      if (!v) return v.error();
      out.exec_allow = split_commas(**v);
    } else if (arg == "--autorun") {
      auto v = need();
      if (!v) return v.error();
      out.autorun = **v;
    } else {
      return usage();
    }
  }
  if (out.token && out.token_file) {
    return misuse(fmt::format("--token and --token-file are mutually exclusive\n{}", usage_line));
  }
  return out;
}

std::optional<std::string> token_from_file_text(std::string_view text) {
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.remove_suffix(1);
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

boost::system::result<std::string, Misuse> read_token_file(const std::string& path) {
  auto fail = [&](std::string reason) {
    return misuse(fmt::format("cannot read token file {}: {}", path, reason));
  };
  auto text = platform::read_file(path);
  if (!text) return fail(text.error().reason());
  if (!platform::unicode::is_valid_utf8(*text)) return fail("stream did not contain valid UTF-8");
  auto token = token_from_file_text(*text);
  if (!token) return misuse(fmt::format("token file {} is empty", path));
  return boost::system::result<std::string, Misuse>(boost::system::in_place_value,
                                                    std::move(*token));
}

std::optional<std::string> token_warning(std::string_view token) {
  // The characters a URL carries as they are (RFC 3986's unreserved set).
  const bool plain = std::all_of(token.begin(), token.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.' || c == '~';
  });
  if (plain) return std::nullopt;
  return std::string(
      "warning: the token holds characters other than letters, digits, '-', '_', '.' and '~'; "
      "URLs compare their token= piece without percent-decoding, so clients that percent-encode "
      "it there (JupyterLab does on WebSocket URLs) are refused; the Authorization header is not "
      "affected");
}

std::optional<std::string> absolute_root(std::string_view root, std::string_view cwd) {
  if (root.empty()) return std::nullopt;
  std::string joined;
  if (root.front() == '/') {
    joined = root;
  } else {
    joined = cwd.ends_with('/') ? fmt::format("{}{}", cwd, root) : fmt::format("{}/{}", cwd, root);
  }
  // POSIX leaves a leading "//" to the implementation, so it is kept; three or more are one.
  bool two_slashes = joined.size() >= 2 && joined[0] == '/' && joined[1] == '/' &&
                     (joined.size() == 2 || joined[2] != '/');
  std::string out = two_slashes ? "//" : "/";
  std::string_view rest(joined);
  bool first = true;
  while (!rest.empty()) {
    auto slash = rest.find('/');
    auto part = rest.substr(0, slash);
    rest.remove_prefix(slash == std::string_view::npos ? rest.size() : slash + 1);
    if (part.empty() || part == ".") continue;
    if (!first) out += '/';
    out += part;
    first = false;
  }
  if (root.back() == '/' && out.back() != '/') out += '/';
  return out;
}

}  // namespace tolvar::cli
