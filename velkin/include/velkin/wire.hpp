#pragma once

// The Jupyter message as this program handles it, and the codec between such a message and the
// frames of one ZMTP message: building headers, HMAC-SHA256 signing, verification with a replay
// check. No I/O and no logging: failures are returned as `WireError` values.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/assert/source_location.hpp>
#include <boost/system/result.hpp>

#include <pellum/bytes.hpp>
#include <platform/json.hpp>

namespace velkin::wire {

// The frames of one multipart message.
using Frames = std::vector<pellum::Bytes>;

// The frame that separates routing identities from the signed parts.
inline constexpr std::string_view delimiter = "<IDS|MSG>";

// Signatures a session remembers for its replay check; the oldest is forgotten first, so a
// kernel that streams output for days cannot exhaust memory.
inline constexpr std::size_t replay_capacity = 65'536;

// Why received frames are not a valid Jupyter message.
class WireError {
 public:
  enum class Kind { MissingDelimiter, MissingParts, BadSignature, DuplicateSignature, Json };

  WireError() = default;
  explicit WireError(Kind kind) : kind_(kind) {}
  [[nodiscard]] static WireError json(platform::json::Error e) {
    WireError w(Kind::Json);
    w.json_ = std::move(e);
    return w;
  }

  [[nodiscard]] Kind kind() const { return kind_; }
  // The JSON reader's error of `Json`; null for the other kinds.
  [[nodiscard]] const platform::json::Error* json_error() const {
    return kind_ == Kind::Json ? &json_ : nullptr;
  }
  // The display text, e.g. "invalid message signature".
  [[nodiscard]] std::string message() const;
  // The variant name, with the inner error for `Json`.
  [[nodiscard]] std::string debug() const;

  friend bool operator==(const WireError&, const WireError&) = default;

 private:
  Kind kind_ = Kind::MissingDelimiter;
  platform::json::Error json_;
};

std::ostream& operator<<(std::ostream& os, const WireError& e);

[[noreturn]] void throw_exception_from_error(const WireError& e, const boost::source_location& loc);

template <class T>
using Result = boost::system::result<T, WireError>;

// One Jupyter message. Copies are independent except for the byte buffers, which are shared.
struct Message {
  Frames identities;  // routing frames before the delimiter; empty in messages built here
  platform::json::Object header;
  platform::json::Object parent_header;
  platform::json::Object metadata;
  platform::json::Value content;
  Frames buffers;  // binary frames after the content

  // The header's "msg_type" when it is a string; otherwise empty.
  [[nodiscard]] std::string msg_type() const;
};

// The signing key, the session id and user name written into every header built, and the
// replay set. Copies are handles to the same state: a signature accepted through one copy is
// refused through every other. Safe to use from many threads at once.
class Session {
  struct State;

 public:
  // A fresh session id; an empty key signs nothing and verifies nothing.
  Session(std::string_view key, std::string_view username);

  [[nodiscard]] const std::string& session_id() const;
  [[nodiscard]] const std::string& username() const;
  [[nodiscard]] std::string_view key() const;

  // A new message with a fresh header, the parent's header (or {}), empty metadata, `content`,
  // no identities and no buffers.
  [[nodiscard]] Message message(std::string_view msg_type, platform::json::Value content,
                                const Message* parent = nullptr) const;

  // Identities, delimiter, a fresh signature, the four JSON parts as compact text, buffers.
  // Identities and buffers are shared, not copied.
  [[nodiscard]] Result<Frames> encode(const Message& msg) const;

  // 64 lowercase hexadecimal digits of HMAC-SHA256 over the four parts; empty without a key.
  [[nodiscard]] std::string signature(std::string_view header, std::string_view parent_header,
                                      std::string_view metadata, std::string_view content) const;

  // Verifies (signature, then replay check) and reads the frames of one message. When the
  // signature holds but a part does not read, `read` (when given) keeps the parts read before it,
  // in the order header, parent header, metadata, content, so that a caller can still tell whom
  // the message was for (after a success it holds nothing of use).
  [[nodiscard]] Result<Message> decode(std::span<const pellum::Bytes> frames,
                                       Message* read = nullptr) const;

  // A signature worked out over the four signed parts as their bytes pass, for a message too
  // large to be held whole.
  class Signing {
   public:
    Signing(Signing&&) noexcept;
    Signing& operator=(Signing&&) noexcept;
    ~Signing();
    // The next bytes of the signed parts, in order, in pieces of any size.
    void update(std::span<const std::uint8_t> bytes);
    // Checks `signature` against what was fed, then the replay check, failing as `decode`
    // would; without a key, nothing is checked. Once only.
    [[nodiscard]] Result<void> verify(std::string_view signature);

   private:
    friend class Session;
    struct Running;
    explicit Signing(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
    std::unique_ptr<Running> running_;  // null without a key
  };
  [[nodiscard]] Signing signing() const;

 private:
  std::shared_ptr<State> state_;
};

// The header's date form: UTC, "+00:00", and a fraction of 0, 3, 6 or 9 digits as the
// sub-second part allows ("2026-12-10T13:28:44.123+00:00").
[[nodiscard]] std::string format_date(
    std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds> t);

}  // namespace velkin::wire
