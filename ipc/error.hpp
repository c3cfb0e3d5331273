#pragma once
// The service's one error type. Each kind has a fixed snake_case reply code (the desktop client keys its
// behaviour on it, so codes never change with the payload) and an English message.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "common/enum_text.hpp"
#include "common/socket_address.hpp"
#include "ipc/debug_print.hpp"
#include "json/value.hpp"

namespace tervik::ipc {

/// An error of another layer carried inside a ServiceError (tunnel, crypto, interception, update, I/O): its
/// message text and its printed form, both produced by the layer that raised it, so this header stays below
/// those layers.
struct CarriedError {
  std::string message;
  std::string printed;
};

enum class ServiceErrorKind : std::uint8_t {
  Io,
  Tunnel,
  Crypto,
  Intercept,
  Json,
  SessionAlreadyActive,
  PidAlreadyAccelerated,
  SessionNotFound,
  HandshakeTimeout,
  PayloadTooLarge,
  NoRelayEndpoint,
  PeerRejected,
  Unauthorized,
  FrameTooLarge,
  InvalidRequest,
  Config,
  Update,
  Unsupported,
};
BOOST_DESCRIBE_ENUM(ServiceErrorKind, Io, Tunnel, Crypto, Intercept, Json, SessionAlreadyActive, PidAlreadyAccelerated,
                    SessionNotFound, HandshakeTimeout, PayloadTooLarge, NoRelayEndpoint, PeerRejected, Unauthorized,
                    FrameTooLarge, InvalidRequest, Config, Update, Unsupported)

/// The reply code of a kind: "io", "tunnel", ..., "invalid_json", ..., "update_error", "unsupported".
[[nodiscard]] std::string_view service_error_code(ServiceErrorKind k) noexcept;

/// Reply code of a start refused by a remote kill switch; no ServiceError kind carries it.
inline constexpr std::string_view kKillswitchActiveCode = "killswitch_active";

class ServiceError {
 public:
  [[nodiscard]] static ServiceError io(std::error_code ec);
  [[nodiscard]] static ServiceError io(CarriedError e) { return carried(ServiceErrorKind::Io, std::move(e)); }
  [[nodiscard]] static ServiceError tunnel(CarriedError e) { return carried(ServiceErrorKind::Tunnel, std::move(e)); }
  [[nodiscard]] static ServiceError crypto(CarriedError e) { return carried(ServiceErrorKind::Crypto, std::move(e)); }
  [[nodiscard]] static ServiceError intercept(CarriedError e) {
    return carried(ServiceErrorKind::Intercept, std::move(e));
  }
  [[nodiscard]] static ServiceError update(CarriedError e) { return carried(ServiceErrorKind::Update, std::move(e)); }
  [[nodiscard]] static ServiceError json(json::JsonError e);
  [[nodiscard]] static ServiceError session_already_active(std::uint64_t id) {
    return with_number(ServiceErrorKind::SessionAlreadyActive, id);
  }
  [[nodiscard]] static ServiceError pid_already_accelerated(std::uint32_t pid) {
    return with_number(ServiceErrorKind::PidAlreadyAccelerated, pid);
  }
  [[nodiscard]] static ServiceError session_not_found(std::uint64_t id) {
    return with_number(ServiceErrorKind::SessionNotFound, id);
  }
  [[nodiscard]] static ServiceError handshake_timeout(const SocketAddress& relay, std::uint32_t attempts);
  [[nodiscard]] static ServiceError payload_too_large(std::size_t len, std::size_t max);
  [[nodiscard]] static ServiceError no_relay_endpoint() { return ServiceError(ServiceErrorKind::NoRelayEndpoint); }
  [[nodiscard]] static ServiceError peer_rejected(std::uint32_t uid) {
    return with_number(ServiceErrorKind::PeerRejected, uid);
  }
  [[nodiscard]] static ServiceError unauthorized() { return ServiceError(ServiceErrorKind::Unauthorized); }
  [[nodiscard]] static ServiceError frame_too_large(std::size_t max) {
    return with_number(ServiceErrorKind::FrameTooLarge, max);
  }
  [[nodiscard]] static ServiceError invalid_request(std::string text) {
    return with_text(ServiceErrorKind::InvalidRequest, std::move(text));
  }
  [[nodiscard]] static ServiceError config(std::string text) {
    return with_text(ServiceErrorKind::Config, std::move(text));
  }
  [[nodiscard]] static ServiceError unsupported(std::string text) {
    return with_text(ServiceErrorKind::Unsupported, std::move(text));
  }

  [[nodiscard]] ServiceErrorKind kind() const noexcept { return kind_; }
  [[nodiscard]] std::string_view code() const noexcept { return service_error_code(kind_); }
  /// The English message ("session 000000000000001f not found", ...).
  [[nodiscard]] std::string message() const;
  /// Message of the carried error for Io, Tunnel, Crypto, Intercept, Json and Update; none for other kinds.
  [[nodiscard]] std::optional<std::string> cause() const;

  // Payload access for callers that branch on details.
  [[nodiscard]] const CarriedError& carried_error() const noexcept { return carried_; }
  [[nodiscard]] const json::JsonError& json_error() const noexcept { return json_; }
  [[nodiscard]] std::uint64_t number() const noexcept { return number_; }
  [[nodiscard]] const std::string& text() const noexcept { return text_; }

  friend void debug_print(DebugFmt& f, const ServiceError& e);

 private:
  explicit ServiceError(ServiceErrorKind k) : kind_(k) {}
  static ServiceError carried(ServiceErrorKind k, CarriedError e) {
    ServiceError s(k);
    s.carried_ = std::move(e);
    return s;
  }
  static ServiceError with_number(ServiceErrorKind k, std::uint64_t n) {
    ServiceError s(k);
    s.number_ = n;
    return s;
  }
  static ServiceError with_text(ServiceErrorKind k, std::string t) {
    ServiceError s(k);
    s.text_ = std::move(t);
    return s;
  }

  ServiceErrorKind kind_;
  CarriedError carried_;
  json::JsonError json_;
  std::uint64_t number_ = 0;  // id, pid, uid, max, or len (with max_ for PayloadTooLarge)
  std::uint64_t max_ = 0;
  std::uint32_t attempts_ = 0;
  SocketAddress relay_;
  std::string text_;
};

/// The message text of an error (the table of codes and messages).
[[nodiscard]] inline std::string format_service_error(const ServiceError& e) {
  return e.message();
}

/// Process exit text for an error that ends the service: "Error: " and the printed form.
[[nodiscard]] std::string service_exit_text(const ServiceError& e);

}  // namespace tervik::ipc
