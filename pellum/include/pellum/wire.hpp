#pragma once

// The byte-level ZMTP 3.1 codec with the NULL mechanism: greeting, frames, command bodies and
// socket-type compatibility. No state and no I/O: callers hand it byte buffers.

#include <array>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/assert/source_location.hpp>
#include <boost/system/result.hpp>

#include "pellum/bytes.hpp"

namespace pellum::wire {

// Every socket of the program refuses frames whose body exceeds this (64 MiB).
inline constexpr std::size_t frame_cap = 67'108'864;
inline constexpr std::size_t greeting_size = 64;

// The error of every ZMTP operation.
class Error {
 public:
  enum class Kind { Io, Closed, Protocol };

  Error() = default;  // Closed

  [[nodiscard]] static Error io(std::string text) { return Error(Kind::Io, std::move(text)); }
  // An I/O failure the system reported with error number `code`.
  [[nodiscard]] static Error io(std::string text, int code) {
    Error e(Kind::Io, std::move(text));
    e.code_ = code;
    return e;
  }
  [[nodiscard]] static Error closed() { return Error(Kind::Closed, {}); }
  [[nodiscard]] static Error protocol(std::string text) {
    return Error(Kind::Protocol, std::move(text));
  }

  [[nodiscard]] Kind kind() const { return kind_; }
  // The inner text of `Io` and `Protocol`; empty for `Closed`.
  [[nodiscard]] const std::string& detail() const { return detail_; }
  // The system's error number of an `Io` failure; 0 when it came from no system call.
  [[nodiscard]] int code() const { return code_; }
  // The display text: "io error: …", "connection closed by peer" or "protocol error: …".
  [[nodiscard]] std::string message() const;
  // The variant name with its inner value: Io(…), Closed, Protocol("…").
  [[nodiscard]] std::string debug() const;

  friend bool operator==(const Error&, const Error&) = default;

 private:
  Error(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_ = Kind::Closed;
  std::string detail_;
  int code_ = 0;
};

std::ostream& operator<<(std::ostream& os, const Error& e);

[[noreturn]] void throw_exception_from_error(const Error& e, const boost::source_location& loc);

template <class T>
using Result = boost::system::result<T, Error>;

// Bytes received but not yet cut into frames. Frames cut from it share its blocks; a full
// block is never rewritten, a fresh one (twice the pending size at least) takes the rest.
class ReadBuffer {
 public:
  static constexpr std::size_t default_block = 8192;

  [[nodiscard]] std::span<const std::uint8_t> data() const {
    if (!block_) return {};
    return {block_.get() + begin_, end_ - begin_};
  }
  [[nodiscard]] std::size_t size() const { return end_ - begin_; }
  [[nodiscard]] bool empty() const { return end_ == begin_; }
  [[nodiscard]] std::size_t capacity() const { return cap_; }

  // Free space of at least `min_free` bytes at the tail, for a socket read; then `commit`. When
  // the block has too little, a fresh one of at least `block` bytes takes the pending bytes; it
  // holds no more than `most` bytes where that leaves room for them and `min_free`.
  [[nodiscard]] std::span<std::uint8_t> prepare(std::size_t min_free,
                                                std::size_t block = default_block,
                                                std::size_t most = SIZE_MAX);
  void commit(std::size_t n) { end_ += n; }
  // Copies bytes in (tests and in-memory use).
  void append(std::span<const std::uint8_t> bytes);
  void append(std::string_view bytes);
  // Cuts `n` bytes off the front, sharing the block.
  [[nodiscard]] Bytes take(std::size_t n);
  void consume(std::size_t n) { begin_ += n; }

 private:
  std::shared_ptr<std::uint8_t[]> block_;
  std::size_t cap_ = 0;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

using WriteBuffer = std::vector<std::uint8_t>;

struct Frame {
  Bytes body;
  bool more = false;
  bool command = false;
};

struct Property {
  std::string name;
  Bytes value;
  friend bool operator==(const Property&, const Property&) = default;
};
using Properties = std::vector<Property>;

namespace command {
struct Ready {
  Properties properties;
};
struct Error {
  std::string reason;
};
struct Ping {
  std::uint16_t ttl = 0;
  Bytes context;
};
struct Subscribe {
  Bytes topic;
};
struct Cancel {
  Bytes topic;
};
// A command of any other name; its data is dropped.
struct Other {
  std::string name;
};
}  // namespace command

using Command = std::variant<command::Ready, command::Error, command::Ping, command::Subscribe,
                             command::Cancel, command::Other>;

// Reads a command body front to back; slices share the body's block.
class Cursor {
 public:
  explicit Cursor(Bytes bytes) : bytes_(std::move(bytes)) {}
  [[nodiscard]] std::size_t remaining() const { return bytes_.size() - pos_; }
  [[nodiscard]] std::uint8_t byte() { return bytes_[pos_++]; }
  [[nodiscard]] Bytes take(std::size_t n) {
    Bytes b = bytes_.slice(pos_, n);
    pos_ += n;
    return b;
  }
  [[nodiscard]] Bytes rest() { return take(remaining()); }

 private:
  Bytes bytes_;
  std::size_t pos_ = 0;
};

// Appends one frame: flags, 1-byte size below 256 bytes else LONG and an 8-byte size, body.
void encode_frame(std::span<const std::uint8_t> body, bool more, bool command, WriteBuffer& out);

// The flags and size of a frame whose body is `size` bytes, as `encode_frame` writes them; returns
// how many bytes of `out` it used (2 or 9). For writers that send the body from where it lies.
inline constexpr std::size_t max_frame_header = 9;
std::size_t encode_frame_header(std::size_t size, bool more, bool command,
                                std::span<std::uint8_t, max_frame_header> out);

// A frame's flag bits; any above these is reserved.
inline constexpr std::uint8_t flag_more = 0x01;
inline constexpr std::uint8_t flag_long = 0x02;
inline constexpr std::uint8_t flag_command = 0x04;

// The header at the front of `data` once it is complete (reserved bits and the cap unchecked):
// what a reader needs to know how many bytes the whole frame takes.
struct FrameHeader {
  std::uint8_t flags = 0;
  std::size_t length = 0;  // of the header: 2 or 9
  std::uint64_t size = 0;  // of the body

  [[nodiscard]] bool more() const noexcept { return (flags & flag_more) != 0; }
  [[nodiscard]] bool command() const noexcept { return (flags & flag_command) != 0; }
  // Bits no frame may carry.
  [[nodiscard]] bool reserved() const noexcept { return flags >= 0x08; }
};
[[nodiscard]] std::optional<FrameHeader> peek_frame_header(std::span<const std::uint8_t> data);

// The protocol error of a frame whose body of `size` bytes passes `cap`.
[[nodiscard]] Error over_cap(std::uint64_t size, std::size_t cap);

// One frame cut from the front of `in`, nullopt when more bytes are needed (nothing consumed),
// or a protocol error (nothing consumed). The cap is checked before any body byte is needed.
[[nodiscard]] Result<std::optional<Frame>> decode_frame(ReadBuffer& in, std::size_t cap);

[[nodiscard]] Result<Command> parse_command(const Bytes& body);
[[nodiscard]] Result<std::string> short_str(Cursor& cursor, std::string_view label);

// Command bodies.
[[nodiscard]] WriteBuffer ready_command(std::string_view socket_type,
                                        std::optional<std::span<const std::uint8_t>> identity);
[[nodiscard]] WriteBuffer pong_command(std::span<const std::uint8_t> context);
[[nodiscard]] WriteBuffer subscribe_command(std::span<const std::uint8_t> topic);

[[nodiscard]] std::array<std::uint8_t, greeting_size> greeting(bool as_server);
[[nodiscard]] Result<void> check_greeting(std::span<const std::uint8_t, greeting_size> peer);

// Whether a peer announcing `peer` may talk to a socket of type `ours` (exact comparison).
[[nodiscard]] bool compatible(std::string_view ours, std::string_view peer);

}  // namespace pellum::wire
