#include "kernels/session.hpp"

#include <cstdint>
#include <memory>
#include <ostream>
#include <stdexcept>

#include <boost/throw_exception.hpp>

#include <platform/json_record.hpp>

namespace tolvar::session {

namespace json = platform::json;

namespace {

// Display texts of the kinds, in kind order; `Json` shows the reader's description instead.
constexpr std::string_view error_texts[] = {
    "",
    "binary frame too short",
    "binary frame truncated",
    "bad offsets",
};

std::uint32_t read_u32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | static_cast<std::uint32_t>(p[3]);
}

void put_u32(std::string& out, std::size_t at, std::size_t v) {
  const auto u = static_cast<std::uint32_t>(v);
  out[at] = static_cast<char>(u >> 24);
  out[at + 1] = static_cast<char>(u >> 16);
  out[at + 2] = static_cast<char>(u >> 8);
  out[at + 3] = static_cast<char>(u);
}

// An object member taken out of the client's object: absent gives {}, anything but an object
// fails with the reader's type error.
Result<json::Object> take_object(json::Object* client, std::string_view key) {
  json::Value* v = client != nullptr ? client->find(key) : nullptr;
  if (v == nullptr) return json::Object{};
  if (json::Object* o = v->if_object()) return std::move(*o);
  auto typed = json::read_value<json::Object>(*v);
  return Error(typed ? json::Error(json::ErrorCode::invalid_type, "expected a map")
                     : typed.error());
}

}  // namespace

std::string Error::message() const {
  if (kind_ == Kind::Json) return json_.to_string();
  return std::string(error_texts[static_cast<int>(kind_)]);
}

std::ostream& operator<<(std::ostream& os, const Error& e) {
  return os << e.message();
}

void throw_exception_from_error(const Error& e, const boost::source_location& loc) {
  boost::throw_exception(std::runtime_error(e.message()), loc);
}

Result<Msg> from_parts(std::string_view json_text, std::vector<pellum::Bytes> buffers) {
  auto parsed = json::parse(json_text);
  if (!parsed) return Error(parsed.error());
  // Anything but an object still yields a message, with every member absent.
  json::Object* client = parsed->if_object();

  Msg m;
  const json::Value* channel = client != nullptr ? client->find("channel") : nullptr;
  auto channel_text = channel != nullptr ? channel->as_string() : std::nullopt;
  m.channel = channel_text ? std::string(*channel_text) : std::string("shell");

  auto header = take_object(client, "header");
  if (!header) return header.error();
  m.msg.header = std::move(*header);
  auto parent = take_object(client, "parent_header");
  if (!parent) return parent.error();
  m.msg.parent_header = std::move(*parent);
  auto metadata = take_object(client, "metadata");
  if (!metadata) return metadata.error();
  m.msg.metadata = std::move(*metadata);

  json::Value* content = client != nullptr ? client->find("content") : nullptr;
  m.msg.content = content != nullptr ? std::move(*content) : json::Value::object();
  m.msg.buffers = std::move(buffers);
  return m;
}

Result<BinaryParts> split_binary(const pellum::Bytes& frame) {
  const std::uint8_t* p = frame.data();
  const std::uint64_t size = frame.size();
  if (size < 4) return Error(Error::Kind::TooShort);
  const std::uint64_t n = read_u32(p);
  const std::uint64_t table_end = 4 + 4 * n;
  if (size < table_end) return Error(Error::Kind::Truncated);
  if (n == 0) return Error(Error::Kind::BadOffsets);

  // The frame's length closes the last part.
  std::vector<std::uint64_t> bounds(n + 1);
  for (std::uint64_t i = 0; i < n; ++i) bounds[i] = read_u32(p + 4 + 4 * i);
  bounds[n] = size;
  if (bounds[0] < table_end) return Error(Error::Kind::BadOffsets);
  for (std::uint64_t i = 1; i <= n; ++i)
    if (bounds[i] < bounds[i - 1]) return Error(Error::Kind::BadOffsets);

  // Bytes between the table and the first offset are skipped. The parts share the frame.
  BinaryParts parts;
  parts.json = frame.slice(bounds[0], bounds[1] - bounds[0]);
  parts.buffers.reserve(n - 1);
  for (std::uint64_t i = 1; i < n; ++i)
    parts.buffers.push_back(frame.slice(bounds[i], bounds[i + 1] - bounds[i]));
  return parts;
}

Frame to_frame(const Msg& m) {
  const auto& buffers = m.msg.buffers;
  const std::size_t n = buffers.size();
  // The offset table goes in front of the JSON; it is filled in once the JSON's length is known.
  const std::size_t table = n == 0 ? 0 : 4 * (n + 2);
  std::string out(table, '\0');
  out += "{\"header\":";
  json::write_object(out, m.msg.header);
  out += ",\"parent_header\":";
  json::write_object(out, m.msg.parent_header);
  out += ",\"metadata\":";
  json::write_object(out, m.msg.metadata);
  out += ",\"content\":";
  json::write(out, m.msg.content);
  out += ",\"channel\":";
  json::write_string(out, m.channel);
  if (n != 0) out += ",\"buffers\":[]";
  out += '}';

  if (n != 0) {
    std::size_t total = out.size();
    for (const auto& b : buffers) total += b.size();
    out.reserve(total);
    put_u32(out, 0, n + 1);
    put_u32(out, 4, table);
    std::size_t offset = out.size();
    for (std::size_t i = 0; i < n; ++i) {
      put_u32(out, 8 + 4 * i, offset);
      offset += buffers[i].size();
      out.append(buffers[i].view());
    }
  }
  auto owner = std::make_shared<const std::string>(std::move(out));
  const auto* data = reinterpret_cast<const std::uint8_t*>(owner->data());
  const std::size_t size = owner->size();
  return Frame{n != 0, pellum::Bytes(std::move(owner), data, size)};
}

}  // namespace tolvar::session
