#pragma once
// The codec between a kernel client's WebSocket frames and kernel messages: JSON text frames, and
// binary frames in the legacy offset-table layout when a message carries buffers.
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include <boost/assert/source_location.hpp>
#include <boost/system/result.hpp>

#include <pellum/bytes.hpp>
#include <platform/json.hpp>
#include <velkin/wire.hpp>

namespace tolvar::session {

// One message with the channel it travels on: "shell", "control", "stdin", "iopub" for kernel
// traffic, "cells" for notebook announcements; any other text a client sends is kept.
struct Msg {
  velkin::wire::Message msg;
  std::string channel;
};

// Why a client frame could not be read. The caller drops that frame and keeps the connection.
class Error {
 public:
  enum class Kind {
    Json,        // the JSON reader's description
    TooShort,    // "binary frame too short"
    Truncated,   // "binary frame truncated"
    BadOffsets,  // "bad offsets"
  };

  Error() = default;
  explicit Error(Kind kind) : kind_(kind) {}
  explicit Error(platform::json::Error e) : kind_(Kind::Json), json_(std::move(e)) {}

  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] std::string message() const;

  friend bool operator==(const Error&, const Error&) = default;

 private:
  Kind kind_ = Kind::Json;
  platform::json::Error json_;
};

std::ostream& operator<<(std::ostream& os, const Error& e);

[[noreturn]] void throw_exception_from_error(const Error& e, const boost::source_location& loc);

template <class T>
using Result = boost::system::result<T, Error>;

// A WebSocket message for a client.
struct Frame {
  bool binary = false;  // otherwise a text frame
  pellum::Bytes data;
};

// The parts of a legacy binary frame: the JSON object and the buffers, sharing the frame's bytes.
struct BinaryParts {
  pellum::Bytes json;
  std::vector<pellum::Bytes> buffers;
};

// A message from a client's JSON object ("header", "parent_header", "metadata", "content",
// "channel") and the buffers that came with it.
[[nodiscard]] Result<Msg> from_parts(std::string_view json_text,
                                     std::vector<pellum::Bytes> buffers);

// Cuts a legacy binary frame into its JSON part and its buffers.
[[nodiscard]] Result<BinaryParts> split_binary(const pellum::Bytes& frame);

// The frame a client receives: text without buffers, the offset-table layout with them.
// Identities are never sent to clients.
[[nodiscard]] Frame to_frame(const Msg& m);

}  // namespace tolvar::session
