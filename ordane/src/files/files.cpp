// Path texts, target prefixes, buffers and notebook cells.
#include <ordane/files.hpp>
#include <ordane/lnhash.hpp>

#include <platform/file.hpp>
#include <platform/os_error.hpp>
#include <platform/regex.hpp>
#include <platform/unicode.hpp>

#include "files/io.hpp"
#include "messages.hpp"
#include "text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

namespace ordane::files {

namespace json = platform::json;
using platform::regex::Regex;

namespace {

// The layer's fixed patterns; compiled once on first use, then shared read-only.
Regex fixed_regex(std::string_view pattern) {
  auto r = Regex::compile(pattern);
  if (!r) std::abort();  // the patterns are constants of this file
  return std::move(*r);
}

const Regex& addr_re() {
  static const Regex re = fixed_regex(R"(^(?:\$|%|\d+\|[0-9a-fA-F]{4}\|))");
  return re;
}
const Regex& cell_re() {
  static const Regex re = fixed_regex(R"(^(.*\.ipynb):([A-Za-z0-9_-]+)$)");
  return re;
}
const Regex& unexpanded_re() {
  static const Regex re = fixed_regex(R"(\{[A-Za-z_]\w*\}|\$\{?[A-Za-z_]\w*\}?)");
  return re;
}

// Length of the address at the start of `s`, if one is there.
std::optional<std::size_t> address_at(std::string_view s) {
  auto m = addr_re().find(s);
  if (!m) return std::nullopt;
  return m->span().end;
}

// The first `n` characters of `s` (invalid bytes count as one character each).
std::string_view first_chars(std::string_view s, std::size_t n) {
  std::size_t pos = 0;
  for (std::size_t i = 0; i < n && pos < s.size(); ++i) pos += text::decode(s, pos).len;
  return s.substr(0, pos);
}

std::string unescape_prefix(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size() && (s[i + 1] == ':' || s[i + 1] == '\\')) {
      out.push_back(s[++i]);
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

}  // namespace

// --- FileError ------------------------------------------------------------------------------

FileError FileError::from_errno(int err) {
  const std::error_code code(err, std::generic_category());
  return io(code, platform::os_error_text(code));
}

FileError FileError::json(const json::Error& e) {
  return FileError(Kind::Json, {}, e.to_string());
}

void throw_exception_from_error(const FileError& e, const boost::source_location&) {
  throw std::runtime_error(e.message());
}

// --- Paths ----------------------------------------------------------------------------------

FileResult<std::string> normalize_path(std::string_view path) {
  std::string expanded;
  if (path == "~" || path.starts_with("~/")) {
    const char* home = std::getenv("HOME");
    if (home == nullptr || !platform::unicode::is_valid_utf8(home)) return msg::home_not_set();
    expanded = home;
    expanded += path.substr(1);
    path = expanded;
  }
  std::string out;
  if (path.starts_with('/')) out.push_back('/');
  bool any = false;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    const auto slash = path.find('/', pos);
    const auto end = slash == std::string_view::npos ? path.size() : slash;
    const auto comp = path.substr(pos, end - pos);
    if (!comp.empty() && comp != ".") {
      if (any) out.push_back('/');
      out += comp;
      any = true;
    }
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  if (out.empty()) return std::string(".");
  return out;
}

std::string unexpanded(std::string_view path) {
  auto m = unexpanded_re().find(path);
  if (!m) return {};
  const auto sp = m->span();
  return msg::unexpanded_note(path.substr(sp.start, sp.size()));
}

FileResult<AddressField> address(std::string_view field, const Target& default_target) {
  field = text::trim_start(field);
  Target target = default_target;
  std::string_view rest = field;
  if (!address_at(field)) {
    std::optional<std::size_t> colon;
    for (std::size_t i = 0; i < field.size(); ++i) {
      if (field[i] == '\\') {
        ++i;  // the escaped character is skipped, a backslash too
        continue;
      }
      if (field[i] == ':' && address_at(field.substr(i + 1))) {
        colon = i;
        break;
      }
    }
    if (colon) {
      if (*colon == 0) return msg::empty_filename_prefix();
      auto prefix = normalize_path(unescape_prefix(field.substr(0, *colon)));
      if (!prefix) return prefix.error();
      if (auto m = cell_re().find(*prefix)) {
        const auto p = *m->group(1);
        const auto c = *m->group(2);
        target = Target{prefix->substr(p.start, p.size()), prefix->substr(c.start, c.size())};
      } else {
        target = Target{std::move(*prefix), std::nullopt};
      }
      rest = field.substr(*colon + 1);
    }
  }
  const auto len = address_at(rest);
  if (!len) return msg::expected_address_near(first_chars(rest, 40));
  return AddressField{std::move(target), std::string(rest.substr(0, *len)),
                      std::string(rest.substr(*len))};
}

// --- Whole files ----------------------------------------------------------------------------

FileResult<std::string> read_text(std::string_view path) {
  auto bytes = io::read_all(std::string(path));
  if (!bytes) return bytes.error();
  if (!platform::unicode::is_valid_utf8(*bytes)) {
    return FileError::io(std::make_error_code(std::errc::illegal_byte_sequence), msg::not_utf8());
  }
  return std::move(*bytes);
}

std::string plain_line_endings(std::string_view s) {
  if (s.starts_with(utf8_bom)) s.remove_prefix(utf8_bom.size());
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\r') {
      out.push_back(s[i]);
    } else if (i + 1 >= s.size() || s[i + 1] != '\n') {
      out.push_back('\n');  // a lone carriage return ends a line too
    }
  }
  return out;
}

// --- Notebooks and cells --------------------------------------------------------------------

FileResult<json::Value> read_notebook(std::string_view path) {
  const std::string p(path);
  auto text = read_text(p);
  if (!text) {
    if (text.error().is_not_found()) {
      return FileError::io(text.error().code(), msg::notebook_not_found(path, unexpanded(path)));
    }
    return text.error();
  }
  auto v = json::parse(*text);
  if (!v) return FileError::json(v.error());
  return std::move(*v);
}

std::optional<std::string> unreadable_notebook(std::string_view text) {
  if (text.size() > platform::default_read_limit) {
    return msg::notebook_too_long(platform::default_read_limit);
  }
  auto v = json::parse(text);
  if (!v) {
    if (v.error().code() == json::ErrorCode::recursion_limit) {
      return msg::notebook_too_deep(json::ParseOptions{}.max_depth);
    }
    return msg::notebook_not_json(v.error().to_string());
  }
  const json::Object* top = v->if_object();
  const json::Value* cells = top != nullptr ? top->find("cells") : nullptr;
  const json::Array* list = cells != nullptr ? cells->if_array() : nullptr;
  if (list == nullptr || !std::all_of(list->begin(), list->end(),
                                      [](const json::Value& c) { return c.is_object(); })) {
    return msg::notebook_without_cells();
  }
  return std::nullopt;
}

FileResult<std::size_t> cell_index(const json::Value& notebook, std::string_view wanted,
                                   std::string_view path) {
  const json::Value* cells = notebook.find("cells");
  if (cells == nullptr || !cells->is_array()) return msg::notebook_cells_array();
  std::optional<std::size_t> first_match;
  std::size_t matches = 0;
  const auto& arr = *cells->if_array();
  for (std::size_t i = 0; i < arr.size(); ++i) {
    const json::Value* id = arr[i].find("id");
    const auto id_text = id != nullptr ? id->as_string() : std::nullopt;
    const std::string_view s = id_text.value_or(std::string_view{});
    if (!s.starts_with(wanted)) continue;
    // A cell whose id is the wanted text exactly wins over cells it is only a prefix of.
    if (id_text && s == wanted) return i;
    if (!first_match) first_match = i;
    ++matches;
  }
  if (matches == 0) return FileError::cell(msg::no_cell(wanted, path));
  if (matches > 1) return FileError::cell(msg::ambiguous_cell(wanted, path));
  return *first_match;
}

FileResult<std::string> cell_text(const json::Value& cell) {
  const json::Value* source = cell.find("source");
  if (source == nullptr) return msg::cell_source_type();
  if (const auto* s = source->if_string()) return *s;
  const auto* arr = source->if_array();
  if (arr == nullptr) return msg::cell_source_type();
  std::string out;
  for (const auto& item : *arr) {
    const auto* s = item.if_string();
    if (s == nullptr) return msg::cell_source_strings();
    out += *s;
  }
  return out;
}

void set_source(json::Value& cell, std::string_view text) {
  json::Object* obj = cell.if_object();
  if (obj == nullptr) return;
  const json::Value* old = obj->find("source");
  if (old != nullptr && old->is_array()) {
    json::Array items;
    std::size_t pos = 0;
    while (pos < text.size()) {
      const auto lf = text.find('\n', pos);
      const auto end = lf == std::string_view::npos ? text.size() : lf + 1;
      items.emplace_back(text.substr(pos, end - pos));
      pos = end;
    }
    obj->set("source", json::Value(std::move(items)));
  } else {
    obj->set("source", json::Value(text));
  }
}

std::string output_text(std::span<const std::string> lines, bool final_lf) {
  std::string out;
  if (lines.empty()) return out;
  std::size_t size = lines.size();
  for (const auto& l : lines) size += l.size();
  out.reserve(size);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out.push_back('\n');
    out += lines[i];
  }
  if (final_lf) out.push_back('\n');
  return out;
}

FileResult<std::string> notebook_text(const json::Value& notebook) {
  // The writer sorts members while writing, so the caller's value keeps its order.
  return json::to_notebook_text(notebook);
}

// --- Buffers --------------------------------------------------------------------------------

std::string Buffer::name() const {
  if (!cell) return path;
  return path + ":" + *cell;
}

FileResult<std::string> Files::load(Target target, bool create) {
  if (!target.cell) {
    for (const auto& b : buffers) {
      if (!b.cell && b.path == target.path) return b.path;
    }
    std::string text;
    bool bom = false;
    auto read = read_text(target.path);
    if (read) {
      bom = read->starts_with(utf8_bom);
      // Most files have no carriage return: they are taken as read, not copied.
      if (read->find('\r') == std::string::npos) {
        text = std::move(*read);
        if (bom) text.erase(0, utf8_bom.size());
      } else {
        text = plain_line_endings(*read);
      }
    } else if (read.error().is_not_found()) {
      const std::string note = unexpanded(target.path);
      if (!create) {
        return FileError::io(read.error().code(), msg::file_not_found(target.path, note));
      }
      const std::string parent = io::parent_of(target.path);
      if (!io::has_metadata(parent)) {
        return FileError::io(read.error().code(), msg::cannot_create(target.path, parent, note));
      }
    } else {
      return read.error();
    }
    buffers.push_back(Buffer{std::nullopt, target.path, std::nullopt, std::move(text), bom});
    return buffers.back().path;
  }

  auto nb = notebooks.find(target.path);
  if (nb == notebooks.end()) {
    auto v = read_notebook(target.path);
    if (!v) return v.error();
    nb = notebooks.emplace(target.path, std::move(*v)).first;
  }
  auto index = cell_index(nb->second, *target.cell, target.path);
  if (!index) return index.error();
  const json::Value& cell = *nb->second.find("cells")->at(*index);
  if (const json::Value* id = cell.find("id"); id != nullptr && id->is_string()) {
    target.cell = *id->if_string();
  }
  auto text = cell_text(cell);
  if (!text) return text.error();
  for (const auto& b : buffers) {
    if (b.cell && b.path == target.path && *b.cell == *target.cell) return b.name();
  }
  buffers.push_back(
      Buffer{*index, std::move(target.path), std::move(target.cell), std::move(*text)});
  return buffers.back().name();
}

}  // namespace ordane::files
