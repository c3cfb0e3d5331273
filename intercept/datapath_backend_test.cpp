#include "intercept/datapath_backend.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "intercept/windivert_test_support.hpp"

namespace tervik::intercept {
namespace {

TEST(DatapathBackendChoice, Values) {
  struct Row {
    std::optional<std::string_view> value;
    DatapathBackend choice;
  } rows[] = {
      {std::nullopt, DatapathBackend::WinDivert},
      {"", DatapathBackend::WinDivert},
      {" WFP-V3 ", DatapathBackend::Callout},
      {"\t wfp\n", DatapathBackend::Callout},
      {"wfp_v3", DatapathBackend::Callout},
      {"Callout", DatapathBackend::Callout},
      {"\xe3\x80\x80" "callout\xc2\xa0", DatapathBackend::Callout},  // Unicode spaces are trimmed too
      {"wfp v3", DatapathBackend::WinDivert},
      {"wfpv3", DatapathBackend::WinDivert},
      {"AUTO", DatapathBackend::Auto},
      {"auto\xff", DatapathBackend::WinDivert},  // not valid Unicode
      {"windivert", DatapathBackend::WinDivert},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.value ? std::string(*r.value) : "<unset>");
    EXPECT_EQ(datapath_backend_from_value(r.value), r.choice);
  }
  ::setenv("TERVIK_DATAPATH_BACKEND", " auto ", 1);
  EXPECT_EQ(datapath_backend_from_env(), DatapathBackend::Auto);
  ::unsetenv("TERVIK_DATAPATH_BACKEND");
  EXPECT_EQ(datapath_backend_from_env(), DatapathBackend::WinDivert);
}

TEST(DatapathBackendChoice, NotifyReachesTheWinDivertDatapath) {
  auto engine = std::make_shared<platform::SimDivertEngine>();
  platform::SimDivertEngine::install(engine);
  auto log = std::make_shared<testing::SinkLog>();
  auto router = std::make_shared<testing::FakeRouter>(log, std::vector<std::uint32_t>{100});
  WindivertDatapathOptions options;
  options.owner_table = [e = engine](std::uint8_t* b, std::uint32_t* size) { return e->udp_table(b, size); };
  auto started = start_windivert_datapath(CorrelatorContext{router, 1}, CaptureConfig{}, options);
  ASSERT_TRUE(started);
  RunningDatapath slot = std::move(*started);
  EXPECT_TRUE(is_running(slot));
  notify_process_exit(slot, 100);
  std::get<std::unique_ptr<WindivertDatapath>>(slot)->stop();
  EXPECT_FALSE(is_running(slot));
}

}  // namespace
}  // namespace tervik::intercept
