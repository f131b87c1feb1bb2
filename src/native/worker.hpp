#pragma once
// The Luau worker: the kernel's one VM, owned for the kernel's whole life by the thread "luau",
// which serves `Job`s from the session strictly one at a time, in arrival order, and answers
// each on its one-shot reply. Output produced while a cell runs is published from that thread
// through the execution's context, which is why the VM has a thread of its own.
//
//   auto [jobs, queue] = platform::async::channel<Job>(platform::async::unbounded);
//   auto [ready, report] = platform::async::oneshot<velkin::Result<void>>();
//   std::thread([&] { serve(std::move(queue), count, std::move(ready)); }).detach();
//   jobs.try_send(job::Execute{request, context, std::move(reply)});
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <platform/async/channel.hpp>
#include <platform/async/oneshot.hpp>
#include <platform/json.hpp>
#include <platform/luau.hpp>
#include <velkin/error.hpp>
#include <velkin/language.hpp>

#include "native/active.hpp"
#include "native/process.hpp"

namespace tolvar::native {

// The execution counter: the worker advances it, the engine reads it.
using Count = std::shared_ptr<std::atomic<std::uint64_t>>;

// One request to the worker, with the one-shot channel its answer goes back on.
namespace job {
template <class T>
using Reply = platform::async::OneshotSender<T>;

struct Execute {
  velkin::language::ExecuteRequest request;
  velkin::language::ExecutionContext context;
  Reply<velkin::Result<velkin::language::ExecuteOutcome>> reply;
};
struct Complete {
  velkin::language::CompleteRequest request;
  Reply<platform::json::Value> reply;
};
struct Inspect {
  velkin::language::InspectRequest request;
  Reply<platform::json::Value> reply;
};
struct IsComplete {
  velkin::language::IsCompleteRequest request;
  Reply<platform::json::Value> reply;
};
struct History {
  platform::json::Value content;  // the "history_request" content
  Reply<platform::json::Value> reply;
};
// Tears the worker down; answered once the VM is closed.
struct Shutdown {
  Reply<bool> reply;
};
}  // namespace job

using Job = std::variant<job::Execute, job::Complete, job::Inspect, job::IsComplete, job::History,
                         job::Shutdown>;

// What installing a piece of the native API may capture: the VM, the cell its functions reach
// the running execution through, and the registry of the child processes they start.
struct ApiScope {
  platform::luau::Lua& lua;
  ActiveHandle active;
  process::Processes processes;
};
using ApiInstaller = platform::luau::Result<void> (*)(const ApiScope&);

// The native API, in the order it is installed into a new VM; a later step may extend what an
// earlier one made.
[[nodiscard]] std::span<const ApiInstaller> api_installation();

class Worker {
 public:
  // The VM with the binding's libraries and globals, the interrupt callback and the native API.
  // The VM's failure to set up comes back as the binding's error.
  [[nodiscard]] static platform::luau::Result<std::unique_ptr<Worker>> create(Count count);
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Runs one cell and its user expressions. A Luau error is an outcome; the only failure is a
  // context that already has an interrupt handler.
  [[nodiscard]] velkin::Result<velkin::language::ExecuteOutcome> execute(
      const velkin::language::ExecuteRequest& request, velkin::language::ExecutionContext context);

  [[nodiscard]] platform::json::Value complete(const velkin::language::CompleteRequest& request);
  [[nodiscard]] platform::json::Value inspect(const velkin::language::InspectRequest& request);
  [[nodiscard]] platform::json::Value is_complete(
      const velkin::language::IsCompleteRequest& request);
  [[nodiscard]] platform::json::Value history(const platform::json::Value& content);

  // Every child process is stopped, then a full collection, then the VM closes (finalizers of
  // objects still alive run now). Nothing may be asked afterwards.
  void teardown();

  platform::luau::Lua& lua() { return *lua_; }
  // The cell the API functions reach the running execution through.
  const ActiveHandle& active() const { return active_; }

 private:
  Worker(std::unique_ptr<platform::luau::Lua> lua, ActiveHandle active,
         process::Processes processes, Count count);
  // The cell's code, its rendering and its user expressions into `out`; the error that ends it.
  platform::luau::Result<void> run_cell(const velkin::language::ExecuteRequest& request,
                                        std::uint64_t count, const std::atomic<bool>& interrupted,
                                        velkin::language::ExecuteOutcome& out);
  platform::json::Value expression(const std::string& name, const platform::json::Value& code);

  std::unique_ptr<platform::luau::Lua> lua_;
  ActiveHandle active_;
  process::Processes processes_;
  Count count_;
  std::vector<std::pair<std::uint64_t, std::string>> history_;  // stored executions, in order
};

// The body of the thread "luau": creates the worker, reports whether that worked on `ready` (the
// failure as the binding error's text), then serves jobs until a `job::Shutdown` or until every
// sender is gone, and tears the worker down. Once it has stopped, sending a job fails.
void serve(platform::async::Receiver<Job> jobs, Count count,
           platform::async::OneshotSender<velkin::Result<void>> ready);

}  // namespace tolvar::native
