#pragma once
// `tolvar native-kernel -f CONNECTION_FILE`: the executable as a Jupyter kernel for Luau.
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <velkin/error.hpp>

namespace tolvar::native {

inline constexpr std::string_view usage = "usage: tolvar native-kernel -f CONNECTION_FILE";

// Given the arguments after "native-kernel" (exactly "-f" and the connection file), starts the
// Luau worker and serves the kernel until it shuts down. Fails with the usage, or with why the
// worker or the kernel could not go on; the worker is torn down whatever the end.
[[nodiscard]] boost::asio::awaitable<velkin::Result<void>> run(std::vector<std::string> args);

}  // namespace tolvar::native
