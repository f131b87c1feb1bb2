#pragma once
// The cell-operation batch: an ordered list of ops applied to one notebook document in place,
// reporting change events (the `cell_ops` vocabulary) and the ids of the cells added; and the
// attachment model behind it. Code cells keep their attachments in the notebook metadata's
// "attachments" object (cell id to map), every other cell in its own "attachments" member.
//
// Removing an object member moves the object's last member into its place, everywhere.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include <boost/assert/source_location.hpp>
#include <boost/system/result.hpp>
#include <platform/json.hpp>
#include <platform/json_record.hpp>

#include "notebooks/cells.hpp"

namespace tolvar::cells {

// One op, as read (its shape checked). Application reads the raw JSON again.
struct Op {
  struct Meta {
    platform::json::Object metadata;
  };
  struct Add {
    Cell cell;
    std::optional<std::string> after;
    std::optional<std::string> before;
    std::optional<At> at;
  };
  struct Update {
    std::string id;
    std::optional<CellType> cell_type;
    std::optional<platform::json::Value> source;
    std::optional<platform::json::Object> metadata;
    std::optional<std::vector<platform::json::Value>> outputs;
    std::optional<std::int64_t> execution_count;
    std::optional<platform::json::Object> attachments;
  };
  struct Merge {
    std::string id;
    platform::json::Object metadata;
  };
  struct Toggle {
    std::string id;
    std::vector<std::string> key;
    std::optional<platform::json::Value> value;
  };
  struct Delete {
    std::string id;
  };
  struct Attach {
    std::string id;
    std::string attid;
    platform::json::Object data;
  };
  struct Detach {
    std::string id;
    std::string attid;
  };
  std::variant<Meta, Add, Update, Merge, Toggle, Delete, Attach, Detach> v;
};

// Reads one raw op; the reader's message (without "invalid {} op: ") on failure.
[[nodiscard]] boost::system::result<Op, std::string> read_op(const platform::json::Value& raw);

// Why a batch stopped: the failing op's text (answered 400).
struct ApplyErr {
  std::string message;
};
[[noreturn]] void throw_exception_from_error(const ApplyErr& e, const boost::source_location& loc);

// The longest toggle key: a path deeper than this is refused before it is walked.
inline constexpr std::size_t max_toggle_key = 64;

// Looks at the notebook a batch made (only when it produced events): a refusal text, or none
// to keep it.
using Check = std::function<std::optional<std::string>(const platform::json::Value& nb)>;

// Runs `ops` in order on `nb` (an object whose "cells" is an array of objects), appending to
// `events` and `added_ids`. The first failing op stops the batch; what the ops before it did
// stays, events included. When `check` refuses the result, the batch fails as a whole with its
// text: `nb`, `events` and `added_ids` are as they were. A cell is found by a hash of the ids,
// and placed in a list, and the keys of the metadata, attachment maps and store an op lands in by
// hashes kept for the batch, so a batch costs about the size of its ops plus that of what they
// touch.
[[nodiscard]] boost::system::result<void, ApplyErr> apply(
    platform::json::Value& nb, const std::vector<platform::json::Value>& ops,
    std::vector<std::string>& added_ids, platform::json::Array& events, const Check& check = {});

// Refuses a notebook whose stored text the gateway could not read back: nested deeper than the
// JSON reader goes, or longer than a whole file it reads (the message names the limit). Writes
// that text into `text` when given; only measures it otherwise.
[[nodiscard]] std::optional<std::string> stored_text(const platform::json::Value& nb,
                                                     std::string* text);

// What writing a notebook's stored text to a file came to: the refusal of `stored_text`, or the
// first failed write; neither once the whole text went.
struct Stored {
  std::optional<std::string> refused;
  std::error_code failed;
};
// Writes the text `stored_text` would make of `nb` to `fd` as it is made, in pieces, so that the
// whole text is never held; a refused notebook leaves part of it written.
[[nodiscard]] Stored write_stored(const platform::json::Value& nb, int fd);

// What `fit_outputs` took out of a cell: the cell's place in "cells", and why.
struct Dropped {
  std::size_t cell = 0;
  std::string why;
};

// Takes out of `nb` what kernel outputs can put there that keeps its stored text from being
// read back (`stored_text`): each output nested too deep for its place, then, while the text is
// too long, the longest outputs, each replaced by a short error output that names the limit;
// an execution count nested too deep becomes null. What went, in the order it went. The rest
// is left as it was: a notebook too long or too deep for other reasons stays so.
std::vector<Dropped> fit_outputs(platform::json::Value& nb);

// Completes a new cell: a non-empty string id or a fresh one (appended to `ids`), "cell_type"
// "code", "source" "" and "metadata" {} where absent, then conform_shape.
void normalize(platform::json::Object& cell, std::vector<std::string>& ids,
               platform::json::Object& store);

// Gives a cell the members of its type and moves its attachments where its type keeps them.
void conform_shape(platform::json::Object& cell, platform::json::Object& store);

// RFC 7396 merge of `patch` into `target` (a non-object target becomes an object first).
void merge_patch(platform::json::Value& target, const platform::json::Object& patch);

namespace toggle_at {
// Removes `key` under the object path `path` of `map` when present, else sets it to `value`;
// objects the removal leaves empty go too. Fails with "key path segment {} is not an object".
[[nodiscard]] std::optional<std::string> go(platform::json::Object& map,
                                            std::span<const std::string> path,
                                            const std::string& key,
                                            const platform::json::Value& value);
}  // namespace toggle_at

// Gives every cell without a usable id (missing, not a string, empty, or taken by an earlier
// cell) a fresh one of 8 lowercase hex digits; whether any was given.
bool give_ids(platform::json::Array& cells);

// A 4.x notebook whose cells carry ids is at least 4.5, the version that has them (older ones
// do not allow the member): when an older one has a cell with an id, every cell gets one
// (`give_ids`) and "nbformat_minor" becomes 5, as nbformat's own upgrade does. Whether it
// changed the notebook.
bool ids_version(platform::json::Value& nb);

// The update event of a cell: a copy with "op": "update".
[[nodiscard]] platform::json::Value eff_update(const platform::json::Object& cell);

// A copy of the cell's attachment map against a lifted store (empty when none).
[[nodiscard]] platform::json::Object att_map(const platform::json::Object& cell,
                                             const platform::json::Object& store);

// The attach and detach events that turn attachment map `old` into `now` for cell `id`.
void att_events(std::string_view id, const platform::json::Object& old,
                const platform::json::Object& now, platform::json::Array& events);

// The cell's attachments as stored in `nb` (its own object, else the metadata store's entry).
[[nodiscard]] const platform::json::Object* stored_atts(const platform::json::Value& nb,
                                                        const platform::json::Value& cell);

// A copy of the notebook metadata without the attachment store; null when absent.
[[nodiscard]] platform::json::Value notebook_meta(const platform::json::Value& nb);

}  // namespace tolvar::cells
