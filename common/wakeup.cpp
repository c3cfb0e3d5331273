#include "common/wakeup.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <list>
#include <mutex>

namespace tervik {
namespace asio = boost::asio;

namespace {
// The channel's default traits keep values that differ from the last buffered one in a std::deque, which
// allocates as soon as it is made; a list makes nothing until used, and a slot only ever holds one value.
struct SlotTraits : asio::experimental::channel_traits<void(boost::system::error_code)> {
  template <typename... NewSignatures>
  struct rebind {
    using other = SlotTraits;
  };
  template <typename Element>
  struct container {
    using type = std::list<Element>;
  };
};
using Slot =
    asio::experimental::basic_concurrent_channel<asio::any_io_executor, SlotTraits, void(boost::system::error_code)>;

// One pending wait. It lives in the waiting coroutine's frame, which the runtime recycles, so a wait allocates
// nothing of its own. Its slot is a channel of one: a notification sent before the receive starts is kept, the
// receive is cancellable, and the receiver resumes on its own executor. The wait is linked into its Wakeup's
// list while it may be notified and unlinked, under the list's lock, before it dies: a notifier only ever
// touches slots that are alive.
struct PendingWait {
  explicit PendingWait(const asio::any_io_executor& executor) : slot(executor, 1) {}
  Slot slot;
  PendingWait* prev = nullptr;
  PendingWait* next = nullptr;
  bool linked = false;
};
}  // namespace

struct Wakeup::Core {
  std::mutex mutex;
  std::atomic<std::uint64_t> count{0};
  PendingWait* head = nullptr;  // under mutex

  void link(PendingWait& w) {  // mutex held
    w.prev = nullptr;
    w.next = head;
    if (head != nullptr) head->prev = &w;
    head = &w;
    w.linked = true;
  }
  void unlink(PendingWait& w) {  // mutex held
    if (!w.linked) return;
    if (w.prev != nullptr) {
      w.prev->next = w.next;
    } else {
      head = w.next;
    }
    if (w.next != nullptr) w.next->prev = w.prev;
    w.prev = w.next = nullptr;
    w.linked = false;
  }
};

Wakeup::Wakeup() : core_(std::make_shared<Core>()) {}

Wakeup::~Wakeup() {
  // Closing a slot never runs its waiter here: the receive completes on the waiter's executor.
  std::lock_guard lock(core_->mutex);
  while (PendingWait* w = core_->head) {
    core_->unlink(*w);
    w->slot.close();
  }
}

std::uint64_t Wakeup::count() const noexcept {
  return core_->count.load(std::memory_order_acquire);
}

void Wakeup::notify() noexcept {
  // Sending never runs a waiter here either, so the lock is held across the sends: an unlinking waiter waits
  // for it, and no slot can die while it is being sent to.
  std::lock_guard lock(core_->mutex);
  core_->count.fetch_add(1, std::memory_order_acq_rel);
  while (PendingWait* w = core_->head) {
    core_->unlink(*w);
    (void)w->slot.try_send(boost::system::error_code{});
  }
}

asio::awaitable<bool> Wakeup::wait(std::uint64_t seen) {
  if (count() != seen) co_return true;
  const std::shared_ptr<Core> core = core_;  // the wait may outlive this object
  PendingWait w(co_await asio::this_coro::executor);
  {
    std::lock_guard lock(core->mutex);
    if (core->count.load(std::memory_order_acquire) != seen) co_return true;
    core->link(w);
  }
  // Whatever ends the wait (a notification, a cancellation, its frame destroyed with its execution context),
  // it leaves the list before its slot dies.
  struct Unlink {
    Core& core;
    PendingWait& w;
    ~Unlink() {
      std::lock_guard lock(core.mutex);
      core.unlink(w);
    }
  } unlink{*core, w};
  auto [ec] = co_await w.slot.async_receive(asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

}  // namespace tervik
