#include "mcp/render.hpp"

#include <array>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <platform/unicode.hpp>

namespace tolvar::mcp {

namespace json = platform::json;
namespace unicode = platform::unicode;

namespace {

constexpr char esc = '\x1b';
constexpr char bel = '\x07';

// The textual representations of a display, most telling first.
constexpr std::array<std::string_view, 5> text_mimes = {
    "text/markdown", "text/html", "application/javascript", "text/latex", "text/plain"};
constexpr std::array<std::string_view, 3> image_mimes = {"image/jpeg", "image/png", "image/webp"};

// Traceback lines longer than this many characters are shortened or dropped.
constexpr std::size_t tb_width = 180;

struct Block {
  std::string tag;
  std::optional<std::string_view> attribute;  // one of text_mimes
  std::string body;
};

const json::Value& member(const json::Value& content, std::string_view key) {
  static const json::Value null;
  const json::Value* v = content.find(key);
  return v != nullptr ? *v : null;
}

// The text of an error: its traceback, long frames shortened, or "ename: evalue".
std::string error_text(const json::Value& content) {
  std::string text;
  if (const json::Array* tb = member(content, "traceback").if_array(); tb && !tb->empty()) {
    for (std::size_t i = 0; i < tb->size(); ++i) {
      if (i > 0) text += '\n';
      std::string entry = strip_ansi(joined((*tb)[i]));
      if (i + 1 == tb->size()) {
        text += entry;
        continue;
      }
      std::string_view rest = entry;
      bool first = true;
      for (;;) {
        const auto nl = rest.find('\n');
        if (auto kept = tb_line(rest.substr(0, nl))) {
          if (!first) text += '\n';
          text += *kept;
          first = false;
        }
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
      }
    }
  }
  if (text.empty()) {
    text =
        fmt::format("{}: {}", joined(member(content, "ename")), joined(member(content, "evalue")));
  }
  return text;
}

}  // namespace

std::string strip_ansi(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    if (text[i] != esc) {
      // Copy the run up to the next ESC at once.
      const auto next = text.find(esc, i);
      const auto end = next == std::string_view::npos ? n : next;
      out.append(text.substr(i, end - i));
      i = end;
      continue;
    }
    ++i;                // the ESC
    if (i == n) break;  // a trailing ESC
    const char kind = text[i];
    i += unicode::char_length(text.substr(i));  // the character after it, whatever it is
    if (kind == '[') {
      // A control sequence ends with its first character in 0x40..0x7E; the bytes of other
      // characters, multi-byte ones included, never fall in that range.
      while (i < n) {
        const auto c = static_cast<unsigned char>(text[i++]);
        if (c >= 0x40 && c <= 0x7e) break;
      }
    } else if (kind == ']') {
      // An operating-system command ends with BEL or with ESC "\".
      while (i < n) {
        const char c = text[i++];
        if (c == bel) break;
        if (c == esc && i < n && text[i] == '\\') {
          ++i;
          break;
        }
      }
    }
  }
  return out;
}

std::string joined(const json::Value& v) {
  if (v.is_null()) return {};
  if (const json::String* s = v.if_string()) return std::string(s->view());
  if (const json::Array* a = v.if_array()) {
    std::string out;
    for (const json::Value& e : *a) {
      if (const json::String* s = e.if_string()) out += s->view();
    }
    return out;
  }
  return json::to_string(v);
}

std::optional<std::string> tb_line(std::string_view line) {
  if (unicode::count_scalars(line) <= tb_width) return std::string(line);
  const bool markers = line.find_first_not_of(" ^~") == std::string_view::npos &&
                       line.find_first_of("^~") != std::string_view::npos;
  if (markers) return std::nullopt;
  std::string_view rest = line;
  while (!rest.empty()) {
    const unicode::Decoded d = unicode::decode(rest);
    if (!unicode::is_white_space(d.value)) break;
    rest.remove_prefix(d.length);
  }
  if (rest.starts_with("File ") || rest.starts_with("Cell ")) return std::string(line);
  std::size_t cut = 0;
  for (std::size_t k = 0; k < tb_width; ++k) cut += unicode::char_length(line.substr(cut));
  return std::string(line.substr(0, cut)) + "\u2026";
}

json::Array render_output(std::span<const session::Msg> msgs) {
  std::vector<Block> blocks;
  json::Array images;
  for (const session::Msg& m : msgs) {
    const json::Value* type_value = m.msg.header.find("msg_type");
    const json::String* type = type_value != nullptr ? type_value->if_string() : nullptr;
    if (type == nullptr) continue;
    const json::Value& content = m.msg.content;
    if (*type == "stream") {
      const json::String* name_text = member(content, "name").if_string();
      std::string_view name = name_text != nullptr ? name_text->view() : "stdout";
      std::string text = strip_ansi(joined(member(content, "text")));
      if (!blocks.empty() && blocks.back().tag == name) {
        blocks.back().body += text;
      } else {
        blocks.push_back({std::string(name), std::nullopt, std::move(text)});
      }
    } else if (*type == "error") {
      blocks.push_back({"error", std::nullopt, error_text(content)});
    } else if (*type == "display_data" || *type == "execute_result") {
      const json::Value& data = member(content, "data");
      if (!data.is_object()) continue;
      for (std::string_view mime : text_mimes) {
        if (const json::Value* v = data.find(mime)) {
          std::optional<std::string_view> attribute;
          if (mime != "text/plain") attribute = mime;
          blocks.push_back({std::string(type->view()), attribute, strip_ansi(joined(*v))});
          break;
        }
      }
      for (std::string_view mime : image_mimes) {
        if (const json::Value* v = data.find(mime)) {
          json::Object image;
          image.push_back("type", "image");
          image.push_back("data", joined(*v));
          image.push_back("mimeType", mime);
          images.push_back(std::move(image));
          break;
        }
      }
    }
  }

  std::erase_if(blocks, [](const Block& b) { return b.body.empty(); });
  json::Array items;
  if (blocks.size() == 1) {
    items.push_back(text_item(std::move(blocks.front().body)));
  } else if (!blocks.empty()) {
    std::string text;
    for (const Block& b : blocks) {
      if (!text.empty()) text += '\n';
      std::string_view body = b.body;
      while (body.ends_with('\n')) body.remove_suffix(1);
      std::string attribute;
      if (b.attribute) attribute = fmt::format(" mime=\"{}\"", *b.attribute);
      text += fmt::format("<{0}{1}>\n{2}\n</{0}>", b.tag, attribute, body);
    }
    items.push_back(text_item(std::move(text)));
  }
  for (json::Value& image : images) items.push_back(std::move(image));
  if (items.empty()) items.push_back(text_item(""));
  return items;
}

json::Value text_item(std::string text) {
  json::Object item;
  item.push_back("type", "text");
  item.push_back("text", std::move(text));
  return item;
}

json::Value tool_result(json::Array items, bool is_error) {
  json::Object out;
  out.push_back("content", std::move(items));
  out.push_back("isError", is_error);
  return out;
}

json::Value text_result(std::string text) {
  json::Array items;
  items.push_back(text_item(std::move(text)));
  return tool_result(std::move(items), false);
}

json::Value error_result(std::string text) {
  json::Array items;
  items.push_back(text_item(std::move(text)));
  return tool_result(std::move(items), true);
}

}  // namespace tolvar::mcp
