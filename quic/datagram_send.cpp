#include "quic/datagram_send.hpp"

#include <algorithm>
#include <array>

#include "quic/relay_wire.hpp"

namespace tervik::quic {
namespace {

struct Stamp {
  std::uint64_t stamp;
  bool stale;
};

/// Stamp = clock − age (saturating); stale when that puts it more than 150 ms behind the clock.
Stamp stamp_for(const RelaySession& session, MonoTime capture, MonoTime now) noexcept {
  const std::uint64_t clock = session_clock_ms(session, now);
  const std::uint64_t age = whole_ms_between(capture, now);
  const std::uint64_t stamp = wire::stamp_at_capture(clock, age);
  return {stamp, !wire::stamp_in_window(stamp, clock)};
}

/// Usable payload for a header size: min(max datagram − header, 1400).
std::size_t usable_payload(std::uint64_t max_datagram, std::size_t header) noexcept {
  const std::uint64_t room = max_datagram > header ? max_datagram - header : 0;
  return static_cast<std::size_t>(std::min<std::uint64_t>(room, wire::kMaxPayload));
}

/// True when the payload fits, asking the connection again only when the cached size is too small.
bool fits(RelaySession& session, std::size_t payload_len, std::size_t header) {
  if (payload_len <= usable_payload(session.max_datagram_size.load(std::memory_order_relaxed), header)) return true;
  const std::uint64_t fresh = session.connection->max_datagram_size().value_or(0);
  session.max_datagram_size.store(fresh, std::memory_order_relaxed);
  return payload_len <= usable_payload(fresh, header);
}

std::expected<SendOutcome, QuicError> buffer_and_send(RelaySession& session, ByteSpan message) {
  if (session.connection->datagram_send_buffer_space() < message.size()) return SendOutcome::BufferFull;
  if (auto r = session.connection->send_datagram(message); !r) return std::unexpected(r.error());
  return SendOutcome::Sent;
}

ByteSpan payload_of(const SessionDatagram& m) {
  if (const auto* a = std::get_if<FlowOpen>(&m)) return a->payload;
  if (const auto* b = std::get_if<FlowOpenTagged>(&m)) return b->payload;
  if (const auto* c = std::get_if<FlowData>(&m)) return c->payload;
  return {};
}

}  // namespace

std::expected<SendOutcome, QuicError> send_game_datagram(RelaySession& session, std::uint32_t flow_id,
                                                         std::uint32_t sequence, ByteSpan payload, MonoTime capture,
                                                         MonoTime now) {
  const Stamp s = stamp_for(session, capture, now);
  if (s.stale) return SendOutcome::Stale;
  if (!fits(session, payload.size(), wire::kFlowDataHeader)) return SendOutcome::TooLarge;
  // Built on the stack: the connection copies what it queues.
  std::array<std::uint8_t, wire::kFlowDataHeader + wire::kMaxPayload> frame;
  const auto n = write_game_datagram_frame(frame, s.stamp, flow_id, sequence, payload);
  if (!n) return SendOutcome::TooLarge;
  return buffer_and_send(session, ByteSpan(frame.data(), *n));
}

std::expected<SendOutcome, QuicError> send_session_frame(RelaySession& session, Bytes message, std::size_t payload_len,
                                                         std::uint64_t stamp, std::uint64_t now_clock) {
  if (!wire::stamp_in_window(stamp, now_clock)) return SendOutcome::Stale;
  if (!fits(session, payload_len, wire::kFlowDataHeader)) return SendOutcome::TooLarge;
  return buffer_and_send(session, message);
}

std::expected<SendOutcome, QuicError> send_built_game_frame(RelaySession& session, ByteSpan frame,
                                                            std::size_t payload_len) {
  if (!fits(session, payload_len, wire::kFlowDataHeader)) return SendOutcome::TooLarge;
  return buffer_and_send(session, frame);
}

std::expected<SendOutcome, QuicError> send_control_datagram(RelaySession& session, const SessionDatagram& message,
                                                            MonoTime capture, MonoTime now) {
  std::uint64_t stamp = session_clock_ms(session, now);
  if (is_data_message(message)) {
    const Stamp s = stamp_for(session, capture, now);
    if (s.stale) return SendOutcome::Stale;
    if (!fits(session, payload_of(message).size(), fixed_size_of(message))) return SendOutcome::TooLarge;
    stamp = s.stamp;
  }
  auto bytes = encode_session_datagram(message, stamp);
  if (!bytes) return SendOutcome::TooLarge;
  return buffer_and_send(session, *bytes);
}

}  // namespace tervik::quic
