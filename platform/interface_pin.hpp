#pragma once
// Pinning a socket's unicast sends to one network interface.
#include <cerrno>
#include <expected>
#include <system_error>

namespace tervik::platform {

/// Pins the IPv4 socket's unicast sends to the interface with this index (IP_UNICAST_IF, which Linux has with
/// the Windows meaning: the index in network byte order). Only the route of what the socket sends changes: it
/// still receives from every interface, and no privilege is needed. Index 0 leaves the socket unchanged.
/// Errors: ENXIO when no interface has the index; else the OS error.
[[nodiscard]] std::expected<void, std::error_code> bind_unicast_interface(int socket_fd, unsigned interface_index);

}  // namespace tervik::platform
