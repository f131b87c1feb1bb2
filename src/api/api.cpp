#include "api/api.hpp"

#include <exception>
#include <stdexcept>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tolvar::api {

namespace {

namespace asio = boost::asio;

// Runs the work to its end; what it throws is kept for the caller, so that the race below ends
// with the work whatever it does.
asio::awaitable<void> run_to_end(const ForCaller& work, std::weak_ptr<const void> caller,
                                 std::exception_ptr& failed) {
  try {
    co_await work(std::move(caller));
  } catch (...) {
    failed = std::current_exception();
  }
}

// Lets the caller's handle go once the client has gone, then waits for the work to end.
asio::awaitable<void> forget_on_hangup(http::Request& request, std::shared_ptr<const void>& caller,
                                       bool& gone) {
  co_await request.hangup();
  gone = true;
  caller.reset();
  asio::steady_timer never(co_await asio::this_coro::executor,
                           asio::steady_timer::time_point::max());
  co_await never.async_wait(asio::use_awaitable);
}

}  // namespace

asio::awaitable<bool> while_heard(http::Request& request, ForCaller work) {
  using namespace asio::experimental::awaitable_operators;
  if (request.gone()) co_return true;
  std::shared_ptr<const void> caller = std::make_shared<int>(0);
  bool gone = false;
  std::exception_ptr failed;
  co_await (run_to_end(work, caller, failed) || forget_on_hangup(request, caller, gone));
  if (failed) std::rethrow_exception(failed);
  co_return gone;
}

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
