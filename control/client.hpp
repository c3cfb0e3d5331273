#pragma once
// The service's one client of the control plane's route-policy API. Built once from the control-plane settings,
// shared by reference count with everything that plans, supervises, closes or admits automatic sessions, never
// rebuilt.
//
// Owns: the HTTPS client (its worker threads and connection pool), the bearer, and three caches, each behind its own
// mutex held only inside the cache operations:
//   table_keys_     the routing-table verifying keys (empty: none known yet);
//   relay_configs_  relay QUIC client configurations by role code, built on first use and kept;
//   relay_endpoints_ relay QUIC client endpoints by path interface, at most 16 (the 17th empties the cache first).
// Lock order: relay_endpoints_ before relay_configs_ (an endpoint is built with role 0's configuration while the
// endpoint lock is held); table_keys_ is never held together with another lock. No lock is held across a wait.
#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.hpp"
#include "common/secure.hpp"
#include "control/error.hpp"
#include "control/https_client.hpp"
#include "control/settings.hpp"
#include "crypto/ed25519.hpp"
#include "quic/relay_entry_source.hpp"

namespace tervik::control {

/// Request and reply caps in bytes.
inline constexpr std::size_t kCallBodyCap = 524'288;  // session, renewal, close, measurement: body and reply
inline constexpr std::size_t kTableKeysReplyCap = 16'384;
inline constexpr std::size_t kTableReplyCap = 2'113'536;
inline constexpr std::chrono::milliseconds kRequestTimeLimit{3000};
/// Distinct path interfaces whose endpoints are kept.
inline constexpr std::size_t kRelayEndpointCacheSize = 16;

/// The network interface a relay session must use: the key of the endpoint cache. Equal when all three parts are
/// equal (an absent label equals only an absent label).
struct PathInterface {
  std::optional<std::string> label;
  std::array<std::uint8_t, 4> local_ipv4{};  // bound with port 0; 0.0.0.0 leaves the choice to the system
  std::uint32_t interface_index = 0;         // 0: no interface pinned
  friend bool operator==(const PathInterface&, const PathInterface&) = default;
};

struct RelayEndpointEntry {
  std::shared_ptr<quic::QuicEndpoint> endpoint;
  std::shared_ptr<const quic::RelayClientConfig> config;  // the endpoint's default configuration (role 0)
};

/// What tests change; the service uses the defaults.
struct ClientOptions {
  /// The wall clock of signed-table checks; nullptr: the system's.
  const Clock* clock = nullptr;
  /// The public roots' bundle (trusted only for a control host that is a domain name); empty: the system's.
  std::string public_roots_file_for_test;
};

enum class HttpMethod : std::uint8_t { Get, Post };

class ControlPlaneClient final : public quic::RelayEntrySource {
 public:
  /// Builds the client: HTTPS only, no redirects, 3 s per request, the control CA's roots plus the public roots
  /// only when the control host is a domain name, no client certificate; the table-key cache starts with the
  /// settings' preset keys. `executor` carries the relay endpoints' sockets.
  /// Errors: "invalid installation bearer" (a bearer with control characters), the HTTPS client's set-up text.
  [[nodiscard]] static std::expected<std::shared_ptr<ControlPlaneClient>, std::string> create(
      ControlPlaneSettings settings, boost::asio::any_io_executor executor, ClientOptions options = {});

  ~ControlPlaneClient() override;
  ControlPlaneClient(const ControlPlaneClient&) = delete;
  ControlPlaneClient& operator=(const ControlPlaneClient&) = delete;

  /// One request of the route-policy API. `body` (POST only) is the written JSON; over `cap` bytes fails with
  /// "control request too large" before anything is sent. `path` is resolved against the base URL like a link;
  /// a result outside the control origin (scheme, host, port) or with user information fails with "control request
  /// outside the control origin", nothing sent. Headers: "Authorization: Bearer <bearer>", for POST
  /// "Content-Type: application/json". Returns the whole reply body (status below 400 or above 599; 3xx is not
  /// followed). Errors: the URL parser's text; the HTTPS client's text (connection, TLS, 3 s limit, status 400 to
  /// 599 without reading the body); "control reply too large" when the body passes `cap`. Nothing is retried.
  [[nodiscard]] boost::asio::awaitable<std::expected<std::string, ControlError>> send_control_request(
      HttpMethod method, std::string_view path, std::optional<std::string> body, std::size_t cap);

  /// Unix milliseconds of the client's clock. Errors: "system time before the Unix epoch".
  [[nodiscard]] std::expected<std::uint64_t, ControlError> unix_now_ms() const;

  /// A copy of the verifying keys (empty when none are known).
  [[nodiscard]] std::vector<Ed25519PublicKey> get_cached_table_keys() const;
  /// Replaces the verifying keys; never called with an empty list.
  void store_table_keys(std::vector<Ed25519PublicKey> keys);

  /// The relay client configuration of a role code, built from the relay credential files on first use (while the
  /// configuration lock is held) and kept. Errors: the build error; nothing is cached then.
  [[nodiscard]] std::expected<std::shared_ptr<const quic::RelayClientConfig>, quic::QuicError> lookup_relay_entry(
      std::uint8_t role_code) override;
  /// The endpoint of the path interface {no label, 0.0.0.0, interface_index}.
  [[nodiscard]] std::expected<std::shared_ptr<quic::QuicEndpoint>, quic::QuicError> cache_relay_entry(
      unsigned interface_index) override;
  /// Drops the endpoint cache_relay_entry keeps for this interface index (after an I/O failure under it), so the
  /// next admission there binds a new socket; whoever holds the old endpoint keeps it.
  void forget_relay_entry(unsigned interface_index) override;
  /// The endpoint bound to a path interface, with its default configuration (role 0): cached, or a UDP socket
  /// bound to (local address, port 0), non-blocking, pinned to the interface, with an endpoint on it. Errors: the
  /// configuration's build error, the socket's OS error; nothing is cached then.
  [[nodiscard]] std::expected<RelayEndpointEntry, quic::QuicError> get_or_bind_relay_endpoint(const PathInterface& at);
  /// Endpoints cached now.
  [[nodiscard]] std::size_t cached_relay_endpoints() const;

  [[nodiscard]] const std::string& base_url() const noexcept { return settings_.base_url; }

 private:
  ControlPlaneClient(ControlPlaneSettings settings, std::shared_ptr<HttpsClient> http,
                     boost::asio::any_io_executor executor, ClientOptions options);

  struct CachedEndpoint {
    PathInterface key;
    RelayEndpointEntry entry;
  };

  const ControlPlaneSettings settings_;
  const std::shared_ptr<HttpsClient> http_;
  const boost::asio::any_io_executor executor_;
  const ClientOptions options_;

  mutable std::mutex table_keys_mu_;
  std::vector<Ed25519PublicKey> table_keys_;
  std::mutex relay_configs_mu_;
  std::map<std::uint8_t, std::shared_ptr<const quic::RelayClientConfig>> relay_configs_;
  mutable std::mutex relay_endpoints_mu_;
  std::vector<CachedEndpoint> relay_endpoints_;
};

/// Resolves a request path against the base URL as a browser resolves a link ("\" counts as "/", tabs and line
/// breaks are dropped, a path from "/" replaces the base's whole path) and refuses a result outside the base's
/// origin. Returns the URL to request, without fragment. Errors: the URL parser's text; "control request outside the
/// control origin".
[[nodiscard]] std::expected<std::string, ControlError> resolve_control_url(std::string_view base_url,
                                                                           std::string_view path);

/// True when a URL host is an IPv4 or IPv6 address literal (then only the control CA is trusted).
[[nodiscard]] bool is_ip_literal_host(std::string_view host) noexcept;

}  // namespace tervik::control
