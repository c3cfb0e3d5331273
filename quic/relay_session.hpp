#pragma once
// One admitted relay QUIC connection and its session clock; the admission exchange and in-band renewal.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "common/bytes.hpp"
#include "common/clock.hpp"
#include "quic/quic_connection.hpp"
#include "quic/quic_error.hpp"

namespace tervik::quic {

class QuicEndpoint;
struct RelayClientConfig;

/// The relay's 13-byte answer to a grant request. Stored only when `status` is 2.
struct RelaySessionReply {
  std::uint64_t relay_clock_ms = 0;
  /// How many flows the router may bind to this relay (0 counts as 1).
  std::uint16_t flow_budget = 0;
  /// The relay's own value: nothing here reads it; kept unchanged.
  std::uint16_t relay_opaque = 0;
  std::uint8_t status = 0;
  friend bool operator==(const RelaySessionReply&, const RelaySessionReply&) = default;
};

/// One admitted path. Shared by the path tasks, the supervisor and the session router.
struct RelaySession {
  RelaySession(MonoTime epoch, std::shared_ptr<QuicConnection> conn, RelaySessionReply reply, std::uint64_t offset_ms,
               std::uint64_t max_datagram, std::uint8_t request)
      : session_epoch(epoch),
        connection(std::move(conn)),
        last_reply(reply),
        clock_offset_ms(offset_ms),
        max_datagram_size(max_datagram),
        request_type(request) {}

  const MonoTime session_epoch;
  const std::shared_ptr<QuicConnection> connection;
  mutable std::mutex last_reply_mu;
  RelaySessionReply last_reply;  // guarded by last_reply_mu
  // Written by renewal and by senders refreshing the size; readers may see the previous value for one send.
  std::atomic<std::uint64_t> clock_offset_ms;
  std::atomic<std::uint64_t> max_datagram_size;
  std::atomic<std::uint64_t> stale_drops{0};
  std::atomic<std::uint64_t> malformed_drops{0};
  std::atomic<std::uint64_t> unknown_type_drops{0};
  const std::uint8_t request_type;
};

// ---- Sans-I/O pieces -------------------------------------------------------------------------------------------

/// Whole milliseconds from `from` to `to`; 0 when `to` is earlier.
[[nodiscard]] std::uint64_t whole_ms_between(MonoTime from, MonoTime to) noexcept;
/// The session clock at `now`: milliseconds since the epoch plus the offset, saturating.
[[nodiscard]] std::uint64_t session_clock_ms(const RelaySession& session, MonoTime now) noexcept;

/// Parses a reply. Anything but exactly 13 bytes with status 2 gives "relay declined the session".
[[nodiscard]] std::expected<RelaySessionReply, QuicError> parse_relay_session_reply(ByteSpan reply);
/// One type byte followed by the payload (the grant request).
[[nodiscard]] Bytes encode_type_frame(std::uint8_t type, ByteSpan payload);
/// Half the shorter of the exchange time and the path RTT (a zero RTT is ignored), in whole milliseconds.
[[nodiscard]] std::uint64_t one_way_delay_ms(std::chrono::nanoseconds elapsed, std::chrono::nanoseconds rtt) noexcept;
/// Clock offset after an admission: relay clock + one-way delay, saturating.
[[nodiscard]] std::uint64_t admission_clock_offset(std::uint64_t relay_clock_ms, std::uint64_t owd_ms) noexcept;
/// Clock offset after a renewal against an unchanged epoch: (relay clock + delay) − elapsed, saturating at 0.
[[nodiscard]] std::uint64_t renewal_clock_offset(std::uint64_t relay_clock_ms, std::uint64_t owd_ms,
                                                 std::uint64_t ms_since_epoch) noexcept;
/// Unix milliseconds of a realtime reading. Errors: a time before 1970.
[[nodiscard]] std::expected<std::uint64_t, QuicError> unix_ms_from_realtime(std::int64_t seconds,
                                                                            std::int64_t nanoseconds) noexcept;
/// The system's Unix milliseconds (CLOCK_REALTIME). Errors: a time before 1970.
[[nodiscard]] std::expected<std::uint64_t, QuicError> now_unix_ms() noexcept;

// ---- Connection queries ------------------------------------------------------------------------------------------

/// Application protocol and server name of an established connection; none before the handshake.
[[nodiscard]] std::optional<HandshakeData> negotiated_handshake_data(const QuicConnection& conn);
/// Lower-case hex SHA-256 of the relay's leaf certificate (64 characters).
/// Errors: "missing mTLS identity", "empty mTLS identity".
[[nodiscard]] std::expected<std::string, QuicError> relay_certificate_fingerprint(const QuicConnection& conn);
[[nodiscard]] RelaySessionReply read_session_value(const RelaySession& session);
[[nodiscard]] bool is_connection_open(const RelaySession& session);
/// Closes with application code 0 and the reason bytes.
void close_relay_connection(RelaySession& session, std::string_view reason);

// ---- Exchanges -----------------------------------------------------------------------------------------------------

/// Writes the request, finishes the send side, reads the reply to its end (at most 13 bytes) and parses it.
/// Errors: the stream's errors (wrapped), "stream reply exceeds the read limit", "relay declined the session".
[[nodiscard]] asio::awaitable<std::expected<RelaySessionReply, QuicError>> exchange_session_grant(QuicStream& stream,
                                                                                                  ByteSpan request);

struct AdmissionRequest {
  asio::ip::udp::endpoint relay;
  std::string node_identity;  // expected SHA-256 of the relay's leaf, 64 lower-case hex characters
  std::string_view grant;     // the control plane's grant text
  std::uint8_t role_code = 0;
  std::chrono::milliseconds time_limit{3000};  // covers handshake, checks and exchange
};

/// Admits one path: connects with `config`, checks the protocol ("relay does not speak tervik-game-dgram/2"), the
/// relay certificate pin ("relay certificate pin mismatch") and datagram support ("datagrams unavailable"), then
/// exchanges the grant ("relay declined the session"). Errors also: "session grant too large" before anything is
/// sent, "QUIC session admission timeout", connection and stream errors. No session exists after an error; a
/// connection made on the way is closed.
[[nodiscard]] asio::awaitable<std::expected<std::shared_ptr<RelaySession>, QuicError>> admit_relay_session(
    QuicEndpoint& endpoint, std::shared_ptr<const RelayClientConfig> config, AdmissionRequest request);

/// Renews the grant over the session's connection with the session's request type. On an accepted reply the clock
/// offset, the datagram size and the last reply are updated. Errors (session unchanged): "session grant too large",
/// "session renewal timeout", "relay declined the session", stream and connection errors.
[[nodiscard]] asio::awaitable<std::expected<RelaySessionReply, QuicError>> renew_grant_in_band(
    RelaySession& session, std::string_view grant,
    std::chrono::milliseconds time_limit = std::chrono::milliseconds(3000));

}  // namespace tervik::quic
