#include "common/thread_name.hpp"

#include <pthread.h>

#include <algorithm>
#include <cstring>

namespace tervik {

std::string_view set_current_thread_name(std::string_view full_name) noexcept {
  thread_local char os_name[kOsThreadNameMax + 1];
  const std::size_t n = std::min(full_name.size(), kOsThreadNameMax);
  std::memcpy(os_name, full_name.data(), n);
  os_name[n] = '\0';
  pthread_setname_np(pthread_self(), os_name);
  return {os_name, n};
}

}  // namespace tervik
