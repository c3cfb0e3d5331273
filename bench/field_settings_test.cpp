#include "bench/field_settings.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "catalog/compiled_profiles.hpp"
#include "common/temp_dir_for_test.hpp"
#include "safety/process_rules.hpp"

namespace tervik::bench {
namespace {

BenchOptions opts(std::initializer_list<std::pair<const char*, const char*>> list) {
  BenchOptions out;
  for (const auto& [name, value] : list) {
    out.push_back({name, value ? std::optional<std::string>(value) : std::nullopt});
  }
  return out;
}

class FieldSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override { std::ofstream(bearer_path()) << "  \t0123456789abcdefghijklmnopqrstuvwxyz\r\n"; }
  std::string bearer_path() const { return (dir_.path() / "bearer").string(); }
  // Every required option, then `extra`.
  BenchOptions full(std::initializer_list<std::pair<const char*, const char*>> extra = {}) const {
    BenchOptions o = opts({{"control", "https://control.test"},
                           {"cert", "c.pem"},
                           {"key", "k.pem"},
                           {"relay-ca", "r.pem"},
                           {"control-ca", "cc.pem"}});
    o.push_back({"bearer-file", bearer_path()});
    for (const auto& e : opts(extra)) o.push_back(e);
    return o;
  }
  TempDirForTest dir_;
};

TEST_F(FieldSettingsTest, OptionsAreCheckedInOrderAndTheFirstFaultIsReported) {
  const std::string missing_file = (dir_.path() / "absent").string();
  struct Row {
    BenchOptions options;
    std::string error;
    const char* why;
  };
  const Row rows[] = {
      {{}, "--control is required", "nothing given"},
      {opts({{"control", nullptr}, {"cert", "c"}}), "--control is required", "flag form has no value"},
      {opts({{"control", "u"}}), "--cert is required", "then cert"},
      {opts({{"control", "u"}, {"cert", "c"}}), "--key is required", "then key"},
      {opts({{"control", "u"}, {"cert", "c"}, {"key", "k"}}), "--relay-ca is required", "then relay-ca"},
      {opts({{"control", "u"}, {"cert", "c"}, {"key", "k"}, {"relay-ca", "r"}}), "--bearer-file is required",
       "bearer-file before control-ca"},
      {opts({{"control", "u"}, {"cert", "c"}, {"key", "k"}, {"relay-ca", "r"}, {"bearer-file", missing_file.c_str()}}),
       "bearer: No such file or directory", "the bearer file is read before control-ca is asked for"},
      {opts({{"control", "u"}, {"cert", "c"}, {"key", "k"}, {"relay-ca", "r"}, {"bearer-file", bearer_path().c_str()}}),
       "--control-ca is required", "control-ca only after the bearer was read"},
      {full({{"secs", "x"}}), "--secs: invalid value `x`", "bad secs"},
      {full({{"secs", "-1"}}), "--secs: invalid value `-1`", "signed secs"},
      {full({{"secs", "604801"}}), "--secs: 604801 is above the limit of 604800", "secs above a week"},
      {full({{"wait-game", "18446744073709551616"}}), "--wait-game: invalid value `18446744073709551616`",
       "wait-game beyond 64 bits"},
      {full({{"wait-game", "604801"}}), "--wait-game: 604801 is above the limit of 604800", "wait-game above a week"},
      {full({{"secs", "x"}, {"exclude-ports", "nonsense"}}), "--secs: invalid value `x`",
       "bad ports are skipped, never an error"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    const auto s = read_field_settings(r.options);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error(), r.error);
  }
}

TEST_F(FieldSettingsTest, DefaultsAndTheTrimmedBearer) {
  const auto s = read_field_settings(full());
  ASSERT_TRUE(s.has_value()) << s.error();
  EXPECT_EQ(s->control_url, "https://control.test");
  EXPECT_EQ(s->bearer.expose(), "0123456789abcdefghijklmnopqrstuvwxyz");
  EXPECT_EQ(s->game, "cs2.exe");
  EXPECT_EQ(s->profile, "cs2");
  EXPECT_EQ(s->region, "BR");
  EXPECT_EQ(s->exclude_ports, (std::vector<std::uint16_t>{53, 80, 443, 853}));
  EXPECT_EQ(s->secs, 300u);
  EXPECT_EQ(s->wait_game_secs, 900u);
  EXPECT_FALSE(s->ready_file.has_value());
  EXPECT_GT(s->started_at_ms, 0u);

  const auto given = read_field_settings(full({{"game", "Other.exe"},
                                               {"profile", "other"},
                                               {"region", "US"},
                                               {"exclude-ports", "7,8"},
                                               {"secs", "+604800"},
                                               {"wait-game", "0"},
                                               {"ready-file", "/x/ready"}}));
  ASSERT_TRUE(given.has_value()) << given.error();
  EXPECT_EQ(given->secs, 604800u);
  EXPECT_EQ(given->wait_game_secs, 0u);
  EXPECT_EQ(given->exclude_ports, (std::vector<std::uint16_t>{7, 8}));
  EXPECT_EQ(given->ready_file, "/x/ready");
  EXPECT_EQ(given->game_profile.id, "other");
  EXPECT_EQ(given->game_profile.exclude_ports, (std::vector<std::uint16_t>{7, 8}));
}

TEST(FieldExcludePorts, PiecesThatAreNotPortsAreSkipped) {
  struct Row {
    const char* text;
    std::vector<std::uint16_t> ports;
  };
  const Row rows[] = {
      {"53, 80,,x,70000,+443", {53, 80, 443}},
      {"", {}},
      {"65535,65536,0,-1,+,00080,000080", {65535, 0, 80}},
      {"53,53, 53 ", {53, 53, 53}},
      {"\t853\t", {853}},
      {"1 2,3x,++4", {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(parse_exclude_ports(r.text), r.ports);
  }
}

TEST(FieldGameProfile, TheBuiltInProfileWinsOverGameAndOtherProfilesUseGame) {
  const auto& compiled = catalog::compiled_game_profiles();
  const auto cs2 = std::find_if(compiled.begin(), compiled.end(), [](const auto& p) { return p.id == "cs2"; });
  ASSERT_NE(cs2, compiled.end());

  const catalog::GameProfile known = field_game_profile("cs2", "Unrelated.exe", {27015});
  EXPECT_EQ(safety::build_process_rules(known), safety::build_process_rules(*cs2)) << "--game changes nothing";
  EXPECT_EQ(known.exclude_ports, (std::vector<std::uint16_t>{27015}));
  EXPECT_EQ(known.version, kFieldProfileVersion);

  const safety::ProcessRuleSet made = safety::build_process_rules(field_game_profile("field", "  Fake Game.EXE ", {}));
  EXPECT_EQ(made.id, "field");
  EXPECT_EQ(made.executables, (std::vector<std::string>{"fake game.exe"}));
  EXPECT_EQ(made.origins, (std::vector<std::string>{safety::normalise_origin_suffix("  Fake Game.EXE ")}));
  EXPECT_TRUE(safety::rules_match_process_path(made, "/tmp/run/Fake Game.EXE")) << "anywhere the game is copied";
  EXPECT_FALSE(safety::rules_match_process_path(made, "/tmp/run/other.exe"));

  const safety::ProcessRuleSet blank = safety::build_process_rules(field_game_profile("field", "  ", {}));
  EXPECT_TRUE(blank.executables.empty());
  EXPECT_TRUE(blank.origins.empty());
}

TEST(FieldAcceptance, OverlayShareOfBytes) {
  EXPECT_EQ(overlay_bytes_pct(990, 10), 99.0);
  EXPECT_EQ(overlay_bytes_pct(0, 0), std::nullopt);
  EXPECT_EQ(overlay_bytes_pct(0, 5), 0.0);
  EXPECT_EQ(overlay_bytes_pct(UINT64_MAX, UINT64_MAX), 50.0) << "the sum of two counters must not wrap";
}

}  // namespace
}  // namespace tervik::bench
