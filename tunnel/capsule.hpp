#pragma once
// HTTP Datagram capsules (RFC 9297) with QUIC variable-length integers (RFC 9000, section 16): each
// capsule on a CONNECT-UDP stream carries one tunnel frame or handshake message.
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <variant>

#include "common/bytes.hpp"
#include "crypto/crypto_error.hpp"

namespace tervik::tunnel {

inline constexpr std::uint64_t kVarintMax = (std::uint64_t{1} << 62) - 1;
inline constexpr std::uint64_t kDatagramCapsuleType = 0;
inline constexpr std::size_t kCapsuleBufferCapacity = 65'535;
/// A capsule stream may hold at most this many unconsumed bytes: two capsules of the largest frame
/// (65,535 payload bytes + 41) with their headers. More can only come from a broken or hostile peer.
inline constexpr std::size_t kMaxFrameCapsule = 1 + 4 + 1 + 65'535 + 41;
inline constexpr std::size_t kCapsuleBufferLimit = 2 * kMaxFrameCapsule;
inline constexpr std::string_view kMalformedContextId = "malformed context_id in capsule";
inline constexpr std::string_view kCapsuleTooLarge = "capsule larger than the buffer limit";

/// Size of the shortest encoding of `value` (1, 2, 4 or 8).
[[nodiscard]] std::size_t varint_size(std::uint64_t value) noexcept;
/// Appends the shortest encoding. `value` must be at most kVarintMax.
void put_varint(std::uint64_t value, Bytes& buffer);
/// Writes the shortest encoding at `out` (room for varint_size(value) bytes); gives its size.
std::size_t write_varint(std::uint64_t value, std::uint8_t* out) noexcept;

struct DecodedVarint {
  std::uint64_t value;
  std::size_t size;
};
/// nullopt when `bytes` is shorter than the encoding its first byte announces (or empty).
[[nodiscard]] std::optional<DecodedVarint> read_varint(ByteSpan bytes) noexcept;

/// The capsule bytes: type 0, length, context id, payload; allocated at exactly their size.
[[nodiscard]] Bytes encode_capsule(std::uint64_t context_id, ByteSpan payload);

struct NeedMore {};
struct SkipCapsule {
  std::uint64_t type;
  std::size_t total;
};
struct DatagramCapsule {
  ByteSpan payload;
  std::uint64_t context_id;
  std::size_t total;
};
struct CapsuleError {
  std::string_view text;
};
using ParsedCapsule = std::variant<NeedMore, SkipCapsule, DatagramCapsule, CapsuleError>;

/// Parses one capsule at the front of `bytes`. A capsule whose total size exceeds kCapsuleBufferLimit is
/// reported as an error at once: it could never be completed.
[[nodiscard]] ParsedCapsule parse_capsule(ByteSpan bytes) noexcept;

/// Bytes read from a capsule stream and not yet consumed. Complete capsules are consumed from the front
/// without moving the rest; the storage is compacted only when new bytes need the room.
class CapsuleBuffer {
 public:
  CapsuleBuffer() { data_.reserve(kCapsuleBufferCapacity); }

  /// Appends stream bytes. False (nothing appended) when the unconsumed bytes would exceed the limit:
  /// the stream cannot be parsed and must be ended.
  [[nodiscard]] bool append(ByteSpan bytes);

  /// Consumes capsules from the front and gives the first datagram payload; nullopt when no complete
  /// datagram capsule is buffered (the buffer is unchanged). Errors: MalformedCapsule with the parser's
  /// text; the buffer is unchanged, so the same error repeats: the stream has to be ended.
  [[nodiscard]] std::expected<std::optional<Bytes>, crypto::FrameError> next_datagram();
  /// The same, copying the first up to out.size() payload bytes into `out` and giving that count.
  [[nodiscard]] std::expected<std::optional<std::size_t>, crypto::FrameError> next_datagram_into(MutableByteSpan out);

  [[nodiscard]] std::size_t size() const noexcept { return data_.size() - head_; }
  [[nodiscard]] bool empty() const noexcept { return size() == 0; }

 private:
  [[nodiscard]] std::expected<std::optional<DatagramCapsule>, crypto::FrameError> front_datagram();
  void consume(std::size_t n) noexcept;
  Bytes data_;
  std::size_t head_ = 0;
};

[[nodiscard]] inline CapsuleBuffer new_capsule_buffer() {
  return CapsuleBuffer();
}

}  // namespace tervik::tunnel
