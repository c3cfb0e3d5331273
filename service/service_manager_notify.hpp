#pragma once
// Telling the service manager that started us how far the service has come. systemd runs tervik-svc as a
// Type=notify unit: it names a datagram socket in NOTIFY_SOCKET and waits for "READY=1" before "systemctl start"
// returns, so a client that started the service finds its socket answering. One datagram per state, written
// here rather than through libsystemd, which the service needs for nothing else.
#include <string_view>
#include <system_error>

#include "common/env.hpp"

namespace tervik::service {

/// The state lines the service sends.
inline constexpr std::string_view kNotifyReady = "READY=1";
inline constexpr std::string_view kNotifyStopping = "STOPPING=1";

/// Sends `state` as one datagram to the socket named by NOTIFY_SOCKET: a path ("/run/systemd/notify") or an
/// abstract name ("@name"). Nothing is sent, and no error returned, when the variable is not set.
/// Errors (the caller logs them and carries on: the service runs the same without a manager listening):
///   address_family_not_supported for a name of another form or too long for a Unix socket address; the
///   system's error when the socket cannot be made or the datagram not sent.
[[nodiscard]] std::error_code notify_service_manager(const Environment& env, std::string_view state);

}  // namespace tervik::service
