#include "platform/adapter_cache.hpp"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "testing/wait.hpp"

namespace tervik::platform {
namespace {

class CountingSystem final : public AdapterSystem {
 public:
  std::expected<std::vector<AdapterRecord>, std::error_code> adapters() override {
    ++reads;
    if (fail) return std::unexpected(std::make_error_code(std::errc::io_error));
    return std::vector<AdapterRecord>{AdapterRecord{static_cast<std::uint32_t>(reads), kIfTypeEthernet, "eth"}};
  }
  std::expected<std::uint32_t, std::error_code> route_source_address(std::uint32_t, std::uint16_t) override {
    ++routes;
    return 0x0A000002;
  }
  std::expected<std::uint32_t, std::error_code> best_interface(std::uint32_t) override { return 2; }
  int reads = 0;
  int routes = 0;
  bool fail = false;
};

class HandCounter final : public ChangeCounter {
 public:
  std::optional<std::uint64_t> generation() const override { return value; }
  std::optional<std::uint64_t> value = 0;
};

// The list is read once per change: questions between changes are answered from the last read; a change, a
// failed read or a watch that cannot tell changes makes the next question read again. Route questions always go
// to the system.
TEST(CachedAdapterSystem, ReadsTheAdaptersOncePerChange) {
  struct Step {
    const char* why;
    std::optional<std::uint64_t> generation;
    bool fail;
    int reads_after;
  };
  const Step steps[] = {
      {"first question", 0, false, 1},
      {"no change", 0, false, 1},
      {"still none", 0, false, 1},
      {"a change", 1, false, 2},
      {"answered from it", 1, false, 2},
      {"a read that fails", 2, true, 3},
      {"is not kept", 2, false, 4},
      {"kept once it succeeds", 2, false, 4},
      {"changes cannot be watched", std::nullopt, false, 5},
      {"read every time then", std::nullopt, false, 6},
  };
  auto system = std::make_shared<CountingSystem>();
  auto counter = std::make_shared<HandCounter>();
  CachedAdapterSystem cache(system, counter);
  for (const auto& s : steps) {
    SCOPED_TRACE(s.why);
    counter->value = s.generation;
    system->fail = s.fail;
    const auto got = cache.adapters();
    EXPECT_EQ(got.has_value(), !s.fail);
    EXPECT_EQ(system->reads, s.reads_after);
    if (got) {
      ASSERT_EQ(got->size(), 1u);
    }
  }
  (void)cache.route_source_address(0x01010101, 53);
  (void)cache.route_source_address(0x01010101, 53);
  EXPECT_EQ(system->routes, 2);
}

// In a network namespace of its own, bringing loopback up is a change the watch reports.
TEST(NetworkChangeWatch, ALinkChangeMovesTheGeneration) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace of its own";
  bool skipped = false;
  std::thread([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      skipped = true;
      return;
    }
    NetworkChangeWatch watch;
    const auto before = watch.generation();
    ASSERT_TRUE(before.has_value());
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    ifreq req{};
    std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
    ASSERT_EQ(::ioctl(fd, SIOCGIFFLAGS, &req), 0);
    req.ifr_flags = static_cast<short>(req.ifr_flags | IFF_UP);
    ASSERT_EQ(::ioctl(fd, SIOCSIFFLAGS, &req), 0);
    ::close(fd);
    // The watch's thread reads the notification on its own: wait for it (the limit only guards against a hang).
    EXPECT_TRUE(testing::eventually([&] { return watch.generation().value_or(0) > *before; }));
  }).join();
  if (skipped) GTEST_SKIP() << "network namespaces are not available";
}

}  // namespace
}  // namespace tervik::platform
