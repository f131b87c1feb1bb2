#pragma once
// One WebSocket client of a kernel: the connection of GET /api/kernels/{kid}/channels once the
// route has taken it over. Beast stays in client.cpp.
#include <memory>
#include <optional>
#include <string>

namespace tolvar::http {
class Upgrade;
}

namespace tolvar::registry {
class GatewayKernel;
}

namespace tolvar::kernels {

// Serves the upgraded connection as a client of `kernel` in a task of its own, on the
// connection's strand. The client is attached to the kernel's multiplexer under `session_id`
// (a fresh 32-digit id when none is given; an older connection under the same id is ended)
// before the handshake is answered, so a client whose handshake completed hears every iopub
// message from then on. Its frames go to the kernel; the frames queued for it are written in
// order. It ends when the client closes or fails, when a write fails, when its queue overflows,
// when the kernel is deleted or when a newer connection takes its session id.
void start_kernel_client(std::unique_ptr<http::Upgrade> upgrade,
                         std::shared_ptr<registry::GatewayKernel> kernel,
                         std::optional<std::string> session_id);

}  // namespace tolvar::kernels
