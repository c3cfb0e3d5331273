#pragma once
// The one way a thread of ours is named. Every thread the programs start carries a full "hvz-..." name (what
// logs and status show) so a CPU sampler or `top -H` can tell them apart; Linux keeps 15 characters of it.
// The thread names itself as its first act, so the name holds before it runs anything else, and the starter names it
// too, so the name holds once the start returns whether or not the thread has run yet.
#include <cstddef>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace tervik {

inline constexpr std::size_t kOsThreadNameMax = 15;

/// Names the calling thread; returns the name the OS holds (the first 15 characters, kept in thread storage).
std::string_view set_current_thread_name(std::string_view full_name) noexcept;
/// Names `thread` (started, not yet joined) from another thread.
void set_thread_name(std::thread& thread, std::string_view full_name) noexcept;

/// Starts `body` on a new thread named `full_name`. Throws std::system_error, as std::thread does, when no
/// thread can be started.
template <class F>
[[nodiscard]] std::thread start_named_thread(std::string full_name, F body) {
  std::thread thread([name = full_name, body = std::move(body)]() mutable {
    (void)set_current_thread_name(name);
    std::move(body)();
  });
  set_thread_name(thread, full_name);
  return thread;
}

}  // namespace tervik
