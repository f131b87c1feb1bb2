// Growing a JSON text in place.
#pragma once

#include <platform/json.hpp>

#include <string_view>

namespace platform::json {

// Adds `more` at the end of `text`. A text grown this way keeps room to grow, so appending to a
// text nothing else shares costs the size of `more`, not of the whole text; a shared one is
// copied once, and copies made before keep their value.
void append(String& text, std::string_view more);

}  // namespace platform::json
