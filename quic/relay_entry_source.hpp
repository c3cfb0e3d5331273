#pragma once
// Where relay admission finds the per-role client configuration and the per-interface endpoint. The control-plane
// client owns both caches (they live as long as it does); admission and its tests see only this seam.
#include <cstdint>
#include <expected>
#include <memory>

#include "quic/quic_error.hpp"
#include "quic/relay_client_config.hpp"

namespace tervik::quic {

class QuicEndpoint;

class RelayEntrySource {
 public:
  virtual ~RelayEntrySource() = default;
  /// The client configuration of this role code, built on first use and kept. Errors: the build error; nothing is
  /// kept then, so the next call builds again.
  [[nodiscard]] virtual std::expected<std::shared_ptr<const RelayClientConfig>, QuicError> lookup_relay_entry(
      std::uint8_t role_code) = 0;
  /// The client endpoint bound to this interface index (0: no interface pin), bound on first use and kept; its
  /// default configuration is role 0's. Errors: the configuration's build error or the socket's OS error.
  [[nodiscard]] virtual std::expected<std::shared_ptr<QuicEndpoint>, QuicError> cache_relay_entry(
      unsigned interface_index) = 0;
  /// Drops the endpoint of this interface after an I/O failure, so the next admission there binds a new one.
  /// Sources without such a cache keep nothing to drop.
  virtual void forget_relay_entry(unsigned interface_index) { (void)interface_index; }
};

}  // namespace tervik::quic
