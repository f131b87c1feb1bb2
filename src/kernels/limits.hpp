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
// The kernel's output waits at the backlog's bound while anything moves; only after this long with
// nothing moving does the gateway read on and drop.
inline constexpr std::chrono::seconds backlog_patience{90};

static_assert(held_back_cut < gone_cut,
              "a client holding others back goes before one that is gone");
static_assert(gone_cut < backlog_patience,
              "a gone client is cut before the gateway drops what the others would get");
static_assert(backlog_patience < velkin::transport::subscriber_stall_limit,
              "the gateway drops before a kernel's publisher lets it go");

}  // namespace tolvar::limits
