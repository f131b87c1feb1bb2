#pragma once

// Replacing every occurrence of a text in one pass.

#include <string>
#include <string_view>

namespace platform {

// `text` with each occurrence of `from` (not empty), left to right and not overlapping, replaced
// by `to`; what a replacement brings is not searched again. One pass: replacing in place would
// move the rest of the text once for each occurrence.
[[nodiscard]] inline std::string replaced_all(std::string_view text, std::string_view from,
                                              std::string_view to) {
  std::string out;
  std::size_t done = 0;
  for (std::size_t at = text.find(from); at != std::string_view::npos; at = text.find(from, done)) {
    out.append(text.substr(done, at - done)).append(to);
    done = at + from.size();
  }
  out.append(text.substr(done));
  return out;
}

}  // namespace platform
