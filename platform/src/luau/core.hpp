// State shared by the pieces of the binding; private to it.
#pragma once

#include <platform/luau.hpp>

#include <lua.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <vector>

namespace platform::luau {

// Userdata tags: the binding's own two, then one per registered type.
inline constexpr int kErrorTag = 1;
inline constexpr int kHostTag = 2;
inline constexpr int kFirstUserTag = 3;

struct RequireContext;

// The tables marked as JSON arrays, by address: one bit per 8 bytes of memory, in chunks of
// 4 KiB. A mark costs a bit set, where a weak-keyed set inside the VM would cost a hash insert
// (mostly a cache miss) and collector work for each marked table. It holds no table alive: the bit
// of an address is cleared when a table is made there, so a collected table's mark never passes
// to a later table, and only live tables are asked about.
class ArrayMarks {
 public:
  // Raises std::bad_alloc when a new chunk cannot be had.
  void mark(const void* table);
  bool marked(const void* table) const;
  // A new table lives at `table`: it has no mark yet.
  void made(const void* table) noexcept;

 private:
  static constexpr unsigned kChunkShift = 12;
  static constexpr unsigned kGrainShift = 3;  // tables lie at least 8 bytes apart
  using Bits = std::array<std::uint64_t, (std::size_t{1} << (kChunkShift - kGrainShift)) / 64>;
  static std::uintptr_t chunk_of(const void* p) {
    return reinterpret_cast<std::uintptr_t>(p) >> kChunkShift;
  }
  static unsigned bit_of(const void* p) {
    return static_cast<unsigned>(
        (reinterpret_cast<std::uintptr_t>(p) & ((std::uintptr_t{1} << kChunkShift) - 1)) >>
        kGrainShift);
  }
  Bits* find(std::uintptr_t chunk) const;

  std::unordered_map<std::uintptr_t, Bits> chunks_;
  // The chunk used last: tables made one after another mostly share one.
  mutable std::uintptr_t last_chunk_ = 0;
  mutable Bits* last_ = nullptr;
};

struct Core {
  lua_State* L = nullptr;  // the main thread
  // The thread running the host function being served (a coroutine perhaps): the binding works
  // on its stack; null outside host functions.
  lua_State* current = nullptr;
  lua_State* thread() const noexcept { return current ? current : L; }
  Lua* lua = nullptr;
  // Set by the allocator when the system refuses memory, so the message handler leaves the
  // memory error alone; cleared when the error is taken.
  bool alloc_failed = false;
  std::function<std::optional<Error>()> interrupt;
  std::unordered_map<std::type_index, int> tags;
  int next_tag = kFirstUserTag;
  int handler_ref = 0;  // the message handler of protected calls
  int protect_ref = 0;  // runs a C++ function protected
  ArrayMarks array_marks;
  std::unique_ptr<RequireContext> require;
  // References whose last holder went away. Released at the binding's next entry, never from a
  // destructor: a Value may die inside a userdata destructor while the collector runs.
  std::vector<int> dead_refs;
  void release_dead_refs() {
    for (int id : dead_refs) lua_unref(L, id);
    dead_refs.clear();
  }
  Core();
  ~Core();
};

// Makes `L` the thread the binding works on, for one host function call.
class ThreadScope {
 public:
  ThreadScope(Core* core, lua_State* L) : core_(core), saved_(core->current) { core->current = L; }
  ~ThreadScope() { core_->current = saved_; }
  ThreadScope(const ThreadScope&) = delete;
  ThreadScope& operator=(const ThreadScope&) = delete;

 private:
  Core* core_;
  lua_State* saved_;
};

// A C++ host function as the VM keeps it (the upvalue of its closure).
struct HostData {
  std::string name;
  HostFunction fn;
};

struct Ref::Slot {
  std::shared_ptr<Core> core;
  int id = 0;
  ~Slot() {
    if (core->L) core->dead_refs.push_back(id);
  }
};

// Friend access to the handles' insides.
struct Access {
  static Ref make_ref(const std::shared_ptr<Core>& core, int id) {
    Ref r;
    r.slot_ = std::make_shared<Ref::Slot>();
    r.slot_->core = core;
    r.slot_->id = id;
    return r;
  }
  static Value object(Type t, Ref r) { return Value(t, std::move(r)); }
  static Table table(Ref r) {
    Table t;
    t.ref_ = std::move(r);
    return t;
  }
  static Function function(Ref r) {
    Function f;
    f.ref_ = std::move(r);
    return f;
  }
  static const std::shared_ptr<Core>& core(Lua& lua) { return lua.core_; }
};

Core* core_of(lua_State* L);
// Pushes an error object (a userdata holding the Error).
void push_error(lua_State* L, const Error& e);
// The Error an error object holds, or null.
const Error* error_at(lua_State* L, int index);
// The error a failed protected call left on the stack top.
Error error_from_status(lua_State* L, int status);
// "stack traceback:" and one line per call level from `level` outward.
std::string traceback(lua_State* L, int level);
// True for the exception Luau raises its errors with (it must pass through host functions).
bool is_luau_exception(const std::exception& e) noexcept;
// Runs raw API calls that can fail only for lack of memory; the stack is restored on failure.
Result<void> guard(lua_State* L, const std::function<void()>& fn);

// The require global (require.cpp).
Result<void> install_require(Lua& lua, Core& core);

}  // namespace platform::luau
