#include "api/api.hpp"

#include <stdexcept>

namespace tolvar::api {

http::Response err(unsigned status, std::string_view message) {
  http::Response r;
  r.status = status;
  r.body.reserve(message.size() + 14);
  r.body += "{\"message\":";
  platform::json::write_string(r.body, message);
  r.body += '}';
  r.headers.set("content-type", "application/json");
  return r;
}

http::Response not_implemented() {
  return err(501, "not implemented");
}

std::string percent_decode(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex(text[i + 1]);
      int lo = hex(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

void throw_exception_from_error(const Refusal& e, const boost::source_location&) {
  throw std::runtime_error("request refused with status " + std::to_string(e.response.status));
}

http::Response query_refusal(const platform::json::Error& e) {
  // The JSON layer's query errors already read "Failed to deserialize query string: ...".
  return err(400, "invalid query: " + e.message());
}

http::Response body_read_refusal(const http::BodyError& e) {
  return err(e.is_length_limit() ? 413 : 400, "Failed to buffer the request body: " + e.message());
}

http::Response body_refusal(const platform::json::Error& e) {
  return err(400, "invalid body: " + e.to_string());
}

}  // namespace tolvar::api
