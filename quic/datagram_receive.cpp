#include "quic/datagram_receive.hpp"

#include "quic/relay_wire.hpp"

namespace tervik::quic {

std::optional<DecodedDatagram> filter_received_datagram(RelaySession& session, ByteSpan datagram,
                                                        MonoTime now) noexcept {
  auto decoded = decode_session_datagram(datagram);
  if (!decoded) {
    auto& counter =
        decoded.error().kind == DecodeErrorKind::UnknownType ? session.unknown_type_drops : session.malformed_drops;
    counter.fetch_add(1, std::memory_order_relaxed);
    return std::nullopt;
  }
  if (is_data_message(decoded->message)) {
    const std::uint64_t clock = session_clock_ms(session, now);
    const std::uint64_t stamp = decoded->clock_ms;
    if (!wire::stamp_in_window(stamp, clock)) {
      session.stale_drops.fetch_add(1, std::memory_order_relaxed);
      return std::nullopt;
    }
  }
  return std::move(*decoded);
}

asio::awaitable<std::expected<ReceivedDatagram, QuicError>> receive_session_datagram(RelaySession& session,
                                                                                     Bytes& buffer) {
  for (;;) {
    if (auto r = co_await session.connection->receive_datagram(buffer); !r) co_return std::unexpected(r.error());
    const MonoTime now = MonoClock::now();
    if (auto m = filter_received_datagram(session, buffer, now)) co_return ReceivedDatagram{now, std::move(*m)};
  }
}

}  // namespace tervik::quic
