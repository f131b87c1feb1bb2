// The compact and the indented writers: every JSON byte this program writes comes from here.
#include <platform/hex.hpp>
#include <platform/json.hpp>

#include <algorithm>
#include <vector>

namespace platform::json {

namespace {

struct EscapeTable {
  // 0: as is; otherwise the character after the backslash ('u' for \u00xx).
  char esc[256] = {};
  constexpr EscapeTable() {
    for (int i = 0; i < 0x20; ++i) esc[i] = 'u';
    esc[static_cast<unsigned char>('\b')] = 'b';
    esc[static_cast<unsigned char>('\t')] = 't';
    esc[static_cast<unsigned char>('\n')] = 'n';
    esc[static_cast<unsigned char>('\f')] = 'f';
    esc[static_cast<unsigned char>('\r')] = 'r';
    esc[static_cast<unsigned char>('"')] = '"';
    esc[static_cast<unsigned char>('\\')] = '\\';
  }
};
constexpr EscapeTable kEscape;

void write_compact(std::string& out, const Value& v);

void write_scalar(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Kind::null:
      out += "null";
      break;
    case Kind::boolean:
      out += *v.as_bool() ? "true" : "false";
      break;
    case Kind::number:
      out += v.if_number()->text();
      break;
    case Kind::string:
      write_string(out, *v.if_string());
      break;
    default:
      break;
  }
}

void write_compact(std::string& out, const Value& v) {
  if (const Array* a = v.if_array()) {
    out += '[';
    bool first = true;
    for (const Value& e : *a) {
      if (!first) out += ',';
      first = false;
      write_compact(out, e);
    }
    out += ']';
  } else if (const Object* o = v.if_object()) {
    write_object(out, *o);
  } else {
    write_scalar(out, v);
  }
}

// Output size, assuming nothing needs escaping; reserving it up front saves the copies of a
// growing buffer, which dominate writing large values otherwise.
std::size_t estimate(const Value& v, std::size_t indent, std::size_t level) {
  switch (v.kind()) {
    case Kind::null:
      return 4;
    case Kind::boolean:
      return 5;
    case Kind::number:
      return v.if_number()->text().size();
    case Kind::string:
      return v.if_string()->size() + 2;
    case Kind::array: {
      std::size_t n = 2;
      for (const Value& e : *v.if_array())
        n += 2 + indent * (level + 1) + estimate(e, indent, level + 1);
      return n + indent * level;
    }
    case Kind::object: {
      std::size_t n = 2;
      for (const Member& m : *v.if_object())
        n += 6 + m.key.size() + indent * (level + 1) + estimate(m.value, indent, level + 1);
      return n + indent * level;
    }
  }
  return 0;
}

class PrettyWriter {
 public:
  PrettyWriter(std::string& out, const PrettyOptions& o) : out_(out), o_(o) {}

  void value(const Value& v, std::size_t level) {
    if (const Array* a = v.if_array()) {
      if (a->empty()) {
        out_ += "[]";
        return;
      }
      out_ += '[';
      bool first = true;
      for (const Value& e : *a) {
        out_ += first ? "\n" : ",\n";
        first = false;
        indent(level + 1);
        value(e, level + 1);
      }
      out_ += '\n';
      indent(level);
      out_ += ']';
    } else if (const Object* o = v.if_object()) {
      if (o->empty()) {
        out_ += "{}";
        return;
      }
      out_ += '{';
      if (o_.sort_keys) {
        std::vector<const Member*> sorted;
        sorted.reserve(o->size());
        for (const Member& m : *o) sorted.push_back(&m);
        std::sort(sorted.begin(), sorted.end(),
                  [](const Member* x, const Member* y) { return x->key < y->key; });
        bool first = true;
        for (const Member* m : sorted) {
          member(*m, level, first);
          first = false;
        }
      } else {
        bool first = true;
        for (const Member& m : *o) {
          member(m, level, first);
          first = false;
        }
      }
      out_ += '\n';
      indent(level);
      out_ += '}';
    } else {
      write_scalar(out_, v);
    }
  }

 private:
  void member(const Member& m, std::size_t level, bool first) {
    out_ += first ? "\n" : ",\n";
    indent(level + 1);
    write_string(out_, m.key);
    out_ += ": ";
    value(m.value, level + 1);
  }
  void indent(std::size_t level) { out_.append(level * o_.indent, ' '); }

  std::string& out_;
  const PrettyOptions& o_;
};

}  // namespace

void write_string(std::string& out, std::string_view s) {
  out += '"';
  const char* p = s.data();
  const char* end = p + s.size();
  const char* run = p;
  for (; p < end; ++p) {
    char e = kEscape.esc[static_cast<unsigned char>(*p)];
    if (e == 0) continue;
    out.append(run, p);
    out += '\\';
    out += e;
    if (e == 'u') {
      auto c = static_cast<unsigned char>(*p);
      out += "00";
      out += platform::hex_digits[c >> 4];
      out += platform::hex_digits[c & 0xF];
    }
    run = p + 1;
  }
  out.append(run, end);
  out += '"';
}

void write(std::string& out, const Value& v) {
  write_compact(out, v);
}

void write_object(std::string& out, const Object& o) {
  out += '{';
  bool first = true;
  for (const Member& m : o) {
    if (!first) out += ',';
    first = false;
    write_string(out, m.key);
    out += ':';
    write_compact(out, m.value);
  }
  out += '}';
}

std::string to_string(const Value& v) {
  std::string out;
  if (!v.is_string() && !v.is_number()) out.reserve(estimate(v, 0, 0));
  write_compact(out, v);
  return out;
}

void write_pretty(std::string& out, const Value& v, const PrettyOptions& options) {
  PrettyWriter(out, options).value(v, 0);
  if (options.final_newline) out += '\n';
}

std::string to_pretty_string(const Value& v, const PrettyOptions& options) {
  std::string out;
  out.reserve(estimate(v, options.indent, 0) + 1);
  write_pretty(out, v, options);
  return out;
}

}  // namespace platform::json
