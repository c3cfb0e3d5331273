#pragma once
// A value that writers replace whole and one reader thread uses without a lock: the datapath's table of games,
// read at every batch and changed only when a game comes or goes.
//
// The reader pins the newest snapshot when a batch starts and unpins it when the batch ends (a hazard pointer of
// one slot); a writer publishes a new snapshot and keeps the replaced ones until the reader is seen on none of
// them, then frees them on its own thread. So a batch sees every change published before it started, and nothing
// it uses is freed under it. Writers are serialised by the caller's own lock; everything is sequentially
// consistent, which the hazard protocol needs (the reader's pin against the writer's scan).
#include <atomic>
#include <cassert>
#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

namespace tervik::intercept {

template <class T>
class PublishedSnapshot {
 public:
  explicit PublishedSnapshot(std::unique_ptr<const T> first) : newest_(std::move(first)) {
    assert(newest_ != nullptr);
    current_.store(newest_.get());
  }
  PublishedSnapshot(const PublishedSnapshot&) = delete;
  PublishedSnapshot& operator=(const PublishedSnapshot&) = delete;
  /// The reader must have ended.
  ~PublishedSnapshot() = default;

  // --- the one reader thread ---------------------------------------------------------------------------------
  /// The newest snapshot, valid until unpin(): it is not freed meanwhile. No lock, no allocation.
  [[nodiscard]] const T& pin() noexcept {
    const T* seen = current_.load();
    for (;;) {
      hazard_.store(seen);
      const T* again = current_.load();
      if (again == seen) return *seen;
      seen = again;
    }
  }
  /// Lets writers free what the reader pinned.
  void unpin() noexcept { hazard_.store(nullptr); }

  // --- writers (serialised by the caller) --------------------------------------------------------------------
  /// The newest snapshot, to copy and change.
  [[nodiscard]] const T& newest() const noexcept { return *newest_; }
  /// Makes `next` the snapshot the reader's next pin() returns, then frees what the reader has left.
  void publish(std::unique_ptr<const T> next) {
    assert(next != nullptr);
    current_.store(next.get());
    retired_.push_back(std::exchange(newest_, std::move(next)));
    reclaim();
  }
  /// Frees the replaced snapshots the reader is not on; one it is on waits for a later publish() or reclaim().
  void reclaim() {
    const T* in_use = hazard_.load();
    std::erase_if(retired_, [&](const std::unique_ptr<const T>& s) { return s.get() != in_use; });
  }
  /// Replaced snapshots not freed yet.
  [[nodiscard]] std::size_t retired_count() const noexcept { return retired_.size(); }

 private:
  std::atomic<const T*> current_{nullptr};
  std::atomic<const T*> hazard_{nullptr};
  std::unique_ptr<const T> newest_;
  std::vector<std::unique_ptr<const T>> retired_;
};

}  // namespace tervik::intercept
