#include "common/thread_name.hpp"

#include <pthread.h>

#include <algorithm>
#include <cstring>

namespace tervik {

namespace {

std::size_t os_name_of(std::string_view full_name, char (&os_name)[kOsThreadNameMax + 1]) noexcept {
  const std::size_t n = std::min(full_name.size(), kOsThreadNameMax);
  std::memcpy(os_name, full_name.data(), n);
  os_name[n] = '\0';
  return n;
}

}  // namespace

std::string_view set_current_thread_name(std::string_view full_name) noexcept {
  thread_local char os_name[kOsThreadNameMax + 1];
  const std::size_t n = os_name_of(full_name, os_name);
  pthread_setname_np(pthread_self(), os_name);
  return {os_name, n};
}

void set_thread_name(std::thread& thread, std::string_view full_name) noexcept {
  char os_name[kOsThreadNameMax + 1];
  (void)os_name_of(full_name, os_name);
  // A thread that has already ended leaves nothing to name: the error is of no consequence.
  (void)pthread_setname_np(thread.native_handle(), os_name);
}

}  // namespace tervik
