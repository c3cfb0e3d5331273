#include "hub/auto_session.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <thread>

#include "quic/quic_error.hpp"
#include "testing/scripted_route_policy.hpp"
#include "testing/wait.hpp"

namespace tervik::hub {
namespace {

using tervik::testing::eventually;

class NoRelays final : public quic::RelayEntrySource {
 public:
  std::expected<std::shared_ptr<const quic::RelayClientConfig>, quic::QuicError> lookup_relay_entry(
      std::uint8_t) override {
    return std::unexpected(quic::QuicError::of("no relays here"));
  }
  std::expected<std::shared_ptr<quic::QuicEndpoint>, quic::QuicError> cache_relay_entry(unsigned) override {
    return std::unexpected(quic::QuicError::of("no relays here"));
  }
};

class IndexHandle final : public intercept::InterfaceHandle {
 public:
  explicit IndexHandle(std::uint32_t i) : index_(i) {}
  std::uint32_t if_index() const override { return index_; }

 private:
  std::uint32_t index_;
};

// The session runs on its own thread's runtime, as in the service; every wait is for an event.
class AutoSessionTest : public ::testing::Test {
 protected:
  AutoSessionTest() : runner_([this] { io.run(); }) {}
  ~AutoSessionTest() override {
    work_.reset();
    io.stop();
    runner_.join();
  }

  boost::asio::io_context io;
  std::shared_ptr<tervik::testing::ScriptedRoutePolicyApi> api =
      std::make_shared<tervik::testing::ScriptedRoutePolicyApi>();

 private:
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_{io.get_executor()};
  std::thread runner_;
};

TEST_F(AutoSessionTest, PlansWithTheCaptureParametersAndClosesItsControlPlaneSessionOnce) {
  control::SessionPlan plan;  // no primary: the start task backs off and asks again later
  plan.session_id = "s-7";
  api->script_plans({plan});

  intercept::SessionStartParams params;
  params.id = "0123456789abcdef";
  params.profile_id = "cs2";
  params.second_text = "sa-east";
  params.value = 9;
  params.interface = {0x0a000002, 3};
  params.first_legs = {FirstLegSample{1'000, 17, 1500, 4}};
  AutoSessionFactory factory(io.get_executor(), api, std::make_shared<NoRelays>());
  intercept::SessionHandle session =
      factory.start_session(params, std::make_unique<IndexHandle>(3), std::make_unique<IndexHandle>(0));

  ASSERT_TRUE(eventually([&] { return session->label() == "s-7"; }));
  const auto requests = api->plan_requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].profile_id, "cs2");
  EXPECT_EQ(requests[0].profile_version, 9u);
  EXPECT_EQ(requests[0].region, "sa-east");
  EXPECT_EQ(requests[0].network_context, "0123456789abcdef");
  EXPECT_EQ(requests[0].interface_id, "3");
  EXPECT_EQ(requests[0].first_legs, params.first_legs);
  EXPECT_FALSE(session->has_current_session());
  EXPECT_EQ(session->first_legs(), params.first_legs);

  auto* automatic = dynamic_cast<AutoSession*>(session.get());
  ASSERT_NE(automatic, nullptr);
  EXPECT_FALSE(automatic->secondary_interface()) << "started without a second interface";
  session->update_binding(std::nullopt, std::make_unique<IndexHandle>(5));
  ASSERT_TRUE(automatic->secondary_interface());
  EXPECT_EQ(automatic->secondary_interface()->if_index, 5u);
  session->update_binding(std::nullopt, nullptr);
  EXPECT_FALSE(automatic->secondary_interface()) << "no second interface: back to the session's own";

  session->close();
  session->close();
  ASSERT_TRUE(eventually([&] { return api->closes().size() == 1; }));
  EXPECT_EQ(api->closes(), std::vector<std::string>{"s-7"});
  auto* routed = dynamic_cast<RoutedGame*>(session.get());
  ASSERT_NE(routed, nullptr) << "route status reaches the session as a router";
  session.reset();
  EXPECT_EQ(api->closes().size(), 1u) << "dropping a closed session posts nothing more";
}

}  // namespace
}  // namespace tervik::hub
