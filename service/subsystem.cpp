#include "service/subsystem.hpp"

#include "common/deadline.hpp"
#include "common/log.hpp"
#include "service/log_target.hpp"

namespace tervik::service {
namespace asio = boost::asio;

asio::awaitable<std::expected<void, StartupError>> SubsystemList::start() {
  for (const auto& s : subsystems_) {
    ++entered_;  // from here on its stop runs, whatever becomes of its start
    log::debug(kLogTarget, "starting subsystem", {log::field("subsystem", s->name())});
    auto started = co_await s->start();
    if (!started) co_return std::unexpected(std::move(started.error()));
  }
  co_return std::expected<void, StartupError>{};
}

asio::awaitable<void> SubsystemList::stop(std::chrono::steady_clock::duration budget) {
  const StopDeadline deadline = deadline_after(std::chrono::steady_clock::now(), budget);
  while (entered_ > 0) {
    const auto& s = subsystems_[--entered_];
    log::debug(kLogTarget, "stopping subsystem", {log::field("subsystem", s->name())});
    co_await s->stop(deadline);
  }
}

}  // namespace tervik::service
