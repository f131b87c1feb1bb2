#pragma once
// A real server on a free loopback port, run by two threads, for the tests that talk to it over
// sockets. Derived fixtures give the handler and say how to release what their handlers hold.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "http/server.hpp"

namespace tolvar::test_support {

class LiveServerTest : public ::testing::Test {
 protected:
  void start_server(http::Handler handler, http::Limits limits = {}) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(fd, 128), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    auto server =
        http::Server::create(ioc_.get_executor(), fd, nullptr, std::move(handler), limits);
    ASSERT_TRUE(server);
    server_ = *server;
    done_ = done_promise_.get_future().share();
    boost::asio::co_spawn(
        ioc_, server_->run(),
        [this](std::exception_ptr, boost::system::result<void, http::ServeError> r) {
          done_promise_.set_value(r.has_value());
        });
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }

  // Closes every connection, waits for the server to end, lets held handlers finish through
  // `release`, and stops the threads.
  void stop_server(const std::function<void()>& release) {
    if (server_) {
      server_->force_close();
      done_.wait_for(std::chrono::seconds(30));
    }
    release();
    work_.reset();
    ioc_.stop();
    for (auto& t : threads_) t.join();
  }

  bool drained_within(std::chrono::seconds limit) {
    return done_.wait_for(limit) == std::future_status::ready;
  }

  boost::asio::io_context ioc_{2};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ =
      boost::asio::make_work_guard(ioc_);
  std::vector<std::thread> threads_;
  std::shared_ptr<http::Server> server_;
  std::promise<bool> done_promise_;
  std::shared_future<bool> done_;
  std::uint16_t port_ = 0;
  boost::asio::io_context client_ioc_;
};

}  // namespace tolvar::test_support
