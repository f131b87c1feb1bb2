// Queues between coroutines (and threads): Asio's concurrent_channel, named for this codebase.
//
// How to use them:
// - Make one with an executor and a capacity: `BoundedChannel<Frame> q(ex, 64);`,
//   `UnboundedChannel<Msg> q(ex, unbounded);`. Share it through a std::shared_ptr.
// - Send with `co_await q.async_send(error_code{}, v, as_tuple(use_awaitable))`, which waits for
//   room (back-pressure); `q.try_send(error_code{}, v)` never waits and returns false when the
//   queue is full or closed (the place for a documented drop). Several senders, one receiver;
//   each sender's messages arrive in its order.
// - Receive with `co_await q.async_receive(as_tuple(use_awaitable))`.
//
// Boost 1.81's channel has three traps (pinned by Channel.BehaviourTheNotesDescribe):
// - A receive that is cancelled while it waits on an empty channel (a `||` with a timer, an
//   aborted task, cancel()) leaves the channel unbuffered for good: from then on try_send fails
//   unless a receiver is waiting, and async_send waits for a receiver (Asio issue 1241, fixed
//   after 1.81). So never cancel a receive on a channel that is fed with try_send or that is
//   used afterwards; to bound a wait, race the receive against a timer only on a channel that
//   you stop using when the timer wins, or poll with try_receive between timer waits.
// - close() discards what is still buffered (receivers get experimental::error::channel_closed
//   at once). Where the receiver must get every queued message and then the end (a producer that
//   stops), do not close: send an end marker, e.g. asio::error::eof in the message's error_code
//   slot, with async_send so that it queues behind the rest.
// - close() does not complete senders that wait for room, and once closed, the channel mistakes
//   such a sender for a receiver when it is cancelled, when cancel() is called or when the
//   channel is destroyed (undefined behaviour; read from channel_service.hpp, not testable
//   safely). So close a channel only when no sender can be waiting for room: call cancel()
//   first (waiting senders get experimental::error::channel_cancelled) and let no send start
//   between the two calls, or make sure senders never wait (unbounded channels, try_send).
#pragma once

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <limits>

namespace platform::async {

// The capacity that makes a channel unbounded: sends never wait.
inline constexpr std::size_t unbounded = std::numeric_limits<std::size_t>::max();

// A multi-producer queue of T with the capacity given at construction.
template <class T>
using BoundedChannel =
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, T)>;

// The same type, constructed with `unbounded` as its capacity.
template <class T>
using UnboundedChannel = BoundedChannel<T>;

}  // namespace platform::async
