#pragma once

// Every message text of the editor, one function each. Arguments named `text` are pieces of
// the caller's text and are shown quoted.

#include <ordane/error.hpp>

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace ordane::msg {

// Line addresses and views.
EditError missing_bar_after_number();
EditError empty_line_number();
EditError bad_line_number(std::string_view text);
EditError missing_trailing_bar();
EditError hash_length(std::string_view text);
EditError bad_hash(std::string_view text);
EditError start_line_zero();
EditError end_before_start();
EditError start_beyond_eof(std::uint64_t start, std::uint64_t lines);

// Commands and their addresses.
EditError whole_already_range();
EditError zero_must_have_hash();
EditError zero_not_in_ranges();
EditError zero_only_with_i_or_a();
EditError whole_only_standalone();
EditError trailing_after_destination(std::string_view text);
EditError destination_whole_for(char op);
EditError destination_zero_for(char op);
EditError trailing_in_address(std::string_view text);
EditError unknown_substitute_flag(std::string_view ch);
EditError empty_substitute_pattern();
EditError translit_length_mismatch();
EditError invalid_number(std::string_view text);

// Verification and ranges.
EditError zero_only_valid_with_i_or_a();
EditError last_on_empty();
EditError destination_whole();
EditError address_zero_here();
EditError address_out_of_range(std::uint64_t n, std::uint64_t lines);
EditError stale_already_edited(std::uint64_t n, std::uint16_t expected, std::uint16_t current,
                               std::uint16_t call_start);
EditError stale_changed(std::uint64_t n, std::uint16_t expected, std::uint16_t current);
EditError whole_only_first();
EditError address_zero_for_command();
EditError invalid_range(std::uint64_t start, std::uint64_t end);

// Operations.
EditError invalid_regex(std::string_view why);
EditError group_number_too_large(std::uint64_t n, std::uint64_t groups);
EditError group_name_unknown(std::string_view name);
EditError no_match(std::string_view pattern, std::uint64_t start, std::uint64_t end);
EditError join_address_zero();
EditError join_too_few_lines();
EditError join_no_next_line();
EditError destination_out_of_range(std::uint64_t d, std::uint64_t lines);
EditError destination_within_range();
EditError indent_too_long(std::uint64_t count, std::uint64_t sw, std::uint64_t limit);

// The script form.
EditError missing_command();
EditError trailing_characters(std::string_view text);
EditError unknown_command(std::string_view ch);
EditError substitute_delimiter();
EditError transliterate_delimiter();
EditError global_delimiter();
EditError substitute_requires();
EditError transliterate_requires();
EditError global_requires();
EditError missing_delimiter();
EditError unterminated_delimited();
EditError global_requires_subcommand();
EditError trailing_in_global(std::string_view text);
EditError global_cannot_nest();
EditError eof_in_text_block();

// Command arrays.
EditError command_must_start();
EditError global_takes(std::string_view op);
EditError global_subcommand_op();
EditError fields_must_be_strings(std::string_view op);
EditError invalid_tuple(std::string_view op, std::uint64_t fields);
EditError field_variant();
EditError expected_sequence(std::string_view found);

// Files, notebook cells and multi-target edits. Texts of errors that are not `EditError`s
// (input/output and cell lookups) are plain strings.
EditError home_not_set();
EditError notebook_cells_array();
EditError cell_source_strings();
EditError cell_source_type();
EditError empty_filename_prefix();
EditError expected_address_near(std::string_view text);
EditError range_one_target();
EditError mt_requires_destination();
EditError duplicate_buffer(std::string_view name);
EditError interrupted();
EditError notebook_unreadable(std::string_view path, std::string_view why);
std::string notebook_too_long(std::uint64_t limit);
std::string notebook_too_deep(std::size_t depth);
std::string notebook_not_json(std::string_view error);
std::string notebook_without_cells();
std::string unexpanded_note(std::string_view matched);
std::string notebook_not_found(std::string_view path, std::string_view note);
std::string file_not_found(std::string_view path, std::string_view note);
std::string cannot_create(std::string_view path, std::string_view parent, std::string_view note);
std::string no_cell(std::string_view id, std::string_view path);
std::string ambiguous_cell(std::string_view id, std::string_view path);
std::string not_utf8();

}  // namespace ordane::msg
