#pragma once
// Receiving datagram messages on an admitted path: decode, count and drop what must not reach the session.
#include <expected>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "common/bytes.hpp"
#include "common/clock.hpp"
#include "quic/quic_error.hpp"
#include "quic/relay_session.hpp"
#include "quic/session_datagram.hpp"

namespace tervik::quic {

/// Decodes one received datagram at `now`. Nothing (and one counter bumped) for an unknown type
/// (unknown_type_drops), any other decode error (malformed_drops), and a data message stamped more than 25 ms ahead
/// of or more than 150 ms behind the session clock (stale_drops). The message refers to `datagram`.
[[nodiscard]] std::optional<DecodedDatagram> filter_received_datagram(RelaySession& session, ByteSpan datagram,
                                                                      MonoTime now) noexcept;

struct ReceivedDatagram {
  MonoTime received_at;
  DecodedDatagram message;  // refers to the caller's buffer
};

/// Waits for the next datagram that passes filter_received_datagram. `buffer` holds its bytes afterwards and must
/// outlive the message. Errors: the connection's close reason. One consumer per session.
[[nodiscard]] asio::awaitable<std::expected<ReceivedDatagram, QuicError>> receive_session_datagram(
    RelaySession& session, Bytes& buffer);

}  // namespace tervik::quic
