#pragma once
// Taking in a held notebook's file after another program changed it, cell by cell: where the
// file changed a cell since the version last saved or taken in, the file's version wins; every
// other cell keeps what the gateway holds (outputs captured, edits answered since that save).
// What each side changed is judged against a fingerprint of that version, not a copy of it.
#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <platform/json.hpp>

namespace tolvar::watch {

// A notebook as hashes: a change of what a hash covers changes the hash. Values equal as JSON
// (member order aside) hash alike.
struct Fingerprint {
  std::uint64_t rest = 0;        // every top-level member but "cells", metadata without its store
  std::vector<std::string> ids;  // the cells' ids, in order
  // A cell (with its entry in the metadata's attachment store) by id.
  std::unordered_map<std::string, std::uint64_t> cells;

  friend bool operator==(const Fingerprint&, const Fingerprint&) = default;
};

// The fingerprint of a notebook whose cells have unique string ids (a held one).
[[nodiscard]] Fingerprint fingerprint(const platform::json::Value& nb);

// What taking in a file came to.
struct Merged {
  platform::json::Value nb;
  // Cells whose held changes gave way to the file's: changed on both sides, changed in memory
  // but gone from the file, added in memory where the file's order won, or deleted in memory
  // where the file brought them back.
  std::vector<std::string> replaced;
  bool meta_replaced = false;            // the same for the notebook's metadata and other members
  std::unordered_set<std::string> held;  // the cells whose held version was kept
  bool differs = false;                  // the result is not the file's version
};

// Merges the file's version `file` (fingerprint `theirs`) into the held version `ours`, against
// `base`, the fingerprint of the version last saved or taken in. The order of the cells is the
// file's when the file changed it, else the held one, with a cell the file changed but memory
// deleted put back after its predecessor in the file. The notebook's other members are the
// file's unless only memory changed them; a code cell's attachment entry goes with the cell.
[[nodiscard]] Merged merge(const Fingerprint& base, const platform::json::Value& ours,
                           platform::json::Value file, const Fingerprint& theirs);

}  // namespace tolvar::watch
