#include "common/wakeup.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

namespace tervik {
namespace asio = boost::asio;

namespace {
// One pending wait. A channel of one slot: a notification sent before the receive starts is kept, the
// receive is cancellable, and the receiver resumes on its own executor.
using Slot = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
}  // namespace

struct Wakeup::Core {
  std::mutex mutex;
  std::atomic<std::uint64_t> count{0};
  // The waits own their slots: a slot must die with its wait, never after the wait's execution context.
  std::vector<std::weak_ptr<Slot>> pending;  // under mutex

  void forget(const std::shared_ptr<Slot>& slot) {
    std::lock_guard lock(mutex);
    std::erase_if(pending, [&](const std::weak_ptr<Slot>& p) {
      return p.expired() || (!p.owner_before(slot) && !slot.owner_before(p));
    });
  }
};

Wakeup::Wakeup() : core_(std::make_shared<Core>()) {}

Wakeup::~Wakeup() {
  std::vector<std::weak_ptr<Slot>> pending;
  {
    std::lock_guard lock(core_->mutex);
    pending.swap(core_->pending);
  }
  for (auto& p : pending) {
    if (auto slot = p.lock()) slot->close();
  }
}

std::uint64_t Wakeup::count() const noexcept {
  return core_->count.load(std::memory_order_acquire);
}

void Wakeup::notify() noexcept {
  std::vector<std::weak_ptr<Slot>> pending;
  {
    std::lock_guard lock(core_->mutex);
    core_->count.fetch_add(1, std::memory_order_acq_rel);
    pending.swap(core_->pending);
  }
  for (auto& p : pending) {
    if (auto slot = p.lock()) (void)slot->try_send(boost::system::error_code{});
  }
}

asio::awaitable<bool> Wakeup::wait(std::uint64_t seen) {
  if (count() != seen) co_return true;
  std::shared_ptr<Core> core = core_;  // the wait may outlive this object
  auto slot = std::make_shared<Slot>(co_await asio::this_coro::executor, 1);
  {
    std::lock_guard lock(core->mutex);
    if (core->count.load(std::memory_order_acquire) != seen) co_return true;
    core->pending.push_back(slot);
  }
  auto [ec] = co_await slot->async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec) core->forget(slot);
  co_return !ec;
}

}  // namespace tervik
