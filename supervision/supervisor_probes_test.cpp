// The supervisor's probing on the hand clock: the interface check in front of every probe. Paths have no connection
// here, so a probe that passes the check is booked as "responder unavailable" and one that does not leaves no trace.
#include "supervision/supervisor_probes.hpp"

#include <map>
#include <set>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "testing/hand_clock.hpp"

namespace tervik::supervision {
namespace {

/// Gates whose answer the test sets per interface index; every question is counted.
class ScriptedGates final : public intercept::ProbeGateMaker {
 public:
  struct Gate final : intercept::ProbeGate {
    bool open = true;
    int asked = 0;
    bool allow_probe() override {
      ++asked;
      return open;
    }
  };
  std::shared_ptr<intercept::ProbeGate> gate_for_interface(std::uint32_t if_index) override { return gate(if_index); }
  std::shared_ptr<Gate> gate(std::uint32_t if_index) {
    auto& g = gates_[if_index];
    if (!g) g = std::make_shared<Gate>();
    return g;
  }

 private:
  std::map<std::uint32_t, std::shared_ptr<Gate>> gates_;
};

control::PathPlan path(std::uint32_t relay) {
  control::PathPlan p;
  p.ingress.relay_id = relay;
  p.egress_relay_id = 70;
  return p;
}

constexpr unsigned kEth = 3, kWifi = 4;

TEST(SupervisorProbes, AProbeWhoseInterfaceIsRefusedIsNeitherSentNorBookedAndEachPathAsksItsOwnInterface) {
  testing::HandClock clock;
  control::SessionPlan plan;
  plan.session_id = "s-1";
  plan.primary = path(1);
  plan.secondary = path(2);
  plan.valid_until_ms = clock.unix_ms() + 3'600'000;
  const PathInterface eth{"eth0", 0x0A000002, kEth, domain::InterfaceMedium::Ethernet};
  const PathInterface wifi{"wlan0", 0x0A000102, kWifi, domain::InterfaceMedium::WiFi};
  SessionSupervisor core({}, plan, SupervisedPath{*plan.primary, kRolePrimary, eth},
                         {SupervisedPath{*plan.secondary, kRoleSecondary, wifi}}, domain::InterfaceMedium::Ethernet);
  auto gates = std::make_shared<ScriptedGates>();
  ProbeSetup setup;
  setup.table = std::make_shared<quic::OutstandingProbes>();
  setup.interface_gates = gates;
  setup.probe_tag = 9;
  RelayEwmaTable memory;
  SupervisorProbes probes(setup, memory, std::nullopt, core, clock.mono_now(), clock.unix_ms(), true);
  boost::asio::io_context io;
  const auto no_link = [](std::uint32_t) { return LinkPtr{}; };
  const auto ticks = [&](int n) {
    for (int i = 0; i < n; ++i) {
      (void)probes.on_tick(clock.mono_now(), clock.unix_ms(), true, core, no_link, {}, io.get_executor());
      clock.advance(kProbeTickInterval);
    }
  };

  gates->gate(kEth)->open = false;
  ticks(36);  // four rounds of the schedule: liveness probes on the primary, the secondary every fourth turn
  EXPECT_TRUE(probes.windows().primary.window.recent.empty()) << "refused: neither sent nor counted as lost";
  ASSERT_EQ(probes.windows().admitted.size(), 1u);
  EXPECT_FALSE(probes.windows().admitted[0].window.recent.empty()) << "the second interface lets its probes go";
  EXPECT_GT(gates->gate(kEth)->asked, 0);
  EXPECT_GT(gates->gate(kWifi)->asked, 0);
  EXPECT_EQ(probes.schedule().probe_tag(), 9u);

  gates->gate(kEth)->open = true;
  ticks(9);
  EXPECT_FALSE(probes.windows().primary.window.recent.empty());
  EXPECT_EQ(probes.windows().primary.window.recent.front().status, routing::SampleStatus::responder_unavailable);
}

TEST(SupervisorProbes, WithoutGatesEveryProbeGoesAndEachSessionDrawsItsOwnTag) {
  testing::HandClock clock;
  control::SessionPlan plan;
  plan.primary = path(1);
  plan.valid_until_ms = clock.unix_ms() + 3'600'000;
  SessionSupervisor core({}, plan, SupervisedPath{*plan.primary, kRolePrimary, {}}, {},
                         domain::InterfaceMedium::Ethernet);
  RelayEwmaTable memory;
  std::set<std::uint32_t> tags;
  for (int i = 0; i < 4; ++i) {
    SupervisorProbes probes({}, memory, std::nullopt, core, clock.mono_now(), clock.unix_ms(), true);
    tags.insert(probes.schedule().probe_tag());
  }
  EXPECT_GT(tags.size(), 1u) << "a tag drawn at random per session, not one shared value";
  SupervisorProbes probes({}, memory, std::nullopt, core, clock.mono_now(), clock.unix_ms(), true);
  boost::asio::io_context io;
  (void)probes.on_tick(
      clock.mono_now(), clock.unix_ms(), true, core, [](std::uint32_t) { return LinkPtr{}; }, {}, io.get_executor());
  EXPECT_EQ(probes.windows().primary.window.recent.size(), 1u);
}

/// The system's ICMP echo as a script: every request is answered.
class AnsweringIcmp final : public platform::IcmpEcho {
 public:
  platform::IcmpEchoResult echo(std::uint32_t, std::uint32_t target, ByteSpan, std::chrono::milliseconds) override {
    targets.push_back(target);
    return {platform::IcmpEchoResult::Kind::Reply, {}};
  }
  std::vector<std::uint32_t> targets;
};

TEST(SupervisorProbes, TheDirectStepEchoesOverTheIcmpKitItIsGivenAndFailsWithoutOne) {
  for (const bool with_kit : {true, false}) {
    SCOPED_TRACE(with_kit ? "with the ICMP kit" : "without");
    testing::HandClock clock;
    control::SessionPlan plan;
    plan.primary = path(1);
    plan.valid_until_ms = clock.unix_ms() + 3'600'000;
    plan.probe_targets = {{SocketAddress::v4(127, 0, 0, 1, 0), routing::ProbeMethod::icmp_echo, std::nullopt}};
    SessionSupervisor core({}, plan, SupervisedPath{*plan.primary, kRolePrimary, {}}, {},
                           domain::InterfaceMedium::Ethernet);
    const auto icmp = std::make_shared<AnsweringIcmp>();
    const auto blocking = std::make_shared<BlockingExecutor>(1);
    ProbeSetup setup;
    if (with_kit) setup.direct = DirectProbeKit{icmp, blocking};
    RelayEwmaTable memory;
    SupervisorProbes probes(setup, memory, std::nullopt, core, clock.mono_now(), clock.unix_ms(), true);
    boost::asio::io_context io;
    for (int i = 0; i < 9; ++i) {  // the ninth step starts the direct-path probe task
      (void)probes.on_tick(
          clock.mono_now(), clock.unix_ms(), true, core, [](std::uint32_t) { return LinkPtr{}; }, {},
          io.get_executor());
      clock.advance(kProbeTickInterval);
    }
    std::size_t booked = 0;
    for (int spins = 0; spins < 10'000 && booked == 0; ++spins) {
      io.run_for(std::chrono::milliseconds(1));
      io.restart();
      booked = probes.drain(clock.mono_now(), clock.unix_ms());
    }
    ASSERT_EQ(booked, 1u);
    const auto& direct = probes.windows().direct.round;
    ASSERT_EQ(direct.size(), 1u);
    if (with_kit) {
      EXPECT_EQ(direct[0].status, routing::SampleStatus::ok);
      EXPECT_TRUE(direct[0].rtt_us);
      EXPECT_EQ(icmp->targets, std::vector<std::uint32_t>{0x7F000001});
    } else {
      EXPECT_EQ(direct[0].status, routing::SampleStatus::responder_unavailable);
    }
  }
}

}  // namespace
}  // namespace tervik::supervision
