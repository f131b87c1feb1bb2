#include "pellum/wire.hpp"

#include <algorithm>
#include <cstring>
#include <ostream>
#include <stdexcept>

#include <fmt/format.h>
#include <boost/throw_exception.hpp>
#include <platform/quote.hpp>
#include <platform/unicode.hpp>

namespace pellum::wire {

namespace {

using platform::quoted;

// Display forms of the three variants, in variant order.
constexpr std::string_view kind_formats[] = {
    "io error: {}",
    "connection closed by peer",
    "protocol error: {}",
};
constexpr std::string_view kind_names[] = {"Io", "Closed", "Protocol"};

void put_u32(WriteBuffer& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

void put_short(WriteBuffer& out, std::string_view s) {
  out.push_back(static_cast<std::uint8_t>(s.size()));
  out.insert(out.end(), s.begin(), s.end());
}

}  // namespace

std::string Error::message() const {
  auto fmt_text = kind_formats[static_cast<int>(kind_)];
  if (kind_ == Kind::Closed) return std::string(fmt_text);
  return fmt::format(fmt::runtime(fmt_text), detail_);
}

std::string Error::debug() const {
  std::string name(kind_names[static_cast<int>(kind_)]);
  switch (kind_) {
    case Kind::Io:
      return name + "(" + detail_ + ")";
    case Kind::Closed:
      return name;
    case Kind::Protocol:
      return name + "(" + quoted(detail_) + ")";
  }
  return name;
}

std::ostream& operator<<(std::ostream& os, const Error& e) {
  return os << e.message();
}

void throw_exception_from_error(const Error& e, const boost::source_location& loc) {
  boost::throw_exception(std::runtime_error(e.message()), loc);
}

std::span<std::uint8_t> ReadBuffer::prepare(std::size_t min_free, std::size_t block,
                                            std::size_t most) {
  if (cap_ - end_ < min_free) {
    // Frames already cut may still point into the old block, so the pending bytes move to a new
    // one; doubling keeps the copying of a large incoming frame linear in its size.
    std::size_t pending = end_ - begin_;
    std::size_t new_cap =
        std::max(std::min(std::max(2 * pending, block), most), pending + min_free);
    std::shared_ptr<std::uint8_t[]> block(new std::uint8_t[new_cap]);
    if (pending != 0) std::memcpy(block.get(), block_.get() + begin_, pending);
    block_ = std::move(block);
    cap_ = new_cap;
    begin_ = 0;
    end_ = pending;
  }
  return {block_.get() + end_, cap_ - end_};
}

void ReadBuffer::append(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  auto free = prepare(bytes.size());
  std::memcpy(free.data(), bytes.data(), bytes.size());
  commit(bytes.size());
}

void ReadBuffer::append(std::string_view bytes) {
  append(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

Bytes ReadBuffer::take(std::size_t n) {
  Bytes b(block_, block_.get() + begin_, n);
  begin_ += n;
  return b;
}

std::size_t encode_frame_header(std::size_t size, bool more, bool command,
                                std::span<std::uint8_t, max_frame_header> out) {
  std::uint8_t flags = (more ? flag_more : 0) | (command ? flag_command : 0);
  if (size < 256) {
    out[0] = flags;
    out[1] = static_cast<std::uint8_t>(size);
    return 2;
  }
  out[0] = flags | flag_long;
  auto wide = static_cast<std::uint64_t>(size);
  for (std::size_t i = 1; i <= 8; ++i) out[i] = static_cast<std::uint8_t>(wide >> (64 - 8 * i));
  return max_frame_header;
}

void encode_frame(std::span<const std::uint8_t> body, bool more, bool command, WriteBuffer& out) {
  std::array<std::uint8_t, max_frame_header> header;
  auto n = encode_frame_header(body.size(), more, command, header);
  out.insert(out.end(), header.begin(), header.begin() + static_cast<std::ptrdiff_t>(n));
  out.insert(out.end(), body.begin(), body.end());
}

std::optional<FrameHeader> peek_frame_header(std::span<const std::uint8_t> data) {
  if (data.size() < 2) return std::nullopt;
  std::uint8_t flags = data[0];
  if ((flags & flag_long) == 0) return FrameHeader{flags, 2, data[1]};
  if (data.size() < max_frame_header) return std::nullopt;
  std::uint64_t size = 0;
  for (std::size_t i = 1; i <= 8; ++i) size = (size << 8) | data[i];
  return FrameHeader{flags, max_frame_header, size};
}

Error over_cap(std::uint64_t size, std::size_t cap) {
  return Error::protocol(fmt::format("frame of {} bytes exceeds cap of {}", size, cap));
}

Result<std::optional<Frame>> decode_frame(ReadBuffer& in, std::size_t cap) {
  auto data = in.data();
  if (data.size() < 2) return std::optional<Frame>{};
  std::uint8_t flags = data[0];
  if (flags >= 0x08) return Error::protocol("reserved frame flag bits set");
  auto head = peek_frame_header(data);
  if (!head) return std::optional<Frame>{};
  const std::uint64_t size = head->size;
  const std::size_t header = head->length;
  if (size > cap) return over_cap(size, cap);
  if (data.size() - header < size) return std::optional<Frame>{};
  in.consume(header);
  Frame f;
  f.body = in.take(static_cast<std::size_t>(size));
  f.more = (flags & flag_more) != 0;
  f.command = (flags & flag_command) != 0;
  return std::optional<Frame>(std::move(f));
}

Result<std::string> short_str(Cursor& cursor, std::string_view label) {
  if (cursor.remaining() == 0) return Error::protocol(fmt::format("truncated {}", label));
  std::size_t len = cursor.byte();
  if (cursor.remaining() < len) return Error::protocol(fmt::format("truncated {}", label));
  return platform::unicode::utf8_lossy(cursor.take(len).view());
}

Result<Command> parse_command(const Bytes& body) {
  Cursor cur(body);
  auto name = short_str(cur, "command name");
  if (!name) return name.error();
  if (*name == "PING") {
    if (cur.remaining() < 2) return Error::protocol("truncated PING");
    std::uint16_t hi = cur.byte();
    std::uint16_t lo = cur.byte();
    return Command(command::Ping{static_cast<std::uint16_t>((hi << 8) | lo), cur.rest()});
  }
  if (*name == "READY") {
    command::Ready ready;
    while (cur.remaining() > 0) {
      auto prop = short_str(cur, "metadata name");
      if (!prop) return prop.error();
      if (cur.remaining() < 4) return Error::protocol("truncated metadata value");
      std::uint32_t len = 0;
      for (int i = 0; i < 4; ++i) len = (len << 8) | cur.byte();
      if (len > cur.remaining()) return Error::protocol("truncated metadata value");
      ready.properties.push_back(Property{std::move(*prop), cur.take(len)});
    }
    return Command(std::move(ready));
  }
  if (*name == "ERROR") {
    auto reason = short_str(cur, "error reason");
    if (!reason) return reason.error();
    return Command(command::Error{std::move(*reason)});
  }
  if (*name == "SUBSCRIBE") return Command(command::Subscribe{cur.rest()});
  if (*name == "CANCEL") return Command(command::Cancel{cur.rest()});
  return Command(command::Other{std::move(*name)});
}

WriteBuffer ready_command(std::string_view socket_type,
                          std::optional<std::span<const std::uint8_t>> identity) {
  WriteBuffer out;
  out.reserve(64 + socket_type.size() + (identity ? identity->size() : 0));
  put_short(out, "READY");
  put_short(out, "Socket-Type");
  put_u32(out, static_cast<std::uint32_t>(socket_type.size()));
  out.insert(out.end(), socket_type.begin(), socket_type.end());
  if (identity) {
    put_short(out, "Identity");
    put_u32(out, static_cast<std::uint32_t>(identity->size()));
    out.insert(out.end(), identity->begin(), identity->end());
  }
  return out;
}

WriteBuffer pong_command(std::span<const std::uint8_t> context) {
  WriteBuffer out;
  out.reserve(5 + context.size());
  put_short(out, "PONG");
  out.insert(out.end(), context.begin(), context.end());
  return out;
}

WriteBuffer subscribe_command(std::span<const std::uint8_t> topic) {
  WriteBuffer out;
  out.reserve(10 + topic.size());
  put_short(out, "SUBSCRIBE");
  out.insert(out.end(), topic.begin(), topic.end());
  return out;
}

std::array<std::uint8_t, greeting_size> greeting(bool as_server) {
  std::array<std::uint8_t, greeting_size> g{};
  g[0] = 0xFF;
  g[9] = 0x7F;
  g[10] = 3;
  g[11] = 1;
  std::memcpy(&g[12], "NULL", 4);
  g[32] = as_server ? 1 : 0;
  return g;
}

Result<void> check_greeting(std::span<const std::uint8_t, greeting_size> peer) {
  if (peer[0] != 0xFF || (peer[9] & 0x01) == 0) {
    return Error::protocol("not a ZMTP peer (bad signature)");
  }
  if (peer[10] != 3 || peer[11] < 1) {
    return Error::protocol(
        fmt::format("peer speaks ZMTP {}.{}; pellum requires 3.1", peer[10], peer[11]));
  }
  auto mech = peer.subspan(12, 20);
  bool null_mech = std::memcmp(mech.data(), "NULL", 4) == 0 &&
                   std::all_of(mech.begin() + 4, mech.end(), [](std::uint8_t b) { return b == 0; });
  if (!null_mech) {
    auto end = std::find(mech.begin(), mech.end(), std::uint8_t{0});
    auto name = platform::unicode::utf8_lossy(std::string_view(
        reinterpret_cast<const char*>(mech.data()), static_cast<std::size_t>(end - mech.begin())));
    return Error::protocol(
        fmt::format("peer requires security mechanism {}; only NULL is supported", quoted(name)));
  }
  return {};
}

bool compatible(std::string_view ours, std::string_view peer) {
  struct Rule {
    std::string_view ours;
    std::initializer_list<std::string_view> peers;
  };
  static const Rule rules[] = {
      {"PUB", {"SUB"}},
      {"SUB", {"PUB", "XPUB"}},
      {"XPUB", {"SUB"}},
      {"REQ", {"REP", "ROUTER"}},
      {"REP", {"REQ", "DEALER"}},
      {"DEALER", {"REP", "ROUTER", "DEALER"}},
      {"ROUTER", {"REQ", "DEALER", "ROUTER"}},
  };
  for (const auto& rule : rules) {
    if (rule.ours == ours) {
      return std::find(rule.peers.begin(), rule.peers.end(), peer) != rule.peers.end();
    }
  }
  return false;
}

}  // namespace pellum::wire
