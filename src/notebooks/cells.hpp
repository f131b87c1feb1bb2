#pragma once
// The records of the cells routes (the cell-read query, the operation batch and the address
// of one cell attachment) and the cell helpers other features use.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <platform/json.hpp>
#include <platform/json_record.hpp>

namespace tolvar::cells {

// An nbformat text value (a cell's source, a stream's text) as one text: a string as it is, an
// array's strings joined with nothing between them (other items skipped), anything else empty.
[[nodiscard]] std::string text_str(const platform::json::Value* value);

// The nbformat cell type.
enum class CellType { code, markdown, raw };
TOLVAR_WORDS(CellType, "The nbformat cell types; anything else is a malformed request.", "code",
             "markdown", "raw")

// The query of the cells reads. Every key is optional.
struct CellsQ {
  std::optional<std::string> fields;
  std::optional<std::string> ids;
  std::optional<std::string> section;
  std::optional<std::string> ancestors;
  std::optional<std::string> before;
  std::optional<std::string> after;
  std::optional<std::string> ref;
  std::optional<std::string> idx;
  std::optional<std::string> q;
  std::optional<CellType> cell_type;
  std::optional<std::string> meta;
  std::optional<std::string> meta_not;
  std::optional<std::uint32_t> limit;
  std::optional<std::uint32_t> context;
};
TOLVAR_RECORD(
    CellsQ, "The read query.",
    TOLVAR_FIELD(fields,
                 "Comma-separated cell fields, e.g. `id,source`. `*` includes all fields, "
                 "attachments and `tokens` (approximate token counts); `meta` adds "
                 "notebook metadata. Omitted: all cell fields except attachments and "
                 "`tokens`."),
    TOLVAR_FIELD(ids, "Comma-separated cell ids to keep, in document order"),
    TOLVAR_FIELD(section,
                 "Select this cell and its heading section, through the next heading of "
                 "the same or higher level (excluded). A non-heading selects itself."),
    TOLVAR_FIELD(ancestors,
                 "Select this cell's enclosing headings, outermost first, excluding the cell "
                 "itself"),
    TOLVAR_FIELD(before, "Select every cell before this one, excluding it"),
    TOLVAR_FIELD(after, "Select every cell after this one, excluding it"),
    TOLVAR_FIELD(ref, "Serve the committed notebook at this git rev instead"),
    TOLVAR_FIELD(idx,
                 "Comma-separated cell positions to also keep: 0-based, negative counts from "
                 "the end; out of range is 400"),
    TOLVAR_FIELD(q,
                 "Keep only cells whose source matches this regex (multiline; smart-case, so "
                 "uppercase in the pattern forces case-sensitivity)"),
    TOLVAR_FIELD(cell_type, "Keep only cells of this type"),
    TOLVAR_FIELD(meta,
                 "Keep only cells whose metadata contains this JSON object as a recursive "
                 "subset; a null value means \"key present\""),
    TOLVAR_FIELD(meta_not,
                 "Drop cells whose metadata contains this JSON object as a recursive "
                 "subset; a null value means \"key present\""),
    TOLVAR_FIELD(limit, "Keep at most this many cells after filtering"),
    TOLVAR_FIELD(context,
                 "Also return this many neighbouring cells either side of each kept "
                 "cell; the response then carries `matched`"))

// The body of the cell-operation posts. Each op is read and checked only when its turn to be
// applied comes, so the batch itself holds plain JSON values.
struct OpsBody {
  std::vector<platform::json::Value> ops;
};
TOLVAR_RECORD(OpsBody, "The ops to apply.",
              TOLVAR_FIELD(ops,
                           "The edits, applied in order; an error stops before the remaining ops"))

// The address of one cell attachment.
struct AttQ {
  std::string cell;
  std::string attid;
};
TOLVAR_RECORD(AttQ, "The attachment address.",
              TOLVAR_FIELD(cell, "The cell the attachment belongs to"),
              TOLVAR_FIELD(attid,
                           "The attachment id: what `attachment:attid` in the cell's source names"))

}  // namespace tolvar::cells
