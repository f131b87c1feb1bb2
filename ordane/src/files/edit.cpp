// Multi-target edits: one batch of command arrays over files and notebook cells, verified and
// applied in memory, then written; single-cell edits and views.
#include <ordane/files.hpp>
#include <ordane/lnhash.hpp>

#include <platform/file.hpp>

#include "files/io.hpp"
#include "messages.hpp"
#include "text.hpp"

#include <algorithm>
#include <set>
#include <unordered_map>

namespace ordane::files {

namespace json = platform::json;
using commands::CommandArray;
using commands::CommandField;
using engine::BufferCommand;
using engine::Engine;
using parse::Command;
using parse::Subcommand;

namespace {

// Step 2 for one array: the command with its target prefixes removed, and its buffers loaded.
FileResult<BufferCommand> read_command(const CommandArray& fields, const Target& default_target,
                                       Files& files) {
  if (fields.size() < 2 || !fields[0].is_str() || !fields[1].is_str()) {
    return msg::command_must_start();
  }
  auto first = address(*fields[0].as_str(), default_target);
  if (!first) return first.error();
  std::string address_text = first->address;
  std::string rest = std::move(first->rest);
  if (rest.starts_with(',')) {
    auto second = address(std::string_view(rest).substr(1), first->target);
    if (!second) return second.error();
    if (second->target != first->target) return msg::range_one_target();
    address_text += ',';
    address_text += second->address;
    rest = std::move(second->rest);
  }
  if (!text::is_blank(rest)) return msg::trailing_in_address(rest);

  const std::string& op = *fields[1].as_str();
  const bool move_or_copy = op == "m" || op == "t";
  std::optional<Command> command;
  std::optional<AddressField> dest;
  if (move_or_copy) {
    if (fields.size() != 3 || !fields[2].is_str()) return msg::mt_requires_destination();
    auto d = address(*fields[2].as_str(), first->target);
    if (!d) return d.error();
    if (!text::is_blank(d->rest)) return msg::trailing_after_destination(d->rest);
    // Between buffers, 0|0000| is the way to put lines before a target's first line.
    auto where = parse::parse_destination_address_inner(d->address, op.front(), true);
    if (!where) return where.error();
    Subcommand sub =
        op == "m" ? Subcommand(Subcommand::Move{*where}) : Subcommand(Subcommand::Copy{*where});
    auto c = parse::command_from_parts(address_text, std::move(sub));
    if (!c) return c.error();
    command = std::move(*c);
    dest = std::move(*d);
  } else {
    CommandArray copy = fields;
    copy[0] = CommandField::str(address_text);
    auto c = commands::command_from_fields(copy);
    if (!c) return c.error();
    command = std::move(*c);
  }

  const bool create_source = first->address == "0|0000|" && (op == "a" || op == "i");
  auto source = files.load(std::move(first->target), create_source);
  if (!source) return source.error();
  std::optional<std::string> dest_name;
  if (dest) {
    auto d = files.load(std::move(dest->target), dest->address == "0|0000|");
    if (!d) return d.error();
    dest_name = std::move(*d);
  }
  return BufferCommand{std::move(*command), std::move(*source), std::move(dest_name)};
}

// An m or t whose destination is another buffer.
Result<void> move_between(const BufferCommand& bc, Engine& src, Engine& dst) {
  const Command& cmd = bc.command;
  const bool is_move = cmd.sub.kind() == Subcommand::Kind::Move;
  const Address& to = is_move ? std::get<Subcommand::Move>(cmd.sub.v).dest
                              : std::get<Subcommand::Copy>(cmd.sub.v).dest;

  const bool lone = !cmd.addr2 && !cmd.is_range;
  if (auto r = src.verify_address(cmd.addr1, cmd.sub, lone); !r) return r;
  if (cmd.addr2) {
    if (auto r = src.verify_address(*cmd.addr2, cmd.sub, false); !r) return r;
  }
  if (auto r = dst.verify_destination(to); !r) return r;

  auto range = Engine::resolve_command_range(src.lines.size(), cmd);
  if (!range) return range.error();
  if (to.is_last() && dst.lines.empty()) return msg::last_on_empty();

  std::vector<engine::Line> taken;
  // % on an empty source takes nothing; every other range is checked as a move within one
  // buffer would check it, so a reversed or zero range fails instead of reaching past the lines.
  if (!(cmd.addr1.is_whole() && src.lines.empty())) {
    auto pos = Engine::resolve_range(src.lines.size(), range->start, range->end);
    if (!pos) return pos.error();
    if (is_move) {
      taken = src.lines.take(pos->first, pos->last + 1);
      for (const auto& l : taken) {
        if (l.origin) src.deleted.insert(*l.origin);
      }
      src.shifted_from(pos->first, src.call_starts_below);
    } else {
      taken = src.lines.copy(pos->first, pos->last + 1);
    }
  }
  if (taken.empty()) return {};

  for (auto& l : taken) {
    l.origin.reset();
    l.call_start.reset();
    l.modified = true;
    l.mark = false;
    if (!is_move) l.printed = false;
  }
  std::uint64_t after = 0;
  if (const auto* l = to.as_line()) {
    after = l->number;
  } else {
    after = dst.lines.size();
  }
  const std::size_t added = taken.size();
  dst.lines.insert(static_cast<std::size_t>(after), std::move(taken));
  dst.shifted_from(static_cast<std::size_t>(after), dst.call_starts_below + added);
  return {};
}

FileEdit to_file_edit(engine::BufferEditResult r, std::optional<std::string> cell) {
  return FileEdit{std::move(r.name),           std::move(cell),
                  std::move(r.old_text),       std::move(r.result.lines),
                  std::move(r.result.hashes),  std::move(r.result.modified),
                  std::move(r.result.deleted), std::move(r.result.origins),
                  std::move(r.result.printed)};
}

// A notebook whose cells were edited changed only in the texts of their sources: it still
// reads back unless it grew past what is read of a whole file.
std::optional<FileError> too_long(std::string_view path, std::string_view text) {
  if (text.size() <= platform::default_read_limit) return std::nullopt;
  return FileError(
      msg::notebook_unreadable(path, msg::notebook_too_long(platform::default_read_limit)));
}

struct LoadedCell {
  std::string path;
  json::Value notebook;
  std::size_t index = 0;
  std::string id;
  std::string text;
};

FileResult<LoadedCell> load_cell(std::string_view path, std::string_view cell_id) {
  auto p = normalize_path(path);
  if (!p) return p.error();
  auto nb = read_notebook(*p);
  if (!nb) return nb.error();
  auto index = cell_index(*nb, cell_id, *p);
  if (!index) return index.error();
  const json::Value& cell = *nb->find("cells")->at(*index);
  auto text = cell_text(cell);
  if (!text) return text.error();
  const json::Value* id = cell.find("id");
  std::string full_id = id != nullptr && id->is_string() ? *id->if_string() : std::string(cell_id);
  return LoadedCell{std::move(*p), std::move(*nb), *index, std::move(full_id), std::move(*text)};
}

}  // namespace

FileResult<std::vector<FileEdit>> edit_files(std::string_view default_path,
                                             std::span<const CommandArray> batch, std::uint64_t sw,
                                             bool inplace, const std::atomic<bool>* stop) {
  // Step 1.
  auto default_norm = normalize_path(default_path);
  if (!default_norm) return default_norm.error();
  const Target default_target{std::move(*default_norm), std::nullopt};

  // Steps 2 and 3: read every command and load its buffers; nothing is written before step 6.
  Files files;
  std::vector<BufferCommand> commands;
  commands.reserve(batch.size());
  for (const auto& fields : batch) {
    auto c = read_command(fields, default_target, files);
    if (!c) return c.error();
    commands.push_back(std::move(*c));
  }
  if (batch.empty()) {
    if (auto r = files.load(default_target, false); !r) return r.error();
  }

  // Step 4: one engine per buffer. Names must be unique, and so must the files behind them: two
  // spellings of one file (a/../x and x, a link and its target, a notebook as text and as a cell)
  // would otherwise each be written, the later write undoing the earlier edit.
  struct Slot {
    std::string name;
    std::string old_text;
    Engine engine;
  };
  std::vector<Slot> slots;
  slots.reserve(files.buffers.size());
  std::unordered_map<std::string, std::size_t> by_name;
  std::vector<std::pair<io::Identity, const Buffer*>> seen;
  for (const auto& b : files.buffers) {
    std::string name = b.name();
    if (by_name.contains(name)) return msg::duplicate_buffer(name);
    const io::Identity id = io::identity(b.path);
    for (const auto& [other_id, other] : seen) {
      // Cells of one notebook named by one path text share its parsed value; that is fine.
      const bool same_notebook = b.cell && other->cell && other->path == b.path;
      if (other_id == id && !same_notebook) return msg::duplicate_buffer(name);
    }
    seen.emplace_back(id, &b);
    by_name.emplace(name, slots.size());
    const auto lines = lnhash::split_line_views(b.text);
    // Without carriage returns the lines joined again are the text itself, with a final line feed.
    std::string old_text;
    if (b.text.find('\r') == std::string::npos) {
      old_text = b.text;
      if (!old_text.empty() && !old_text.ends_with('\n')) old_text.push_back('\n');
    } else {
      old_text = output_text(std::vector<std::string>(lines.begin(), lines.end()), true);
    }
    slots.push_back(Slot{std::move(name), std::move(old_text), Engine::from_views(lines, sw)});
  }

  // Step 5: run every command in memory.
  for (const auto& bc : commands) {
    if (stop != nullptr && stop->load(std::memory_order_relaxed))
      return FileError(msg::interrupted());
    Engine& src = slots[by_name.at(bc.source)].engine;
    if (!bc.dest || *bc.dest == bc.source) {
      if (auto r = src.verify_command(bc.command); !r) return FileError(r.error());
      if (auto r = src.apply_command(bc.command); !r) return FileError(r.error());
    } else {
      Engine& dst = slots[by_name.at(*bc.dest)].engine;
      if (auto r = move_between(bc, src, dst); !r) return FileError(r.error());
    }
  }

  // Step 6: results, then the writes.
  std::vector<FileEdit> out;
  out.reserve(slots.size());
  std::vector<bool> changed;
  for (std::size_t i = 0; i < slots.size(); ++i) {
    engine::BufferEditResult r{std::move(slots[i].name), std::move(slots[i].old_text),
                               std::move(slots[i].engine).into_result()};
    out.push_back(to_file_edit(std::move(r), files.buffers[i].cell));
    changed.push_back(out.back().changed());
  }
  // A notebook edited as text must still read back as one, as the gateway's own cell edits
  // keep it; one that did not before (a broken file being mended) may stay so for now.
  for (std::size_t i = 0; i < out.size(); ++i) {
    const Buffer& b = files.buffers[i];
    if (b.cell || !b.path.ends_with(".ipynb") || !changed[i]) continue;
    auto why = unreadable_notebook(output_text(out[i].lines, true));
    if (why && (!io::has_metadata(b.path) || !unreadable_notebook(b.text))) {
      return msg::notebook_unreadable(b.path, *why);
    }
  }
  if (inplace) {
    std::set<std::string> dirty;
    for (std::size_t i = 0; i < out.size(); ++i) {
      const FileEdit& e = out[i];
      const Buffer& b = files.buffers[i];
      if (!changed[i] || !b.cell) continue;
      json::Value& nb = files.notebooks.at(b.path);
      json::Value& cell = (*nb.find("cells")->if_array())[*b.cell_index];
      set_source(cell, output_text(e.lines, b.text.ends_with('\n')));
      dirty.insert(b.path);
    }
    // Every notebook's text is made, and checked, before the first write.
    std::vector<std::pair<std::string, std::string>> notebooks;
    for (const auto& path : dirty) {
      auto text = notebook_text(files.notebooks.at(path));
      if (!text) return text.error();
      if (auto refused = too_long(path, *text)) return *refused;
      notebooks.emplace_back(path, std::move(*text));
    }
    for (std::size_t i = 0; i < out.size(); ++i) {
      const FileEdit& e = out[i];
      const Buffer& b = files.buffers[i];
      if (!changed[i] || b.cell) continue;
      std::string text = output_text(e.lines, true);
      if (b.bom) text.insert(0, utf8_bom);
      if (auto r = io::write_all(b.path, text); !r) return r.error();
    }
    for (const auto& [path, text] : notebooks) {
      if (auto r = io::write_all(path, text); !r) return r.error();
    }
  }
  return out;
}

FileResult<FileEdit> edit_cell(std::string_view path, std::string_view cell_id,
                               std::span<const Command> commands, std::uint64_t sw, bool inplace,
                               const std::atomic<bool>* stop) {
  auto c = load_cell(path, cell_id);
  if (!c) return c.error();
  auto result = engine::edit_text_with_sw(c->text, commands, sw, stop);
  if (!result) return FileError(result.error());
  const std::string new_text = output_text(result->lines, c->text.ends_with('\n'));
  if (inplace && new_text != c->text) {
    json::Value& cell = (*c->notebook.find("cells")->if_array())[c->index];
    set_source(cell, new_text);
    auto text = notebook_text(c->notebook);
    if (!text) return text.error();
    if (auto refused = too_long(c->path, *text)) return *refused;
    if (auto r = io::write_all(c->path, *text); !r) return r.error();
  }
  engine::BufferEditResult r{c->path + ":" + c->id, c->text, std::move(*result)};
  return to_file_edit(std::move(r), c->id);
}

FileResult<std::vector<std::string>> view_cell(std::string_view path, std::string_view cell_id,
                                               std::optional<std::uint64_t> start,
                                               std::optional<std::uint64_t> end) {
  auto c = load_cell(path, cell_id);
  if (!c) return c.error();
  auto view = lnhash::lnhashview(lnhash::split_line_views(c->text), start, end);
  if (!view) return FileError(view.error());
  return std::move(*view);
}

}  // namespace ordane::files
