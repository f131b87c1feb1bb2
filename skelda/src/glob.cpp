#include "skelda/glob.hpp"

#include "glob_compile.hpp"
#include "messages.hpp"

#include <re2/re2.h>
#include <re2/set.h>

namespace skelda::glob {

struct GlobSet::Impl {
  std::vector<std::string> exact;
  std::vector<std::string> suffix;
  std::vector<std::string> any_dir_name;
  std::vector<std::string> under_dir;
  bool everything = false;
  std::unique_ptr<RE2::Set> set;  // the globs without a literal form
};

namespace {

RE2::Options glob_re_options() {
  RE2::Options o;
  o.set_log_errors(false);
  o.set_dot_nl(true);
  o.set_case_sensitive(true);
  o.set_max_mem(64 << 20);
  return o;
}

bool ends_with_dir_name(std::string_view path, std::string_view name) {
  if (path == name) return true;
  return path.size() > name.size() && path.ends_with(name) &&
         path[path.size() - name.size() - 1] == '/';
}

}  // namespace

GlobSet::GlobSet(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
GlobSet::GlobSet(GlobSet&&) noexcept = default;
GlobSet& GlobSet::operator=(GlobSet&&) noexcept = default;
GlobSet::~GlobSet() = default;

Result<GlobSet> GlobSet::build(const std::vector<std::string>& globs) {
  auto impl = std::make_unique<Impl>();
  auto opts = glob_re_options();
  std::unique_ptr<RE2::Set> set;
  auto add = [&](const std::string& text) -> std::optional<SkeldaError> {
    Compiled c = compile_glob(text, Dialect::filter);
    if (!c.error.empty()) {
      return msg::glob_error(text, c.error);
    }
    switch (c.kind) {
      case Compiled::Kind::exact:
        impl->exact.push_back(std::move(c.literal));
        return std::nullopt;
      case Compiled::Kind::suffix:
        impl->suffix.push_back(std::move(c.literal));
        return std::nullopt;
      case Compiled::Kind::any_dir_name:
        impl->any_dir_name.push_back(std::move(c.literal));
        return std::nullopt;
      case Compiled::Kind::under_dir:
        impl->under_dir.push_back(std::move(c.literal));
        return std::nullopt;
      case Compiled::Kind::everything:
        impl->everything = true;
        return std::nullopt;
      case Compiled::Kind::regex:
        break;
    }
    if (!set) set = std::make_unique<RE2::Set>(opts, RE2::ANCHOR_BOTH);
    std::string err;
    if (set->Add(c.regex, &err) < 0) {
      return msg::glob_error(text, err);
    }
    return std::nullopt;
  };
  for (const auto& g : globs) {
    if (auto e = add(g)) return *e;
    // A glob without a separator matches in every directory as well.
    if (g.find('/') == std::string::npos && g.find('\\') == std::string::npos) {
      if (auto e = add("**/" + g)) return *e;
    }
  }
  if (set && !set->Compile()) {
    return msg::glob_set_too_large();
  }
  impl->set = std::move(set);
  return GlobSet(std::move(impl));
}

bool GlobSet::is_match(std::string_view path) const {
  const Impl& m = *impl_;
  if (m.everything) return true;
  for (const auto& s : m.exact) {
    if (path == s) return true;
  }
  for (const auto& s : m.suffix) {
    if (path.ends_with(s)) return true;
  }
  for (const auto& s : m.any_dir_name) {
    if (ends_with_dir_name(path, s)) return true;
  }
  for (const auto& s : m.under_dir) {
    if (path.size() > s.size() && path.starts_with(s) && path[s.size()] == '/') return true;
  }
  return m.set && m.set->Match(re2::StringPiece(path.data(), path.size()), nullptr);
}

}  // namespace skelda::glob
