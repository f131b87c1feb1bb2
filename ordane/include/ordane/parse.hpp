#pragma once

#include <ordane/error.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace ordane {

// One address of a command: a line (N|hhhh|, 0|0000| being the position before line 1),
// the last line ("$"), or the whole text ("%").
struct Address {
  struct Line {
    std::uint64_t number = 0;
    std::uint16_t hash = 0;
    friend bool operator==(const Line&, const Line&) = default;
  };
  struct Last {
    friend bool operator==(const Last&, const Last&) = default;
  };
  struct Whole {
    friend bool operator==(const Whole&, const Whole&) = default;
  };

  std::variant<Line, Last, Whole> v;

  static Address line(std::uint64_t number, std::uint16_t hash) { return {Line{number, hash}}; }
  static Address last() { return {Last{}}; }
  static Address whole() { return {Whole{}}; }

  const Line* as_line() const noexcept { return std::get_if<Line>(&v); }
  bool is_line() const noexcept { return std::holds_alternative<Line>(v); }
  bool is_last() const noexcept { return std::holds_alternative<Last>(v); }
  bool is_whole() const noexcept { return std::holds_alternative<Whole>(v); }
  // Line 0 with any hash.
  bool is_zero() const noexcept { return is_line() && as_line()->number == 0; }

  friend bool operator==(const Address&, const Address&) = default;
};

namespace parse {

// The operation of a command with its payload. The alternatives keep the language's order;
// `index()` is the variant's number (0 for d … 13 for p).
struct Subcommand {
  enum class Kind : std::uint8_t {
    Delete,
    Substitute,
    Transliterate,
    Append,
    Insert,
    Change,
    Join,
    Move,
    Copy,
    Global,
    Indent,
    Dedent,
    Sort,
    Print,
  };

  struct Delete {
    friend bool operator==(const Delete&, const Delete&) = default;
  };
  struct Substitute {
    std::string pattern;  // never empty
    std::string replacement;
    bool global = false;
    bool case_insensitive = false;
    friend bool operator==(const Substitute&, const Substitute&) = default;
  };
  struct Transliterate {
    std::string source;
    std::string dest;  // as many characters as `source`
    friend bool operator==(const Transliterate&, const Transliterate&) = default;
  };
  struct Append {
    std::vector<std::string> lines;
    friend bool operator==(const Append&, const Append&) = default;
  };
  struct Insert {
    std::vector<std::string> lines;
    friend bool operator==(const Insert&, const Insert&) = default;
  };
  struct Change {
    std::vector<std::string> lines;
    friend bool operator==(const Change&, const Change&) = default;
  };
  struct Join {
    friend bool operator==(const Join&, const Join&) = default;
  };
  struct Move {
    Address dest;  // never Address::Whole once read
    friend bool operator==(const Move&, const Move&) = default;
  };
  struct Copy {
    Address dest;
    friend bool operator==(const Copy&, const Copy&) = default;
  };
  // g, v and g!: runs `sub` on every line that matches `pattern` (or does not, with `invert`).
  struct Global {
    std::string pattern;  // may be empty
    bool invert = false;
    std::unique_ptr<Subcommand> sub;  // always set

    Global() = default;
    Global(std::string pattern, bool invert, Subcommand sub);
    Global(const Global& other);
    Global(Global&&) noexcept = default;
    Global& operator=(const Global& other);
    Global& operator=(Global&&) noexcept = default;
    ~Global();
    friend bool operator==(const Global& a, const Global& b);
  };
  struct Indent {
    std::uint64_t count = 1;
    friend bool operator==(const Indent&, const Indent&) = default;
  };
  struct Dedent {
    std::uint64_t count = 1;
    friend bool operator==(const Dedent&, const Dedent&) = default;
  };
  struct Sort {
    friend bool operator==(const Sort&, const Sort&) = default;
  };
  struct Print {
    friend bool operator==(const Print&, const Print&) = default;
  };

  using Variant = std::variant<Delete, Substitute, Transliterate, Append, Insert, Change, Join,
                               Move, Copy, Global, Indent, Dedent, Sort, Print>;
  Variant v;

  template <class T>
  requires(!std::is_same_v<std::remove_cvref_t<T>, Subcommand> &&
           std::is_constructible_v<Variant, T&&>) Subcommand(T&& alt)
      : v(std::forward<T>(alt)) {}  // NOLINT: implicit by design
  Subcommand() = default;

  std::size_t index() const noexcept { return v.index(); }
  Kind kind() const noexcept { return static_cast<Kind>(v.index()); }
  // Steps through nested globals to the operation that finally runs.
  const Subcommand& innermost() const noexcept;

  friend bool operator==(const Subcommand&, const Subcommand&) = default;
};

inline Subcommand::Global::Global(std::string p, bool inv, Subcommand s)
    : pattern(std::move(p)), invert(inv), sub(std::make_unique<Subcommand>(std::move(s))) {}
inline Subcommand::Global::Global(const Global& o)
    : pattern(o.pattern),
      invert(o.invert),
      sub(o.sub ? std::make_unique<Subcommand>(*o.sub) : nullptr) {}
inline Subcommand::Global& Subcommand::Global::operator=(const Global& o) {
  if (this != &o) *this = Global(o);
  return *this;
}
inline Subcommand::Global::~Global() = default;
inline bool operator==(const Subcommand::Global& a, const Subcommand::Global& b) {
  if (a.pattern != b.pattern || a.invert != b.invert) return false;
  if (!a.sub || !b.sub) return !a.sub && !b.sub;
  return *a.sub == *b.sub;
}
inline const Subcommand& Subcommand::innermost() const noexcept {
  const Subcommand* s = this;
  while (const auto* g = std::get_if<Global>(&s->v)) {
    if (!g->sub) break;
    s = g->sub.get();
  }
  return *s;
}

// One parsed command: one or two addresses and one operation.
struct Command {
  Address addr1;
  std::optional<Address> addr2;  // present exactly when the address text had a comma
  bool is_range = false;
  Subcommand sub;

  friend bool operator==(const Command&, const Command&) = default;
};

struct Addresses {
  Address addr1;
  std::optional<Address> addr2;
  bool is_range = false;
  std::string_view rest;  // the text after the addresses, unchanged
};

// Reads "%", "$", "N|hhhh|" or a range "A,B" after leading white space.
[[nodiscard]] Result<Addresses> parse_addresses(std::string_view text);

// Checks how the addresses combine (0|0000| only alone and with a or i, % only alone).
[[nodiscard]] Result<Command> build_command(Address addr1, std::optional<Address> addr2,
                                            bool is_range, Subcommand sub);

// An address text that must hold nothing but the addresses, and a subcommand.
[[nodiscard]] Result<Command> command_from_parts(std::string_view address_text, Subcommand sub);

// The destination of m or t; `op` is named in messages.
[[nodiscard]] Result<Address> parse_destination_address_inner(std::string_view text, char op,
                                                              bool allow_zero);

[[nodiscard]] Result<Subcommand> subst_from_parts(std::string pattern, std::string replacement,
                                                  std::string_view flags);

[[nodiscard]] Result<Subcommand> translit_from_parts(std::string source, std::string dest);

// Cuts a payload text at every line feed (one carriage return dropped from each piece); every
// piece is a line, so an empty text is one empty line.
[[nodiscard]] std::vector<std::string> split_text_payload(std::string_view text);

// The count of > and <: empty means 1.
[[nodiscard]] Result<std::uint64_t> parse_optional_usize(std::string_view text);

// --- The compact script form ---

// The lines of a script, shared by the command loop and the text blocks that follow a, i, c.
class ScriptLines {
 public:
  explicit ScriptLines(std::string_view script);
  // The next line (one trailing carriage return dropped), or none at the end.
  std::optional<std::string_view> next();

 private:
  std::string_view rest_;
  bool done_ = false;
};

struct SubcommandText {
  Subcommand sub;
  std::string_view rest;  // what the subcommand left over on its line
};

[[nodiscard]] Result<std::vector<Command>> parse_commands_from_script(std::string_view script);

[[nodiscard]] Result<SubcommandText> parse_subcommand_with_text(std::string_view text,
                                                                ScriptLines& source);

[[nodiscard]] Result<SubcommandText> parse_global(std::string_view text, bool invert,
                                                  ScriptLines& source);

struct TextLines {
  std::vector<std::string> lines;
  std::string_view rest;  // always empty
};

[[nodiscard]] Result<TextLines> parse_text_command(std::string_view text, ScriptLines& source);

struct Delimited {
  std::string text;       // unescaped
  std::string_view rest;  // after the closing delimiter
};

// `text` starts with the delimiter; the closing delimiter is required.
[[nodiscard]] Result<Delimited> parse_delimited(std::string_view text, char32_t delim);

// Up to the next unescaped delimiter or the end of `text`.
[[nodiscard]] Delimited scan_to_delim(std::string_view text, char32_t delim);

}  // namespace parse
}  // namespace ordane
