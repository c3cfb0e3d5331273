#include "intercept/capture_registry.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <boost/asio/io_context.hpp>

#include "common/hex.hpp"

namespace tervik::intercept {
namespace {

TEST(CaptureRegistry, DefaultConfigAndEmptyRegistry) {
  const CaptureConfig c;
  EXPECT_EQ(c.excluded_ports, (std::vector<std::uint16_t>{53, 80, 443, 853}));
  EXPECT_EQ(c.windivert_option, 0);
  EXPECT_EQ(c.callout_option, 0);

  boost::asio::io_context io;
  CaptureRegistry a(io.get_executor(), nullptr, c);
  CaptureRegistry b(io.get_executor(), nullptr, c);
  EXPECT_NE(a.id_keys(), b.id_keys());  // drawn per registry
  auto lock = a.lock();
  EXPECT_TRUE(a.state_locked().games.empty());
  a.state_locked().games["cs2"].spec.profile_id = "cs2";
  EXPECT_EQ(a.state_locked().games.at("cs2").multi_internet, nullptr);  // off: one path
}

// Chooses what it was told and counts the questions.
class FixedPreference final : public SecondaryPathPreference {
 public:
  explicit FixedPreference(std::optional<SecondaryInterface> answer) : answer_(std::move(answer)) {}
  std::optional<SecondaryInterface> choose_secondary(const RouteInterface& primary) const override {
    asked.push_back(primary);
    return answer_;
  }
  mutable std::vector<RouteInterface> asked;

 private:
  std::optional<SecondaryInterface> answer_;
};

TEST(CaptureRegistry, MatchPathInterfacesAsksEachRoutedGamesPreference) {
  boost::asio::io_context io;
  CaptureRegistry registry(io.get_executor(), nullptr, CaptureConfig{});
  auto lock = registry.lock();
  auto& state = registry.state_locked();
  const auto wifi2 = std::make_shared<FixedPreference>(SecondaryInterface{8, "Wi-Fi 2"});
  const auto off = std::make_shared<FixedPreference>(std::nullopt);
  state.games["cs2"].multi_internet = wifi2;
  state.games["dota2"].multi_internet = off;
  state.games["valorant"];  // no preference handed over yet
  for (const auto& [pid, game] : std::vector<std::pair<std::uint32_t, std::string>>{
           {30, "cs2"}, {10, "dota2"}, {20, "valorant"}, {40, "unknown"}}) {
    state.processes[pid].pid = pid;
    state.processes[pid].profile_id = game;
  }

  const RouteInterface route{0x0a000002, 3};
  const auto matches = match_path_interfaces(state, route, SecondaryChoices({wifi2, off, wifi2}, route));
  ASSERT_EQ(matches.size(), 2u) << "processes of games without a preference are skipped";
  EXPECT_EQ(matches[0].secondary, std::nullopt) << "pid 10 first, in table order: dota2 chooses none";
  EXPECT_EQ(matches[1].secondary, (SecondaryInterface{8, "Wi-Fi 2"}));
  EXPECT_EQ(wifi2->asked, std::vector<RouteInterface>{route}) << "each preference is asked once";

  // Without a default route every session loses its second path and no preference is asked.
  const RouteInterface none{0x0a000002, 0};
  const auto without = match_path_interfaces(state, none, SecondaryChoices({wifi2, off}, none));
  ASSERT_EQ(without.size(), 2u);
  EXPECT_FALSE(without[0].secondary || without[1].secondary);
  EXPECT_EQ(wifi2->asked.size(), 1u);
}

TEST(CaptureRegistry, ProcessSessionIdHashesFieldsLittleEndian) {
  // SipHash-1-3 with key 00..0f over 20 bytes; the reference value is the hash of the same bytes laid out
  // by hand, so a change of field order or endianness shows.
  SipKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
  const Bytes by_hand = *from_hex("78563412" "0807060504030201" "07000000" "0200000a");
  const std::string id = process_session_id(key, 0x12345678, 0x0102030405060708, 7, 0x0a000002);
  EXPECT_EQ(id, fmt::format("{:016x}", siphash13(key, by_hand)));
  EXPECT_EQ(id.size(), 16u);
  EXPECT_TRUE(is_lower_hex(id));
  EXPECT_NE(id, process_session_id(key, 0x12345678, 0x0102030405060708, 8, 0x0a000002));
}

}  // namespace
}  // namespace tervik::intercept
