#include "crypto/packet_header.hpp"

#include <fmt/format.h>

namespace tervik {

namespace w = packet_header_wire;

std::string_view readiness_state_name(ReadinessState state) noexcept {
  switch (state) {
    case ReadinessState::starting:
      return "starting";
    case ReadinessState::ready:
      return "ready";
    case ReadinessState::draining:
      return "draining";
    case ReadinessState::stopping:
      return "stopping";
  }
  return "starting";
}

namespace {
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
}  // namespace

std::string ProtocolError::text() const {
  return std::visit(
      Overloaded{
          [](const BufferTooSmall& e) {
            return fmt::format("buffer too small: expected at least {} bytes, got {}", e.expected, e.actual);
          },
          [](const UnsupportedVersion& e) {
            return fmt::format("unsupported protocol version: {} (expected 1)", e.version);
          },
          [](const UnknownPacketType& e) { return fmt::format("unknown packet type: {}", e.packet_type); },
          [](const ReservedFlagsNonZero& e) {
            return fmt::format("reserved flags bits are non-zero: 0x{:02x}", e.reserved);
          },
          [](const PayloadLengthMismatch& e) {
            return fmt::format("payload length mismatch: header specifies {} bytes, buffer has {}", e.expected,
                               e.actual);
          },
          [](const InvalidStateTransition& e) {
            return fmt::format("invalid state transition: cannot transition from {} to {}",
                               readiness_state_name(e.from), readiness_state_name(e.to));
          },
          [](const InvalidReadinessState& e) {
            return fmt::format("invalid string representation for readiness state: {}", e.text);
          },
      },
      value);
}

std::string ProtocolError::debug() const {
  return std::visit(
      Overloaded{
          [](const BufferTooSmall& e) {
            return fmt::format("BufferTooSmall {{ expected: {}, actual: {} }}", e.expected, e.actual);
          },
          [](const UnsupportedVersion& e) { return fmt::format("UnsupportedVersion({})", e.version); },
          [](const UnknownPacketType& e) { return fmt::format("UnknownPacketType({})", e.packet_type); },
          [](const ReservedFlagsNonZero& e) { return fmt::format("ReservedFlagsNonZero({})", e.reserved); },
          [](const PayloadLengthMismatch& e) {
            return fmt::format("PayloadLengthMismatch {{ expected: {}, actual: {} }}", e.expected, e.actual);
          },
          [](const InvalidStateTransition& e) {
            return fmt::format("InvalidStateTransition {{ from: {}, to: {} }}", readiness_state_name(e.from),
                               readiness_state_name(e.to));
          },
          [](const InvalidReadinessState& e) { return fmt::format("InvalidReadinessState({:?})", e.text); },
      },
      value);
}

std::expected<PacketHeader, ProtocolError> decode_packet_header(ByteSpan bytes) noexcept {
  if (bytes.size() < w::kHeader)
    return std::unexpected(ProtocolError{ProtocolError::BufferTooSmall{w::kHeader, bytes.size()}});
  PacketHeader h;
  h.version = static_cast<std::uint8_t>(bytes[0] >> 4);
  if (h.version != w::kVersion) return std::unexpected(ProtocolError{ProtocolError::UnsupportedVersion{h.version}});
  h.packet_type = static_cast<std::uint8_t>(bytes[0] & 0x0F);
  if (h.packet_type >= w::kPacketTypeLimit) {
    return std::unexpected(ProtocolError{ProtocolError::UnknownPacketType{h.packet_type}});
  }
  h.flags = bytes[w::kOffsetFlags];
  if ((h.flags & w::kReservedFlags) != 0) {
    return std::unexpected(
        ProtocolError{ProtocolError::ReservedFlagsNonZero{static_cast<std::uint8_t>(h.flags & w::kReservedFlags)}});
  }
  h.param = load_be16(bytes.data() + w::kOffsetParam);
  h.extra = load_be16(bytes.data() + w::kOffsetExtra);
  h.payload_len = load_be16(bytes.data() + w::kOffsetPayloadLen);
  return h;
}

std::array<std::uint8_t, w::kHeader> encode_packet_header(const PacketHeader& header) noexcept {
  std::array<std::uint8_t, w::kHeader> out{};
  out[0] = static_cast<std::uint8_t>((header.version << 4) | header.packet_type);
  out[w::kOffsetFlags] = header.flags;
  store_be16(out.data() + w::kOffsetParam, header.param);
  store_be16(out.data() + w::kOffsetExtra, header.extra);
  store_be16(out.data() + w::kOffsetPayloadLen, header.payload_len);
  return out;
}

std::expected<ReadinessState, ProtocolError> parse_readiness_state(std::string_view text) {
  for (const auto s :
       {ReadinessState::starting, ReadinessState::ready, ReadinessState::draining, ReadinessState::stopping}) {
    if (readiness_state_name(s) == text) return s;
  }
  return std::unexpected(ProtocolError{ProtocolError::InvalidReadinessState{std::string(text)}});
}

}  // namespace tervik
