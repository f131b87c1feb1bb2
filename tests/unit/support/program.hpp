#pragma once
// The gateway's own route table and a state to serve it with, for the unit tests of the
// routes and of the documentation made from them.
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "api/app_state.hpp"
#include "api/router.hpp"
#include "app/features.hpp"
#include "kernels/registry.hpp"
#include "mcp/mcp.hpp"
#include "notebooks/watch.hpp"
#include "terminals/term.hpp"

namespace tolvar::test_support {

// Built once: the declarations never change.
inline std::shared_ptr<const router::Table> program_table() {
  static const std::shared_ptr<const router::Table> table = [] {
    auto built = router::Table::build(app::routes());
    if (!built) {
      ADD_FAILURE() << built.error();
      std::abort();
    }
    return *built;
  }();
  return table;
}

inline const help::Docs& program_docs() {
  return program_table()->docs();
}

// A loop of its own for the tasks of the registries these states share; it runs until the
// test program ends.
inline boost::asio::any_io_executor background_executor() {
  static boost::asio::io_context* const loop = [] {
    auto* io = new boost::asio::io_context;
    std::thread([io] {
      auto work = boost::asio::make_work_guard(*io);
      io->run();
    }).detach();
    return io;
  }();
  return loop->get_executor();
}

// A state with a blocking pool of its own, the served root, the token, a watcher and empty
// kernel and terminal registries (no test here starts a kernel or a terminal through them).
inline AppState state_with(std::filesystem::path root,
                           std::optional<std::string> token = std::nullopt) {
  static const auto pool = std::make_shared<boost::asio::thread_pool>(4);
  AppState s;
  s.token = std::move(token);
  s.root = std::make_shared<const std::filesystem::path>(std::move(root));
  s.blocking = pool;
  s.self_url = std::make_shared<const std::string>("http://127.0.0.1:8787");
  s.watch = watch::Watch::create(*s.root).first;
  s.kernels = std::make_shared<registry::Kernels>(background_executor(), *s.root, s.watch, 1000,
                                                  pool, *s.self_url);
  s.terminals = std::make_shared<term::Terminals>(
      background_executor(), std::vector<std::string>{"/bin/sh", "-i"}, *s.root);
  s.mcp = std::make_shared<mcp::Mcp>();
  return s;
}

// The whole dispatcher, access check included, over the program's routes.
inline http::Handler program_router(const AppState& state) {
  return router::router(program_table(), state);
}

}  // namespace tolvar::test_support
