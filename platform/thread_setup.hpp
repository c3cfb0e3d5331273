#pragma once
// Thread naming and priority for datapath threads. Linux thread names hold 15 characters: the OS name is
// cut, the full "hvz-..." name stays in logs and status.
#include <string_view>
#include <system_error>

namespace tervik::platform {

inline constexpr std::size_t kOsThreadNameMax = 15;

/// Names the calling thread; returns the name the OS holds (at most 15 characters).
std::string_view set_current_thread_name(std::string_view full_name) noexcept;
/// Raises the calling thread's scheduling priority (nice -10, the highest non-real-time class we ask for).
[[nodiscard]] std::error_code raise_current_thread_priority() noexcept;

/// Stand-in for the multimedia class scheduler's "Games" task registration; Linux has none, so it logs and
/// hands back a token that reverts nothing.
class GamesClassRegistration {
 public:
  [[nodiscard]] static GamesClassRegistration join(std::string_view thread_name);
  GamesClassRegistration(GamesClassRegistration&&) noexcept = default;
  GamesClassRegistration& operator=(GamesClassRegistration&&) noexcept = default;
  ~GamesClassRegistration() = default;

 private:
  GamesClassRegistration() = default;
};

}  // namespace tervik::platform
