#pragma once
// The running cell as the native API sees it. The worker thread "luau" fills one `ActiveCell`
// for the length of each execution; the VM's interrupt callback and every API function keep a
// handle on that cell, so they reach the execution's output and its interrupt flag.
//
// Threads: the cell belongs to the worker thread; only the flag inside is shared, with the
// execution's interrupt handler, which sets it from an engine thread.
#include <atomic>
#include <memory>
#include <optional>
#include <utility>

#include <platform/luau.hpp>
#include <velkin/language.hpp>

namespace tolvar::native {

// Set once by the execution's interrupt handler; never reset.
using InterruptFlag = std::shared_ptr<std::atomic<bool>>;

struct Active {
  velkin::language::ExecutionContext context;  // where output is published
  InterruptFlag interrupted;
};

// The running execution, empty between executions.
using ActiveCell = std::optional<Active>;
using ActiveHandle = std::shared_ptr<ActiveCell>;

inline constexpr std::string_view no_active_execution = "API requires an active execution";
inline constexpr std::string_view execution_interrupted = "execution interrupted";

// The running execution, for an API function: fails with "API requires an active execution"
// between executions and with "execution interrupted" once the execution is interrupted (both
// runtime errors).
[[nodiscard]] platform::luau::Result<Active> active(const ActiveCell& cell);

// Fails with the runtime error "execution interrupted" once `interrupted` is set; API functions
// call it between the steps of long work.
[[nodiscard]] platform::luau::Result<void> check(const std::atomic<bool>& interrupted);

// A failed publication of output (the execution's output task has ended), as raised in Luau.
[[nodiscard]] platform::luau::Error emit_failed(const velkin::Error& e);

// The host function of an API body that takes the worker's cell first, holding a handle on it:
//   lua.create_function("read_text", with_cell(cell, &read_text_body))
template <class R, class... A>
auto with_cell(ActiveHandle cell, R (*body)(const ActiveCell&, A...)) {
  return [cell = std::move(cell), body](A... args) -> R {
    return body(*cell, std::forward<A>(args)...);
  };
}

}  // namespace tolvar::native
