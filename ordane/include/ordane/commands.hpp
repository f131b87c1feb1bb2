#pragma once

// Commands written as arrays of fields: the address text, the op, then the op's payload. Payload
// texts are literal (no delimiters, no escapes, no text blocks); the subcommand of a global is a
// nested array.

#include <ordane/error.hpp>
#include <ordane/parse.hpp>

#include <platform/json.hpp>

#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ordane::commands {

// One field of a command array: a text, or a list of fields (the subcommand of a global).
struct CommandField {
  using List = std::vector<CommandField>;

  std::variant<std::string, List> v;

  static CommandField str(std::string s) { return CommandField{std::move(s)}; }
  static CommandField list(List l) { return CommandField{std::move(l)}; }

  bool is_str() const noexcept { return std::holds_alternative<std::string>(v); }
  bool is_list() const noexcept { return std::holds_alternative<List>(v); }
  const std::string* as_str() const noexcept { return std::get_if<std::string>(&v); }
  const List* as_list() const noexcept { return std::get_if<List>(&v); }

  friend bool operator==(const CommandField&, const CommandField&) = default;
};

// Field 1 the address text, field 2 the op, the rest the payload.
using CommandArray = std::vector<CommandField>;
using Batch = std::vector<CommandArray>;

// One command array to a command: the op and payload are read first, so an error in them is
// reported before an error in the address.
[[nodiscard]] Result<parse::Command> command_from_fields(std::span<const CommandField> fields);

// The op and its payload fields to a subcommand.
[[nodiscard]] Result<parse::Subcommand> subcommand_from_fields(
    std::string_view op, std::span<const CommandField> payload);

// The JSON form of command arrays: a field is a string or an array of fields, a command an array
// of fields, a batch an array of commands. Anything else is refused the way the script binding
// refuses it ("invalid type: ..., expected a sequence", or the untagged-variant message for a
// field that is neither a string nor a list).
[[nodiscard]] Result<CommandField> field_from_json(const platform::json::Value& value);
[[nodiscard]] Result<CommandArray> array_from_json(const platform::json::Value& value);
[[nodiscard]] Result<Batch> batch_from_json(const platform::json::Value& value);
// Parses `text` as JSON first; a syntax error is reported with its position.
[[nodiscard]] Result<Batch> batch_from_json_text(std::string_view text);

}  // namespace ordane::commands
