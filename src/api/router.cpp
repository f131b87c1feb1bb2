#include "api/router.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <utility>

#include <fmt/format.h>
#include <boost/container/small_vector.hpp>
#include <platform/ascii.hpp>
#include <platform/percent.hpp>
#include <platform/unicode.hpp>

#include "api/auth.hpp"

namespace tolvar::router {

namespace asio = boost::asio;
using http::Response;

namespace {

using Built = boost::system::result<std::shared_ptr<const Table>, std::string>;

bool is_method_token(std::string_view m) {
  return !m.empty() && std::all_of(m.begin(), m.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

// The segments of a template; none when it is not one: it must start with "/", name each
// parameter, and keep a "{*name}" for its last segment.
std::optional<std::vector<Table::Segment>> compile(std::string_view text) {
  if (!text.starts_with('/')) return std::nullopt;
  std::vector<Table::Segment> out;
  std::string_view rest = text.substr(1);
  for (;;) {
    auto slash = rest.find('/');
    auto seg = rest.substr(0, slash);
    if (seg.starts_with("{*") && seg.ends_with('}')) {
      if (slash != std::string_view::npos || seg.size() < 4) return std::nullopt;
      out.push_back({Table::Segment::rest, std::string(seg.substr(2, seg.size() - 3))});
    } else if (seg.starts_with('{') && seg.ends_with('}')) {
      if (seg.size() < 3) return std::nullopt;
      out.push_back({Table::Segment::one, std::string(seg.substr(1, seg.size() - 2))});
    } else {
      if (seg.find_first_of("{}") != std::string_view::npos) return std::nullopt;
      out.push_back({Table::Segment::literal, std::string(seg)});
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return out;
}

// Kept inline: matching a request allocates nothing for any template of usual depth.
using Ranks = boost::container::small_vector<int, 8>;

// Whether `path` matches `t`; fills the raw captures and the rank of each segment
// (0 literal, 1 one segment, 2 the rest).
bool matches(const Table::Template& t, std::string_view path, Table::Captures& caps, Ranks& rank) {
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

bool mounted(std::string_view prefix, std::string_view path) {
  return path.starts_with(prefix) && (path.size() == prefix.size() || path[prefix.size()] == '/');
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

struct Dispatcher {
  std::shared_ptr<const Table> table;
  AppState state;
  auth::Policy policy;
};

asio::awaitable<Response> handle(std::shared_ptr<const Dispatcher> d, http::Request& request) {
  const Dispatcher& self = *d;
  http::Handler inner = [&self](http::Request& r) {
    return self.table->answer(r, self.state, body_limit);
  };
  co_return co_await auth::auth_mw(self.policy, request.peer(), request, inner);
}

}  // namespace

Built Table::build(const api::Routes& routes) {
  auto table = std::make_shared<Table>();
  std::set<std::string, std::less<>> documented;  // full names of the records taken
  for (const api::Route& r : routes.routes()) {
    std::string what = fmt::format("{} {}", r.method, r.path);
    if (!is_method_token(r.method))
      return fmt::format("route {}: the method is not upper case", what);
    auto segments = compile(r.path);
    if (!segments) return fmt::format("route {}: not a path template", what);
    if (!r.handler.run) return fmt::format("route {}: no handler", what);
    if (r.doc == nullptr && r.name.empty())
      return fmt::format("route {}: the handler has no name", what);

    auto it = std::find_if(table->templates_.begin(), table->templates_.end(),
                           [&](const Template& t) { return t.text == r.path; });
    if (it == table->templates_.end()) {
      table->templates_.push_back({std::string(r.path), std::move(*segments), {}});
      it = std::prev(table->templates_.end());
    }
    for (const Method& m : it->methods) {
      if (m.method == r.method) return fmt::format("duplicate route: {}", what);
    }
    it->methods.push_back({std::string(r.method), r.handler.run, r.kind});

    std::string name = r.doc != nullptr ? r.doc->full_name() : std::string(r.name);
    if (r.doc != nullptr) {
      bool known = false;
      for (const pavlet::Pavlet* p : table->docs_.handlers.records()) known = known || p == r.doc;
      if (!known) {
        if (!documented.insert(name).second) {
          return fmt::format("route {}: a second documentation record for {}", what, name);
        }
        table->docs_.handlers.add(*r.doc);
      }
    }
    table->docs_.routes.push_back(help::Route{platform::to_ascii_lower(r.method),
                                              std::string(r.path), std::move(name), r.handler.query,
                                              r.handler.body, r.response});
  }
  for (const api::Mount& m : routes.mounts()) {
    if (!m.prefix.starts_with('/') || m.prefix.ends_with('/')) {
      return fmt::format("mount {}: not a path prefix", m.prefix);
    }
    for (const Mount& other : table->mounts_) {
      if (other.prefix == m.prefix) return fmt::format("duplicate mount: {}", m.prefix);
    }
    // A mount answers before the routes: a route below it could never be reached.
    for (const Template& t : table->templates_) {
      if (mounted(m.prefix, t.text)) {
        return fmt::format("route {} {}: below the mount {}", t.methods.front().method, t.text,
                           m.prefix);
      }
    }
    table->mounts_.push_back({std::string(m.prefix), m.handler});
  }
  return std::shared_ptr<const Table>(std::move(table));
}

const Table::Template* Table::match(std::string_view path, Captures& captures) const {
  const Template* best = nullptr;
  Ranks best_rank;
  Captures caps;
  Ranks rank;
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
  Captures caps;
  const Template* t = match(raw_path, caps);
  return t == nullptr ? std::string() : allow_of(*t);
}

std::vector<std::pair<std::string, std::string>> Table::routed() const {
  std::vector<std::pair<std::string, std::string>> out;
  for (const Template& t : templates_) {
    for (const Method& m : t.methods) out.emplace_back(m.method, t.text);
  }
  return out;
}

asio::awaitable<Response> Table::dispatch(std::shared_ptr<const Table> table,
                                          http::Request& request, AppState state,
                                          std::size_t limit) {
  co_return co_await table->answer(request, state, limit);
}

asio::awaitable<Response> Table::answer(http::Request& request, const AppState& state,
                                        std::size_t limit) const {
  std::string_view path = request.path();
  std::string_view method = request.method();
  for (const Mount& m : mounts_) {
    if (!mounted(m.prefix, path)) continue;
    api::Call call{request, state, {}, limit, &docs_};
    co_return co_await m.handler(call);
  }

  Captures raw;
  const Template* t = match(path, raw);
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
  if (chosen->kind == api::Kind::websocket && !request.is_websocket_upgrade()) {
    co_return api::err(400, "this route takes a WebSocket upgrade request");
  }

  std::vector<std::string> captures;
  captures.reserve(raw.size());
  for (auto c : raw) {
    std::string decoded = platform::percent_decode(c);
    if (!platform::unicode::is_valid_utf8(decoded)) {
      co_return api::err(400, "invalid path: a captured segment is not valid UTF-8");
    }
    captures.push_back(std::move(decoded));
  }

  api::Call call{request, state, std::move(captures), limit, &docs_};
  co_return co_await chosen->handler(call);
}

http::Handler router(std::shared_ptr<const Table> table, const AppState& state) {
  auto d = std::make_shared<const Dispatcher>(
      Dispatcher{std::move(table), state, auth::policy_of(state)});
  return [d](http::Request& request) { return handle(d, request); };
}

}  // namespace tolvar::router
