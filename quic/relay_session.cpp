#include "quic/relay_session.hpp"

#include <time.h>

#include <limits>

#include "common/sha256.hpp"
#include "common/with_deadline.hpp"
#include "quic/quic_endpoint.hpp"
#include "quic/relay_wire.hpp"

namespace tervik::quic {
namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
  return a > kU64Max - b ? kU64Max : a + b;
}
std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) noexcept {
  return a > b ? a - b : 0;
}

}  // namespace

std::uint64_t whole_ms_between(MonoTime from, MonoTime to) noexcept {
  if (to <= from) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

std::uint64_t session_clock_ms(const RelaySession& session, MonoTime now) noexcept {
  return saturating_add(whole_ms_between(session.session_epoch, now),
                        session.clock_offset_ms.load(std::memory_order_relaxed));
}

std::expected<RelaySessionReply, QuicError> parse_relay_session_reply(ByteSpan reply) {
  if (reply.size() != wire::kSessionReply || reply[0] != wire::kReplyAccepted)
    return std::unexpected(QuicError::of(QuicErrorKind::Declined));
  RelaySessionReply r;
  r.status = reply[0];
  r.relay_clock_ms = load_be64(reply.data() + wire::kReplyStatus);
  r.flow_budget = load_be16(reply.data() + wire::kReplyStatus + wire::kReplyClock);
  r.relay_opaque = load_be16(reply.data() + wire::kReplyStatus + wire::kReplyClock + wire::kReplyFlowBudget);
  return r;
}

Bytes encode_type_frame(std::uint8_t type, ByteSpan payload) {
  Bytes out;
  out.reserve(1 + payload.size());
  out.push_back(type);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

std::uint64_t one_way_delay_ms(std::chrono::nanoseconds elapsed, std::chrono::nanoseconds rtt) noexcept {
  if (elapsed.count() < 0) elapsed = std::chrono::nanoseconds(0);
  const auto shorter = rtt.count() > 0 ? std::min(elapsed, rtt) : elapsed;
  const auto ns = static_cast<std::uint64_t>(shorter.count());
  const std::uint64_t ms = (ns / 1'000'000'000) * 1000 + (ns % 1'000'000'000) / 1'000'000;
  return ms / 2;
}

std::uint64_t admission_clock_offset(std::uint64_t relay_clock_ms, std::uint64_t owd_ms) noexcept {
  return saturating_add(relay_clock_ms, owd_ms);
}

std::uint64_t renewal_clock_offset(std::uint64_t relay_clock_ms, std::uint64_t owd_ms,
                                   std::uint64_t ms_since_epoch) noexcept {
  return saturating_sub(saturating_add(relay_clock_ms, owd_ms), ms_since_epoch);
}

std::expected<std::uint64_t, QuicError> unix_ms_from_realtime(std::int64_t seconds, std::int64_t nanoseconds) noexcept {
  if (seconds < 0 || nanoseconds < 0) return std::unexpected(QuicError::of(QuicErrorKind::BeforeUnixEpoch));
  return static_cast<std::uint64_t>(seconds) * 1000 + static_cast<std::uint64_t>(nanoseconds) / 1'000'000;
}

std::expected<std::uint64_t, QuicError> now_unix_ms() noexcept {
  timespec ts{};
  if (::clock_gettime(CLOCK_REALTIME, &ts) != 0) return std::unexpected(QuicError::of(QuicErrorKind::ClockUnavailable));
  return unix_ms_from_realtime(ts.tv_sec, ts.tv_nsec);
}

std::optional<HandshakeData> negotiated_handshake_data(const QuicConnection& conn) {
  return conn.handshake_data();
}

std::expected<std::string, QuicError> relay_certificate_fingerprint(const QuicConnection& conn) {
  auto leaf = conn.peer_leaf_certificate();
  if (!leaf) return std::unexpected(leaf.error());
  return sha256_hex(*leaf);
}

RelaySessionReply read_session_value(const RelaySession& session) {
  std::lock_guard lock(session.last_reply_mu);
  return session.last_reply;
}

bool is_connection_open(const RelaySession& session) {
  return !session.connection->close_reason().has_value();
}

void close_relay_connection(RelaySession& session, std::string_view reason) {
  session.connection->close(0, reason);
}

asio::awaitable<std::expected<RelaySessionReply, QuicError>> exchange_session_grant(QuicStream& stream,
                                                                                    ByteSpan request) {
  if (auto w = stream.write_all(request); !w) co_return std::unexpected(w.error());
  if (auto f = stream.finish(); !f) co_return std::unexpected(f.error());
  auto body = co_await stream.read_to_end(wire::kSessionReply);
  if (!body) co_return std::unexpected(body.error());
  co_return parse_relay_session_reply(*body);
}

namespace {

/// What the timed part of an admission leaves behind, so the caller can close it after a time-out.
struct AdmissionState {
  std::shared_ptr<QuicConnection> connection;
};

asio::awaitable<std::expected<std::shared_ptr<RelaySession>, QuicError>> admission_steps(
    QuicEndpoint& endpoint, std::shared_ptr<const RelayClientConfig> config, AdmissionRequest request,
    std::shared_ptr<AdmissionState> state) {
  auto conn = co_await endpoint.connect(request.relay, std::move(config));
  if (!conn) co_return std::unexpected(conn.error());
  state->connection = *conn;
  QuicConnection& c = **conn;

  const auto handshake = negotiated_handshake_data(c);
  if (!handshake || !handshake->protocol || *handshake->protocol != wire::kAlpn)
    co_return std::unexpected(QuicError::of(QuicErrorKind::WrongProtocol));
  const auto fingerprint = relay_certificate_fingerprint(c);
  if (!fingerprint) co_return std::unexpected(fingerprint.error());
  if (*fingerprint != request.node_identity) co_return std::unexpected(QuicError::of(QuicErrorKind::PinMismatch));
  const auto max_datagram = c.max_datagram_size();
  if (!max_datagram) co_return std::unexpected(QuicError::of(QuicErrorKind::NoDatagrams));

  auto stream = co_await c.open_bi();
  if (!stream) co_return std::unexpected(stream.error());
  const MonoTime sent = MonoClock::now();
  const ByteSpan grant(reinterpret_cast<const std::uint8_t*>(request.grant.data()), request.grant.size());
  auto reply = co_await exchange_session_grant(**stream, encode_type_frame(request.role_code, grant));
  if (!reply) co_return std::unexpected(reply.error());

  const MonoTime now = MonoClock::now();
  const std::uint64_t owd = one_way_delay_ms(now - sent, c.rtt());
  co_return std::make_shared<RelaySession>(now, *conn, *reply, admission_clock_offset(reply->relay_clock_ms, owd),
                                           *max_datagram, request.role_code);
}

struct RenewalOutcome {
  RelaySessionReply reply;
  MonoTime sent;
};

asio::awaitable<std::expected<RenewalOutcome, QuicError>> renewal_steps(std::shared_ptr<QuicConnection> conn,
                                                                        Bytes request,
                                                                        std::shared_ptr<QuicStream>* opened) {
  auto stream = co_await conn->open_bi();
  if (!stream) co_return std::unexpected(stream.error());
  *opened = *stream;
  const MonoTime sent = MonoClock::now();
  auto reply = co_await exchange_session_grant(**stream, request);
  if (!reply) co_return std::unexpected(reply.error());
  co_return RenewalOutcome{*reply, sent};
}

}  // namespace

asio::awaitable<std::expected<std::shared_ptr<RelaySession>, QuicError>> admit_relay_session(
    QuicEndpoint& endpoint, std::shared_ptr<const RelayClientConfig> config, AdmissionRequest request) {
  if (request.grant.size() > wire::kMaxGrant) co_return std::unexpected(QuicError::of(QuicErrorKind::GrantTooLarge));
  auto state = std::make_shared<AdmissionState>();
  const auto limit = request.time_limit;
  auto result =
      co_await with_time_limit(admission_steps(endpoint, std::move(config), std::move(request), state), limit);
  if (!result) {
    if (state->connection) state->connection->close(0, "admission timeout");
    co_return std::unexpected(QuicError::of(QuicErrorKind::AdmissionTimeout));
  }
  if (!*result && state->connection) state->connection->close(0, "admission refused");
  co_return std::move(*result);
}

asio::awaitable<std::expected<RelaySessionReply, QuicError>> renew_grant_in_band(RelaySession& session,
                                                                                 std::string_view grant,
                                                                                 std::chrono::milliseconds time_limit) {
  if (grant.size() > wire::kMaxGrant) co_return std::unexpected(QuicError::of(QuicErrorKind::GrantTooLarge));
  const ByteSpan grant_bytes(reinterpret_cast<const std::uint8_t*>(grant.data()), grant.size());
  auto opened = std::make_shared<std::shared_ptr<QuicStream>>();
  auto result = co_await with_time_limit(
      renewal_steps(session.connection, encode_type_frame(session.request_type, grant_bytes), opened.get()),
      time_limit);
  if (!result) {
    if (*opened) (*opened)->abandon();
    co_return std::unexpected(QuicError::of(QuicErrorKind::RenewalTimeout));
  }
  if (!*result) co_return std::unexpected(result->error());

  const MonoTime now = MonoClock::now();
  const RenewalOutcome& out = **result;
  const std::uint64_t owd = one_way_delay_ms(now - out.sent, session.connection->rtt());
  session.clock_offset_ms.store(
      renewal_clock_offset(out.reply.relay_clock_ms, owd, whole_ms_between(session.session_epoch, now)),
      std::memory_order_relaxed);
  session.max_datagram_size.store(session.connection->max_datagram_size().value_or(0), std::memory_order_relaxed);
  {
    std::lock_guard lock(session.last_reply_mu);
    session.last_reply = out.reply;
  }
  co_return out.reply;
}

}  // namespace tervik::quic
