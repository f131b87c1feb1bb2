#pragma once

// Notebook cell search (a regex over the source of each cell of every notebook in a tree) and
// the heading structure of notebooks.

#include "skelda/error.hpp"
#include "skelda/search.hpp"
#include "skelda/walk.hpp"

#include <platform/regex.hpp>

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace skelda::nb {

// Options of a notebook search. The walk's `exts` usually names "*.ipynb": every regular file
// passing the path filters is read as a notebook.
struct NbOptions {
  walk::WalkOptions walk{};
  std::string pattern{};                 // searched in each cell's source
  std::optional<bool> case_sensitive{};  // given: forces the case mode, smart case off
  bool smart_case = true;                // used only when case_sensitive is absent
  bool multiline = false;                // a match may span lines of one cell
  std::size_t context = 0;               // neighbouring cells reported on each side of a hit
};

// One reported cell.
struct NbCell {
  std::string path;                       // the notebook, relative to the walk root
  std::string id;                         // "id" as text, or the cell's index when absent or null
  std::string cell_type;                  // "" when absent or null
  std::string source;                     // the joined source text
  std::vector<search::SearchLine> lines;  // matching lines; empty for a context cell
  std::string kind;                       // "match" or "context"
  std::size_t index = 0;                  // position in "cells"
};

// "^#{1,6} \w": a markdown heading line (case-sensitive, Unicode \w, '^' at the text's start),
// compiled on first use and shared by all threads: skelda::nb::HEADING_RE->is_match(line).
struct HeadingRe {
  const platform::regex::Regex& operator*() const;
  const platform::regex::Regex* operator->() const { return &**this; }
};
inline constexpr HeadingRe HEADING_RE{};

// The half-open range of cells that make up the section opened by cell `i`; `levels` holds one
// heading level per cell (0: no heading). `i` < levels.size().
[[nodiscard]] std::pair<std::size_t, std::size_t> section_range(std::span<const unsigned> levels,
                                                                std::size_t i);

// The heading cells that enclose cell `i`, outermost first. `i` < levels.size().
[[nodiscard]] std::vector<std::size_t> ancestor_indices(std::span<const unsigned> levels,
                                                        std::size_t i);

// Notebook search: a stream of NbCell records. Every regular file passing the path filters is
// read as a notebook; files that are not are passed over.
[[nodiscard]] Result<walk::StreamIter<NbCell>> nb_iter(const NbOptions& opts);

// Notebook search reduced to its notebooks: the root-relative path of every notebook for which
// nb_iter would give cells, once each, without making them; its errors are nb_iter's. A
// notebook is settled at its first matching cell.
[[nodiscard]] Result<walk::StreamIter<std::string>> nb_files_iter(const NbOptions& opts);

}  // namespace skelda::nb
