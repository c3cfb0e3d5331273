#pragma once
// The messages carried in relay QUIC datagrams: codec and outcome codes. Pure functions of their input.
#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <variant>

#include "common/bytes.hpp"
#include "quic/quic_error.hpp"

namespace tervik::quic {

using Ipv4Octets = std::array<std::uint8_t, 4>;

// Data messages refer to their payload; a decoded payload points into the received buffer.
struct FlowOpen {
  std::uint32_t flow_id = 0;
  std::uint32_t sequence = 0;
  Ipv4Octets destination{};
  std::uint16_t port = 0;
  ByteSpan payload;
};
struct FlowOpenTagged {
  std::uint32_t flow_id = 0;
  std::uint32_t sequence = 0;
  std::uint8_t path_tag = 0;
  Ipv4Octets destination{};
  std::uint16_t port = 0;
  ByteSpan payload;
};
struct FlowData {
  std::uint32_t flow_id = 0;
  std::uint32_t sequence = 0;
  ByteSpan payload;
};
struct FlowClose {
  std::uint32_t flow_id = 0;
  std::uint8_t code = 0;
  friend bool operator==(const FlowClose&, const FlowClose&) = default;
};
struct FlowRejected {
  std::uint32_t flow_id = 0;
  std::uint8_t code = 0;  // 1 to 3
  friend bool operator==(const FlowRejected&, const FlowRejected&) = default;
};
struct Probe {
  std::uint32_t probe_tag = 0;
  std::uint32_t sequence = 0;
  std::uint8_t flag = 0;  // 0 or 1
  std::uint16_t selector = 0;
  friend bool operator==(const Probe&, const Probe&) = default;
};
struct ProbeReply {
  std::uint32_t probe_tag = 0;
  std::uint32_t sequence = 0;
  std::uint8_t reply_status = 0;  // 0 to 4
  /// The relay's split of the round trip: microseconds from its receiving the probe to its answer, and its
  /// own round trip to the egress.
  std::uint32_t relay_rx_to_tx_us = 0;
  std::uint32_t egress_rtt_us = 0;
  friend bool operator==(const ProbeReply&, const ProbeReply&) = default;
};
struct RelayNotice {
  std::uint8_t notice_code = 0;  // 0 to 3
  std::uint8_t notice_flags = 0;
  friend bool operator==(const RelayNotice&, const RelayNotice&) = default;
};

bool operator==(const FlowOpen& a, const FlowOpen& b) noexcept;
bool operator==(const FlowOpenTagged& a, const FlowOpenTagged& b) noexcept;
bool operator==(const FlowData& a, const FlowData& b) noexcept;

/// The variant index is the codec's message index.
using SessionDatagram =
    std::variant<FlowOpen, FlowOpenTagged, FlowData, FlowClose, FlowRejected, Probe, ProbeReply, RelayNotice>;

struct DecodedDatagram {
  std::uint64_t clock_ms = 0;
  SessionDatagram message;
};

enum class DecodeErrorKind : std::uint8_t { TooShort = 0, TooLong = 1, UnknownType = 2, BadField = 3 };

struct DecodeError {
  DecodeErrorKind kind = DecodeErrorKind::TooShort;
  std::uint8_t type_byte = 0;  // set for UnknownType
  friend bool operator==(const DecodeError&, const DecodeError&) = default;
};

/// Result of a send that did not fail. Only Sent put anything on the wire.
enum class SendOutcome : std::uint8_t { Sent = 0, TooLarge = 1, BufferFull = 2, Stale = 3 };

/// The wire type byte of a message.
[[nodiscard]] std::uint8_t type_byte_of(const SessionDatagram& message) noexcept;
/// Bytes before the payload for data messages; the whole size for the others.
[[nodiscard]] std::size_t fixed_size_of(const SessionDatagram& message) noexcept;
[[nodiscard]] bool is_data_message(const SessionDatagram& message) noexcept;

/// Encodes a message stamped with clock into a buffer of exactly its size.
/// Errors: a data payload over 1400 bytes ("datagram payload too large") — nothing encoded.
[[nodiscard]] std::expected<Bytes, QuicError> encode_session_datagram(const SessionDatagram& message,
                                                                      std::uint64_t clock_ms);

/// Decodes one received datagram. The payload of a data message refers to `in`.
/// Errors: TooShort, TooLong, UnknownType (with the type byte), BadField — the caller counts and drops.
[[nodiscard]] std::expected<DecodedDatagram, DecodeError> decode_session_datagram(ByteSpan in) noexcept;

/// Writes the FlowData bytes for one game payload into `out` and gives their size; nothing is allocated.
/// Errors: payload over 1400 bytes ("datagram payload too large"), or `out` shorter than the frame ("datagram too
/// large"); nothing written then.
[[nodiscard]] std::expected<std::size_t, QuicError> write_game_datagram_frame(std::span<std::uint8_t> out,
                                                                              std::uint64_t clock_ms,
                                                                              std::uint32_t flow_id,
                                                                              std::uint32_t sequence,
                                                                              ByteSpan payload) noexcept;

/// The FlowData bytes for one game payload. Errors: payload over 1400 bytes.
[[nodiscard]] std::expected<Bytes, QuicError> build_game_datagram_frame(std::uint64_t clock_ms, std::uint32_t flow_id,
                                                                        std::uint32_t sequence, ByteSpan payload);

}  // namespace tervik::quic
