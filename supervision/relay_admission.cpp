#include "supervision/relay_admission.hpp"

#include <fmt/format.h>

#include "quic/relay_session.hpp"
#include "quic/relay_wire.hpp"

namespace tervik::supervision {

std::string AdmissionError::text() const {
  return fmt::format("connect relay {}: {}", relay_id, cause.text);
}

boost::asio::awaitable<std::expected<LinkPtr, AdmissionError>> admit_relay_link(quic::RelayEntrySource& source,
                                                                                const PathInterface& interface,
                                                                                const PathAdmission& path,
                                                                                std::uint8_t role) {
  auto fail = [&](quic::QuicError e) { return std::unexpected(AdmissionError{path.relay_id, std::move(e)}); };
  auto config = source.lookup_relay_entry(role);
  if (!config) co_return fail(config.error());
  auto endpoint = source.cache_relay_entry(interface.if_index);
  if (!endpoint) co_return fail(endpoint.error());
  if (path.grant.size() > quic::wire::kMaxGrant)
    co_return fail(quic::QuicError::of(quic::QuicErrorKind::GrantTooLarge));
  quic::AdmissionRequest request;
  request.relay = path.endpoint;
  request.node_identity = path.node_identity;
  request.grant = path.grant;
  request.role_code = role;
  auto link = co_await quic::admit_relay_session(**endpoint, *config, request);
  if (!link) {
    // A socket that failed under the endpoint would fail every later admission on this interface too.
    const quic::QuicErrorKind kind = link.error().kind;
    if (kind == quic::QuicErrorKind::Socket || kind == quic::QuicErrorKind::SocketNotOpen)
      source.forget_relay_entry(interface.if_index);
    co_return fail(link.error());
  }
  co_return *link;
}

}  // namespace tervik::supervision
