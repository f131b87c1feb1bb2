#pragma once
// How route handlers read their requests and answer their failures: `err` is the one error
// answer of the API, `api::Qry` reads the query string into a typed record and `api::Body`
// reads the JSON body into one. Readers fail with the finished answer, so a handler that got
// its inputs can take them as well-formed.
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/assert/source_location.hpp>
#include <boost/system/result.hpp>
#include <platform/async/blocking.hpp>
#include <platform/json.hpp>
#include <platform/json_record.hpp>

#include "http/server.hpp"

namespace tolvar::api {

// The most a handler ever buffers of a request body (256 MiB).
inline constexpr std::size_t default_body_limit = 268'435'456;

// `status` with the JSON body {"message": message}, content type "application/json".
[[nodiscard]] http::Response err(unsigned status, std::string_view message);

// `status` with `body` written as compact JSON, content type "application/json".
[[nodiscard]] http::Response json_answer(unsigned status, const platform::json::Value& body);
// The same with `body` already written as JSON text.
[[nodiscard]] http::Response json_answer(unsigned status, std::string body);

// 501 "not implemented": the answer of a route whose handler is still to come.
[[nodiscard]] http::Response not_implemented();

// Work that makes something for the client of a request: it gets a handle that expires once that
// client has gone, and undoes what it made for a client gone before it was handed over.
using ForCaller = std::function<boost::asio::awaitable<void>(std::weak_ptr<const void> caller)>;

// Runs `work` for the client of `request` while it is there: its handle expires when the client
// is known to have gone (http::Request::hangup). The work is never cut short, so it can undo
// what it made; a client already gone when asked is not acted on, and `work` does not run.
// True when the client went, before or during the work: an answer is then read by nobody.
[[nodiscard]] boost::asio::awaitable<bool> while_heard(http::Request& request, ForCaller work);

// The documented shape of every error answer.
struct ErrMsg {
  std::string message;
};
TOLVAR_RECORD(ErrMsg, "Every non-2xx answer describes what went wrong.",
              TOLVAR_FIELD(message, "What went wrong"))

// The path filter of the kernel and terminal listings.
struct PathQ {
  std::optional<std::string> path;
};
TOLVAR_RECORD(PathQ, "The `path=` filter shared by the kernel and terminal listings.",
              TOLVAR_FIELD(path, "Keep only the entries bound to this notebook path"))

// Why a reader refused its input: the answer to send as it is.
struct Refusal {
  http::Response response;
};

[[noreturn]] void throw_exception_from_error(const Refusal& e, const boost::source_location& loc);

template <class T>
using Read = boost::system::result<T, Refusal>;

// The answers of the readers, exposed for handlers that read in their own way (MCP).
[[nodiscard]] http::Response query_refusal(const platform::json::Error& e);
[[nodiscard]] http::Response body_read_refusal(const http::BodyError& e);
[[nodiscard]] http::Response body_refusal(const platform::json::Error& e);

// A record read from the query string (the raw text after the first "?"): names the record
// does not have are ignored, a repeated name is refused, values convert to the member types.
template <platform::json::Record T>
struct Qry {
  T value;

  T& operator*() noexcept { return value; }
  const T& operator*() const noexcept { return value; }
  T* operator->() noexcept { return &value; }
  const T* operator->() const noexcept { return &value; }

  // 400 "invalid query: Failed to deserialize query string: ..." when it does not fit.
  [[nodiscard]] static Read<Qry> read(std::string_view query) {
    auto r = platform::json::read_query<T>(query);
    if (!r) return Refusal{query_refusal(r.error())};
    return Qry{std::move(*r)};
  }
  [[nodiscard]] static Read<Qry> read(const http::Request& request) {
    return read(request.query());
  }
};

// Parses a whole body already read: zero bytes read as "{}"; 400 "invalid body: ... at line L
// column C" when it is not one JSON value of type T. The content type is not looked at.
template <platform::json::Codable T>
[[nodiscard]] Read<T> parse_body(std::string_view text) {
  auto r = platform::json::read_text<T>(text.empty() ? std::string_view("{}") : text);
  if (!r) return Refusal{body_refusal(r.error())};
  return std::move(*r);
}

// Bodies from this size on are parsed on the blocking pool: parsing a few hundred megabytes
// would hold up every other connection of the loop.
inline constexpr std::size_t blocking_parse_size = 1 << 20;

// A value read from the request body, under the body limit. It consumes the body, so it is
// always the last input a handler reads.
template <platform::json::Codable T>
struct Body {
  T value;

  T& operator*() noexcept { return value; }
  const T& operator*() const noexcept { return value; }
  T* operator->() noexcept { return &value; }
  const T* operator->() const noexcept { return &value; }

  // 413 past the limit, 400 for any other failure to read or to parse. A big body is parsed on
  // `pool` when there is one; the text is let go as soon as it is parsed.
  [[nodiscard]] static boost::asio::awaitable<Read<Body>> read(
      http::Request& request, std::size_t limit = default_body_limit,
      boost::asio::thread_pool* pool = nullptr) {
    std::optional<Read<T>> parsed;
    {
      auto bytes = co_await request.read_body(limit);
      if (!bytes) co_return Refusal{body_read_refusal(bytes.error())};
      if (pool != nullptr && bytes->size() >= blocking_parse_size) {
        auto done = co_await platform::async::spawn_blocking(
            *pool, [&bytes] { return parse_body<T>(*bytes); });
        if (!done) co_return Refusal{err(500, done.error().message())};
        parsed.emplace(std::move(*done));
      } else {
        parsed.emplace(parse_body<T>(*bytes));
      }
    }
    if (!*parsed) co_return parsed->error();
    co_return Body{std::move(**parsed)};
  }
};

}  // namespace tolvar::api

namespace tolvar {
using api::err;
}
