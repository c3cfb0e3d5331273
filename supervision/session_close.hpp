#pragma once
// Closing an automatic session: its task is aborted, its router's state taken, and the control-plane session it
// held closed with one close request. The session-id slot makes the close happen once, however many closers run.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "supervision/route_policy_api.hpp"
#include "supervision/task_handle.hpp"

namespace tervik::supervision {

/// The control-plane session id an automatic session holds; empty before its plan arrives and after its close.
class SessionIdSlot {
 public:
  void set(std::string id) {
    std::lock_guard lock(mu_);
    id_ = std::move(id);
  }
  /// Takes the id out, leaving the slot empty.
  [[nodiscard]] std::optional<std::string> take() {
    std::lock_guard lock(mu_);
    return std::exchange(id_, std::nullopt);
  }

 private:
  std::mutex mu_;
  std::optional<std::string> id_;
};

/// What closing needs, shared with the automatic session.
struct SessionCloseContext {
  TaskHandle session_task;             // the session's start-then-supervise task
  std::function<void()> close_router;  // takes the session router's state for closing; may be empty
  std::shared_ptr<SessionIdSlot> session_id;
  std::shared_ptr<RoutePolicyApi> api;
};

/// Aborts the session's task, closes its router, and posts one close for the id in the slot (none when the slot
/// is empty). A failed close is logged at debug level and dropped.
[[nodiscard]] boost::asio::awaitable<void> session_close_task(SessionCloseContext context);

}  // namespace tervik::supervision
