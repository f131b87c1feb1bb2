// One change to a JSON document at a place picked by a number: the unit tests and the fuzz target
// make the same changes to a parsed document and to a copy of it, which must stay equal.
#pragma once

#include <platform/json.hpp>

#include <string>
#include <utility>
#include <vector>

namespace platform::json::testing {

// Walks a few steps into `v` as `pick` says and changes what it finds there: a new text, an
// element added or removed, a member removed, or the part moved out (into `kept`, or dropped).
inline void change(Value& v, unsigned pick, std::vector<Value>& kept) {
  Value* at = &v;
  for (int step = 0; step < 4; ++step, pick = pick * 31 + 7) {
    if (Array* a = at->if_array(); a && !a->empty())
      at = &(*a)[pick % a->size()];
    else if (Object* o = at->if_object(); o && !o->empty())
      at = &(*o)[pick % o->size()].value;
  }
  switch (pick % 6) {
    case 0:
      *at = Value("a new text, long enough to need a block of its own");
      break;
    case 1:
      if (at->is_array() || at->is_null()) at->push_back(Value(std::string(40, 'x')));
      break;
    case 2:
      if (Object* o = at->if_object(); o && !o->empty()) o->remove((*o)[0].key.view());
      break;
    case 3:
      if (Array* a = at->if_array(); a && !a->empty()) a->erase(a->begin());
      break;
    case 4:
      kept.push_back(std::move(*at));
      break;
    default: {
      Value dropped = std::move(*at);
      break;
    }
  }
}

}  // namespace platform::json::testing
