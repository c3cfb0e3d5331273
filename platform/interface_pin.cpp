#include "platform/interface_pin.hpp"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

namespace tervik::platform {

std::expected<void, std::error_code> bind_unicast_interface(int socket_fd, unsigned interface_index) {
  if (interface_index == 0) return {};
  // The kernel answers an unknown index with EADDRNOTAVAIL; name it as "no such interface" instead.
  char name[IF_NAMESIZE] = {};
  if (::if_indextoname(interface_index, name) == nullptr)
    return std::unexpected(std::error_code(errno, std::system_category()));
  // SO_BINDTODEVICE would also drop every datagram that arrives on another interface and, on older
  // kernels, needs CAP_NET_RAW; IP_UNICAST_IF only chooses the outgoing interface.
  const std::uint32_t index_be = htonl(static_cast<std::uint32_t>(interface_index));
  if (::setsockopt(socket_fd, IPPROTO_IP, IP_UNICAST_IF, &index_be, sizeof index_be) != 0)
    return std::unexpected(std::error_code(errno, std::system_category()));
  return {};
}

}  // namespace tervik::platform
