#include "api/api.hpp"

#include <stdexcept>
#include <utility>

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

http::Response json_answer(unsigned status, const platform::json::Value& body) {
  http::Response r;
  r.status = status;
  platform::json::write(r.body, body);
  r.headers.set("content-type", "application/json");
  return r;
}

http::Response json_answer(unsigned status, std::string body) {
  http::Response r;
  r.status = status;
  r.body = std::move(body);
  r.headers.set("content-type", "application/json");
  return r;
}

http::Response not_implemented() {
  return err(501, "not implemented");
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
