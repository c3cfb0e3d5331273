#pragma once
// The 8-byte header inside every protected tunnel frame, and the error of the header and of the tunnel
// protocol's state rules.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "common/bytes.hpp"

namespace tervik {

namespace packet_header_wire {
inline constexpr std::size_t kVersionAndType = 1, kFlags = 1, kParam = 2, kExtra = 2, kPayloadLen = 2;
inline constexpr std::size_t kHeader = kVersionAndType + kFlags + kParam + kExtra + kPayloadLen;
static_assert(kHeader == 8);
inline constexpr std::size_t kOffsetFlags = 1, kOffsetParam = 2, kOffsetExtra = 4, kOffsetPayloadLen = 6;
inline constexpr std::uint8_t kVersion = 1;
inline constexpr std::uint8_t kPacketTypeLimit = 8;  // types are 0 to 7
inline constexpr std::uint8_t kReservedFlags = 0xF0;
}  // namespace packet_header_wire

struct PacketHeader {
  std::uint8_t version = packet_header_wire::kVersion;
  std::uint8_t packet_type = 0;
  std::uint8_t flags = 0;
  std::uint16_t param = 0;
  std::uint16_t extra = 0;
  std::uint16_t payload_len = 0;
  friend bool operator==(const PacketHeader&, const PacketHeader&) = default;
};

/// Readiness of a tunnel endpoint, in lifecycle order.
enum class ReadinessState : std::uint8_t { starting, ready, draining, stopping };
[[nodiscard]] std::string_view readiness_state_name(ReadinessState state) noexcept;

/// Error of the header codec and of the tunnel protocol's state rules.
struct ProtocolError {
  struct BufferTooSmall {
    std::size_t expected, actual;
  };
  struct UnsupportedVersion {
    std::uint8_t version;
  };
  struct UnknownPacketType {
    std::uint8_t packet_type;
  };
  struct ReservedFlagsNonZero {
    std::uint8_t reserved;
  };
  struct PayloadLengthMismatch {
    std::size_t expected, actual;
  };
  struct InvalidStateTransition {
    ReadinessState from, to;
  };
  struct InvalidReadinessState {
    std::string text;
  };
  std::variant<BufferTooSmall, UnsupportedVersion, UnknownPacketType, ReservedFlagsNonZero, PayloadLengthMismatch,
               InvalidStateTransition, InvalidReadinessState>
      value;

  /// The printed form, for logs and replies.
  [[nodiscard]] std::string text() const;
  /// The debug form: variant name and fields.
  [[nodiscard]] std::string debug() const;
};

/// Reads the first 8 bytes (longer input is allowed).
/// Errors, in check order: BufferTooSmall (fewer than 8 bytes), UnsupportedVersion, UnknownPacketType,
/// ReservedFlagsNonZero. The caller drops the frame.
[[nodiscard]] std::expected<PacketHeader, ProtocolError> decode_packet_header(ByteSpan bytes) noexcept;

/// Writes the 8 header bytes; no checks.
[[nodiscard]] std::array<std::uint8_t, packet_header_wire::kHeader> encode_packet_header(
    const PacketHeader& header) noexcept;

/// Reads a readiness state from its printed name; InvalidReadinessState for any other text.
[[nodiscard]] std::expected<ReadinessState, ProtocolError> parse_readiness_state(std::string_view text);

}  // namespace tervik
