#include "supervision/prewarm_relays.hpp"

#include <gtest/gtest.h>

#include "intercept/capture_registry.hpp"
#include "testing/fake_quic_relay.hpp"
#include "testing/hand_clock.hpp"
#include "testing/kit_relay_entry_source.hpp"

namespace tervik::supervision {
namespace {

namespace asio = boost::asio;
using tervik::testing::FakeQuicClientKit;
using tervik::testing::FakeQuicRelay;
using tervik::testing::FakeQuicRelayOptions;
using tervik::testing::KitRelayEntrySource;
using tervik::testing::TestCa;

class PlanApi final : public RoutePolicyApi {
 public:
  explicit PlanApi(control::SessionPlan p) : plan(std::move(p)) {}
  asio::awaitable<std::expected<control::SessionPlan, control::ControlError>> request_plan(
      routing::SessionRequestV3) override {
    co_return plan;
  }
  asio::awaitable<std::expected<control::SessionPlan, control::ControlError>> renew_plan(
      control::RenewRequestV3) override {
    co_return std::unexpected(control::ControlError::with(control::ControlErrorKind::Https, "unused"));
  }
  asio::awaitable<std::expected<void, control::ControlError>> close_session(std::string id) override {
    closes.push_back(id);
    co_return std::expected<void, control::ControlError>{};
  }
  asio::awaitable<std::expected<control::MeasureAckV3, control::ControlError>> upload_measurement(
      control::MeasureRequestV3) override {
    co_return std::unexpected(control::ControlError::with(control::ControlErrorKind::Https, "unused"));
  }
  control::SessionPlan plan;
  std::vector<std::string> closes;
};

class NoWaitTicker final : public PrewarmTicker {
 public:
  asio::awaitable<void> tick() override { co_return; }
};

control::PathPlan path_to(const FakeQuicRelay& relay, std::uint32_t id, control::PathRole role,
                          std::optional<std::string> pin = std::nullopt) {
  control::PathPlan p;
  p.role = role;
  p.ingress.relay_id = id;
  const auto ep = relay.endpoint();
  const auto octets = ep.address().to_v4().to_bytes();
  p.ingress.endpoint = SocketAddress::v4(octets, ep.port());
  p.ingress.node_identity = pin.value_or(relay.fingerprint());
  p.grant = "grant";
  return p;
}

TEST(QuicPrewarmRelays, PrewarmMeasuresEveryAdmittedRelay) {
  TestCa ca;
  FakeQuicClientKit kit{ca};
  KitRelayEntrySource source{kit};
  FakeQuicRelay answering(ca);
  FakeQuicRelayOptions bad_status;
  bad_status.probe_reply_status = 1;
  FakeQuicRelay refusing(ca, bad_status);

  control::SessionPlan plan;
  plan.session_id = "plan-q";
  plan.primary = path_to(answering, 31, control::PathRole::primary);
  plan.secondary = path_to(refusing, 32, control::PathRole::secondary);
  plan.explore = {path_to(answering, 33, control::PathRole::explore, std::string(64, 'a'))};  // pin mismatch
  const auto api = std::make_shared<PlanApi>(plan);

  asio::io_context registry_io;
  auto registry =
      std::make_shared<intercept::CaptureRegistry>(registry_io.get_executor(), nullptr, intercept::CaptureConfig{});
  const intercept::RouteInterface key{0x7f000001, 0};
  tervik::testing::HandClock clock;
  PrewarmContext context{"cs2",
                         "id",
                         std::nullopt,
                         1,
                         key,
                         api,
                         nullptr,
                         std::make_shared<QuicPrewarmRelays>(source),
                         [] { return std::make_unique<NoWaitTicker>(); },
                         &clock};
  kit.run(first_leg_prewarm_task(std::move(context), intercept::PrewarmLease(registry, key, &clock)));

  auto lock = registry->lock();
  const auto& cache = registry->state_locked().first_leg_cache;
  ASSERT_EQ(cache.count(key), 1u);
  const auto& legs = cache.at(key).first_legs;
  ASSERT_EQ(legs.size(), 1u) << "replies with a bad status give no sample; a refused admission is skipped";
  EXPECT_EQ(legs[0].relay_id, 31u);
  EXPECT_EQ(legs[0].samples, 4);
  EXPECT_GT(legs[0].p50_us, 0u);
  EXPECT_EQ(api->closes, std::vector<std::string>{"plan-q"});
  EXPECT_GE(refusing.datagram_count(), 64u) << "every attempt was answered and used up";
}

}  // namespace
}  // namespace tervik::supervision
