#include "intercept/udp_bind_watch.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <vector>

#include "common/log.hpp"
#include "intercept/udp_owner_table.hpp"

namespace tervik::intercept {
namespace {

using namespace std::chrono_literals;
using platform::SimDivertEngine;

TEST(BindReportThrottle, OncePerProcessPerInterval) {
  BindReportThrottle t(16, 4096, 30s);
  const MonoTime t0{};
  struct Step {
    std::uint32_t pid;
    std::chrono::seconds at;
    bool reported;
    const char* why;
  } steps[] = {
      {4, 0s, false, "system process"}, {5, 0s, true, "first bind"}, {5, 10s, false, "10 s later"},
      {5, 31s, true, "31 s after the report"}, {5, 60s, false, "29 s after the last report"},
      {6, 60s, true, "another process"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.why);
    EXPECT_EQ(t.should_report(s.pid, t0 + s.at), s.reported);
  }
}

TEST(BindReportThrottle, FullTablePrunesTheOldestQuarterPlusOne) {
  BindReportThrottle t(8192, 4096, 30s);
  const MonoTime t0{};
  for (std::uint32_t i = 0; i < 4096; ++i) ASSERT_TRUE(t.should_report(100 + i, t0 + std::chrono::milliseconds(i)));
  ASSERT_TRUE(t.should_report(99999, t0 + 5s));
  EXPECT_EQ(t.size(), 4096u - 1025u + 1u);
  EXPECT_FALSE(t.contains(100 + 1024));  // the 1025 oldest are gone
  EXPECT_TRUE(t.contains(100 + 1025));
  EXPECT_TRUE(t.contains(99999));
  // Entries at least 30 s old are dropped first, before any young one.
  BindReportThrottle u(16, 4, 30s);
  ASSERT_TRUE(u.should_report(10, t0));
  ASSERT_TRUE(u.should_report(11, t0 + 40s));
  ASSERT_TRUE(u.should_report(12, t0 + 41s));
  ASSERT_TRUE(u.should_report(13, t0 + 42s));
  ASSERT_TRUE(u.should_report(14, t0 + 43s));
  EXPECT_FALSE(u.contains(10));
  EXPECT_EQ(u.size(), 4u);
}

// ---- owner table ------------------------------------------------------------------------------------------

UdpTableSource table_of(std::vector<platform::UdpTableRow> rows) {
  return [rows](std::uint8_t* b, std::uint32_t* size) { return platform::encode_udp_table(rows, b, size); };
}

TEST(UdpOwnerTable, RowsAndExclusivePorts) {
  const auto source = table_of({{0, 0, 100}, {0, 3478, 100}, {0x7F000001, 27015, 100}, {0, 27015, 100},
                                {0, 3478, 200}, {0, 5000, 200}});
  const auto rows = query_udp_owner_table(source);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 6u);
  EXPECT_EQ((*rows)[2], (platform::UdpTableRow{0x7F000001, 27015, 100}));
  const auto owned = owned_udp_ports(100, source);
  ASSERT_TRUE(owned);
  EXPECT_EQ(*owned, std::vector<std::uint16_t>{27015});
  EXPECT_EQ(*owned_udp_ports(300, source), std::vector<std::uint16_t>{});
  const auto snap = snapshot_udp_owners(source);
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->pairs[1], (std::pair<std::uint16_t, std::uint32_t>{3478, 100}));
}

TEST(UdpOwnerTable, GrowthLoopAndErrors) {
  int calls = 0;
  std::vector<std::uint32_t> sizes_seen;
  // Asks for 70,000 bytes once, then fills a table with two rows.
  UdpTableSource grows = [&](std::uint8_t* b, std::uint32_t* size) -> std::uint32_t {
    ++calls;
    sizes_seen.push_back(*size);
    if (*size < 70'000) {
      *size = 70'000;
      return platform::win32::kInsufficientBuffer;
    }
    const std::vector<platform::UdpTableRow> rows{{0, 1, 2}, {0, 3, 4}};
    return platform::encode_udp_table(rows, b, size);
  };
  auto rows = query_udp_owner_table(grows);
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->size(), 2u);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(sizes_seen, (std::vector<std::uint32_t>{65'536, 70'000}));

  UdpTableSource never_enough = [](std::uint8_t*, std::uint32_t* size) -> std::uint32_t {
    *size = 70'000;
    return platform::win32::kInsufficientBuffer;
  };
  auto e = query_udp_owner_table(never_enough);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error(), "GetExtendedUdpTable returned Win32 error code 122");

  auto missing = query_udp_owner_table(UdpTableSource{});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "GetExtendedUdpTable not found in iphlpapi.dll");
  EXPECT_FALSE(snapshot_udp_owners(UdpTableSource{}));

  // A count that claims more rows than were written yields only the complete rows.
  UdpTableSource lying = [](std::uint8_t* b, std::uint32_t* size) -> std::uint32_t {
    const std::vector<platform::UdpTableRow> two{{0, 1, 2}, {0, 3, 4}};
    const auto r = platform::encode_udp_table(two, b, size);
    store_le32(b, 1000);
    *size -= 6;  // the second row is cut short
    return r;
  };
  rows = query_udp_owner_table(lying);
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->size(), 1u);

  UdpTableSource empty = [](std::uint8_t* b, std::uint32_t* size) -> std::uint32_t {
    return platform::encode_udp_table({}, b, size);
  };
  rows = query_udp_owner_table(empty);
  ASSERT_TRUE(rows);
  EXPECT_TRUE(rows->empty());
}

// ---- the watch thread on the simulated engine -------------------------------------------------------------

struct RecordingConsumer : BindConsumer {
  bool classify_process(std::uint32_t pid) override {
    std::lock_guard lock(mu);
    pids.push_back(pid);
    cv.notify_all();
    return pid != 6;
  }
  void signal() override {
    std::lock_guard lock(mu);
    ++signals;
  }
  bool wait_for(std::size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 5s, [&] { return pids.size() >= n; });
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::uint32_t> pids;
  int signals = 0;
};

TEST(UdpBindWatch, ReportsBindsAndStopsQuietly) {
  auto engine = std::make_shared<SimDivertEngine>();
  SimDivertEngine::install(engine);
  log::CaptureSink sink;

  auto handle = open_socket_handle("udp and event == BIND and processId != 1", -20);
  ASSERT_TRUE(handle);
  auto consumer = std::make_shared<RecordingConsumer>();
  {
    UdpBindWatch watch = start_udp_bind_watch(std::move(*handle), consumer, UdpBindWatchConfig{});
    ASSERT_TRUE(engine->bind(4, 1000));   // system process: ignored
    ASSERT_TRUE(engine->bind(1, 1001));   // the service itself: filtered out
    ASSERT_TRUE(engine->bind(5, 1002));
    ASSERT_TRUE(engine->bind(5, 1003));   // same process within 30 s
    ASSERT_TRUE(engine->bind(6, 1004));
    ASSERT_TRUE(consumer->wait_for(2));
  }  // stop while blocked in the receive
  EXPECT_EQ(consumer->pids, (std::vector<std::uint32_t>{5, 6}));
  EXPECT_EQ(consumer->signals, 1);
  EXPECT_EQ(engine->open_handle_count(platform::DivertLayer::Socket), 0u);
  EXPECT_EQ(sink.text().find("UDP bind watch stopped"), std::string::npos);
}

}  // namespace
}  // namespace tervik::intercept
