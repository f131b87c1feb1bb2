// Command arrays: the op and its literal payload fields read into the commands the script form
// also produces, with the same payload builders and combination rules.
#include <ordane/commands.hpp>

#include <platform/json_record.hpp>

#include "messages.hpp"

namespace ordane::commands {

using parse::Subcommand;

namespace {

bool is_global_op(std::string_view op) {
  return op == "g" || op == "v" || op == "g!";
}

Result<Subcommand> global_from_fields(std::string_view op, std::span<const CommandField> payload) {
  if (payload.size() != 2 || !payload[0].is_str() || !payload[1].is_list()) {
    return msg::global_takes(op);
  }
  const auto& nested = *payload[1].as_list();
  if (nested.empty() || !nested.front().is_str()) return msg::global_subcommand_op();
  const std::string& nested_op = *nested.front().as_str();
  if (is_global_op(nested_op)) return msg::global_cannot_nest();
  auto sub = subcommand_from_fields(nested_op, std::span(nested).subspan(1));
  if (!sub) return sub.error();
  return Subcommand::Global(*payload[0].as_str(), op != "g", std::move(*sub));
}

}  // namespace

Result<Subcommand> subcommand_from_fields(std::string_view op,
                                          std::span<const CommandField> payload) {
  if (is_global_op(op)) return global_from_fields(op, payload);
  for (const auto& f : payload) {
    if (!f.is_str()) return msg::fields_must_be_strings(op);
  }
  const auto n = payload.size();
  const auto field = [&](std::size_t i) -> const std::string& { return *payload[i].as_str(); };
  if (n == 0) {
    if (op == "d") return Subcommand::Delete{};
    if (op == "j") return Subcommand::Join{};
    if (op == "p") return Subcommand::Print{};
    if (op == "sort") return Subcommand::Sort{};
  }
  if (n == 1) {
    if (op == "a") return Subcommand::Append{parse::split_text_payload(field(0))};
    if (op == "i") return Subcommand::Insert{parse::split_text_payload(field(0))};
    if (op == "c") return Subcommand::Change{parse::split_text_payload(field(0))};
    if (op == "m" || op == "t") {
      auto dest = parse::parse_destination_address_inner(field(0), op.front(), false);
      if (!dest) return dest.error();
      if (op == "m") return Subcommand::Move{*dest};
      return Subcommand::Copy{*dest};
    }
  }
  if (n <= 1 && (op == ">" || op == "<")) {
    std::uint64_t count = 1;
    if (n == 1) {
      auto c = parse::parse_optional_usize(field(0));
      if (!c) return c.error();
      count = *c;
    }
    if (op == ">") return Subcommand::Indent{count};
    return Subcommand::Dedent{count};
  }
  if ((n == 2 || n == 3) && op == "s") {
    return parse::subst_from_parts(field(0), field(1), n == 3 ? field(2) : std::string_view{});
  }
  if (n == 2 && op == "y") return parse::translit_from_parts(field(0), field(1));
  return msg::invalid_tuple(op, n);
}

Result<parse::Command> command_from_fields(std::span<const CommandField> fields) {
  if (fields.size() < 2 || !fields[0].is_str() || !fields[1].is_str()) {
    return msg::command_must_start();
  }
  auto sub = subcommand_from_fields(*fields[1].as_str(), fields.subspan(2));
  if (!sub) return sub.error();
  return parse::command_from_parts(*fields[0].as_str(), std::move(*sub));
}

Result<CommandField> field_from_json(const platform::json::Value& value) {
  if (const auto* s = value.if_string()) return CommandField::str(*s);
  const auto* a = value.if_array();
  if (!a) return msg::field_variant();
  CommandField::List list;
  list.reserve(a->size());
  for (const auto& item : *a) {
    auto f = field_from_json(item);
    if (!f) return f.error();
    list.push_back(std::move(*f));
  }
  return CommandField::list(std::move(list));
}

Result<CommandArray> array_from_json(const platform::json::Value& value) {
  const auto* a = value.if_array();
  if (!a) return msg::expected_sequence(platform::json::unexpected_text(value));
  CommandArray out;
  out.reserve(a->size());
  for (const auto& item : *a) {
    auto f = field_from_json(item);
    if (!f) return f.error();
    out.push_back(std::move(*f));
  }
  return out;
}

Result<Batch> batch_from_json(const platform::json::Value& value) {
  const auto* a = value.if_array();
  if (!a) return msg::expected_sequence(platform::json::unexpected_text(value));
  Batch out;
  out.reserve(a->size());
  for (const auto& item : *a) {
    auto c = array_from_json(item);
    if (!c) return c.error();
    out.push_back(std::move(*c));
  }
  return out;
}

Result<Batch> batch_from_json_text(std::string_view text) {
  auto v = platform::json::parse(text);
  if (!v) return EditError{v.error().to_string()};
  return batch_from_json(*v);
}

}  // namespace ordane::commands
