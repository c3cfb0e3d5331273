#pragma once
// "Spawn these and wait for all": runs tasks side by side and completes when every one has ended.
#include <boost/asio/awaitable.hpp>
#include <vector>

namespace tervik {

/// Runs every task concurrently on the caller's executor and completes once all have ended. Cancelling the
/// caller cancels every task, and the call still completes only after all of them have ended, so nothing a
/// task refers to goes away under it. Tasks report through their own results: an exception that escapes a
/// task ends that task only.
[[nodiscard]] boost::asio::awaitable<void> run_all(std::vector<boost::asio::awaitable<void>> tasks);

}  // namespace tervik
