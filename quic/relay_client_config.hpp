#pragma once
// QUIC and TLS client configuration of relay connections, one per role code.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "quic/quic_error.hpp"

struct gnutls_certificate_credentials_st;

namespace tervik::quic {

/// Role codes: the first byte of a grant request, also selecting the transport timers.
inline constexpr std::uint8_t kRolePrimary = 0, kRoleSecondary = 1, kRoleStandby = 2;

/// Transport settings of one connection. Values the underlying stack fixes itself are noted where they are applied.
struct TransportSettings {
  std::chrono::milliseconds idle_timeout{3000};
  std::chrono::milliseconds keep_alive{250};
  std::chrono::milliseconds initial_rtt{333};
  std::size_t initial_mtu = 1200;
  std::size_t min_mtu = 1200;
  std::size_t max_mtu = 1380;  // upper bound of path MTU discovery
  std::size_t datagram_receive_buffer = 131'072;
  std::size_t datagram_send_buffer = 32'768;
  std::uint64_t stream_receive_window = 65'536;
  std::uint64_t connection_receive_window = 131'072;
  std::uint64_t send_window = 131'072;
  std::uint64_t max_remote_bidi_streams = 2;
  std::uint64_t max_remote_uni_streams = 0;
  bool datagrams = true;  // advertise datagram support
};

/// The relay settings per role code: role 2 (standby, explore) gets the relaxed idle time-out and keep-alive.
[[nodiscard]] TransportSettings relay_transport_settings(std::uint8_t role_code) noexcept;

/// Owned GnuTLS certificate credentials (roots, own chain and key).
class TlsCredentials {
 public:
  TlsCredentials();
  ~TlsCredentials();
  TlsCredentials(const TlsCredentials&) = delete;
  TlsCredentials& operator=(const TlsCredentials&) = delete;
  [[nodiscard]] gnutls_certificate_credentials_st* get() const noexcept { return cred_; }

 private:
  gnutls_certificate_credentials_st* cred_ = nullptr;
};

/// The three credential files of relay connections, as the control-plane settings name them.
struct RelayCredentialPaths {
  std::filesystem::path relay_ca_file;
  std::filesystem::path client_cert_file;
  std::filesystem::path client_key_file;
};

struct RelayClientConfig {
  std::shared_ptr<const TlsCredentials> credentials;
  TransportSettings transport;
  std::string alpn;  // exactly one entry
  std::uint8_t role_code = kRolePrimary;
};

/// Builds the client configuration for a role code, reading the relay CA file, then the client certificate file, then
/// the client key file. Errors (caller: fail the path's admission, cache nothing): an I/O error of a file, a root,
/// chain or key the TLS library refuses (its text), "empty peer CA", a client key file without a key.
[[nodiscard]] std::expected<std::shared_ptr<const RelayClientConfig>, QuicError> build_relay_client_config(
    const RelayCredentialPaths& paths, std::uint8_t role_code);

/// Server-side credentials for test relays: own chain and key, and the roots client certificates must chain to.
[[nodiscard]] std::expected<std::shared_ptr<const TlsCredentials>, QuicError> load_server_credentials(
    const std::filesystem::path& cert_file, const std::filesystem::path& key_file,
    const std::filesystem::path& client_ca_file);

}  // namespace tervik::quic
