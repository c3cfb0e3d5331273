#pragma once
// A watch-style signal of "something changed": a version that grows with every publish and a wake-up of the
// subscribers. A publish without subscribers costs one atomic load and changes nothing.
#include <atomic>
#include <cstdint>

#include "common/wakeup.hpp"

namespace tervik::hub {

class ChangeSignal {
 public:
  /// Counts as a subscriber while it lives; `changed()` tells whether a publish came after the last `seen()`.
  class Subscription {
   public:
    explicit Subscription(ChangeSignal& signal) : signal_(&signal), seen_(signal.version()) { ++signal.subscribers_; }
    ~Subscription() { --signal_->subscribers_; }
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;

    [[nodiscard]] bool changed() const noexcept { return signal_->version() != seen_; }
    /// Marks every publish so far as seen.
    void mark_seen() noexcept { seen_ = signal_->version(); }
    /// Waits for a publish after the last mark (at once when there is one); false when cancelled.
    [[nodiscard]] boost::asio::awaitable<bool> wait() { return signal_->wakeup_.wait(seen_); }

   private:
    ChangeSignal* signal_;
    std::uint64_t seen_;
  };

  /// Adds to the version and wakes every waiting subscriber; nothing when there is none. Thread-safe.
  void publish() noexcept {
    if (subscribers_.load() > 0) wakeup_.notify();
  }
  [[nodiscard]] std::uint64_t version() const noexcept { return wakeup_.count(); }
  [[nodiscard]] std::uint32_t subscriber_count() const noexcept { return subscribers_.load(); }

 private:
  Wakeup wakeup_;
  std::atomic<std::uint32_t> subscribers_{0};
};

}  // namespace tervik::hub
