#include "platform/interface_pin.hpp"

#include <net/if.h>
#include <sys/socket.h>

#include <cstring>

namespace tervik::platform {

std::expected<void, std::error_code> bind_unicast_interface(int socket_fd, unsigned interface_index) {
  if (interface_index == 0) return {};
  char name[IF_NAMESIZE] = {};
  if (::if_indextoname(interface_index, name) == nullptr)
    return std::unexpected(std::error_code(errno, std::system_category()));
  if (::setsockopt(socket_fd, SOL_SOCKET, SO_BINDTODEVICE, name, static_cast<socklen_t>(std::strlen(name))) != 0)
    return std::unexpected(std::error_code(errno, std::system_category()));
  return {};
}

}  // namespace tervik::platform
