#pragma once
// Sending datagram messages on an admitted path: the age limit, the size limit and the send buffer.
#include <cstdint>
#include <expected>

#include "common/bytes.hpp"
#include "common/clock.hpp"
#include "quic/quic_error.hpp"
#include "quic/relay_session.hpp"
#include "quic/session_datagram.hpp"

namespace tervik::quic {

/// Sends one game payload as FlowData stamped with the session clock minus the packet's age.
/// Outcomes: Stale (waited more than 150 ms), TooLarge (over the usable size even after asking the connection
/// again), BufferFull, Sent. Errors: the connection refused the datagram (its text); the caller counts and drops.
[[nodiscard]] std::expected<SendOutcome, QuicError> send_game_datagram(RelaySession& session, std::uint32_t flow_id,
                                                                       std::uint32_t sequence, ByteSpan payload,
                                                                       MonoTime capture, MonoTime now);

/// Sends FlowData bytes already built for another path. `stamp` is their clock, `now_clock` this path's clock.
/// Outcomes: Stale (stamp more than 25 ms ahead or 150 ms behind), TooLarge, BufferFull, Sent. The bytes are
/// consumed in every case.
[[nodiscard]] std::expected<SendOutcome, QuicError> send_session_frame(RelaySession& session, Bytes message,
                                                                       std::size_t payload_len, std::uint64_t stamp,
                                                                       std::uint64_t now_clock);

/// Sends FlowData bytes the caller built (write_game_datagram_frame) and stamped; they are borrowed, not copied
/// here, and nothing is allocated. Only the size and buffer rules apply: the caller has judged the age.
/// Outcomes: TooLarge, BufferFull, Sent. Errors: the connection refused the datagram.
[[nodiscard]] std::expected<SendOutcome, QuicError> send_built_game_frame(RelaySession& session, ByteSpan frame,
                                                                          std::size_t payload_len);

/// Sends any message. Data messages get the age and size rules of send_game_datagram with their own header size;
/// the others are stamped with the clock of now and only the buffer rule applies.
[[nodiscard]] std::expected<SendOutcome, QuicError> send_control_datagram(RelaySession& session,
                                                                          const SessionDatagram& message,
                                                                          MonoTime capture, MonoTime now);

}  // namespace tervik::quic
