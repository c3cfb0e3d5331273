#pragma once
// Admitting one planned path: the role's client configuration and the interface's endpoint from the control-plane
// client's caches, then the checked QUIC admission of the relay, every failure named after the relay.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "ipc/interfaces.hpp"
#include "quic/quic_error.hpp"
#include "quic/relay_entry_source.hpp"
#include "supervision/router_records.hpp"

namespace tervik::supervision {

/// The interface a path is opened on.
struct PathInterface {
  std::optional<std::string> name;
  std::uint32_t local_addr = 0;
  unsigned if_index = 0;
  domain::InterfaceMedium medium = domain::InterfaceMedium::Other;
  /// The same interface: index, address, name and medium all equal.
  friend bool operator==(const PathInterface&, const PathInterface&) = default;
};

/// What admission needs of a planned path: its ingress relay, where it listens, its certificate pin and the grant.
struct PathAdmission {
  std::uint32_t relay_id = 0;
  boost::asio::ip::udp::endpoint endpoint;
  std::string node_identity;  // 64 lower-case hex digits of the relay leaf's SHA-256
  std::string grant;
};

/// A failed admission: the cause, shown after "connect relay <id>: ".
struct AdmissionError {
  std::uint32_t relay_id = 0;
  quic::QuicError cause;
  [[nodiscard]] std::string text() const;
};

/// Admits the path for `role` (0 primary, 1 secondary, 2 standby). Errors (all wrapped with the relay id): the
/// configuration's build error, the endpoint's socket error, "session grant too large" (over 65,536 bytes, nothing
/// sent), "QUIC session admission timeout" (3 s), handshake and stream errors, "relay does not speak
/// tervik-game-dgram/2", "relay certificate pin mismatch", "datagrams unavailable", "relay declined the session".
/// A failure caused by the endpoint's socket drops the interface's endpoint from the source's cache.
[[nodiscard]] boost::asio::awaitable<std::expected<LinkPtr, AdmissionError>> admit_relay_link(
    quic::RelayEntrySource& source, const PathInterface& interface, const PathAdmission& path, std::uint8_t role);

}  // namespace tervik::supervision
