#pragma once
// The one way a thread of ours is named. Every thread the programs start carries a full "hvz-..." name (what
// logs and status show) so a CPU sampler or `top -H` can tell them apart; Linux keeps 15 characters of it.
// The thread names itself as its first act, so the name holds before it runs anything else.
#include <cstddef>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace tervik {

inline constexpr std::size_t kOsThreadNameMax = 15;

/// Names the calling thread; returns the name the OS holds (the first 15 characters, kept in thread storage).
std::string_view set_current_thread_name(std::string_view full_name) noexcept;

/// Starts `body` on a new thread named `full_name`. Throws std::system_error, as std::thread does, when no
/// thread can be started.
template <class F>
[[nodiscard]] std::thread start_named_thread(std::string full_name, F body) {
  return std::thread([name = std::move(full_name), body = std::move(body)]() mutable {
    (void)set_current_thread_name(name);
    std::move(body)();
  });
}

}  // namespace tervik
