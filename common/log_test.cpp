#include "common/log.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "common/env.hpp"

namespace tervik::log {
namespace {

TEST(LogFilter, DirectivesTable) {
  struct Row {
    std::optional<std::string> env;  // SPDLOG_LEVEL; nullopt = unset
    Level level;
    const char* target;
    bool enabled;
  };
  const Row rows[] = {
      {std::nullopt, Level::info, "tervik_svc", true},
      {std::nullopt, Level::debug, "tervik_svc", false},
      {"debug", Level::debug, "tervik_svc", true},
      {"WARN", Level::info, "tervik_svc", false},
      {"warn,tervik_svc=debug", Level::debug, "tervik_svc", true},
      {"warn,tervik_svc=debug", Level::debug, "tervik_svc::ipc", true},
      {"warn,tervik_svc=debug", Level::debug, "tervik_svcx", false},
      {"tervik_svc=debug,tervik_svc::ipc=error", Level::warn, "tervik_svc::ipc", false},
      {"tervik_svc=debug,tervik_svc::ipc=error", Level::info, "intercept", true},
      {"off", Level::error, "tervik_svc", false},
      {"verbose", Level::debug, "tervik_svc", false},  // does not parse: info everywhere
      {"verbose", Level::info, "tervik_svc", true},
      {"debug,a=nope", Level::debug, "a", false},
      {"", Level::info, "a", true},
      {"\xFF", Level::info, "a", true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.env.value_or("<unset>") + " " + r.target);
    MapEnvironment env;
    if (r.env) {
      ASSERT_TRUE(env.set(kFilterVariable, *r.env));
    }
    EXPECT_EQ(Filter::from_env(env).enabled(r.level, r.target), r.enabled);
  }
}

TEST(LogFilter, FolderTargetsSitUnderTheRootTarget) {
  static_assert(folder_target<"platform"> == "tervik_svc::platform");
  static_assert(folder_target<"intercept"> == "tervik_svc::intercept");
  const auto filter = Filter::parse("warn,tervik_svc=debug,tervik_svc::platform=error");
  ASSERT_TRUE(filter);
  EXPECT_TRUE(filter->enabled(Level::debug, folder_target<"intercept">));
  EXPECT_FALSE(filter->enabled(Level::warn, folder_target<"platform">));
  EXPECT_TRUE(filter->enabled(Level::error, folder_target<"platform">));
}

TEST(Log, CaptureSinkRecordsStructuredEventsThatPassTheFilter) {
  set_filter(Filter(Level::info));
  CaptureSink sink;
  info("tervik_svc", "tervik-svc starting", {field("worker_threads", 4), field("v2_dir", "/x/v2")});
  debug("tervik_svc", "hidden");
  warn("tervik_svc", "IPC pipe connect failed", {field("error", "boom")});
  const auto events = sink.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].level, Level::info);
  EXPECT_EQ(events[0].target, "tervik_svc");
  EXPECT_EQ(events[0].field("worker_threads"), "4");
  EXPECT_EQ(sink.text(),
            "INFO tervik_svc: tervik-svc starting worker_threads=4 v2_dir=/x/v2\n"
            "WARN tervik_svc: IPC pipe connect failed error=boom\n");
  ASSERT_TRUE(sink.find("IPC pipe connect failed"));
  EXPECT_FALSE(sink.find("hidden"));
}

TEST(Log, SecretsPrintRedacted) {
  set_filter(Filter(Level::info));
  CaptureSink sink;
  const SecretString token("0123456789abcdef0123456789abcdef");
  Secret<4> key(std::array<std::uint8_t, 4>{1, 2, 3, 4});
  info("tervik_svc", "secrets", {field("token", token), field("key", key)});
  EXPECT_EQ(sink.text(), "INFO tervik_svc: secrets token=[REDACTED] key=[REDACTED]\n");
}

TEST(Log, FilterChangesReachThreadsThatAskWhileItChanges) {
  // Two filters that agree on one answer and differ on another. Readers ask both on every pass; the writer
  // swaps filters and, after each swap, waits until every reader has seen it.
  const Filter quiet(Level::info);
  const Filter loud = *Filter::parse("warn,tervik_svc::platform=debug");
  constexpr std::string_view kTarget = "tervik_svc::platform";
  constexpr int kReaders = 3, kRounds = 100;

  CaptureSink sink;  // emit() runs beside set_filter too
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::vector<std::atomic<int>> seen(kReaders);  // last answer for debug: 0 / 1; -1 before the first pass
  for (auto& s : seen) s.store(-1);
  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.emplace_back([&, i] {
      while (!stop.load(std::memory_order_relaxed)) {
        if (!enabled(Level::info, kTarget)) torn.fetch_add(1);  // both filters let info pass
        const int debug_on = enabled(Level::debug, kTarget) ? 1 : 0;
        if (seen[i].exchange(debug_on) != debug_on) debug(kTarget, "filter change seen");
        std::this_thread::yield();
      }
    });
  }
  for (int round = 0; round < kRounds; ++round) {
    const int expected = round % 2;
    set_filter(expected ? loud : quiet);
    for (auto& s : seen) {
      while (s.load() != expected) std::this_thread::yield();
    }
  }
  stop.store(true);
  for (auto& t : readers) t.join();
  set_filter(Filter(Level::info));
  EXPECT_EQ(torn.load(), 0);
  EXPECT_TRUE(enabled(Level::info, kTarget));
  EXPECT_FALSE(enabled(Level::debug, kTarget));
}

}  // namespace
}  // namespace tervik::log

namespace tervik::log {
namespace {

TEST(Log, InitWritesOneTimeStampedLineAnEventToStandardError) {
  MapEnvironment env{{std::string(kFilterVariable), "warn"}};
  init(env);
  testing::internal::CaptureStderr();
  info("tervik_svc", "filtered out");
  warn("tervik_svc", "IPC pipe connect failed", {field("error", "boom")});
  const std::string out = testing::internal::GetCapturedStderr();
  set_filter(Filter(Level::info));
  EXPECT_TRUE(testing::internal::RE::FullMatch(
      out,
      "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6}Z WARN tervik_svc: IPC pipe connect "
      "failed error=boom\n"))
      << out;
}

}  // namespace
}  // namespace tervik::log
