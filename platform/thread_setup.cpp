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
