#pragma once
// What a cell shows its user: the MIME bundle of the values a chunk returned, and the error an
// execution or a user expression ends with.
#include <optional>

#include <platform/json.hpp>
#include <platform/luau.hpp>
#include <velkin/language.hpp>

namespace tolvar::native {

// The bundle of a chunk's values: none for no values; otherwise {"text/plain": the text form of
// every value, joined by "\t"} and, for a single value that has a JSON form, "application/json".
// A value without a text form (a string that is not UTF-8, a failing `__tostring`) fails it.
[[nodiscard]] platform::luau::Result<std::optional<platform::json::Value>> render(
    platform::luau::Lua& lua, const platform::luau::MultiValue& values);

// The error an execution answers: "KeyboardInterrupt" when it was interrupted, "SyntaxError" for
// a compile error, else "LuaError"; the error's text as evalue and as the one traceback line.
[[nodiscard]] velkin::language::LanguageError execution_error(const platform::luau::Error& error,
                                                              bool interrupted);

// The entry of a user expression: {"status": "ok", "data": the bundle or {"text/plain": "nil"}
// when it gave no value, "metadata": {}}, or the error entry with ename "LuaError".
[[nodiscard]] platform::json::Value expression_ok(std::optional<platform::json::Value> bundle);
[[nodiscard]] platform::json::Value expression_error(const platform::luau::Error& error);

}  // namespace tolvar::native
