#include "app/autorun.hpp"

#include <algorithm>
#include <cstdio>
#include <system_error>

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <platform/unicode.hpp>

#include "files/files.hpp"
#include "kernels/mux.hpp"
#include "kernels/registry.hpp"
#include "notebooks/cells.hpp"
#include "notebooks/watch.hpp"

namespace tolvar::autorun {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace json = platform::json;
using asio::awaitable;

namespace {

void print_line(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
}

// A notebook's name: the extension after the last ".", which may not be the first character,
// is exactly "ipynb".
bool is_notebook_name(const std::string& name) {
  const std::size_t dot = name.rfind('.');
  return dot != std::string::npos && dot != 0 &&
         name.compare(dot + 1, std::string::npos, "ipynb") == 0;
}

// `path` relative to `root`; none when root's components do not start it.
std::optional<fs::path> under(const fs::path& root, const fs::path& path) {
  if (!files::within(path, root)) return std::nullopt;
  return path.lexically_relative(root);
}

// The text of an error message member: a string, else `absent`.
std::string text_or(const json::Value& content, std::string_view key, std::string_view absent) {
  const json::Value* v = content.find(key);
  const json::String* s = v != nullptr ? v->if_string() : nullptr;
  return std::string(s != nullptr ? s->view() : absent);
}

// Why a finished execution counts as failed: its first error, as "cell {id}: {ename}: {evalue}".
std::optional<std::string> first_error(const std::vector<session::Msg>& collected,
                                       const std::string& cell_id) {
  for (const auto& m : collected) {
    if (m.msg.msg_type() != "error") continue;
    return fmt::format("cell {}: {}: {}", cell_id, text_or(m.msg.content, "ename", "error"),
                       text_or(m.msg.content, "evalue", ""));
  }
  return std::nullopt;
}

// One task: the run of a notebook, its failure printed.
awaitable<void> run_task(AppState state, std::string rel,
                         platform::async::WatchReceiver<bool> shutdown) {
  auto failed = co_await notebook(state, rel, std::move(shutdown));
  if (failed) print_line(fmt::format("autorun {}: {}", rel, *failed));
}

}  // namespace

Found find_notebooks(const fs::path& root, std::string_view dir) {
  Found out;
  auto folder = files::resolve(root, dir);
  if (!folder) {
    out.failure = folder.error().message();
    return out;
  }
  std::error_code ec;
  fs::directory_iterator it(*folder, ec);
  if (ec == std::errc::no_such_file_or_directory) return out;
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path path = it->path();
    std::error_code stat_ec;
    const auto status = fs::status(path, stat_ec);
    if (stat_ec || !fs::is_regular_file(status)) continue;
    if (!is_notebook_name(path.filename().native())) continue;
    auto rel = under(root, path);
    if (!rel) {
      out.failure = "prefix not found";
      return out;
    }
    out.notebooks.push_back(platform::unicode::utf8_lossy(rel->native()));
  }
  if (ec) {
    out.failure = files::Error::from_os(ec).message();
    return out;
  }
  std::sort(out.notebooks.begin(), out.notebooks.end());
  return out;
}

awaitable<std::optional<std::string>> notebook(AppState state, std::string rel,
                                               platform::async::WatchReceiver<bool> shutdown) {
  using namespace asio::experimental::awaitable_operators;
  auto abs = files::resolve(*state.root, rel);
  if (!abs) co_return abs.error().message();
  json::Object spec;
  spec.push_back("path", rel);
  if (abs->has_parent_path()) {
    const std::string folder = abs->parent_path().native();
    // The launch specification is JSON text: a folder it cannot spell is no folder to run in.
    if (!platform::unicode::is_valid_utf8(folder))
      co_return std::string("notebook folder is not valid UTF-8");
    spec.push_back("cwd", folder);
  } else {
    spec.push_back("cwd", nullptr);
  }
  spec.push_back("launcher", "autorun");
  auto created = co_await state.kernels->create(std::move(spec));
  if (!created) co_return created.error().message();

  // The cells that run are those of this copy, whatever happens to the notebook meanwhile.
  auto doc = state.watch->held(rel);
  if (!doc) co_return std::string("not a readable notebook");
  const json::Value* cells = doc->find("cells");
  if (cells == nullptr || !cells->is_array()) co_return std::string("notebook has no cells array");
  auto kernel = co_await state.kernels->get(created->id);
  if (!kernel) co_return std::string("kernel was deleted");
  const std::shared_ptr<mux::KernelMux> mux = kernel->mux();

  for (const json::Value& cell : *cells->if_array()) {
    const json::Value* type = cell.find("cell_type");
    if (type == nullptr || !type->is_string() || *type->if_string() != "code") continue;
    if (shutdown.borrow()) co_return std::nullopt;
    std::string code = cells::text_str(cell.find("source"));
    if (platform::unicode::is_blank(code)) continue;
    const json::Value* id = cell.find("id");
    if (id == nullptr || !id->is_string()) co_return std::string("code cell has no id");
    const std::string cell_id(id->if_string()->view());

    // The outputs land in the cell through its id; a shutdown abandons the execution (the
    // kernel keeps running it until it is shut down itself).
    auto execution = mux->execute(std::move(code), std::nullopt, cell_id);
    auto stop = shutdown.changed();
    auto raced = co_await (std::move(execution) || std::move(stop));
    if (raced.index() == 1) co_return std::nullopt;
    auto& outcome = std::get<0>(raced);
    if (!outcome) co_return outcome.error().message();
    if (auto failed = first_error(*outcome, cell_id)) co_return failed;
  }
  co_return std::nullopt;
}

Autorun::Autorun(asio::any_io_executor executor)
    : Autorun(std::move(executor), platform::async::watch_channel<bool>(false)) {}

Autorun::Autorun(
    asio::any_io_executor executor,
    std::pair<platform::async::WatchSender<bool>, platform::async::WatchReceiver<bool>> flag)
    : executor_(std::move(executor)),
      flag_(std::move(flag.first)),
      flag_rx_(std::move(flag.second)) {}

Autorun::~Autorun() {
  for (const auto& task : tasks_) task.abort();
}

void Autorun::discover(const AppState& state, std::string_view dir) {
  auto found = find_notebooks(*state.root, dir);
  if (found.failure) {
    print_line(fmt::format("autorun {}: {}", dir, *found.failure));
    return;
  }
  for (auto& rel : found.notebooks) {
    tasks_.push_back(
        platform::async::spawn_task(executor_, run_task(state, std::move(rel), flag_rx_)));
  }
}

awaitable<void> Autorun::shutdown() {
  flag_.send(true);
  for (auto& task : tasks_) {
    // A task that ended by a fault is passed over.
    co_await task.join();
  }
  tasks_.clear();
}

}  // namespace tolvar::autorun
