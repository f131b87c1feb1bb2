// Where each key of an object being built stands, for the readers that build one member at a time.
#pragma once

#include <platform/json.hpp>

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

namespace platform::json::detail {

// A key met again keeps its first place and takes the last value. The places are scanned while
// the object is small and found through a hash past that, so that a big object costs linear
// time, not the square of its size.
class KeyPlaces {
 public:
  // The place of `key` among `members` (the object so far), or Object::npos.
  std::size_t find(std::string_view key, std::span<const Member> members) {
    if (members.size() < scanned) {
      for (std::size_t i = 0; i < members.size(); ++i) {
        if (members[i].key == key) return i;
      }
      return Object::npos;
    }
    if (index_.empty()) {
      for (std::size_t i = 0; i < members.size(); ++i) index_.emplace(members[i].key.view(), i);
    }
    auto it = index_.find(std::string(key));
    return it == index_.end() ? Object::npos : it->second;
  }
  // `key` was appended at place `at`.
  void added(std::string_view key, std::size_t at) {
    if (!index_.empty()) index_.emplace(key, at);
  }

 private:
  static constexpr std::size_t scanned = 16;
  std::unordered_map<std::string, std::size_t> index_;
};

}  // namespace platform::json::detail
