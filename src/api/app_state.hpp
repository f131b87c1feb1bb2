#pragma once
// The state every route handler receives. Cheap to copy: a copy shares every member object
// and copies the token text and the flag. Nothing here changes after start-up.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace boost::asio {
class thread_pool;
}

namespace platform::async {
class Semaphore;
}

namespace tolvar {

namespace registry {
class Kernels;
}
namespace term {
class Terminals;
}
namespace watch {
class Watch;
}
namespace mcp {
class Mcp;
}

struct AppState {
  std::shared_ptr<registry::Kernels> kernels;
  std::shared_ptr<term::Terminals> terminals;
  std::optional<std::string> token;                   // none: open access
  std::shared_ptr<const std::filesystem::path> root;  // absolute
  std::shared_ptr<watch::Watch> watch;
  std::shared_ptr<const std::vector<std::string>> exec_allow;
  // Bounds the command chains of /api/exec running at once.
  std::shared_ptr<platform::async::Semaphore> exec_limit;
  std::shared_ptr<mcp::Mcp> mcp;
  bool trust_loopback = false;
  std::string host;  // the --host value: a Host header naming it is the gateway's own
  // Blocking work (process spawns, file scans, searches) runs here through
  // platform::async::spawn_blocking, never on the event loop. The running server owns it and
  // lets it finish before its event loop ends; work that never finishes ends with the process.
  std::shared_ptr<boost::asio::thread_pool> blocking;
  // The gateway's own loopback URL, "{scheme}://127.0.0.1:{port}" with the bound port; given to
  // kernels.
  std::shared_ptr<const std::string> self_url;
};

}  // namespace tolvar
