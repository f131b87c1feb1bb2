#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <string_view>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <platform/async/semaphore.hpp>
#include <platform/json.hpp>
#include <platform/quote.hpp>
#include <platform/unicode.hpp>

#include "api/start_failure.hpp"
#include "exec/chain.hpp"
#include "exec/handlers.hpp"
#include "exec/run.hpp"
#include "files/files.hpp"
#include "kernels/process.hpp"
#include "notebooks/watch.hpp"

namespace tolvar::exec {

namespace asio = boost::asio;
namespace json = platform::json;
namespace unicode = platform::unicode;
using namespace asio::experimental::awaitable_operators;
using http::Response;

namespace {

// Whether `path` names a directory, links followed. A name with a NUL byte names nothing, and
// must not be cut short at it by the system call.
bool names_directory(const std::filesystem::path& path) {
  if (path.native().find('\0') != std::string::npos) return false;
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// `rel` as the watcher keys held notebooks, by their real place: the folder the chain really
// runs in, links resolved, when that lies in the served root. Through a link, the text as given
// would miss the notebooks the chain sees there. Otherwise the text as given.
std::string flush_rel(const std::filesystem::path& root, std::string rel) {
  auto real = files::realpath(root, rel);
  auto real_root = files::realpath(root, "");
  if (!real || !real_root || !files::within(*real, *real_root)) return rel;
  if (files::same_place(*real, *real_root)) return "";
  return real->lexically_relative(*real_root).generic_string();
}

// The first refusal of the chain's commands, each checked in order: its text for characters
// that bash reads otherwise than the check would, its first word against the allow-list, then
// its text for shell syntax.
std::optional<Response> refusal(const std::vector<std::string>& cmds,
                                const std::vector<std::string>& allowed) {
  for (const auto& cmd : cmds) {
    if (auto c = refused_character(cmd)) {
      return err(403, fmt::format("character U+{:04X} is not allowed in exec commands",
                                  static_cast<std::uint32_t>(*c)));
    }
    const std::string_view word = first_word(cmd);
    if (std::find(allowed.begin(), allowed.end(), word) == allowed.end()) {
      return err(403, fmt::format("{} is not on the exec allowlist", word));
    }
    if (auto syntax = shell_syntax(cmd)) {
      return err(403, fmt::format("shell syntax {} is not allowed in exec commands",
                                  platform::quoted(*syntax)));
    }
  }
  return std::nullopt;
}

// `bytes` as text: valid UTF-8 as it is, anything else with U+FFFD in place of what is not.
std::string decoded(std::string bytes) {
  if (unicode::is_valid_utf8(bytes)) return bytes;
  return unicode::utf8_lossy(bytes);
}

// The ExecResult body, written straight from the streams: they may hold 64 MiB each.
Response answer(Ran ran) {
  Response r;
  std::string out = decoded(std::move(ran.out));
  std::string err = decoded(std::move(ran.err));
  r.body.reserve(out.size() + err.size() + 96);
  r.body += "{\"stdout\":";
  json::write_string(r.body, out);
  out = std::string();
  r.body += ",\"stderr\":";
  json::write_string(r.body, err);
  r.body += ",\"returncode\":";
  r.body += ran.status ? std::to_string(ran.status->code_or_signal()) : "null";
  if (!ran.status) r.body += ",\"timedout\":true";
  if (ran.truncated) r.body += ",\"truncated\":true";
  r.body += '}';
  r.headers.set("content-type", "application/json");
  return r;
}

// The answer to a chain that could not run to its end: the request's mistakes (arguments too
// long, a folder gone since it was checked) as api::start_failure has them; the shell itself,
// sudo, and waiting are the gateway's, and logged.
Response failed(const RunError& e, std::string_view program, std::optional<std::string_view> cwd) {
  api::StartFailure failure{500, e.message()};
  if (e.stage == RunError::Stage::spawn) {
    failure = api::start_failure(e.code, e.step, e.text, {.program = program, .cwd = cwd});
    RunError shown = e;
    shown.text = std::move(failure.text);
    failure.text = shown.message();
  }
  api::log_failure("command chain", failure);
  return err(failure.status, failure.text);
}

// Steps from the permit on; the permit goes back once the answer is built.
asio::awaitable<Response> run_permitted(AppState state, std::string rel,
                                        std::optional<std::string> cwd, Chain spec) {
  auto permit = co_await state.exec_limit->acquire();
  auto saved = co_await state.watch->write_now(std::move(rel), true);
  if (!saved) co_return err(saved.error().status(), saved.error().message());
  const std::string program = spec.argv.front();
  auto ran = co_await run(std::move(spec));
  if (!ran) co_return failed(ran.error(), program, cwd);
  co_return answer(std::move(*ran));
}

// The same, never throwing: a failure answers 500. (A race with `||` waits for a success, so a
// side that threw would leave the request waiting for the client to go.)
asio::awaitable<Response> run_answered(AppState state, std::string rel,
                                       std::optional<std::string> cwd, Chain spec) {
  std::optional<Response> answered;
  std::string failure;
  try {
    answered =
        co_await run_permitted(std::move(state), std::move(rel), std::move(cwd), std::move(spec));
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (answered) co_return std::move(*answered);
  co_return err(500, failure);
}

}  // namespace

asio::awaitable<Response> exec(api::Call& call, api::Body<ExecBody> body) {
  ExecBody& b = *body;
  if (b.cmds.empty()) co_return err(400, "cmds must not be empty");
  if (auto refused = refusal(b.cmds, *call.state.exec_allow)) co_return std::move(*refused);
  std::string rel = b.cwd.value_or("");
  auto dir = files::resolve(*call.state.root, rel);
  if (!dir) co_return err(400, dir.error().message());
  if (!names_directory(*dir)) co_return err(400, "cwd is not a directory");

  std::vector<std::string> sudo;
  if (b.username) {
    // Refused here, before the chain runs: sudo would answer only as the chain's own failure.
    if (auto user = proc::check_user(*b.username); !user) {
      co_return err(user.error().status, user.error().text);
    }
    sudo = proc::sudo_argv(*b.username);
  }
  Chain spec{.argv = chain_argv(b.cmds, b.args, std::move(sudo)),
             .cwd = dir->native(),
             .limit = time_limit(b.timeout),
             .as_user = b.username.has_value()};
  rel = flush_rel(*call.state.root, std::move(rel));
  constexpr std::string_view went_away = "the client went away";  // read by nobody
  // A client gone before its request was read runs nothing; one that goes away stops the wait
  // for a permit, or ends the chain it runs.
  if (call.request.gone()) co_return err(500, went_away);
  auto got =
      co_await (run_answered(call.state, std::move(rel), std::move(b.cwd), std::move(spec)) ||
                call.request.hangup());
  if (got.index() == 1) co_return err(500, went_away);
  co_return std::move(std::get<0>(got));
}

}  // namespace tolvar::exec
