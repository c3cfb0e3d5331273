#include "hub/route_status.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace tervik::hub {
namespace {

supervision::RouteStatus session_report(std::optional<std::uint32_t> relay, std::string text, std::uint64_t since) {
  supervision::RouteStatus r;
  r.observed_at_ms = 5'000;
  r.effective.mode = relay ? ipc::EffectiveRouteMode::Relay : ipc::EffectiveRouteMode::FailsafeDirect;
  r.effective.relay_id = relay;
  r.effective.since_ms = since;
  r.effective.reason = "effective-route reason";
  r.status_text = std::move(text);
  return r;
}

ipc::RouteProfileDiagnostics diagnostics_with(double direct_ms) {
  ipc::RouteProfileDiagnostics d;
  d.direct_p50_ms = direct_ms;
  return d;
}

TEST(RouteStatus, IdleReasonsInOrder) {
  struct Row {
    bool switch_on, active, session;
    std::optional<std::string_view> reason;
  };
  const Row rows[] = {
      {true, false, false, "killswitch"},  // kill switch and disabled profile at once
      {true, false, true, "killswitch"},       {false, false, true, "profile_disabled"},
      {false, true, false, "no_game_traffic"}, {false, true, true, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(fmt::format("switch {} active {} session {}", row.switch_on, row.active, row.session));
    RouteStatusInputs in;
    in.switch_on = row.switch_on;
    in.active = row.active;
    if (row.session) in.session = session_report(1, "best_relay", 1);
    EXPECT_EQ(idle_reason(in), row.reason);
  }
}

TEST(RouteStatus, AnIdleGameKeepsModeAndSinceUntilTheReasonChanges) {
  RouteProfileState state;
  state.mode = "relay_9";
  state.reason = "best_relay";
  state.scope = "eu";
  state.sticky_direct_flows = 4;
  RouteStatusInputs in;
  in.active = true;
  in.now_ms = 1'000;
  record_route_status(state, in);
  EXPECT_EQ(state.effective.mode, ipc::EffectiveRouteMode::Idle);
  EXPECT_EQ(state.effective.reason, "no_game_traffic");
  EXPECT_EQ(state.effective.since_ms, 1'000u);
  EXPECT_FALSE(state.effective.relay_id);
  EXPECT_EQ(state.sticky_direct_flows, 0u);
  EXPECT_EQ(state.mode, "relay_9") << "the last session's mode stays";
  EXPECT_EQ(state.reason, "best_relay");
  EXPECT_EQ(state.scope, "eu");

  in.now_ms = 3'000;
  record_route_status(state, in);
  EXPECT_EQ(state.effective.since_ms, 1'000u) << "same reason: the instant it became idle stays";

  in.switch_on = true;
  in.now_ms = 5'000;
  record_route_status(state, in);
  EXPECT_EQ(state.effective.reason, "killswitch");
  EXPECT_EQ(state.effective.since_ms, 5'000u);
}

TEST(RouteStatus, ASessionSetsTheRelayModeItsReasonAndObservation) {
  struct Row {
    std::optional<std::uint32_t> relay;
    std::string mode;
  };
  const Row rows[] = {{42, "relay_42"}, {17, "relay_17"}, {std::nullopt, "failsafe_direct"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.mode);
    RouteProfileState state;
    state.scope = "eu";
    RouteStatusInputs in;
    in.active = true;
    in.now_ms = 9'000;
    in.session = session_report(row.relay, "best_relay_estimated", 2'000);
    in.sticky_direct_flows = 3;
    record_route_status(state, in);
    EXPECT_EQ(state.mode, row.mode);
    EXPECT_EQ(state.reason, "best_relay_estimated") << "the router's text, not the effective route's reason";
    EXPECT_FALSE(state.scope);
    EXPECT_EQ(state.observed_at_ms, 5'000u);
    EXPECT_EQ(state.sticky_direct_flows, 3u);
    EXPECT_EQ(state.effective.relay_id, row.relay);
    EXPECT_EQ(state.effective.since_ms, 2'000u) << "the session's own since_ms";
  }
}

TEST(RouteStatus, DiagnosticsAreReplacedOnlyByAReportThatCarriesThem) {
  RouteProfileState state;
  state.diagnostics = diagnostics_with(10.0);
  RouteStatusInputs in;
  in.active = true;
  in.session = session_report(3, "best_relay", 1);
  record_route_status(state, in);
  EXPECT_EQ(state.diagnostics, diagnostics_with(10.0)) << "a report without diagnostics leaves them";

  in.session->diagnostics = diagnostics_with(20.0);
  record_route_status(state, in);
  EXPECT_EQ(state.diagnostics, diagnostics_with(20.0));

  // The session ends; the router the capture holds ready brings its own diagnostics.
  in.session.reset();
  in.capture_router = session_report(std::nullopt, "", 1);
  record_route_status(state, in);
  EXPECT_EQ(state.diagnostics, diagnostics_with(20.0));
  in.capture_router->diagnostics = diagnostics_with(30.0);
  record_route_status(state, in);
  EXPECT_EQ(state.diagnostics, diagnostics_with(30.0));
  EXPECT_EQ(state.mode, "relay_3") << "the last session's mode stays while idle";
  EXPECT_EQ(state.effective.mode, ipc::EffectiveRouteMode::Idle);
}

class RecordingRouter final : public RoutedGame {
 public:
  void set_destination_classes(std::shared_ptr<const routing::DestinationClassIndex> index) override {
    classes = index;
  }
  void set_exit_scope(const ipc::ExitScope& s) override { scope = s; }
  void set_redundancy_mode(domain::MultipathPolicy p) override { policy = p; }
  [[nodiscard]] supervision::RouteStatus route_report() const override { return {}; }
  std::shared_ptr<const routing::DestinationClassIndex> classes;
  std::optional<ipc::ExitScope> scope;
  std::optional<domain::MultipathPolicy> policy;
};

TEST(RouteStatus, PreferencesReachTheRouterWithTheRedundancyByte) {
  struct Row {
    domain::DualRouteMode mode;
    std::uint8_t byte;
  };
  const Row rows[] = {
      {domain::DualRouteMode::Always, 0}, {domain::DualRouteMode::Adaptive, 1}, {domain::DualRouteMode::Off, 3}};
  for (const Row& row : rows) {
    SCOPED_TRACE(static_cast<int>(row.byte));
    RecordingRouter router;
    PersistedPrefs prefs;
    prefs.dual_route_mode = row.mode;
    prefs.exit_scope = ipc::ExitScope::region("eu-west");
    push_preferences(router, prefs, nullptr);
    ASSERT_TRUE(router.policy);
    EXPECT_EQ(static_cast<std::uint8_t>(*router.policy), row.byte);
    EXPECT_EQ(router.scope, ipc::ExitScope::region("eu-west"));
    EXPECT_FALSE(router.classes) << "no index: the router's own stays";
  }
}

}  // namespace
}  // namespace tervik::hub
