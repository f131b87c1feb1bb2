#include "messages.hpp"

#include <ordane/lnhash.hpp>

#include <fmt/format.h>

#include <stdexcept>

namespace ordane {

void throw_exception_from_error(const EditError& e, const boost::source_location&) {
  throw std::runtime_error(e.msg);
}

}  // namespace ordane

namespace ordane::msg {

using lnhash::quote;

namespace {
EditError e(std::string text) {
  return EditError{std::move(text)};
}
}  // namespace

EditError missing_bar_after_number() {
  return e("invalid lnhash: missing '|' after line number");
}
EditError empty_line_number() {
  return e("invalid lnhash: empty line number");
}
EditError bad_line_number(std::string_view text) {
  return e(fmt::format("invalid lnhash: bad line number: {}", quote(text)));
}
EditError missing_trailing_bar() {
  return e("invalid lnhash: missing trailing '|' after hash");
}
EditError hash_length(std::string_view text) {
  return e(fmt::format("invalid lnhash: hash must be 4 hex chars, got {}", quote(text)));
}
EditError bad_hash(std::string_view text) {
  return e(fmt::format("invalid lnhash: bad hash: {}", quote(text)));
}
EditError start_line_zero() {
  return e("start_line is 1-based (must be >= 1)");
}
EditError end_before_start() {
  return e("end_line must be >= start_line");
}
EditError start_beyond_eof(std::uint64_t start, std::uint64_t lines) {
  return e(fmt::format("start_line {} is beyond EOF (file has {} line(s))", start, lines));
}

EditError whole_already_range() {
  return e("% is already a whole-file range");
}
EditError zero_must_have_hash() {
  return e("0|0000| must have hash 0000");
}
EditError zero_not_in_ranges() {
  return e("0|0000| is not allowed in ranges");
}
EditError zero_only_with_i_or_a() {
  return e("0|0000| is only allowed with i or a");
}
EditError whole_only_standalone() {
  return e("% is only allowed as a standalone address");
}
EditError trailing_after_destination(std::string_view text) {
  return e(fmt::format("unexpected trailing characters after destination: {}", quote(text)));
}
EditError destination_whole_for(char op) {
  return e(fmt::format("destination % is not allowed for {}", op));
}
EditError destination_zero_for(char op) {
  return e(fmt::format("destination 0|0000| is not allowed for {}", op));
}
EditError trailing_in_address(std::string_view text) {
  return e(fmt::format("unexpected trailing characters in address: {}", quote(text)));
}
EditError unknown_substitute_flag(std::string_view ch) {
  return e(fmt::format("unknown substitute flag: {}", ch));
}
EditError empty_substitute_pattern() {
  return e("substitute pattern may not be empty");
}
EditError translit_length_mismatch() {
  return e("transliterate source and destination must have the same number of characters");
}
EditError invalid_number(std::string_view text) {
  return e(fmt::format("invalid number: {}", quote(text)));
}

EditError zero_only_valid_with_i_or_a() {
  return e("0|0000| is only valid with i or a");
}
EditError last_on_empty() {
  return e("address '$' out of range on empty file");
}
EditError destination_whole() {
  return e("destination % is not allowed");
}
EditError address_zero_here() {
  return e("address 0 is not allowed here");
}
EditError address_out_of_range(std::uint64_t n, std::uint64_t lines) {
  return e(fmt::format("address out of range: {} > {}", n, lines));
}
EditError stale_already_edited(std::uint64_t n, std::uint16_t expected, std::uint16_t current,
                               std::uint16_t call_start) {
  return e(fmt::format(
      "stale lnhash at line {}: line was already edited by an earlier command in this call; "
      "expected {:04x}, current {:04x}, call-start {:04x}",
      n, expected, current, call_start));
}
EditError stale_changed(std::uint64_t n, std::uint16_t expected, std::uint16_t current) {
  return e(fmt::format(
      "stale lnhash at line {}: expected {:04x}, got {:04x} (line changed since your view)", n,
      expected, current));
}
EditError whole_only_first() {
  return e("% is only allowed as the first address");
}
EditError address_zero_for_command() {
  return e("address 0 is not valid for this command");
}
EditError invalid_range(std::uint64_t start, std::uint64_t end) {
  return e(fmt::format("invalid range: {}..{}", start, end));
}

EditError invalid_regex(std::string_view why) {
  return e(fmt::format("invalid regex: {}", why));
}
EditError group_number_too_large(std::uint64_t n, std::uint64_t groups) {
  return e(
      fmt::format("replacement references group ${}, but the pattern only defines groups $0-${}", n,
                  groups - 1));
}
EditError group_name_unknown(std::string_view name) {
  return e(fmt::format(
      "replacement references group '{}', which the pattern does not define (a literal `$` is "
      "written `$$`; a numbered group followed by text is `${{1}}text`)",
      name));
}
EditError no_match(std::string_view pattern, std::uint64_t start, std::uint64_t end) {
  return e(fmt::format("s: no match for pattern `{}` in {},{}", pattern, start, end));
}
EditError join_address_zero() {
  return e("address 0 is not valid for join");
}
EditError join_too_few_lines() {
  return e("cannot join: file has fewer than 2 lines");
}
EditError join_no_next_line() {
  return e("cannot join: no next line");
}
EditError destination_out_of_range(std::uint64_t d, std::uint64_t lines) {
  return e(fmt::format("destination out of range: {} > {}", d, lines));
}
EditError destination_within_range() {
  return e("destination is within moved range");
}
EditError indent_too_long(std::uint64_t count, std::uint64_t sw, std::uint64_t limit) {
  return e(
      fmt::format("indent prefix too long: {} x {} blanks (at most {} blanks)", count, sw, limit));
}

EditError missing_command() {
  return e("missing command");
}
EditError trailing_characters(std::string_view text) {
  return e(fmt::format("unexpected trailing characters: {}", quote(text)));
}
EditError unknown_command(std::string_view ch) {
  return e(fmt::format("unknown command: {}", ch));
}
EditError substitute_delimiter() {
  return e("substitute delimiter must not be alphanumeric or backslash");
}
EditError transliterate_delimiter() {
  return e("transliterate delimiter must not be alphanumeric or backslash");
}
EditError global_delimiter() {
  return e("global delimiter must not be alphanumeric or backslash");
}
EditError substitute_requires() {
  return e("substitute requires <delim>pat<delim>rep<delim>[flags]");
}
EditError transliterate_requires() {
  return e("transliterate requires <delim>source<delim>dest<delim>");
}
EditError global_requires() {
  return e("global requires <delim>pat<delim>cmd");
}
EditError missing_delimiter() {
  return e("missing delimiter");
}
EditError unterminated_delimited() {
  return e("unterminated delimited string");
}
EditError global_requires_subcommand() {
  return e("global requires a subcommand");
}
EditError trailing_in_global(std::string_view text) {
  return e(fmt::format("unexpected trailing characters in global subcommand: {}", quote(text)));
}
EditError global_cannot_nest() {
  return e("global commands cannot nest");
}
EditError eof_in_text_block() {
  return e("unexpected EOF while reading text block");
}

EditError command_must_start() {
  return e("command must start with (address, op) strings");
}
EditError global_takes(std::string_view op) {
  return e(fmt::format("{} takes (pattern, (subcommand, ...))", op));
}
EditError global_subcommand_op() {
  return e("global subcommand must start with an op string");
}
EditError fields_must_be_strings(std::string_view op) {
  return e(fmt::format("{} fields must be strings", op));
}
EditError invalid_tuple(std::string_view op, std::uint64_t fields) {
  return e(fmt::format("invalid tuple command: {} with {} field(s)", quote(op), fields));
}
EditError field_variant() {
  return e("data did not match any variant of untagged enum CommandField");
}
EditError expected_sequence(std::string_view found) {
  return e(fmt::format("invalid type: {}, expected a sequence", found));
}

EditError home_not_set() {
  return e("cannot expand ~: HOME is not set");
}
EditError notebook_cells_array() {
  return e("notebook cells must be an array");
}
EditError cell_source_strings() {
  return e("cell source must contain strings");
}
EditError cell_source_type() {
  return e("cell source must be a string or array of strings");
}
EditError empty_filename_prefix() {
  return e("empty filename prefix");
}
EditError expected_address_near(std::string_view text) {
  return e(fmt::format("expected ordane address near {}", quote(text)));
}
EditError range_one_target() {
  return e("a range must stay within one file or cell");
}
EditError mt_requires_destination() {
  return e("m/t requires one destination address");
}
EditError duplicate_buffer(std::string_view name) {
  return e(fmt::format("duplicate buffer target: {}", name));
}
EditError interrupted() {
  return e("edit interrupted");
}
EditError notebook_unreadable(std::string_view path, std::string_view why) {
  return e(fmt::format("edit refused: {} would not read back as a notebook: {}", path, why));
}
std::string notebook_too_long(std::uint64_t limit) {
  return fmt::format("its text would pass {} bytes", limit);
}
std::string notebook_too_deep(std::size_t depth) {
  return fmt::format("it would nest deeper than {} levels", depth);
}
std::string notebook_not_json(std::string_view error) {
  return fmt::format("it would not be JSON ({})", error);
}
std::string notebook_without_cells() {
  return "it would have no \"cells\" array of cell objects";
}
std::string unexpanded_note(std::string_view matched) {
  return fmt::format(
      "\n -- note: {} looks like an unexpanded IPython variable (undefined names in a magic "
      "line are passed through literally)",
      quote(matched));
}
std::string notebook_not_found(std::string_view path, std::string_view note) {
  return fmt::format("notebook not found: {}{}", path, note);
}
std::string file_not_found(std::string_view path, std::string_view note) {
  return fmt::format(
      "file not found: {}{} (a new file can only be created with a 0|0000| a/i command)", path,
      note);
}
std::string cannot_create(std::string_view path, std::string_view parent, std::string_view note) {
  return fmt::format("cannot create {}: parent directory {} does not exist{}", path, parent, note);
}
std::string no_cell(std::string_view id, std::string_view path) {
  return fmt::format("no cell with id {} in {}", quote(id), path);
}
std::string ambiguous_cell(std::string_view id, std::string_view path) {
  return fmt::format("cell id prefix {} is ambiguous in {}", quote(id), path);
}
std::string not_utf8() {
  return "stream did not contain valid UTF-8";
}

}  // namespace ordane::msg
