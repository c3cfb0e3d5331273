#include "platform/thread_setup.hpp"

#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/log.hpp"
#include "platform/log_target.hpp"

namespace tervik::platform {

std::string_view set_current_thread_name(std::string_view full_name) noexcept {
  thread_local char os_name[kOsThreadNameMax + 1];
  const std::size_t n = std::min(full_name.size(), kOsThreadNameMax);
  std::memcpy(os_name, full_name.data(), n);
  os_name[n] = '\0';
  pthread_setname_np(pthread_self(), os_name);
  return {os_name, n};
}

std::error_code raise_current_thread_priority() noexcept {
  const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
  if (::setpriority(PRIO_PROCESS, tid, -10) != 0) return {errno, std::generic_category()};
  return {};
}

GamesClassRegistration GamesClassRegistration::join(std::string_view thread_name) {
  log::debug(kLogTarget, "multimedia class \"Games\" registration is not available on this platform",
             {log::field("name", thread_name)});
  return GamesClassRegistration{};
}

}  // namespace tervik::platform
