#include "supervision/measurement_cycle.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "routing/route_policy.hpp"
#include "supervision/router_test_support.hpp"
#include "testing/fake_quic_relay.hpp"
#include "testing/kit_relay_entry_source.hpp"

namespace tervik::supervision {
namespace {

using namespace std::chrono_literals;
using tervik::testing::FakeQuicClientKit;
using tervik::testing::FakeQuicRelay;
using tervik::testing::KitRelayEntrySource;
using tervik::testing::TestCa;

class UploadLog final : public RoutePolicyApi {
 public:
  std::vector<control::MeasureRequestV3> uploads;
  boost::asio::awaitable<std::expected<control::SessionPlan, control::ControlError>> request_plan(
      routing::SessionRequestV3) override {
    co_return std::unexpected(control::ControlError::with(control::ControlErrorKind::Https, "unused"));
  }
  boost::asio::awaitable<std::expected<control::SessionPlan, control::ControlError>> renew_plan(
      control::RenewRequestV3) override {
    co_return std::unexpected(control::ControlError::with(control::ControlErrorKind::Https, "unused"));
  }
  boost::asio::awaitable<std::expected<void, control::ControlError>> close_session(std::string) override {
    co_return std::expected<void, control::ControlError>();
  }
  boost::asio::awaitable<std::expected<control::MeasureAckV3, control::ControlError>> upload_measurement(
      control::MeasureRequestV3 request) override {
    uploads.push_back(request);
    control::MeasureAckV3 ack;
    ack.round_id = request.batch.round_id;
    co_return ack;
  }
};

// The supervisor's side: one primary window that gathers a sample per round.
class Session final : public RoundSession {
 public:
  std::optional<control::ProbeTargetV3> probe_target() override {
    return control::ProbeTargetV3{SocketAddress::v4(198, 51, 100, 7, 7), routing::ProbeMethod::udp_echo, std::nullopt};
  }
  RoundTake take_windows() override {
    windows.primary.window.round.push_back({5, 12'000, routing::SampleStatus::ok});
    return take_round_windows(windows);
  }
  void explore_changed(const ExploreCandidate* now) override {
    if (now) {
      windows.explore.emplace();
      windows.explore->path_id = now->plan.ingress.relay_id;
    } else {
      windows.explore.reset();
    }
    changes.push_back(now ? std::optional(now->plan.ingress.relay_id) : std::nullopt);
  }
  void save_latency_memory(std::uint64_t now_unix_ms) override { saved_at.push_back(now_unix_ms); }
  MeasurementRound& round() override { return rounds; }
  bool stable() const override { return is_stable; }
  ExploreContext explore_context() override { return {}; }

  PathWindows windows;
  MeasurementRound rounds;
  std::vector<std::optional<std::uint32_t>> changes;
  std::vector<std::uint64_t> saved_at;
  bool is_stable = false;
};

control::PathPlan explore_path(std::uint32_t relay_id, const FakeQuicRelay& relay) {
  control::PathPlan p;
  p.role = control::PathRole::explore;
  p.ingress.relay_id = relay_id;
  p.ingress.endpoint = SocketAddress::v4(127, 0, 0, 1, relay.endpoint().port());
  p.ingress.node_identity = relay.fingerprint();
  p.egress_relay_id = relay_id;
  p.grant = fmt::format("grant-{}", relay_id);
  return p;
}

TEST(MeasurementCycle, EveryThirtySecondsOneUploadAndTheNextExploreRelay) {
  TestCa ca;
  FakeQuicClientKit kit{ca};
  KitRelayEntrySource source{kit};
  FakeQuicRelay r1(ca), r2(ca), r3(ca);
  test::RouterFixture f;
  auto primary = test::mem_link(f.clock);
  f.router->install_primary_slot(10, 10, {}, primary.link);
  UploadLog api;
  Session session;
  session.windows.primary.path_id = 10;
  control::SessionPlan plan;
  plan.session_id = "s-7";
  plan.explore = {explore_path(1, r1), explore_path(2, r2), explore_path(3, r3)};

  MeasurementCycle cycle({api, source, *f.router, f.clock}, PathInterface{std::nullopt, 0, 1},
                         [](const ProbeReplyResult&) { return true; });
  const auto explore_id = [&]() -> std::optional<std::uint32_t> {
    auto* e = cycle.explore();
    return e ? std::optional(e->plan.ingress.relay_id) : std::nullopt;
  };
  const auto tick = [&] { return kit.run(cycle.after_probe_tick(plan, session)); };

  session.rounds.start(f.clock.mono_now(), f.clock.unix_ms());  // the session begins its first round
  kit.run(cycle.begin(plan, session));
  EXPECT_EQ(explore_id(), std::optional<std::uint32_t>(1));
  EXPECT_EQ(session.rounds.count(), 1u);
  const LinkPtr first_explore = cycle.explore()->link;

  f.clock.advance(10s);
  EXPECT_EQ(tick(), std::nullopt) << "not due yet";
  ASSERT_TRUE(session.windows.explore.has_value());
  session.windows.explore->window.round.push_back({8'000, 33'000, routing::SampleStatus::ok});
  f.clock.advance(20s);
  EXPECT_EQ(tick(), std::optional(RoundOutcome::accepted));
  ASSERT_EQ(api.uploads.size(), 1u);
  const routing::MeasurementBatchV3& b = api.uploads[0].batch;
  EXPECT_EQ(routing::validate_measurement_batch(b), routing::kBatchValid);
  ASSERT_EQ(b.paths.size(), 2u);
  EXPECT_EQ(b.paths[0].path, routing::RoutePath::relay(10));
  EXPECT_EQ(b.paths[1].path, routing::RoutePath::relay(1)) << "the explore relay's answers";
  EXPECT_EQ(b.paths[1].samples, (std::vector<routing::ProbeSample>{{8'000, 33'000, routing::SampleStatus::ok}}));
  EXPECT_EQ(session.saved_at, (std::vector<std::uint64_t>{f.clock.unix_ms()}));
  EXPECT_EQ(explore_id(), std::optional<std::uint32_t>(2));
  const bool still_open =
      kit.run([&]() -> boost::asio::awaitable<bool> { co_return quic::is_connection_open(*first_explore); }());
  EXPECT_FALSE(still_open) << "the retired explore relay is closed";
  EXPECT_EQ(session.rounds.count(), 2u);

  f.clock.advance(30s);
  EXPECT_EQ(tick(), std::optional(RoundOutcome::accepted));
  EXPECT_EQ(explore_id(), std::optional<std::uint32_t>(3));
  EXPECT_EQ(api.uploads[1].batch.paths.size(), 1u) << "explore relay 2 gathered nothing";

  session.is_stable = true;
  f.clock.advance(30s);
  EXPECT_EQ(tick(), std::optional(RoundOutcome::accepted)) << "a stable session still uploads";
  EXPECT_EQ(explore_id(), std::nullopt) << "but explores no more";

  session.is_stable = false;
  f.clock.advance(30s);
  EXPECT_EQ(tick(), std::optional(RoundOutcome::accepted));
  EXPECT_EQ(explore_id(), std::optional<std::uint32_t>(1)) << "the turn goes on where it stopped";

  kit.run([&]() -> boost::asio::awaitable<void> {
    cycle.stop_exploring();
    co_return;
  }());
  EXPECT_EQ(explore_id(), std::nullopt);
  using Ids = std::vector<std::optional<std::uint32_t>>;
  EXPECT_EQ(session.changes, (Ids{1, std::nullopt, 2, std::nullopt, 3, std::nullopt, 1}))
      << "the session learns each explore relay and each retirement";
  EXPECT_EQ(api.uploads.size(), 4u);
  EXPECT_EQ(session.saved_at.size(), 4u);
  ASSERT_TRUE(r1.wait_for_grants(2, 10s));
  EXPECT_EQ(r2.grants().size(), 1u);
  EXPECT_EQ(r3.grants().size(), 1u);
  for (const auto& g : r1.grants()) EXPECT_EQ(g.request_type, kRoleStandby);
}

}  // namespace
}  // namespace tervik::supervision
