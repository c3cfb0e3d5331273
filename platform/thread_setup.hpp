#pragma once
// Thread priority for datapath threads; their names come from common/thread_name.hpp like every thread's.
#include <string_view>
#include <system_error>

#include "common/thread_name.hpp"

namespace tervik::platform {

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
