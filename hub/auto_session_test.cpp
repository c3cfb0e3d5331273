#include "hub/auto_session.hpp"
#include "hub/capture_sources.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <future>
#include <thread>

#include "common/blocking_executor.hpp"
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

// The session runs on its own thread's runtime, as in the service; every wait is for an event.
class AutoSessionTest : public ::testing::Test {
 protected:
  AutoSessionTest() : runner_([this] { io.run(); }) {}
  ~AutoSessionTest() override {
    work_.reset();
    io.stop();
    runner_.join();
  }

  // Runs the closes' stop on the session's runtime, as the service's stop does, and returns when it has ended.
  void stop_closes(std::chrono::steady_clock::duration limit) {
    std::promise<void> ended;
    boost::asio::co_spawn(io, closes->stop(limit), [&](const std::exception_ptr&) { ended.set_value(); });
    ended.get_future().wait();
  }

  boost::asio::io_context io;
  std::shared_ptr<tervik::testing::ScriptedRoutePolicyApi> api =
      std::make_shared<tervik::testing::ScriptedRoutePolicyApi>();
  std::shared_ptr<SessionCloses> closes = std::make_shared<SessionCloses>(io.get_executor());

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
  params.region = "sa-east";
  params.profile_version = 9;
  params.interface = {0x0a000002, 3};
  params.first_legs = {routing::FirstLegSample{1'000, 17, 1500, 4}};
  AutoSessionFactory factory(io.get_executor(), api, std::make_shared<NoRelays>(), closes);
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

intercept::SessionStartParams start_params() {
  intercept::SessionStartParams params;
  params.id = "0123456789abcdef";
  params.profile_id = "cs2";
  params.interface = {0x0a000002, 3};
  return params;
}

control::SessionPlan plan_named(std::string id) {
  control::SessionPlan plan;  // no primary: the start task backs off and asks again later
  plan.session_id = std::move(id);
  return plan;
}

// The adapter lookup names both interfaces of a session, and the second one again when capture moves it.
TEST_F(AutoSessionTest, ThePathsCarryTheirAdaptersNameAndMedium) {
  api->script_plans({plan_named("s-1")});
  auto kits = std::make_shared<AutoSessionKits>();
  kits->find_interface = [](std::uint32_t local_addr, std::uint32_t if_index) {
    supervision::PathInterface p;
    p.local_addr = local_addr;
    p.if_index = if_index;
    if (if_index == 5) {
      p.name = "wlan0";
      p.medium = domain::InterfaceMedium::WiFi;
    } else if (if_index == 6) {
      p.name = "wwan0";
      p.medium = domain::InterfaceMedium::Cellular5G;
    }
    return p;
  };
  AutoSessionFactory factory(io.get_executor(), api, std::make_shared<NoRelays>(), closes, kits);
  auto session =
      factory.start_session(start_params(), std::make_unique<IndexHandle>(3), std::make_unique<IndexHandle>(5));
  auto* automatic = dynamic_cast<AutoSession*>(session.get());
  ASSERT_NE(automatic, nullptr);
  ASSERT_TRUE(eventually([&] { return session->label() == "s-1"; }));
  const auto second = automatic->secondary_interface();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->name, "wlan0");
  EXPECT_EQ(second->medium, domain::InterfaceMedium::WiFi);
  session->update_binding(std::nullopt, std::make_unique<IndexHandle>(6));
  ASSERT_TRUE(automatic->secondary_interface());
  EXPECT_EQ(automatic->secondary_interface()->name, "wwan0");
  EXPECT_EQ(automatic->secondary_interface()->medium, domain::InterfaceMedium::Cellular5G);
  session->close();
  ASSERT_TRUE(eventually([&] { return api->closes().size() == 1; }));
}

// At service stop capture's closes are posted and may not have run: stopping the closes must itself close every
// session still open and wait for each request, so none resumes on a runtime that is going away.
TEST_F(AutoSessionTest, StoppingTheClosesPostsOneCloseForEverySessionAndDropsLaterOnes) {
  api->script_plans({plan_named("s-1"), plan_named("s-2")});
  AutoSessionFactory factory(io.get_executor(), api, std::make_shared<NoRelays>(), closes);
  auto first = factory.start_session(start_params(), std::make_unique<IndexHandle>(3), nullptr);
  ASSERT_TRUE(eventually([&] { return first->label() == "s-1"; }));
  auto second = factory.start_session(start_params(), std::make_unique<IndexHandle>(3), nullptr);
  ASSERT_TRUE(eventually([&] { return second->label() == "s-2"; }));
  first->close();  // capture's own close, possibly still in flight at stop

  stop_closes(std::chrono::seconds(30));
  auto posted = api->closes();
  std::sort(posted.begin(), posted.end());
  EXPECT_EQ(posted, (std::vector<std::string>{"s-1", "s-2"})) << "every close ran before stop returned";
  EXPECT_EQ(closes->running(), 0u);

  second->close();  // capture's posted close arriving after the stop
  auto late = factory.start_session(start_params(), std::make_unique<IndexHandle>(3), nullptr);
  late->close();
  EXPECT_EQ(api->closes().size(), 2u) << "closes after stop are dropped";
  EXPECT_FALSE(late->has_current_session());
}

// Passes every call on to the scripted control plane; tests override the one they change.
class ForwardingApi : public supervision::RoutePolicyApi {
 public:
  explicit ForwardingApi(std::shared_ptr<supervision::RoutePolicyApi> inner) : inner_(std::move(inner)) {}
  boost::asio::awaitable<std::expected<control::SessionPlan, control::ControlError>> request_plan(
      routing::SessionRequestV3 request) override {
    co_return co_await inner_->request_plan(std::move(request));
  }
  boost::asio::awaitable<std::expected<control::SessionPlan, control::ControlError>> renew_plan(
      control::RenewRequestV3 request) override {
    co_return co_await inner_->renew_plan(std::move(request));
  }
  boost::asio::awaitable<std::expected<void, control::ControlError>> close_session(std::string id) override {
    co_return co_await inner_->close_session(std::move(id));
  }
  boost::asio::awaitable<std::expected<control::MeasureAckV3, control::ControlError>> upload_measurement(
      control::MeasureRequestV3 request) override {
    co_return co_await inner_->upload_measurement(std::move(request));
  }
  boost::asio::awaitable<void> sync_table(control::RoutingStateSink& sink, control::RoutingStateSlot& slot,
                                          std::optional<control::RoutingTableRef> reference) override {
    co_await inner_->sync_table(sink, slot, std::move(reference));
  }

 private:
  std::shared_ptr<supervision::RoutePolicyApi> inner_;
};

// A close the control plane never answers holds the stop no longer than the limit.
class SilentCloseApi final : public ForwardingApi {
 public:
  using ForwardingApi::ForwardingApi;
  boost::asio::awaitable<std::expected<void, control::ControlError>> close_session(std::string) override {
    ++started;
    boost::asio::steady_timer never(co_await boost::asio::this_coro::executor,
                                    boost::asio::steady_timer::time_point::max());
    co_await never.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return std::unexpected(control::ControlError::with(control::ControlErrorKind::Https, "cancelled"));
  }
  std::atomic<int> started{0};
};

TEST_F(AutoSessionTest, StoppingTheClosesGivesUpOnACloseThatNeverAnswers) {
  api->script_plans({plan_named("s-1")});
  auto silent = std::make_shared<SilentCloseApi>(api);
  AutoSessionFactory factory(io.get_executor(), silent, std::make_shared<NoRelays>(), closes);
  auto session = factory.start_session(start_params(), std::make_unique<IndexHandle>(3), nullptr);
  ASSERT_TRUE(eventually([&] { return session->label() == "s-1"; }));

  stop_closes(std::chrono::milliseconds(50));
  EXPECT_EQ(silent->started.load(), 1);
  EXPECT_EQ(closes->running(), 0u) << "the unanswered close was cancelled and has ended";
}

// The HTTPS client runs a plan request on a blocking thread: cancellation cannot reach it, and when it ends it
// resumes the start task on the runtime. Stop must wait for that, or the runtime is gone when it resumes.
class BlockedPlanApi final : public ForwardingApi {
 public:
  using ForwardingApi::ForwardingApi;
  boost::asio::awaitable<std::expected<control::SessionPlan, control::ControlError>> request_plan(
      routing::SessionRequestV3 request) override {
    co_await blocking_.run_blocking([this] {
      entered = true;
      released_.wait();
    });
    resumed = true;
    co_return co_await ForwardingApi::request_plan(std::move(request));
  }
  void release() { release_.set_value(); }
  std::atomic<bool> entered{false};
  std::atomic<bool> resumed{false};

 private:
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
  BlockingExecutor blocking_{1};
};

TEST_F(AutoSessionTest, StoppingTheClosesWaitsForAStartTaskStillInABlockingRequest) {
  api->script_plans({plan_named("s-1")});
  auto blocked = std::make_shared<BlockedPlanApi>(api);
  AutoSessionFactory factory(io.get_executor(), blocked, std::make_shared<NoRelays>(), closes);
  auto session = factory.start_session(start_params(), std::make_unique<IndexHandle>(3), nullptr);
  ASSERT_TRUE(eventually([&] { return blocked->entered.load(); }));
  EXPECT_EQ(closes->starts_running(), 1u);

  std::promise<void> ended;
  auto stopped = ended.get_future();
  boost::asio::co_spawn(io, closes->stop(std::chrono::seconds(60)),
                        [&](const std::exception_ptr&) { ended.set_value(); });
  EXPECT_EQ(stopped.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout)
      << "stop returned while the start task's request was still out";
  blocked->release();
  stopped.wait();
  EXPECT_TRUE(blocked->resumed.load()) << "the start task came back from its request before stop returned";
  EXPECT_EQ(closes->starts_running(), 0u);
}

}  // namespace
}  // namespace tervik::hub
