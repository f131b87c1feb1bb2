#pragma once

// Glob sets over root-relative paths ('/' separators): case-sensitive, '*' and '?' also match
// '/', "**" as a whole path component spans directories (elsewhere it is a plain '*'), '\'
// escapes, "{a,b}" alternatives and "[...]" classes ("[!...]" or "[^...]" negated).

#include "skelda/error.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace skelda::glob {

class GlobSet {
 public:
  // An error text is "error parsing glob '{}': {}" (the glob, then the reason).
  [[nodiscard]] static Result<GlobSet> build(const std::vector<std::string>& globs);

  // True when one of the globs matches the whole of `path`.
  [[nodiscard]] bool is_match(std::string_view path) const;

  GlobSet(GlobSet&&) noexcept;
  GlobSet& operator=(GlobSet&&) noexcept;
  ~GlobSet();

 private:
  struct Impl;
  explicit GlobSet(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace skelda::glob
