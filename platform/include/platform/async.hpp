// Asynchronous primitives that Boost.Asio lacks, for C++20 coroutines on a multi-threaded
// io_context. Include the single headers where compile time matters.
#pragma once

#include <platform/async/blocking.hpp>
#include <platform/async/channel.hpp>
#include <platform/async/error.hpp>
#include <platform/async/mutex.hpp>
#include <platform/async/notify.hpp>
#include <platform/async/oneshot.hpp>
#include <platform/async/rwlock.hpp>
#include <platform/async/select.hpp>
#include <platform/async/semaphore.hpp>
#include <platform/async/task.hpp>
#include <platform/async/watch.hpp>
