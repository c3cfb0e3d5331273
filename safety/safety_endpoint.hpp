#pragma once
// The control plane's kill-switch endpoint: "/v1/games/safety" on the control plane's host, plain HTTP/1.1
// over TCP (no TLS, no token), port 8080 unless the control-plane address names another.
//
// One call is one connection and one request; nothing is cached. Every failure is the IPC error kind
// invalid_request with one of the texts of poll_safety_status. Nothing is logged here: the caller logs.
#include <boost/asio/awaitable.hpp>
#include <boost/describe/class.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "ipc/error.hpp"
#include "json/decode.hpp"

namespace tervik::safety {

/// One kill switch as the control plane sends it; also what the safety service keeps per game.
struct KillSwitchEntry {
  std::string game_id;
  bool enabled = false;
  std::string reason;
  std::uint64_t updated_at_ms = 0;
  friend bool operator==(const KillSwitchEntry&, const KillSwitchEntry&) = default;
};
BOOST_DESCRIBE_STRUCT(KillSwitchEntry, (), (game_id, enabled, reason, updated_at_ms))

/// The endpoint's reply. Only `active_killswitches` is acted on.
struct SafetyStatusResponse {
  std::string status;
  std::uint64_t total_supported_titles = 0;
  std::uint64_t active_killswitches_count = 0;
  std::vector<KillSwitchEntry> active_killswitches;
  std::uint64_t timestamp_ms = 0;
  friend bool operator==(const SafetyStatusResponse&, const SafetyStatusResponse&) = default;
};
BOOST_DESCRIBE_STRUCT(SafetyStatusResponse, (),
                      (status, total_supported_titles, active_killswitches_count, active_killswitches, timestamp_ms))

/// Every key required, unknown keys skipped, repeated keys refused, integers whole and non-negative.
[[nodiscard]] json::JsonStatus read_json(const json::JsonValue& v, KillSwitchEntry& out);
[[nodiscard]] json::JsonStatus read_json(const json::JsonValue& v, SafetyStatusResponse& out);

struct SafetyEndpoint {
  std::string host;
  std::uint16_t port = 8080;
  std::string address;  // host ":" port
  friend bool operator==(const SafetyEndpoint&, const SafetyEndpoint&) = default;
};

inline constexpr std::uint16_t kSafetyDefaultPort = 8080;

/// The endpoint of a control-plane address: trimmed, "http://" then "https://" prefixes removed (exact case,
/// repeated), the path cut at the first "/", and the port after the last ":" when it is a valid port (digits,
/// one optional leading "+", at most 65535); otherwise the whole text is the host and the port is 8080.
[[nodiscard]] SafetyEndpoint safety_endpoint_address(std::string_view control_plane_url);

/// The one request, byte for byte.
[[nodiscard]] std::string safety_request(const SafetyEndpoint& endpoint);

/// The reply's body: everything after the first CR LF CR LF, or the whole reply when there is none.
[[nodiscard]] std::string_view reply_body(std::string_view reply) noexcept;

/// The body read as the endpoint's reply; the error is the parse failure's text.
[[nodiscard]] std::expected<SafetyStatusResponse, ipc::ServiceError> parse_safety_status(std::string_view body);

struct SafetyPollLimits {
  std::chrono::milliseconds connect{2000};  // name resolution and connection together
  std::chrono::milliseconds send{5000};     // writing the request
  std::chrono::milliseconds receive{5000};  // reading the whole reply
  std::size_t max_reply = std::size_t{256} * 1024;
};

/// One exchange with the endpoint. Errors (caller action: log at debug and keep the table; retry next round):
///   "timeout connecting to control-plane safety endpoint {address}"
///   "cannot connect to control-plane safety endpoint {address}: {error}"
///   "failed sending HTTP request to {address}: {error}"     (also when sending takes longer than its limit)
///   "failed reading HTTP response from {address}: {error}"  (also past its limit or the reply size cap)
///   "failed to parse control-plane safety JSON response: {error}"
[[nodiscard]] boost::asio::awaitable<std::expected<SafetyStatusResponse, ipc::ServiceError>> poll_safety_status(
    std::string control_plane_url, SafetyPollLimits limits = {});

/// Where the safety service asks for the kill switches.
class SafetyStatusSource {
 public:
  virtual ~SafetyStatusSource() = default;
  virtual boost::asio::awaitable<std::expected<SafetyStatusResponse, ipc::ServiceError>> fetch_status() = 0;
};

/// The endpoint of a control-plane address, asked anew on every call.
class HttpSafetyStatusSource final : public SafetyStatusSource {
 public:
  explicit HttpSafetyStatusSource(std::string control_plane_url, SafetyPollLimits limits = {})
      : url_(std::move(control_plane_url)), limits_(limits) {}
  boost::asio::awaitable<std::expected<SafetyStatusResponse, ipc::ServiceError>> fetch_status() override;

 private:
  const std::string url_;
  const SafetyPollLimits limits_;
};

}  // namespace tervik::safety
