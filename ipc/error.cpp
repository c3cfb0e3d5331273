#include "ipc/error.hpp"

#include <fmt/format.h>

#include "ipc/values.hpp"

namespace tervik::ipc {

std::string_view service_error_code(ServiceErrorKind k) noexcept {
  // Two codes say more than their kind's name.
  if (k == ServiceErrorKind::Json) return "invalid_json";
  if (k == ServiceErrorKind::Update) return "update_error";
  return enum_text(k);
}

ServiceError ServiceError::io(std::error_code ec) {
  CarriedError e;
  e.message = fmt::format("{} (os error {})", ec.message(), ec.value());
  std::string printed;
  DebugFmt f(printed, false);
  DebugStruct(f, "Os").field("code", static_cast<std::int64_t>(ec.value())).field("message", ec.message()).finish();
  e.printed = std::move(printed);
  return carried(ServiceErrorKind::Io, std::move(e));
}

ServiceError ServiceError::json(json::JsonError e) {
  ServiceError s(ServiceErrorKind::Json);
  s.json_ = std::move(e);
  return s;
}

ServiceError ServiceError::handshake_timeout(const SocketAddress& relay, std::uint32_t attempts) {
  ServiceError s(ServiceErrorKind::HandshakeTimeout);
  s.relay_ = relay;
  s.attempts_ = attempts;
  return s;
}

ServiceError ServiceError::payload_too_large(std::size_t len, std::size_t max) {
  ServiceError s(ServiceErrorKind::PayloadTooLarge);
  s.number_ = len;
  s.max_ = max;
  return s;
}

std::string ServiceError::message() const {
  switch (kind_) {
    case ServiceErrorKind::Io:
      return "I/O error: " + carried_.message;
    case ServiceErrorKind::Tunnel:
      return "tunnel error: " + carried_.message;
    case ServiceErrorKind::Crypto:
      return "cryptographic error: " + carried_.message;
    case ServiceErrorKind::Intercept:
      return "interception error: " + carried_.message;
    case ServiceErrorKind::Json:
      return "JSON (de)serialization error: " + json_.to_string();
    case ServiceErrorKind::SessionAlreadyActive:
      return fmt::format("session {} is already active", format_connection_id(number_));
    case ServiceErrorKind::PidAlreadyAccelerated:
      return fmt::format("process {} is already being accelerated", number_);
    case ServiceErrorKind::SessionNotFound:
      return fmt::format("session {} not found", format_connection_id(number_));
    case ServiceErrorKind::HandshakeTimeout:
      return fmt::format("handshake with relay {} timed out after {} attempt(s)", to_string(relay_), attempts_);
    case ServiceErrorKind::PayloadTooLarge:
      return fmt::format("game payload of {} bytes exceeds the RTP/1 maximum of {} bytes", number_, max_);
    case ServiceErrorKind::NoRelayEndpoint:
      return "no relay endpoint provided and no default relay configured";
    case ServiceErrorKind::PeerRejected:
      return fmt::format("IPC peer rejected: uid {} is neither the service uid nor root", number_);
    case ServiceErrorKind::Unauthorized:
      return "IPC authentication failed: invalid session token";
    case ServiceErrorKind::FrameTooLarge:
      return fmt::format("IPC frame exceeds the maximum of {} bytes", number_);
    case ServiceErrorKind::InvalidRequest:
      return "invalid IPC request: " + text_;
    case ServiceErrorKind::Config:
      return "configuration error: " + text_;
    case ServiceErrorKind::Update:
      return "binary update error: " + carried_.message;
    case ServiceErrorKind::Unsupported:
      return "operation not supported on this platform: " + text_;
  }
  return {};
}

std::optional<std::string> ServiceError::cause() const {
  switch (kind_) {
    case ServiceErrorKind::Io:
    case ServiceErrorKind::Tunnel:
    case ServiceErrorKind::Crypto:
    case ServiceErrorKind::Intercept:
    case ServiceErrorKind::Update:
      return carried_.message;
    case ServiceErrorKind::Json:
      return json_.to_string();
    default:
      return std::nullopt;
  }
}

void debug_print(DebugFmt& f, const ServiceError& e) {
  const std::string_view name = enum_identifier(e.kind_);
  switch (e.kind_) {
    case ServiceErrorKind::Io:
    case ServiceErrorKind::Tunnel:
    case ServiceErrorKind::Crypto:
    case ServiceErrorKind::Intercept:
    case ServiceErrorKind::Update:
      DebugTuple(f, name).value(DebugRaw{e.carried_.printed}).finish();
      return;
    case ServiceErrorKind::Json:
      DebugTuple(f, name).value(e.json_).finish();
      return;
    case ServiceErrorKind::SessionAlreadyActive:
    case ServiceErrorKind::PidAlreadyAccelerated:
    case ServiceErrorKind::SessionNotFound:
      DebugTuple(f, name).value(e.number_).finish();
      return;
    case ServiceErrorKind::HandshakeTimeout:
      DebugStruct(f, name).field("relay", e.relay_).field("attempts", e.attempts_).finish();
      return;
    case ServiceErrorKind::PayloadTooLarge:
      DebugStruct(f, name).field("len", e.number_).field("max", e.max_).finish();
      return;
    case ServiceErrorKind::PeerRejected:
      DebugStruct(f, name).field("uid", e.number_).finish();
      return;
    case ServiceErrorKind::FrameTooLarge:
      DebugStruct(f, name).field("max", e.number_).finish();
      return;
    case ServiceErrorKind::NoRelayEndpoint:
    case ServiceErrorKind::Unauthorized:
      f.out() += name;
      return;
    case ServiceErrorKind::InvalidRequest:
    case ServiceErrorKind::Config:
    case ServiceErrorKind::Unsupported:
      DebugTuple(f, name).value(e.text_).finish();
      return;
  }
}

std::string service_exit_text(const ServiceError& e) {
  return "Error: " + debug_string(e) + "\n";
}

}  // namespace tervik::ipc
