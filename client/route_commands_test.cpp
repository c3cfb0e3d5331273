#include "client/route_commands.hpp"

#include <gtest/gtest.h>

namespace tervik::client {
namespace {

RouteProfilePage profile(std::string id, bool enabled, std::string mode = "direct",
                         std::vector<std::pair<std::uint32_t, std::optional<double>>> relays = {},
                         bool with_diagnostics = true) {
  RouteProfilePage p;
  p.summary.profile_id = std::move(id);
  p.summary.enabled = enabled;
  p.summary.mode = std::move(mode);
  if (with_diagnostics) {
    ipc::RouteProfileDiagnostics d;
    for (const auto& [rid, total] : relays) {
      ipc::RelayRouteDiagnostic r;
      r.relay_id = rid;
      r.total_ms = total;
      d.relays.push_back(r);
    }
    p.summary.diagnostics = d;
  }
  p.status_text = "texto de " + p.summary.profile_id;
  return p;
}

TEST(RouteCommands, FindGameProfileByCatalogNameIdExecutableOrDefault) {
  const std::vector<RouteProfilePage> profiles = {
      profile("off", false, "direct", {{1, 5.0}}), profile("plain", true, "direct", {}, false),
      profile("withrelays", true, "direct", {{2, 9.0}}), profile("cs2", false)};
  struct Row {
    std::optional<std::string> name;
    std::string found;  // empty: none
  };
  const Row rows[] = {
      {"Counter-Strike 2", "cs2"},  {"  CS2 ", "cs2"},  {"Playing counter-strike 2 now", "cs2"},
      {"cs2.exe", "cs2"},           {"PLAIN", "plain"}, {"unknown game", "withrelays"},
      {std::nullopt, "withrelays"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name.value_or("(none)"));
    const auto* p = find_game_profile(profiles, r.name);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->summary.profile_id, r.found);
  }
  EXPECT_EQ(find_game_profile({profile("a", false), profile("b", false)}, "x"), nullptr) << "all disabled";
  EXPECT_EQ(find_game_profile({profile("plain", true, "direct", {}, false)}, "x")->summary.profile_id, "plain");
}

TEST(RouteCommands, RelayIndexFromTheModeTextOrTheLowestTotal) {
  struct Row {
    const char* mode;
    std::optional<std::uint32_t> picked;
  };
  const Row rows[] = {
      {"relay_7", 7}, {"relay_+7", 7}, {"relay_-7", 3}, {"relay_", 3}, {"relay_7a", 3}, {"relay_99", 3}, {"direct", 3},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.mode);
    const auto p = profile("cs2", true, r.mode, {{5, std::nullopt}, {7, 30.0}, {3, 20.0}, {4, 20.0}});
    const auto* relay = parse_relay_index(p.summary);
    ASSERT_NE(relay, nullptr);
    EXPECT_EQ(relay->relay_id, *r.picked);
  }
  EXPECT_EQ(parse_relay_index(profile("cs2", true, "relay_1", {}, false).summary), nullptr);
  EXPECT_EQ(
      parse_relay_index(profile("cs2", true, "relay_1", {{5, std::nullopt}, {6, std::nullopt}}).summary)->relay_id, 5u)
      << "no totals: the first relay";
}

TEST(RouteCommands, ComparisonFromAMultipathSession) {
  ipc::IpcResponse::Status status;
  ipc::SessionStatus s;
  s.game_name = "Counter-Strike 2";
  domain::MultipathSnapshot mp;
  mp.active_path = 1;
  domain::PathStatsSnapshot p0;
  p0.path_id = 0;
  p0.srtt_ms = 12.34;
  p0.probes_acked = 99;
  p0.probes_lost = 1;
  p0.loss_rate = 0.012345;
  domain::PathStatsSnapshot p1;
  p1.path_id = 1;
  mp.paths = {p0, p1};
  s.stats.multipath = mp;
  status.sessions.push_back(s);
  auto c = build_route_comparison(&status, {}, std::nullopt);
  EXPECT_EQ(c.game_name, "Counter-Strike 2");
  EXPECT_EQ(c.mode, "Multi-caminho (2 caminhos)");
  EXPECT_EQ(c.optimized.rtt_ms, 12.3) << "the active path has no RTT: the first that has one";
  EXPECT_EQ(c.optimized.loss_pct, 1.23);
  ASSERT_EQ(c.paths.size(), 2u);
  EXPECT_EQ(c.paths[0].name, "Caminho principal");
  EXPECT_EQ(c.paths[0].loss_pct, 1.2);
  EXPECT_EQ(c.paths[1].name, "Caminho 2");
  EXPECT_EQ(c.hysteresis.state, "Sessão ativa");
  EXPECT_EQ(c.hysteresis.sustained_samples, 5u);

  status.sessions[0].stats.multipath->mode = domain::MultipathMode::Inhibited;
  status.sessions[0].stats.multipath->paths.clear();
  c = build_route_comparison(&status, {}, std::nullopt);
  EXPECT_EQ(c.mode, "Caminho único");
  EXPECT_TRUE(c.paths.empty());

  auto direct = profile("cs2", true, "direct", {{1, 9.96}});
  direct.summary.diagnostics->direct_p50_ms = 10.04;
  c = build_route_comparison(&status, {direct}, "cs2");
  EXPECT_EQ(c.direct.rtt_ms, 10.0);
  EXPECT_EQ(c.optimized.rtt_ms, 10.0);
  EXPECT_EQ(c.gain_pct, 0.8) << "from the unrounded times";
}

}  // namespace
}  // namespace tervik::client
