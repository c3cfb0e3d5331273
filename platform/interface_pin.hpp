#pragma once
// Pinning a socket's unicast sends to one network interface.
#include <cerrno>
#include <expected>
#include <system_error>

namespace tervik::platform {

/// Pins the IPv4 socket's unicast sends to the interface with this index (IP_UNICAST_IF on Windows; here
/// SO_BINDTODEVICE with the interface's name). Index 0 leaves the socket unchanged. Errors: the OS error.
[[nodiscard]] std::expected<void, std::error_code> bind_unicast_interface(int socket_fd, unsigned interface_index);

}  // namespace tervik::platform
