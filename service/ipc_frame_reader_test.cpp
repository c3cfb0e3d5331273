#include "service/ipc_frame_reader.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tervik::service {
namespace {

using Kind = IpcFrameReader::Kind;

// Feeds `input` in chunks of `chunk` bytes, then ends the stream; returns what came out, one entry per frame,
// with "<too large>" or "<end>" for the terminal outcome.
std::vector<std::string> run(std::size_t max, const std::string& input, std::size_t chunk) {
  IpcFrameReader r(max);
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (true) {
    const Kind k = r.next();
    if (k == Kind::kFrame) {
      out.emplace_back(r.frame());
      continue;
    }
    if (k == Kind::kTooLarge) {
      out.emplace_back("<too large>");
      return out;
    }
    if (pos < input.size()) {
      const std::size_t n = std::min(chunk, input.size() - pos);
      r.push(std::string_view(input).substr(pos, n));
      pos += n;
      continue;
    }
    const Kind f = r.finish();
    if (f == Kind::kFrame) out.emplace_back(r.frame());
    out.emplace_back(f == Kind::kTooLarge ? "<too large>" : "<end>");
    return out;
  }
}

TEST(IpcFrameReader, LinesAndWhiteSpace) {
  struct Case {
    const char* why;
    std::string input;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"two requests in one write", "{\"a\":1}\n{\"b\":2}\n", {"{\"a\":1}", "{\"b\":2}", "<end>"}},
      {"CRLF like LF", "{\"a\":1}\r\n", {"{\"a\":1}", "<end>"}},
      {"blank and blank-only lines skipped", "x\n\n  \t\r\ny\n", {"x", "y", "<end>"}},
      {"last line without LF is a frame", "x\ny", {"x", "y", "<end>"}},
      {"last blank line without LF is not", "x\n   ", {"x", "<end>"}},
      {"leading white space kept for the JSON reader", "  {}\n", {"  {}", "<end>"}},
      {"form feed and tab trimmed at the end", "a \f\t\r\n", {"a", "<end>"}},
      {"nothing at all", "", {"<end>"}},
  };
  for (const auto& c : cases) {
    for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{8192}}) {
      SCOPED_TRACE(fmt::format("{} (chunk {})", c.why, chunk));
      EXPECT_EQ(run(65536, c.input, chunk), c.expected);
    }
  }
}

TEST(IpcFrameReader, SizeLimitCountsContentWithoutLineFeed) {
  constexpr std::size_t kMax = 16;
  const std::string at_limit(kMax, 'a');
  const std::string over(kMax + 1, 'a');
  struct Case {
    const char* why;
    std::string input;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"max bytes plus LF accepted", at_limit + "\n", {at_limit, "<end>"}},
      {"max + 1 bytes refused", over + "\n", {"<too large>"}},
      {"max + 1 bytes refused even without LF at end of stream", over, {"<too large>"}},
      {"max bytes without LF at end of stream accepted", at_limit, {at_limit, "<end>"}},
      {"CR counts toward the limit", at_limit + "\r\n", {"<too large>"}},
      {"a good frame before the oversized one is served", "ok\n" + over + over, {"ok", "<too large>"}},
  };
  for (const auto& c : cases) {
    for (std::size_t chunk : {std::size_t{1}, std::size_t{5}, std::size_t{8192}}) {
      SCOPED_TRACE(fmt::format("{} (chunk {})", c.why, chunk));
      EXPECT_EQ(run(kMax, c.input, chunk), c.expected);
    }
  }
}

TEST(IpcFrameReader, OversizedLineIsRefusedWithoutReadingItAll) {
  IpcFrameReader r(65536);
  const std::string big(8192, 'x');
  int pushes = 0;
  Kind k = r.next();
  while (k == Kind::kNeedMore && pushes < 100) {
    r.push(big);
    ++pushes;
    k = r.next();
  }
  EXPECT_EQ(k, Kind::kTooLarge);
  EXPECT_EQ(pushes, 9);  // 65,537 bytes reach past the limit within the ninth read of 8 KiB
  EXPECT_LE(r.pending(), 65536u + 8192u);
}

TEST(IpcFrameReader, BufferDoesNotGrowAcrossManyFrames) {
  IpcFrameReader r(64);
  for (int i = 0; i < 10000; ++i) {
    r.push("{\"type\":\"ping\"}\n");
    ASSERT_EQ(r.next(), Kind::kFrame);
    ASSERT_EQ(r.next(), Kind::kNeedMore);
  }
  EXPECT_EQ(r.pending(), 0u);
}

}  // namespace
}  // namespace tervik::service
