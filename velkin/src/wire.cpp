#include "velkin/wire.hpp"

// The SHA-256 block functions are deprecated in OpenSSL 3 but kept; see `Hmac`.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <ctime>
#include <mutex>
#include <ostream>
#include <stdexcept>

#include <fmt/format.h>
#include <boost/throw_exception.hpp>

#include <platform/hex.hpp>
#include <platform/json_record.hpp>
#include <platform/uuid.hpp>

namespace velkin::wire {

namespace json = platform::json;

namespace {

// Display texts of the variants, in variant order.
constexpr std::string_view error_texts[] = {
    "missing <IDS|MSG> delimiter", "insufficient Jupyter message parts",
    "invalid message signature",   "duplicate message signature",
    "invalid message JSON: {}",
};
constexpr std::string_view error_names[] = {"MissingDelimiter", "MissingParts", "BadSignature",
                                            "DuplicateSignature", "Json"};

constexpr std::size_t digest_size = 32;
constexpr std::size_t hex_size = 2 * digest_size;
using Digest = std::array<std::uint8_t, digest_size>;

struct DigestHash {
  std::size_t operator()(const Digest& d) const noexcept {
    // HMAC output is uniformly distributed: its first bytes are a good hash already.
    std::size_t h;
    std::memcpy(&h, d.data(), sizeof h);
    return h;
  }
};

void to_hex(const Digest& d, char* out) {
  platform::hex_encode_to(d, out);
}

// HMAC-SHA256 (RFC 2104) on OpenSSL's SHA-256 block functions. The one-shot digest API is
// deprecated, but the generic MAC interface loads OpenSSL's provider machinery, which costs
// megabytes of resident memory and a context copy per message. The key is hashed into the inner
// and outer states once; each signature starts from copies of them.
class Hmac {
 public:
  explicit Hmac(std::string_view key) {
    std::array<unsigned char, SHA256_CBLOCK> block{};
    if (key.size() > block.size()) {
      SHA256(reinterpret_cast<const unsigned char*>(key.data()), key.size(), block.data());
    } else {
      std::memcpy(block.data(), key.data(), key.size());
    }
    for (auto& b : block) b ^= 0x36;
    SHA256_Init(&inner_);
    SHA256_Update(&inner_, block.data(), block.size());
    for (auto& b : block) b ^= 0x36 ^ 0x5c;
    SHA256_Init(&outer_);
    SHA256_Update(&outer_, block.data(), block.size());
    OPENSSL_cleanse(block.data(), block.size());
  }
  ~Hmac() {
    OPENSSL_cleanse(&inner_, sizeof inner_);
    OPENSSL_cleanse(&outer_, sizeof outer_);
  }
  Hmac(const Hmac&) = delete;
  Hmac& operator=(const Hmac&) = delete;

  Digest of(std::span<const std::string_view> parts) const {
    SHA256_CTX ctx = start();
    for (std::string_view p : parts)
      SHA256_Update(&ctx, reinterpret_cast<const unsigned char*>(p.data()), p.size());
    return finish(ctx);
  }

  // For parts fed as they pass: a context to feed, then its digest.
  SHA256_CTX start() const { return inner_; }
  Digest finish(SHA256_CTX& ctx) const {
    Digest d{};
    SHA256_Final(d.data(), &ctx);
    ctx = outer_;
    SHA256_Update(&ctx, d.data(), d.size());
    SHA256_Final(d.data(), &ctx);
    OPENSSL_cleanse(&ctx, sizeof ctx);
    return d;
  }

 private:
  SHA256_CTX inner_;
  SHA256_CTX outer_;
};

const pellum::Bytes& delimiter_frame() {
  static const pellum::Bytes frame = pellum::Bytes::copy(delimiter);
  return frame;
}

pellum::Bytes share(std::string&& text) {
  auto owner = std::make_shared<const std::string>(std::move(text));
  const auto* data = reinterpret_cast<const std::uint8_t*>(owner->data());
  std::size_t size = owner->size();
  return pellum::Bytes(std::move(owner), data, size);
}

// Reads one of header, parent header, metadata: JSON text holding an object.
Result<json::Object> read_object(const pellum::Bytes& frame) {
  auto v = json::parse(frame.view());
  if (!v) return WireError::json(v.error());
  if (json::Object* o = v->if_object()) return std::move(*o);
  // The reader's own type error ("invalid type: sequence, expected a map").
  auto typed = json::read_value<json::Object>(*v);
  return WireError::json(typed ? json::Error(json::ErrorCode::invalid_type, "expected a map")
                               : typed.error());
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// WireError

std::string WireError::message() const {
  auto text = error_texts[static_cast<int>(kind_)];
  if (kind_ == Kind::Json) return fmt::format(fmt::runtime(text), json_.to_string());
  return std::string(text);
}

std::string WireError::debug() const {
  std::string name(error_names[static_cast<int>(kind_)]);
  if (kind_ == Kind::Json) return name + "(" + json_.to_string() + ")";
  return name;
}

std::ostream& operator<<(std::ostream& os, const WireError& e) {
  return os << e.message();
}

void throw_exception_from_error(const WireError& e, const boost::source_location& loc) {
  boost::throw_exception(std::runtime_error(e.message()), loc);
}

// ---------------------------------------------------------------------------------------------
// Message

std::string Message::msg_type() const {
  const json::Value* v = header.find("msg_type");
  if (v == nullptr) return {};
  auto s = v->as_string();
  return s ? std::string(*s) : std::string();
}

// ---------------------------------------------------------------------------------------------
// Session

namespace {

// The most recent signatures accepted, bounded: the oldest is forgotten first. A kernel that
// streams output fills it within minutes, so it is kept compact: the digests once, in arrival
// order, and an open-addressing table of their positions (a node-based set took twice the
// memory: over 5 MiB per kernel).
class ReplaySet {
 public:
  // False when `d` was seen already; otherwise remembers it.
  bool insert(const Digest& d) {
    if (find(d) != nullptr) return false;
    std::uint32_t pos;
    if (ring_.size() < replay_capacity) {
      pos = static_cast<std::uint32_t>(ring_.size());
      ring_.push_back(d);
      if (2 * ring_.size() > table_.size()) {
        rebuild(std::max<std::size_t>(64, 2 * table_.size()));
        return true;
      }
    } else {
      pos = static_cast<std::uint32_t>(next_);
      erase(*find(ring_[pos]));
      ring_[pos] = d;
      next_ = (next_ + 1) % replay_capacity;
    }
    std::size_t i = home(d);
    while (table_[i] != 0) i = (i + 1) & mask();
    table_[i] = pos + 1;
    return true;
  }

 private:
  std::size_t mask() const { return table_.size() - 1; }
  std::size_t home(const Digest& d) const {
    const std::size_t h = DigestHash{}(d);
    return h & mask();
  }

  // The table slot holding `d`, or null.
  std::uint32_t* find(const Digest& d) {
    if (table_.empty()) return nullptr;
    for (std::size_t i = home(d);; i = (i + 1) & mask()) {
      if (table_[i] == 0) return nullptr;
      if (ring_[table_[i] - 1] == d) return &table_[i];
    }
  }

  // Empties `slot`, moving back later entries of its probe run so every entry stays reachable.
  void erase(std::uint32_t& slot) {
    std::size_t hole = static_cast<std::size_t>(&slot - table_.data());
    for (std::size_t j = (hole + 1) & mask(); table_[j] != 0; j = (j + 1) & mask()) {
      std::size_t h = home(ring_[table_[j] - 1]);
      // The entry at j may move to the hole unless its home lies cyclically in (hole, j].
      bool stays = hole <= j ? (hole < h && h <= j) : (hole < h || h <= j);
      if (stays) continue;
      table_[hole] = table_[j];
      hole = j;
    }
    table_[hole] = 0;
  }

  void rebuild(std::size_t size) {
    table_.assign(size, 0);
    for (std::size_t pos = 0; pos < ring_.size(); ++pos) {
      std::size_t i = home(ring_[pos]);
      while (table_[i] != 0) i = (i + 1) & mask();
      table_[i] = static_cast<std::uint32_t>(pos + 1);
    }
  }

  std::vector<Digest> ring_;          // arrival order, oldest at `next_` once full
  std::vector<std::uint32_t> table_;  // position in `ring_` + 1, or 0 when empty; at most half full
  std::size_t next_ = 0;
};

}  // namespace

struct Session::State {
  std::string key;
  std::string id;
  std::string username;
  std::unique_ptr<const Hmac> mac;  // null without a key

  std::mutex replay_mutex;
  ReplaySet replay;

  // HMAC-SHA256 over the concatenation of `parts`.
  Digest mac_of(std::span<const std::string_view> parts) const { return mac->of(parts); }
};

Session::Session(std::string_view key, std::string_view username)
    : state_(std::make_shared<State>()) {
  state_->key = key;
  state_->id = platform::uuid_v4();
  state_->username = username;
  if (!key.empty()) state_->mac = std::make_unique<const Hmac>(key);
}

const std::string& Session::session_id() const {
  return state_->id;
}

const std::string& Session::username() const {
  return state_->username;
}

std::string_view Session::key() const {
  return state_->key;
}

Message Session::message(std::string_view msg_type, json::Value content,
                         const Message* parent) const {
  Message m;
  m.header.reserve(6);
  m.header.push_back("msg_id", platform::uuid_v4());
  m.header.push_back("session", state_->id);
  m.header.push_back("username", state_->username);
  m.header.push_back("date", format_date(std::chrono::system_clock::now()));
  m.header.push_back("msg_type", msg_type);
  m.header.push_back("version", "5.3");
  if (parent != nullptr) m.parent_header = parent->header;
  m.content = std::move(content);
  return m;
}

std::string Session::signature(std::string_view header, std::string_view parent_header,
                               std::string_view metadata, std::string_view content) const {
  if (!state_->mac) return {};
  const std::string_view parts[] = {header, parent_header, metadata, content};
  std::string hex(hex_size, '\0');
  to_hex(state_->mac_of(parts), hex.data());
  return hex;
}

Result<Frames> Session::encode(const Message& msg) const {
  // One block holds the signature and the four JSON parts; the frames are slices of it.
  const std::size_t sig_size = state_->mac ? hex_size : 0;
  std::string text(sig_size, '\0');
  std::size_t ends[4];
  json::write_object(text, msg.header);
  ends[0] = text.size();
  json::write_object(text, msg.parent_header);
  ends[1] = text.size();
  json::write_object(text, msg.metadata);
  ends[2] = text.size();
  json::write(text, msg.content);
  ends[3] = text.size();
  if (state_->mac) {
    const std::string_view signed_part = std::string_view(text).substr(sig_size);
    to_hex(state_->mac_of(std::span(&signed_part, 1)), text.data());
  }
  pellum::Bytes block = share(std::move(text));

  Frames frames;
  frames.reserve(msg.identities.size() + 6 + msg.buffers.size());
  frames.insert(frames.end(), msg.identities.begin(), msg.identities.end());
  frames.push_back(delimiter_frame());
  frames.push_back(block.slice(0, sig_size));
  std::size_t start = sig_size;
  for (std::size_t end : ends) {
    frames.push_back(block.slice(start, end - start));
    start = end;
  }
  frames.insert(frames.end(), msg.buffers.begin(), msg.buffers.end());
  return frames;
}

Result<Message> Session::decode(std::span<const pellum::Bytes> frames, Message* read) const {
  std::size_t delim = 0;
  while (delim < frames.size() && frames[delim].view() != delimiter) ++delim;
  if (delim == frames.size()) return WireError(WireError::Kind::MissingDelimiter);
  if (frames.size() - delim - 1 < 5) return WireError(WireError::Kind::MissingParts);
  const pellum::Bytes& sig = frames[delim + 1];
  const pellum::Bytes* parts = &frames[delim + 2];

  if (state_->mac) {
    const std::string_view texts[] = {parts[0].view(), parts[1].view(), parts[2].view(),
                                      parts[3].view()};
    Digest d = state_->mac_of(texts);
    char hex[hex_size];
    to_hex(d, hex);
    // Constant time, so the comparison does not tell a forger how many leading bytes matched.
    if (sig.size() != hex_size || CRYPTO_memcmp(sig.data(), hex, hex_size) != 0)
      return WireError(WireError::Kind::BadSignature);
    std::lock_guard lock(state_->replay_mutex);
    if (!state_->replay.insert(d)) return WireError(WireError::Kind::DuplicateSignature);
  }

  Message own;
  Message& m = read != nullptr ? *read : own;
  m.identities.assign(frames.begin(), frames.begin() + static_cast<std::ptrdiff_t>(delim));
  auto header = read_object(parts[0]);
  if (!header) return header.error();
  m.header = std::move(*header);
  auto parent = read_object(parts[1]);
  if (!parent) return parent.error();
  m.parent_header = std::move(*parent);
  auto metadata = read_object(parts[2]);
  if (!metadata) return metadata.error();
  m.metadata = std::move(*metadata);
  auto content = json::parse(parts[3].view());
  if (!content) return WireError::json(content.error());
  m.content = std::move(*content);
  m.buffers.assign(frames.begin() + static_cast<std::ptrdiff_t>(delim) + 6, frames.end());
  return std::move(m);
}

struct Session::Signing::Running {
  SHA256_CTX ctx;
  bool done = false;
};

Session::Signing::Signing(std::shared_ptr<State> state) : state_(std::move(state)) {
  if (state_->mac) running_ = std::make_unique<Running>(Running{state_->mac->start()});
}
Session::Signing::Signing(Signing&&) noexcept = default;
Session::Signing& Session::Signing::operator=(Signing&&) noexcept = default;
Session::Signing::~Signing() {
  if (running_) OPENSSL_cleanse(&running_->ctx, sizeof running_->ctx);
}

void Session::Signing::update(std::span<const std::uint8_t> bytes) {
  if (running_ && !running_->done) SHA256_Update(&running_->ctx, bytes.data(), bytes.size());
}

Result<void> Session::Signing::verify(std::string_view signature) {
  if (!running_) return {};
  if (running_->done) return WireError(WireError::Kind::BadSignature);
  running_->done = true;
  const Digest d = state_->mac->finish(running_->ctx);
  char hex[hex_size];
  to_hex(d, hex);
  if (signature.size() != hex_size || CRYPTO_memcmp(signature.data(), hex, hex_size) != 0)
    return WireError(WireError::Kind::BadSignature);
  std::lock_guard lock(state_->replay_mutex);
  if (!state_->replay.insert(d)) return WireError(WireError::Kind::DuplicateSignature);
  return {};
}

Session::Signing Session::signing() const {
  return Signing(state_);
}

// ---------------------------------------------------------------------------------------------
// Ids and dates

std::string format_date(
    std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds> t) {
  constexpr std::int64_t ns_per_s = 1'000'000'000;
  const std::int64_t ns = t.time_since_epoch().count();
  std::int64_t secs = ns / ns_per_s;
  std::int64_t frac = ns % ns_per_s;
  if (frac < 0) {  // before 1970: the fraction still counts forward from the whole second
    frac += ns_per_s;
    --secs;
  }
  const auto tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac == 0) {
  } else if (frac % 1'000'000 == 0) {
    out += fmt::format(".{:03}", frac / 1'000'000);
  } else if (frac % 1'000 == 0) {
    out += fmt::format(".{:06}", frac / 1'000);
  } else {
    out += fmt::format(".{:09}", frac);
  }
  out += "+00:00";
  return out;
}

}  // namespace velkin::wire
