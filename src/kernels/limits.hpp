#pragma once
// When the gateway lets go of a reader of a kernel's output, in one place. Every limit counts
// progress in bytes taken (a client's writer wrote, or the system's acknowledgements of what it
// wrote advanced) and runs from the last byte taken. They keep one order across the layers: a
// client that holds the others back goes first, then one that takes nothing at all, then the
// gateway drops the kernel's output, and only after that may the kernel's own publisher let the
// gateway go. So no layer lets go of a reader that an earlier one still waits for.
#include <chrono>

#include <velkin/transport.hpp>

namespace tolvar::limits {

// A client that holds the others back (the relay waits for it while a faster one has room) is cut
// once it has done so this long in all, over its connection's life: catching up in between does
// not start the count again.
inline constexpr std::chrono::seconds held_back_cut{10};
// A client that takes no byte this long while frames wait for it is gone, alone or not. One that
// holds nobody back is never cut for reading slowly.
inline constexpr std::chrono::seconds gone_cut{60};
// A built-in kernel's output waits at the backlog's bound while anything moves; only after this
// long with nothing moving does the gateway read on and drop. (Any other kernel's publisher drops
// what waits: its output is dropped by the gateway at the bound, and told.)
inline constexpr std::chrono::seconds backlog_patience{90};

// While its clients take bytes, the gateway reads everything the socket of a kernel whose publisher
// waits holds at least this often (besides what they took): the system frees a socket's buffers
// only as whole ones are read, and a publisher that sees nothing taken for its stall limit lets the
// gateway go. Clients take a byte at least once each gone cut, so the publisher sees bytes taken
// at least once each this and the gone cut.
inline constexpr std::chrono::seconds kernel_socket_emptied{20};

static_assert(held_back_cut < gone_cut,
              "a client holding others back goes before one that is gone");
static_assert(gone_cut < backlog_patience,
              "a gone client is cut before the gateway drops what the others would get");
static_assert(backlog_patience < velkin::transport::subscriber_stall_limit,
              "the gateway drops before a kernel's publisher lets it go");
static_assert(kernel_socket_emptied + gone_cut + std::chrono::seconds(30) <
                  velkin::transport::subscriber_stall_limit,
              "a kernel's publisher sees the gateway take bytes, with room, while its clients do");

}  // namespace tolvar::limits
