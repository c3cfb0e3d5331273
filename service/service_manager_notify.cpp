#include "service/service_manager_notify.hpp"

#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>

#include "common/unique_fd.hpp"

namespace tervik::service {

std::error_code notify_service_manager(const Environment& env, std::string_view state) {
  const auto name = env.get("NOTIFY_SOCKET");
  if (!name || name->empty()) return {};
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const bool abstract = name->front() == '@';
  if ((name->front() != '/' && !abstract) || name->size() > sizeof addr.sun_path ||
      (!abstract && name->size() == sizeof addr.sun_path)) {
    return std::make_error_code(std::errc::address_family_not_supported);
  }
  std::memcpy(addr.sun_path, name->data(), name->size());
  if (abstract) addr.sun_path[0] = '\0';  // the abstract namespace: a leading NUL, the length bounds the name
  const auto addr_len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name->size() + (abstract ? 0 : 1));

  const UniqueFd sock(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (sock.get() < 0) return last_errno();
  const ssize_t sent = ::sendto(sock.get(), state.data(), state.size(), MSG_NOSIGNAL,
                                reinterpret_cast<const sockaddr*>(&addr), addr_len);
  if (sent < 0) return last_errno();
  return {};
}

}  // namespace tervik::service
