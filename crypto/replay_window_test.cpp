#include "crypto/replay_window.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace tervik::crypto {
namespace {

struct Step {
  std::uint64_t counter;
  bool accepted;
  const char* why;
};

void run(ReplayWindow& w, std::span<const Step> steps) {
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(fmt::format("step {}: counter {} ({})", i, steps[i].counter, steps[i].why));
    EXPECT_EQ(w.accept(steps[i].counter).has_value(), steps[i].accepted);
  }
}

TEST(ReplayWindow, SpanOf2048BehindTheNewest) {
  ReplayWindow w;
  const Step steps[] = {
      {5000, true, "first frame starts the window"},
      {5000, false, "duplicate of the newest"},
      {2953, true, "2047 behind: oldest inside"},
      {2953, false, "duplicate"},
      {2952, false, "2048 behind: too old"},
      {4999, true, "just behind the newest"},
      {5001, true, "next"},
      {2953, false, "now too old after the advance"},
      {2954, true, "oldest inside again"},
  };
  run(w, steps);
  EXPECT_EQ(w.max_seen(), 5001u);
}

TEST(ReplayWindow, TooOldAndDuplicateTexts) {
  ReplayWindow w;
  ASSERT_TRUE(w.accept(5000));
  ASSERT_TRUE(w.accept(2953));
  auto dup = w.accept(2953);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error(), CryptoError::replay_duplicate(2953));
  EXPECT_EQ(to_string(dup.error()), "packet replay detected: counter 2953 has already been received");
  auto old = w.accept(2952);
  ASSERT_FALSE(old);
  EXPECT_EQ(old.error(), CryptoError::replay_too_old(2952, 5000));
  EXPECT_EQ(to_string(old.error()), "packet too old: counter 2952 is behind replay window (max seen: 5000)");
}

TEST(ReplayWindow, JumpKeepsNewestWordAndClearsTheRest) {
  ReplayWindow w;
  ASSERT_TRUE(w.accept(10));
  ASSERT_TRUE(w.accept(3000));  // a jump of 2990
  EXPECT_FALSE(w.accept(10));
  // Every never-seen counter from 953 to 2999 is inside the window, including those whose bits share a
  // word index (modulo 64) with counters seen before the jump.
  for (std::uint64_t c = 953; c < 3000; ++c) ASSERT_TRUE(w.accept(c)) << c;
  EXPECT_FALSE(w.accept(952));
  for (std::uint64_t c = 953; c <= 3000; ++c) ASSERT_FALSE(w.accept(c)) << c;
}

TEST(ReplayWindow, SmallAdvanceWithinOneWordAndAcrossTheRing) {
  ReplayWindow w;
  const Step steps[] = {
      {0, true, "first"},
      {63, true, "same word"},
      {64, true, "next word"},
      {0, false, "duplicate"},
      {4095, true, "wraps to the newest word's ring slot"},
      {2048, true, "inside"},
      {2047, false, "too old"},
      {0, false, "long gone"},
      {8190, true, "jump of more than the span clears everything"},
      {6143, true, "oldest inside"},
      {6142, false, "too old"},
  };
  run(w, steps);
}

TEST(ReplayWindow, CheckDoesNotRecord) {
  ReplayWindow w;
  ASSERT_TRUE(w.accept(100));
  ReplayWindow before = w;
  EXPECT_TRUE(w.check(50));
  EXPECT_TRUE(w.check(101));
  EXPECT_EQ(w, before);
}

}  // namespace
}  // namespace tervik::crypto
