#include "api/router.hpp"

#include <cassert>
#include <optional>
#include <type_traits>
#include <utility>

#include "api/auth.hpp"
#include "notebooks/cells.hpp"
#include "app/cli.hpp"
#include "notebooks/contents.hpp"
#include "exec/exec.hpp"
#include "api/help.hpp"
#include "kernels/records.hpp"
#include "api/openapi.hpp"
#include "search/search.hpp"
#include "files/static_files.hpp"
#include "terminals/records.hpp"

namespace tolvar::router {

namespace asio = boost::asio;
using http::Response;

namespace {

std::vector<Table::Segment> compile(std::string_view text) {
  assert(text.starts_with('/'));
  std::vector<Table::Segment> out;
  std::string_view rest = text.substr(1);
  for (;;) {
    auto slash = rest.find('/');
    auto seg = rest.substr(0, slash);
    if (seg.starts_with("{*") && seg.ends_with('}')) {
      assert(slash == std::string_view::npos);  // a catch-all ends its template
      out.push_back({Table::Segment::rest, std::string(seg.substr(2, seg.size() - 3))});
    } else if (seg.starts_with('{') && seg.ends_with('}')) {
      out.push_back({Table::Segment::one, std::string(seg.substr(1, seg.size() - 2))});
    } else {
      out.push_back({Table::Segment::literal, std::string(seg)});
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return out;
}

// Whether `path` matches `t`; fills the raw captures and the rank of each segment
// (0 literal, 1 one segment, 2 the rest).
bool matches(const Table::Template& t, std::string_view path, std::vector<std::string_view>& caps,
             std::vector<int>& rank) {
  caps.clear();
  rank.clear();
  if (!path.starts_with('/')) return false;
  std::string_view rest = path.substr(1);
  bool more = true;  // a segment remains to be consumed (possibly empty)
  for (const auto& seg : t.segments) {
    if (!more) return false;
    if (seg.kind == Table::Segment::rest) {
      if (rest.empty()) return false;
      caps.push_back(rest);
      rank.push_back(2);
      return true;
    }
    auto slash = rest.find('/');
    auto piece = rest.substr(0, slash);
    if (seg.kind == Table::Segment::literal) {
      if (piece != seg.text) return false;
      rank.push_back(0);
    } else {
      if (piece.empty()) return false;
      caps.push_back(piece);
      rank.push_back(1);
    }
    if (slash == std::string_view::npos) {
      more = false;
      rest = {};
    } else {
      rest.remove_prefix(slash + 1);
    }
  }
  return !more;
}

std::string allow_of(const Table::Template& t) {
  std::string out;
  auto add = [&out](std::string_view m) {
    if (!out.empty()) out += ',';
    out += m;
  };
  for (const auto& m : t.methods) {
    add(m.method);
    if (m.method == "GET") add("HEAD");
  }
  return out;
}

Response method_not_allowed(std::string allow) {
  Response r = Response::empty(405);
  r.headers.set("allow", std::move(allow));
  return r;
}

Response not_implemented() {
  return api::err(501, "not implemented");
}

// A route whose handler arrives later: it reads its query and body as its handler will, so
// the readers already answer as they will then, and is otherwise not implemented.
template <class Q = void, class B = void>
RouteHandler pending() {
  return [](Call& call) -> asio::awaitable<Response> {
    if constexpr (!std::is_void_v<Q>) {
      auto q = call.query<Q>();
      if (!q) co_return std::move(q.error().response);
    }
    if constexpr (!std::is_void_v<B>) {
      auto b = co_await call.body<B>();
      if (!b) co_return std::move(b.error().response);
    }
    co_return not_implemented();
  };
}

Table kernel_routes() {
  Table t;
  t.add("GET", "/api/kernels", pending<api::PathQ>());
  t.add("POST", "/api/kernels", pending<void, CreateKernelBody>());
  t.add("GET", "/api/kernels/{kid}", pending());
  t.add("GET", "/api/kernels/{kid}/realpath", pending<RealpathQ>());
  t.add("PATCH", "/api/kernels/{kid}", pending<void, RenameKernelBody>());
  t.add("DELETE", "/api/kernels/{kid}", pending());
  t.add("POST", "/api/kernels/{kid}/interrupt", pending());
  t.add("POST", "/api/kernels/{kid}/restart", pending());
  t.add("GET", "/api/kernels/{kid}/channels", pending<ChannelsQ>(), Kind::websocket);
  return t;
}

Table help_routes() {
  Table t;
  t.add("GET", "/", [](Call&) -> asio::awaitable<Response> { co_return help::index(); });
  t.add("GET", "/help", [](Call&) -> asio::awaitable<Response> { co_return help::index(); });
  t.add("GET", "/help/{*path}", [](Call& c) -> asio::awaitable<Response> {
    co_return help::detail(c.captures.at(0));
  });
  return t;
}

Table mcp_routes() {
  Table t;
  t.add("POST", "/mcp", pending<void, platform::json::Value>());
  t.add("DELETE", "/mcp", pending());
  t.add("POST", "/mcp/{*path}", pending<void, platform::json::Value>());
  return t;
}

Table openapi_routes() {
  Table t;
  t.add("GET", "/openapi.json",
        [](Call&) -> asio::awaitable<Response> { co_return openapi::openapi_json(); });
  return t;
}

Table terminal_routes() {
  Table t;
  t.add("GET", "/api/terminals", pending<api::PathQ>());
  t.add("POST", "/api/terminals", pending<void, term::TermCreateBody>());
  t.add("GET", "/api/terminals/{name}", pending());
  t.add("DELETE", "/api/terminals/{name}", pending());
  t.add("GET", "/api/terminals/{name}/channel", pending(), Kind::websocket);
  return t;
}

Table contents_routes() {
  using namespace contents;
  Table t;
  t.add("GET", "/api/contents", pending<GetQ>());
  t.add("GET", "/api/contents/{*path}", pending<GetQ>());
  t.add("PUT", "/api/contents/{*path}", pending<PutQ, PutBody>());
  t.add("PATCH", "/api/contents/{*path}", pending<void, PatchBody>());
  t.add("POST", "/api/contents/{*path}", pending<CopyQ, CopyBody>());
  t.add("DELETE", "/api/contents/{*path}", pending());
  return t;
}

Table exec_routes() {
  Table t;
  t.add("POST", "/api/exec", pending<void, exec::ExecBody>());
  return t;
}

Table cells_routes() {
  using namespace cells;
  Table t;
  t.add("GET", "/api/cells/{*path}", pending<CellsQ>());
  t.add("POST", "/api/cells/{*path}", pending<void, OpsBody>());
  t.add("GET", "/api/kernels/{kid}/cells", pending<CellsQ>());
  t.add("POST", "/api/kernels/{kid}/cells", pending<void, OpsBody>());
  t.add("GET", "/api/att/{*path}", pending<AttQ>());
  return t;
}

Table search_routes() {
  Table t;
  search::add_route(t);
  return t;
}

struct Dispatcher {
  std::shared_ptr<const Table> table;
  AppState state;
  auth::Policy policy;
};

asio::awaitable<Response> handle(std::shared_ptr<const Dispatcher> d, http::Request& request) {
  const Dispatcher& self = *d;
  http::Handler inner = [&self](http::Request& r) {
    return Table::dispatch(self.table, r, self.state, body_limit);
  };
  co_return co_await auth::auth_mw(self.policy, request.peer(), request, inner);
}

}  // namespace

void Table::add(std::string_view method, std::string_view path_template, RouteHandler handler,
                Kind kind) {
  auto it = std::find_if(templates_.begin(), templates_.end(),
                         [&](const Template& t) { return t.text == path_template; });
  if (it == templates_.end()) {
    templates_.push_back({std::string(path_template), compile(path_template), {}});
    it = std::prev(templates_.end());
  }
  for ([[maybe_unused]] const auto& m : it->methods) assert(m.method != method);
  it->methods.push_back({std::string(method), std::move(handler), kind});
}

void Table::merge(Table other) {
  for (auto& t : other.templates_) {
    for (auto& m : t.methods) add(m.method, t.text, std::move(m.handler), m.kind);
  }
}

const Table::Template* Table::match(std::string_view path,
                                    std::vector<std::string_view>& captures) const {
  const Template* best = nullptr;
  std::vector<int> best_rank;
  std::vector<std::string_view> caps;
  std::vector<int> rank;
  for (const auto& t : templates_) {
    if (!matches(t, path, caps, rank)) continue;
    if (best == nullptr || rank < best_rank) {
      best = &t;
      best_rank = rank;
      captures = caps;
    }
  }
  return best;
}

std::string Table::allowed(std::string_view raw_path) const {
  std::vector<std::string_view> caps;
  const Template* t = match(raw_path, caps);
  return t == nullptr ? std::string() : allow_of(*t);
}

asio::awaitable<Response> Table::dispatch(std::shared_ptr<const Table> table,
                                          http::Request& request, AppState state,
                                          std::size_t limit) {
  std::string_view path = request.path();
  std::string_view method = request.method();
  if (static_files::is_mounted(path)) {
    if (method != "GET" && method != "HEAD") co_return method_not_allowed("GET,HEAD");
    // A named local: g++ 12 destroys a conditional's temporary twice inside co_await.
    std::filesystem::path root;
    if (state.root) root = *state.root;
    co_return co_await static_files::serve(std::move(root), request);
  }

  std::vector<std::string_view> raw;
  const Template* t = table->match(path, raw);
  if (t == nullptr) co_return Response::empty(404);

  const Method* chosen = nullptr;
  for (const auto& m : t->methods) {
    if (m.method == method) chosen = &m;
  }
  if (chosen == nullptr && method == "HEAD") {
    for (const auto& m : t->methods) {
      if (m.method == "GET") chosen = &m;
    }
  }
  if (chosen == nullptr) co_return method_not_allowed(allow_of(*t));

  // The WebSocket routes take the connection over; a request that is no upgrade (any HTTP/2
  // request, a HEAD, a GET without the upgrade headers) never reaches them and gets 400.
  if (chosen->kind == Kind::websocket && !request.is_websocket_upgrade()) {
    co_return api::err(400, "this route takes a WebSocket upgrade request");
  }

  std::vector<std::string> captures;
  captures.reserve(raw.size());
  for (auto c : raw) {
    std::string decoded = api::percent_decode(c);
    if (!cli::is_utf8(decoded)) {
      co_return api::err(400, "invalid path: a captured segment is not valid UTF-8");
    }
    captures.push_back(std::move(decoded));
  }

  Call call{request, std::move(state), std::move(captures), limit};
  co_return co_await chosen->handler(call);
}

Table routes() {
  Table all;
  all.merge(kernel_routes());
  all.merge(help_routes());
  all.merge(mcp_routes());
  all.merge(openapi_routes());
  all.merge(terminal_routes());
  all.merge(contents_routes());
  all.merge(exec_routes());
  all.merge(cells_routes());
  all.merge(search_routes());
  return all;
}

http::Handler router(const AppState& state) {
  auto d = std::make_shared<const Dispatcher>(
      Dispatcher{std::make_shared<const Table>(routes()), state, auth::policy_of(state)});
  return [d](http::Request& request) { return handle(d, request); };
}

}  // namespace tolvar::router
