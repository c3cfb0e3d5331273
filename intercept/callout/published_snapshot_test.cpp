#include "intercept/callout/published_snapshot.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace tervik::intercept {
namespace {

/// A snapshot that counts its frees and whose cells all hold its version, so a torn or freed read shows.
struct Versioned {
  Versioned(int v, std::atomic<int>* freed_count) : version(v), cells(64, v), freed(freed_count) {}
  ~Versioned() {
    if (freed != nullptr) freed->fetch_add(1);
  }
  int version;
  std::vector<int> cells;
  std::atomic<int>* freed;
};

std::unique_ptr<const Versioned> make(int v, std::atomic<int>* freed = nullptr) {
  return std::make_unique<const Versioned>(v, freed);
}

TEST(PublishedSnapshot, APinSeesEveryPublishBeforeItAndKeepsItsSnapshotUntilUnpinned) {
  std::atomic<int> freed{0};
  PublishedSnapshot<Versioned> s(make(0, &freed));
  EXPECT_EQ(s.pin().version, 0);
  s.unpin();

  s.publish(make(1, &freed));
  EXPECT_EQ(freed, 1) << "replaced while the reader was on none: freed at once";
  const Versioned& pinned = s.pin();
  EXPECT_EQ(pinned.version, 1);

  // Changes while a batch runs: the batch keeps reading its own snapshot.
  s.publish(make(2, &freed));
  s.publish(make(3, &freed));
  EXPECT_EQ(freed, 2) << "only the snapshot the reader is on waits";
  EXPECT_EQ(s.retired_count(), 1u);
  EXPECT_EQ(pinned.version, 1);
  EXPECT_EQ(pinned.cells.back(), 1);
  EXPECT_EQ(s.newest().version, 3);

  s.reclaim();  // the reader has not let go yet
  EXPECT_EQ(s.retired_count(), 1u);
  s.unpin();
  s.reclaim();
  EXPECT_EQ(s.retired_count(), 0u);
  EXPECT_EQ(freed, 3);

  EXPECT_EQ(s.pin().version, 3) << "the next batch sees the newest";
  s.unpin();
}

// One reader pinning batch after batch against a writer replacing the value as fast as it can: every read is
// of a whole, live snapshot (AddressSanitizer reports a freed one), versions never go back, and the reader
// ends on the last one published.
TEST(PublishedSnapshot, AReaderNeverSeesAFreedOrOlderSnapshotWhileAWriterReplacesIt) {
  constexpr int kVersions = 20'000;
  PublishedSnapshot<Versioned> s(make(0));
  std::atomic<bool> writer_done{false};
  std::atomic<int> bad_reads{0}, went_back{0}, batches{0};
  std::thread reader([&] {
    int last = 0;
    for (;;) {
      const bool done = writer_done.load();
      const Versioned& v = s.pin();
      for (const int c : v.cells) bad_reads += c != v.version;
      went_back += v.version < last;
      last = v.version;
      s.unpin();
      ++batches;
      if (done) {
        EXPECT_EQ(last, kVersions);
        return;
      }
    }
  });
  for (int v = 1; v <= kVersions; ++v) s.publish(make(v));
  writer_done = true;
  reader.join();
  EXPECT_EQ(bad_reads, 0);
  EXPECT_EQ(went_back, 0);
  EXPECT_GT(batches, 0);
  s.reclaim();
  EXPECT_EQ(s.retired_count(), 0u);
}

}  // namespace
}  // namespace tervik::intercept
