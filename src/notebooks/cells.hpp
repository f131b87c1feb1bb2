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

// Where an add without anchor puts its cell instead of the end.
enum class At { start };
TOLVAR_WORDS(At, "Prepend instead of the default append", "start")

// The cell of an add op. Only its shape is checked; the op is applied from the raw JSON, so
// that an omitted member and an explicit null stay apart.
struct Cell {
  std::optional<std::string> id;
  std::optional<CellType> cell_type;
  std::optional<platform::json::Value> source;
  std::optional<platform::json::Object> metadata;
  std::optional<std::vector<platform::json::Value>> outputs;
  std::optional<std::int64_t> execution_count;
  std::optional<platform::json::Object> attachments;
};
TOLVAR_RECORD(
    Cell,
    platform::json::info(
        "One cell in an `add` op: the nbformat vocabulary, everything optional. Unknown keys are\n"
        "malformed: bending cannot fix a request that is wrong in itself, and only a refusal\n"
        "tells the author anything.")
        .deny_unknown(),
    TOLVAR_FIELD(id, "Cell id; generated (and returned in `added_ids`) when omitted"),
    TOLVAR_FIELD(cell_type, "`code`, `markdown`, or `raw`; default `code`"),
    TOLVAR_FIELD(source, "The source, a string or a list of lines"),
    TOLVAR_FIELD(metadata, "Cell metadata"), TOLVAR_FIELD(outputs, "Code cell outputs"),
    TOLVAR_FIELD(execution_count, "Code cell execution count"),
    TOLVAR_FIELD(attachments,
                 "Cell attachments, `{attid: {mime: base64}}`; legal on any cell type"))

// The published schema of one op (a choice of eight closed objects, by "op"), and of a list of
// them.
[[nodiscard]] platform::json::Value op_schema(platform::json::SchemaGenerator& gen);
[[nodiscard]] platform::json::Value op_list_schema(platform::json::SchemaGenerator& gen);

// The body of the cell-operation posts. Each op is read and checked only when its turn to be
// applied comes, so the batch itself holds plain JSON values.
struct OpsBody {
  std::vector<platform::json::Value> ops;
};
TOLVAR_RECORD(OpsBody, "The ops to apply.",
              TOLVAR_FIELD(ops, platform::json::FieldInfo("The edits, applied in order; an error "
                                                          "stops before the remaining ops")
                                    .schema(&op_list_schema)))

// The answer of a batch.
struct Applied {
  std::vector<std::string> added_ids;
};
TOLVAR_RECORD(Applied, "What a batch of ops produced.",
              TOLVAR_FIELD(added_ids, "The id of every cell the batch added, in op order"))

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
