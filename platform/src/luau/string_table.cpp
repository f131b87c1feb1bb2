// The binding's one look into the VM's own structures: where a string will be interned. Built
// apart from the other files (the VM's headers define many short macros).
#include "platform/luau.hpp"

#include <lstate.h>
#include <lstring.h>

namespace platform::luau {

namespace {

TString* const* slot_of(lua_State* L, unsigned hash) noexcept {
  const stringtable& table = L->global->strt;
  return &table.hash[hash & (unsigned(table.size) - 1)];
}

}  // namespace

unsigned string_hash(std::string_view s) noexcept {
  return luaS_hash(s.data(), s.size());
}

void prefetch_string_slot(lua_State* L, unsigned hash) noexcept {
  __builtin_prefetch(slot_of(L, hash));
}

void prefetch_string_chain(lua_State* L, unsigned hash) noexcept {
  if (const TString* first = *slot_of(L, hash)) __builtin_prefetch(first);
}

}  // namespace platform::luau
