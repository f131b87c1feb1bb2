#pragma once
// The handler of POST /api/exec, declared for its route (exec/routes.cpp).
#include <boost/asio/awaitable.hpp>

#include "api/routes.hpp"
#include "exec/exec.hpp"

namespace tolvar::exec {

// Checks the chain, then, holding one of the server's permits, saves the held notebooks under
// its folder and runs it to its end or its time limit. A client that goes away meanwhile leaves
// the queue, or has its chain ended.
[[nodiscard]] boost::asio::awaitable<http::Response> exec(api::Call& call,
                                                          api::Body<ExecBody> body);

}  // namespace tolvar::exec
