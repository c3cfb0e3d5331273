#include "intercept/datapath_backend.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "intercept/windivert/windivert_datapath.hpp"
#include "intercept/windivert/windivert_test_support.hpp"

namespace tervik::intercept {
namespace {

TEST(DatapathBackendChoice, Values) {
  struct Row {
    std::optional<std::string_view> value;
    std::string_view choice;
  } rows[] = {
      {std::nullopt, kAutoBackend},
      {"", kAutoBackend},
      {" \t", kAutoBackend},
      {" WFP-V3 ", kWfpBackendName},
      {"\t wfp\n", kWfpBackendName},
      {"wfp_v3", kWfpBackendName},
      {"Callout", kWfpBackendName},
      {"\xe3\x80\x80"
       "callout\xc2\xa0",
       kWfpBackendName},  // Unicode spaces are trimmed too
      {"wfp v3", kWinDivertBackendName},
      {"wfpv3", kWinDivertBackendName},
      {"AUTO", kAutoBackend},
      {"auto\xff", kAutoBackend},  // not valid Unicode: as if unset
      {"windivert", kWinDivertBackendName},
      {" NFT_TPROXY_IPV4 ", kNftTproxyBackendName},
      {"nft", kNftTproxyBackendName},
      {"Tproxy", kNftTproxyBackendName},
      {"nft tproxy", kWinDivertBackendName},
      {"nft_tproxy_ipv6", kWinDivertBackendName},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.value ? std::string(*r.value) : "<unset>");
    EXPECT_EQ(datapath_backend_from_value(r.value), r.choice);
  }
}

/// A backend that records its starts and stands in a datapath that only knows its name.
struct FakeBackend {
  struct Running final : Datapath {
    explicit Running(std::string_view n) : name_(n), stats_(std::make_shared<DatapathShared>(MonoTime{})) {}
    std::string_view name() const noexcept override { return name_; }
    bool notify_process_exit(std::uint32_t) override { return true; }
    bool is_running() const override { return true; }
    const std::shared_ptr<DatapathShared>& stats() const override { return stats_; }
    void stop() override {}
    std::string_view name_;
    std::shared_ptr<DatapathShared> stats_;
  };
  static DatapathBackend make(std::string_view name, bool available, int& starts) {
    return DatapathBackend{
        name,
        [available, name]() -> std::expected<void, InterceptError> {
          if (available) return {};
          return std::unexpected(InterceptError::io(fmt::format("{} missing", name)));
        },
        [name, &starts](const DatapathStartArgs&) -> std::expected<std::unique_ptr<Datapath>, InterceptError> {
          ++starts;
          return std::make_unique<Running>(name);
        }};
  }
};

TEST(DatapathBackends, AutoTakesTheLinuxCaptureWheneverItRunsElseProbesTheCalloutDriver) {
  struct Row {
    bool nft, callout;
    std::string_view chosen;
    std::vector<BackendNote> notes;
  } rows[] = {
      {true, true, kNftTproxyBackendName, {}},
      {true, false, kNftTproxyBackendName, {}},
      {false,
       true,
       kWfpBackendName,
       {{"Linux capture unavailable", "I/O error: nft_tproxy_ipv4 missing"},
        {"TERVIK_DATAPATH_BACKEND=auto selected WFP Callout v3", ""}}},
      {false,
       false,
       kWinDivertBackendName,
       {{"Linux capture unavailable", "I/O error: nft_tproxy_ipv4 missing"},
        {"WFP Callout v3 unavailable; falling back to WinDivert", "I/O error: wfp_v3 missing"}}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(fmt::format("nft {} callout {}", r.nft, r.callout));
    int starts = 0;
    DatapathBackends table;
    table.add(FakeBackend::make(kNftTproxyBackendName, r.nft, starts));
    table.add(FakeBackend::make(kWfpBackendName, r.callout, starts));
    table.add(FakeBackend::make(kWinDivertBackendName, true, starts));
    auto resolved = table.resolve(kAutoBackend);
    ASSERT_TRUE(resolved);
    EXPECT_EQ(resolved->backend->name, r.chosen);
    EXPECT_EQ(resolved->notes, r.notes);
    auto started = table.start(kAutoBackend, {});
    ASSERT_TRUE(started);
    EXPECT_EQ((*started)->name(), r.chosen);
  }
}

TEST(DatapathBackends, NamedBackendsStartWithoutTheCheckAndUnknownNamesFail) {
  int starts = 0;
  DatapathBackends table;
  table.add(FakeBackend::make(kWfpBackendName, false, starts));
  table.add(FakeBackend::make(kWinDivertBackendName, true, starts));
  EXPECT_EQ(table.names(), (std::vector<std::string_view>{kWfpBackendName, kWinDivertBackendName}));
  auto named = table.start(kWfpBackendName, {});
  ASSERT_TRUE(named);
  EXPECT_EQ((*named)->name(), kWfpBackendName);
  EXPECT_EQ(starts, 1);

  auto unknown = table.start("pcap", {});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "I/O error: unknown datapath backend: pcap");
  DatapathBackends none;
  none.add(FakeBackend::make(kNftTproxyBackendName, false, starts));
  auto nothing = none.start(kAutoBackend, {});
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().message(), "I/O error: no datapath backend available");
}

TEST(DatapathBackends, TheWinDivertDatapathReportsItsNameAndTakesNotifications) {
  auto engine = std::make_shared<platform::SimDivertEngine>();
  platform::SimDivertEngine::install(engine);
  auto log = std::make_shared<testing::SinkLog>();
  auto router = std::make_shared<testing::FakeRouter>(log, std::vector<std::uint32_t>{100});
  WindivertDatapathOptions options;
  options.owner_table = [e = engine](std::uint8_t* b, std::uint32_t* size) { return e->udp_table(b, size); };
  DatapathBackends table;
  table.add(windivert_datapath_backend(options));
  auto started = table.start(kWinDivertBackendName, DatapathStartArgs{router, 1, CaptureConfig{}});
  ASSERT_TRUE(started) << started.error().message();
  std::unique_ptr<Datapath> slot = std::move(*started);
  EXPECT_EQ(slot->name(), kWinDivertBackendName);
  EXPECT_TRUE(slot->is_running());
  EXPECT_TRUE(slot->notify_process_exit(100));
  slot->stop();
  EXPECT_FALSE(slot->is_running());
}

}  // namespace
}  // namespace tervik::intercept
