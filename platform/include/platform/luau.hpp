// The Luau binding: one VM with its globals, chunks loaded by name, protected calls whose errors
// carry a kind and a stack traceback, host functions and userdata types written in C++, and the
// conversions between Luau values, texts and JSON values.
//
//   auto lua = luau::Lua::create().value();
//   lua->set_global("twice", lua->create_function("twice", [](double x) { return 2 * x; }));
//   auto values = lua->eval("twice(21)", "cell_1");      // values.value()[0] is 42
//   auto failed = lua->eval("error('boom')", "cell_2");  // failed.error().display() reads
//       // "runtime error: [string \"cell_2\"]:1: boom\nstack traceback:\n\t[C]: in function ..."
//
// Threads: a Lua and every Value, Table, Function or Ref made from it belong to the thread that
// created the Lua; nothing here is safe to share, except that the interrupt callback may read
// state that other threads write (atomics).
//
// Failures are values (luau::Result); no exception leaves this layer. Host functions may throw:
// any C++ exception becomes a Luau error raised where the function was called.
#pragma once

#include <platform/json.hpp>
#include <platform/json_record.hpp>

#include <boost/assert/source_location.hpp>
#include <boost/system/result.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <typeindex>
#include <utility>
#include <variant>
#include <vector>

struct lua_State;

namespace platform::luau {

// The Luau release compiled into this program, e.g. "0.736".
std::string_view version() noexcept;

// ---------------------------------------------------------------------------------------------
// Errors

enum class ErrorKind : std::uint8_t {
  syntax,        // "syntax error: {message}"
  runtime,       // "runtime error: {message}"
  memory,        // "memory error: {message}"
  callback,      // a host function's error: "{cause}\n{traceback}\n"
  bad_argument,  // "bad argument #2 to `f`: {cause}"
  conversion,    // "error converting Lua {from} to {to} ({detail})"
  deserialize,   // "deserialize error: {message}"
  external,      // an outside error carried through: its own text
};

class Error {
 public:
  Error();  // a runtime error without a message
  static Error syntax(std::string message);
  static Error runtime(std::string message);
  static Error memory(std::string message);
  static Error deserialize(std::string message);
  static Error external(std::string text);
  // `from` is a Luau type name, `to` what was expected; `detail` may be empty.
  static Error conversion(std::string from, std::string to, std::string detail = {});
  // The argument by position (1-based) or, when `name` is set, by name; `function` may be empty.
  static Error bad_argument(int position, std::string name, std::string function, Error cause);
  // A host function's failure with the traceback taken where the function was called. A cause
  // that is itself a callback error is returned unchanged: the innermost one is what users see.
  static Error callback(std::string traceback, Error cause);

  ErrorKind kind() const noexcept;
  // The message of syntax, runtime, memory, deserialize and external errors; the detail of a
  // conversion error; empty otherwise.
  const std::string& message() const noexcept;
  // The wrapped error of callback and bad-argument errors.
  const Error* cause() const noexcept;
  // The traceback of a callback error ("stack traceback:\n\t..."), else empty.
  const std::string& traceback() const noexcept;
  // Follows callback causes down to the error a host function returned.
  const Error& root() const noexcept;
  // The text users see.
  std::string display() const;

  struct Data;  // opaque

 private:
  explicit Error(std::shared_ptr<const Data> d) : d_(std::move(d)) {}
  std::shared_ptr<const Data> d_;
};

[[noreturn]] void throw_exception_from_error(const Error& e, const boost::source_location& loc);

template <class T>
using Result = boost::system::result<T, Error>;

// ---------------------------------------------------------------------------------------------
// Texts of values that need no VM

// The number text: the shortest decimal digits that read back as `d`, written positionally,
// never with an exponent ("2", "0.5", "1000000000000000000000", "0.0000001"); "-0", "inf",
// "-inf", "NaN".
std::string number_text(double d);
// The same rule for a vector component, which is single precision.
std::string number_text(float f);

// ---------------------------------------------------------------------------------------------
// Values

enum class Type : std::uint8_t {
  nil,
  boolean,
  light_userdata,
  number,
  integer,
  vector,
  string,
  table,
  function,
  userdata,
  thread,
  buffer,
};
// Luau's name of the type: "nil", "boolean", "userdata" (light too), "number", "integer",
// "vector", "string", "table", "function", "userdata", "thread", "buffer".
std::string_view type_name(Type t) noexcept;

class Lua;
struct Core;

// A reference that keeps one VM object alive. Copies share it; the last one releases it. A
// Ref that outlives its Lua is inert.
class Ref {
 public:
  Ref() = default;
  bool valid() const noexcept { return slot_ != nullptr; }
  int id() const noexcept;
  Core* core() const noexcept;

 private:
  friend struct Access;
  struct Slot;
  std::shared_ptr<Slot> slot_;
};

struct Vector {
  float x = 0, y = 0, z = 0;
  friend bool operator==(const Vector&, const Vector&) = default;
};

// One Luau value. Value types are held here; strings are copied; tables, functions, userdata,
// threads and buffers are held through a Ref.
class Value {
 public:
  Value() noexcept = default;  // nil
  static Value boolean(bool b) { return Value(Type::boolean, b); }
  static Value number(double d) { return Value(Type::number, d); }
  static Value integer(std::int64_t i) { return Value(Type::integer, i); }
  static Value vector(Vector v) { return Value(Type::vector, v); }
  static Value string(std::string s) { return Value(Type::string, std::move(s)); }
  static Value light_userdata(void* p) { return Value(Type::light_userdata, p); }
  // The value JSON null becomes: the light userdata at address 0.
  static Value null() { return light_userdata(nullptr); }

  Type type() const noexcept { return type_; }
  bool is_nil() const noexcept { return type_ == Type::nil; }
  bool is_null() const noexcept;
  // Luau's truth: everything but nil and false.
  bool truthy() const noexcept;

  std::optional<bool> as_boolean() const noexcept;
  std::optional<double> as_number() const noexcept;
  std::optional<std::int64_t> as_integer() const noexcept;
  std::optional<Vector> as_vector() const noexcept;
  const std::string* as_string() const noexcept;
  std::optional<void*> as_light_userdata() const noexcept;
  // The object of a table, function, userdata, thread or buffer.
  const Ref* as_object() const noexcept;

  // The same object (or equal value type); strings by content, like Luau's rawequal.
  friend bool operator==(const Value& a, const Value& b) noexcept;

 private:
  friend struct Access;
  template <class T>
  Value(Type t, T v) : type_(t), v_(std::move(v)) {}
  Type type_ = Type::nil;
  std::variant<std::monostate, bool, double, std::int64_t, Vector, std::string, void*, Ref> v_;
};

using MultiValue = std::vector<Value>;

// A table. Operations run protected; the raw ones skip metamethods.
class Table {
 public:
  Table() = default;
  Value value() const;
  const Ref& ref() const noexcept { return ref_; }

  Result<Value> get(const Value& key) const;
  Result<void> set(const Value& key, const Value& v) const;
  Result<Value> get(std::string_view key) const { return get(Value::string(std::string(key))); }
  Result<void> set(std::string_view key, const Value& v) const {
    return set(Value::string(std::string(key)), v);
  }
  Value raw_get(const Value& key) const;
  Result<void> raw_set(const Value& key, const Value& v) const;
  // The `#` length without metamethods.
  std::size_t raw_len() const;
  // Calls `visit` for every key and value in traversal order (no metamethods) until it returns
  // false.
  Result<void> for_each(const std::function<bool(const Value& key, const Value& v)>& visit) const;

 private:
  friend struct Access;
  Ref ref_;
};

class Function {
 public:
  Function() = default;
  Value value() const;
  const Ref& ref() const noexcept { return ref_; }
  // A protected call; errors carry their traceback (see Lua::call).
  Result<MultiValue> call(const MultiValue& args = {}) const;

 private:
  friend struct Access;
  Ref ref_;
};

// ---------------------------------------------------------------------------------------------
// Host functions

// The raw form: all arguments as values, results as values. `Lua&` is the calling VM.
using HostFunction = std::function<Result<MultiValue>(Lua&, MultiValue)>;

// The rest of the arguments, as a last parameter of a typed host function.
struct Variadic {
  MultiValue values;
};

// Conversions used by typed host functions. Specialise FromLua<T> with
//   static Result<T> from(Lua&, const Value&);  // a conversion error on mismatch
// and IntoLua<T> with
//   static Result<MultiValue> into(Lua&, T&&);
template <class T, class = void>
struct FromLua;
template <class T, class = void>
struct IntoLua;

// The raw form of a typed host function (see Lua::create_function), e.g. for userdata methods:
//   typed("read", [](Pipe& self, std::optional<std::string> format) { ... })
// `name` is the function's name in bad-argument errors.
template <class F>
HostFunction typed(std::string name, F f);

// ---------------------------------------------------------------------------------------------
// Userdata types

// One C++ type made visible to Luau. The object lives inside the Luau userdata; its destructor
// runs when the collector frees it or the VM closes, and must not use the VM. Methods are host
// functions whose first argument is the object (`T&` in a typed method).
struct UserdataType {
  std::string name;  // the `__type` Luau's typeof shows
  std::vector<std::pair<std::string, HostFunction>> methods;
};

// ---------------------------------------------------------------------------------------------
// The VM

class Lua {
 public:
  // A VM with the binding's allocator and no limits, the standard libraries base, coroutine,
  // table, os, string, utf8, bit32, buffer, vector, integer, math and debug (no io), and the
  // globals `collectgarbage`, `loadstring`, `_VERSION` ("Luau 0.736") and `require` (modules on
  // the file system relative to the requiring chunk, or to the working directory for chunks that
  // are not files, with aliases from ".luaurc" and ".config.luau").
  [[nodiscard]] static Result<std::unique_ptr<Lua>> create();
  ~Lua();  // a full collection, then the VM closes: userdata destructors run
  Lua(const Lua&) = delete;
  Lua& operator=(const Lua&) = delete;

  lua_State* state() const noexcept;

  // --- chunks
  // Compiles `code` with the compiler's default options as a chunk named `chunkname` (use a
  // plain name: "cell_3" shows as [string "cell_3"] in locations). Compile errors are syntax
  // errors: "[string \"cell_3\"]:1: Expected ...".
  [[nodiscard]] Result<Function> load(std::string_view code, std::string_view chunkname);
  // Only compiles: the syntax error, or nothing. Loads nothing into the VM.
  [[nodiscard]] Result<void> check(std::string_view code, std::string_view chunkname);
  // Runs `code` first as "return " followed by the code (an expression list yields its values);
  // when that does not compile, as statements (values of an explicit chunk-level return). A
  // compile error of the statement form is the error.
  [[nodiscard]] Result<MultiValue> eval(std::string_view code, std::string_view chunkname);
  // A protected call. An error raised by Luau code or a Luau fault becomes a runtime error whose
  // message is the error value's text, "\n" and the stack traceback taken before the stack
  // unwinds; an error object of this binding comes back as it is (a host function's error as the
  // callback error made where it was called).
  [[nodiscard]] Result<MultiValue> call(const Function& f, const MultiValue& args = {});

  // --- values
  Table globals();
  [[nodiscard]] Result<Value> global(std::string_view name);
  [[nodiscard]] Result<void> set_global(std::string_view name, const Value& v);
  [[nodiscard]] Result<Table> create_table();
  // A table JSON conversion keeps as an array, also when empty.
  [[nodiscard]] Result<Table> create_array();
  [[nodiscard]] Result<Value> create_string(std::string_view s) {
    return Value::string(std::string(s));
  }
  bool is_array(const Table& t);
  // The VM's own object (a userdata of `create_userdata`, an error object...) pointed to, for
  // messages: "0x" and lowercase hexadecimal digits.
  static std::string address_text(const void* p);

  // --- host functions
  [[nodiscard]] Value create_function(std::string name, HostFunction fn);
  // A typed host function: parameters convert with FromLua (bad-argument errors name the
  // position and `name`), the result with IntoLua. The callable may take `Lua&` first and a
  // `Variadic` last, and may return a Result<R>, R, or void.
  template <class F>
  requires(!std::is_convertible_v<F, HostFunction>) Value create_function(std::string name, F f);

  // --- userdata
  // Registers T once per VM. Fails when T is registered already or no tag is left.
  template <class T>
  [[nodiscard]] Result<void> register_userdata(UserdataType type);
  template <class T>
  [[nodiscard]] Result<Value> create_userdata(T object);
  // The object inside `v` when it is a userdata of type T, else null.
  template <class T>
  T* borrow(const Value& v);

  // --- conversions
  // The text form of a value (the rendering of results and of print): numbers by number_text,
  // integers in decimal, "vector(x, y, z)", strings as they are (not UTF-8: a conversion error),
  // "nil", "true", "false", "null" for the null value, error objects by their display, and
  // otherwise `__tostring` (which must give a string or a number) or "{type}: 0x..." with the
  // `__type` metafield or the type name.
  [[nodiscard]] Result<std::string> to_text(const Value& v);
  // The JSON form: nil and null become null; numbers whole and in the signed 64-bit range become
  // integers (not -0), non-finite ones null; integers; UTF-8 strings; vectors as 3 numbers;
  // tables with a positive raw length or made by create_array/from_json as arrays, other tables
  // as objects with string keys; anything else fails, as does a table reached again inside
  // itself.
  [[nodiscard]] Result<json::Value> to_json(const Value& v);
  // Objects become tables with string keys; arrays sequence tables carrying the array mark;
  // numbers Luau numbers; null the null value.
  [[nodiscard]] Result<Value> from_json(const json::Value& v);
  // Reads `v` as a value of type T described for platform/json_record.hpp (records, lists,
  // texts, booleans, numbers, optional members), strictly: a table is read as a map of its
  // entries (a record by field name; other keys fail with "expected field identifier") or, where
  // a list is wanted, as the sequence of its elements 1 to #t; texts must be strings, booleans
  // booleans (no truthiness), numbers numbers. Failures are deserialize errors with the record
  // reader's texts: "deserialize error: unknown field `x`, expected `a` or `b`".
  template <class T>
  [[nodiscard]] Result<T> deserialize(const Value& v);
  [[nodiscard]] Result<void> deserialize_into(const Value& v, const json::TypeOps& ops, void* out);

  // --- execution control
  // Called at every interrupt point of running Luau code (calls and loop back-edges); an error
  // it returns is raised there, as it is (no traceback). Keep it cheap.
  void set_interrupt(std::function<std::optional<Error>()> check);
  // A full garbage-collection cycle.
  void collect_garbage();

  // The raw C API escape hatch for what this layer does not cover: runs `fn` protected, with the
  // stack left as found. Luau errors raised inside come back as errors.
  [[nodiscard]] Result<void> protect(const std::function<void(lua_State*)>& fn);
  // Pushes a value / reads the value at a stack index (raw API helpers).
  void push(lua_State* L, const Value& v);
  Value read(lua_State* L, int index);
  // Gives the table at a stack index the mark of create_array, so that JSON conversion keeps it
  // an array also when empty (raw API helper; cheap: a bit set; may raise an error when memory
  // runs out).
  void mark_array(lua_State* L, int index);

 private:
  friend struct Access;
  explicit Lua(std::unique_ptr<Core> core);
  Result<void> register_userdata_impl(std::type_index type, UserdataType desc,
                                      void (*destroy)(lua_State*, void*));
  Result<Value> create_userdata_impl(std::type_index type,
                                     const std::function<void(void*)>& construct, std::size_t size);
  void* borrow_impl(std::type_index type, const Value& v);
  std::shared_ptr<Core> core_;
};

// Readies the memory that pushing a string will read, for loops that push many new strings
// they know ahead of time (raw API helpers). A push looks the string up in the VM's string table
// first: its slot, then the strings chained there, both mostly cache misses once the table is
// large. With the string's hash from `string_hash`, `prefetch_string_slot` is called some
// strings ahead of its push and `prefetch_string_chain` a few strings later, once the slot has
// arrived. Neither changes anything; when the table grows between them they are only wasted.
[[nodiscard]] unsigned string_hash(std::string_view s) noexcept;
void prefetch_string_slot(lua_State* L, unsigned hash) noexcept;
void prefetch_string_chain(lua_State* L, unsigned hash) noexcept;

// ---------------------------------------------------------------------------------------------
// Template implementations

namespace detail {
// "bad argument #{pos} to `{fn}`: {cause}"
Error argument_error(int position, const std::string& function, Error cause);
}  // namespace detail

template <>
struct FromLua<Value> {
  static Result<Value> from(Lua&, const Value& v) { return v; }
};
template <>
struct FromLua<bool> {
  static Result<bool> from(Lua&, const Value& v) { return v.truthy(); }
};
template <>
struct FromLua<double> {
  static Result<double> from(Lua&, const Value& v);
};
template <>
struct FromLua<std::int64_t> {
  static Result<std::int64_t> from(Lua&, const Value& v);
};
// The integer conversion, refusing negative numbers: line numbers, counts.
template <>
struct FromLua<std::uint64_t> {
  static Result<std::uint64_t> from(Lua&, const Value& v);
};
// A string, or a number as its Luau text ("1", "0.5"); UTF-8 only.
template <>
struct FromLua<std::string> {
  static Result<std::string> from(Lua&, const Value& v);
};
template <>
struct FromLua<Table> {
  static Result<Table> from(Lua&, const Value& v);
};
template <>
struct FromLua<Function> {
  static Result<Function> from(Lua&, const Value& v);
};
template <>
struct FromLua<json::Value> {
  static Result<json::Value> from(Lua& lua, const Value& v) { return lua.to_json(v); }
};
// nil (or a missing argument) is empty.
template <class T>
struct FromLua<std::optional<T>> {
  static Result<std::optional<T>> from(Lua& lua, const Value& v) {
    if (v.is_nil()) return std::optional<T>();
    auto r = FromLua<T>::from(lua, v);
    if (!r) return r.error();
    return std::optional<T>(std::move(*r));
  }
};

template <>
struct IntoLua<MultiValue> {
  static Result<MultiValue> into(Lua&, MultiValue&& v) { return std::move(v); }
};
template <>
struct IntoLua<Value> {
  static Result<MultiValue> into(Lua&, Value&& v) { return MultiValue{std::move(v)}; }
};
template <>
struct IntoLua<bool> {
  static Result<MultiValue> into(Lua&, bool b) { return MultiValue{Value::boolean(b)}; }
};
template <class T>
struct IntoLua<T, std::enable_if_t<std::is_arithmetic_v<T> && !std::is_same_v<T, bool>>> {
  static Result<MultiValue> into(Lua&, T n) { return MultiValue{Value::number(double(n))}; }
};
template <>
struct IntoLua<std::string> {
  static Result<MultiValue> into(Lua&, std::string&& s) {
    return MultiValue{Value::string(std::move(s))};
  }
};
template <>
struct IntoLua<Table> {
  static Result<MultiValue> into(Lua&, Table&& t) { return MultiValue{t.value()}; }
};
template <>
struct IntoLua<json::Value> {
  static Result<MultiValue> into(Lua& lua, json::Value&& v) {
    auto r = lua.from_json(v);
    if (!r) return r.error();
    return MultiValue{std::move(*r)};
  }
};
template <class T>
struct IntoLua<std::optional<T>> {
  static Result<MultiValue> into(Lua& lua, std::optional<T>&& v) {
    if (!v) return MultiValue{Value()};
    return IntoLua<T>::into(lua, std::move(*v));
  }
};
template <class... Ts>
struct IntoLua<std::tuple<Ts...>> {
  static Result<MultiValue> into(Lua& lua, std::tuple<Ts...>&& t) {
    MultiValue out;
    std::optional<Error> failed;
    std::apply(
        [&](auto&&... xs) {
          (
              [&](auto&& x) {
                if (failed) return;
                auto r = IntoLua<std::decay_t<decltype(x)>>::into(lua, std::move(x));
                if (!r) {
                  failed = r.error();
                  return;
                }
                for (auto& v : *r) out.push_back(std::move(v));
              }(std::move(xs)),
              ...);
        },
        std::move(t));
    if (failed) return *failed;
    return out;
  }
};

namespace detail {

template <class T>
struct Param {
  // A registered userdata type, taken by reference.
  static constexpr bool is_userdata = false;
  using Stored = T;
};
template <class T>
requires(std::is_class_v<T> && !std::is_const_v<T>) struct Param<T&> {
  static constexpr bool is_userdata = true;
  using Stored = T*;
};

template <class T>
struct is_result : std::false_type {};
template <class T>
struct is_result<boost::system::result<T, Error>> : std::true_type {};

template <class T>
Result<typename Param<T>::Stored> convert_param(Lua& lua, const MultiValue& args, std::size_t i,
                                                const std::string& fn) {
  static const Value nil;
  const Value& v = i < args.size() ? args[i] : nil;
  if constexpr (Param<T>::is_userdata) {
    using U = std::remove_reference_t<T>;
    if (U* p = lua.template borrow<U>(v)) return p;
    return argument_error(int(i + 1), fn,
                          Error::conversion(std::string(type_name(v.type())), "userdata"));
  } else {
    auto r = FromLua<std::decay_t<T>>::from(lua, v);
    if (!r) return argument_error(int(i + 1), fn, r.error());
    return std::move(*r);
  }
}

template <class T>
decltype(auto) unwrap_param(T&& stored) {
  if constexpr (std::is_pointer_v<std::decay_t<T>>)
    return *stored;
  else
    return std::move(stored);
}

template <class R>
Result<MultiValue> into_results(Lua& lua, R&& r) {
  using D = std::decay_t<R>;
  if constexpr (is_result<D>::value) {
    if (!r) return r.error();
    if constexpr (std::is_void_v<typename D::value_type>)
      return MultiValue{};
    else
      return IntoLua<std::decay_t<typename D::value_type>>::into(lua, std::move(*r));
  } else {
    return IntoLua<D>::into(lua, std::move(r));
  }
}

template <class F, class Args>
struct Invoker;

template <class F, class... Ps>
struct Invoker<F, std::tuple<Ps...>> {
  static constexpr bool takes_lua =
      sizeof...(Ps) > 0 && std::is_same_v<std::tuple_element_t<0, std::tuple<Ps..., void>>, Lua&>;

  template <std::size_t... I>
  static Result<MultiValue> call(F& f, Lua& lua, MultiValue& args, const std::string& name,
                                 std::index_sequence<I...>) {
    using Params = std::tuple<Ps...>;
    constexpr std::size_t skip = takes_lua ? 1 : 0;
    std::optional<Error> failed;
    auto one = [&](auto tag) -> decltype(auto) {
      constexpr std::size_t k = decltype(tag)::value;
      using P = std::tuple_element_t<k + skip, Params>;
      using Stored = std::conditional_t<std::is_same_v<std::decay_t<P>, Variadic>, Variadic,
                                        typename Param<P>::Stored>;
      std::optional<Stored> out;
      if (failed) return out;
      if constexpr (std::is_same_v<std::decay_t<P>, Variadic>) {
        Variadic rest;
        for (std::size_t j = k; j < args.size(); ++j) rest.values.push_back(std::move(args[j]));
        out.emplace(std::move(rest));
      } else {
        auto r = convert_param<P>(lua, args, k, name);
        if (!r)
          failed = r.error();
        else
          out.emplace(std::move(*r));
      }
      return out;
    };
    // Braces convert the arguments left to right: the first bad one is the one reported.
    std::tuple<decltype(one(std::integral_constant<std::size_t, I>{}))...> converted{
        one(std::integral_constant<std::size_t, I>{})...};
    if (failed) return *failed;
    auto invoke = [&](auto&&... xs) -> decltype(auto) {
      if constexpr (takes_lua)
        return f(lua, unwrap_param(std::move(*xs))...);
      else
        return f(unwrap_param(std::move(*xs))...);
    };
    using R = decltype(std::apply(invoke, std::move(converted)));
    if constexpr (std::is_void_v<R>) {
      std::apply(invoke, std::move(converted));
      return MultiValue{};
    } else {
      return into_results(lua, std::apply(invoke, std::move(converted)));
    }
  }

  static Result<MultiValue> run(F& f, Lua& lua, MultiValue& args, const std::string& name) {
    constexpr std::size_t skip = takes_lua ? 1 : 0;
    return call(f, lua, args, name, std::make_index_sequence<sizeof...(Ps) - skip>{});
  }
};

template <class F>
struct Signature : Signature<decltype(&F::operator())> {};
template <class C, class R, class... Ps>
struct Signature<R (C::*)(Ps...) const> {
  using Params = std::tuple<Ps...>;
};
template <class C, class R, class... Ps>
struct Signature<R (C::*)(Ps...)> {
  using Params = std::tuple<Ps...>;
};
template <class R, class... Ps>
struct Signature<R (*)(Ps...)> {
  using Params = std::tuple<Ps...>;
};

}  // namespace detail

template <class F>
HostFunction typed(std::string name, F f) {
  using Inv = detail::Invoker<F, typename detail::Signature<F>::Params>;
  return [f = std::move(f), name = std::move(name)](Lua& lua, MultiValue args) mutable {
    return Inv::run(f, lua, args, name);
  };
}

template <class F>
requires(!std::is_convertible_v<F, HostFunction>) Value Lua::create_function(std::string name,
                                                                             F f) {
  HostFunction fn = typed(name, std::move(f));
  return create_function(std::move(name), std::move(fn));
}

template <class T>
Result<void> Lua::register_userdata(UserdataType type) {
  static_assert(alignof(T) <= alignof(double), "Luau aligns userdata to 8 bytes");
  static_assert(std::is_nothrow_move_constructible_v<T>);
  return register_userdata_impl(std::type_index(typeid(T)), std::move(type),
                                [](lua_State*, void* p) { static_cast<T*>(p)->~T(); });
}

template <class T>
Result<Value> Lua::create_userdata(T object) {
  return create_userdata_impl(
      std::type_index(typeid(T)), [&](void* p) { new (p) T(std::move(object)); }, sizeof(T));
}

template <class T>
Result<T> Lua::deserialize(const Value& v) {
  T out{};
  auto r = deserialize_into(v, json::type_ops<T>, &out);
  if (!r) return r.error();
  return out;
}

template <class T>
T* Lua::borrow(const Value& v) {
  return static_cast<T*>(borrow_impl(std::type_index(typeid(T)), v));
}

}  // namespace platform::luau
