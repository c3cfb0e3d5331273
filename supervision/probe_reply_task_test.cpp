#include "supervision/probe_reply_task.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include <boost/asio/co_spawn.hpp>

#include "supervision/relay_admission.hpp"
#include "testing/fake_quic_relay.hpp"
#include "testing/kit_relay_entry_source.hpp"

namespace tervik::supervision {
namespace {

using namespace std::chrono_literals;
using tervik::testing::FakeQuicClientKit;
using tervik::testing::FakeQuicRelay;
using tervik::testing::FakeQuicRelayOptions;
using tervik::testing::KitRelayEntrySource;
using tervik::testing::TestCa;

constexpr std::uint32_t kPathId = 42;

// The starter's end of the result channel.
struct Results {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<ProbeReplyResult> got;
  bool reading = true;

  ProbeResultSink sink() {
    return [this](const ProbeReplyResult& r) {
      std::lock_guard lock(mu);
      if (!reading) return false;
      got.push_back(r);
      cv.notify_all();
      return true;
    };
  }
  bool wait_for(std::size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return got.size() >= n; });
  }
  std::vector<ProbeReplyResult> snapshot() {
    std::lock_guard lock(mu);
    return got;
  }
};

class ProbeReplyTask : public ::testing::Test {
 protected:
  void start(FakeQuicRelay& relay) {
    PathAdmission path{kPathId, relay.endpoint(), relay.fingerprint(), "g"};
    auto admitted = kit.run(admit_relay_link(source, PathInterface{std::nullopt, 0, 1}, path, kRoleStandby));
    ASSERT_TRUE(admitted.has_value()) << admitted.error().text();
    link = *admitted;
    boost::asio::co_spawn(kit.io(), run_rpp_probe_task(link, tracker, results.sink(), kPathId),
                          [this](const std::exception_ptr&) { ended.set_value(); });
  }
  void probe(std::uint32_t tag, std::uint32_t sequence, std::uint8_t flag = 0) {
    auto sent = kit.run([&]() -> boost::asio::awaitable<bool> {
      auto r = quic::send_liveness_probe(*tracker, *link, tag, sequence, flag, 0, SystemClock::instance().mono_now());
      co_return r.value_or(false);
    }());
    ASSERT_TRUE(sent);
  }
  bool task_ended() { return ended_future.wait_for(10s) == std::future_status::ready; }

  TestCa ca;
  FakeQuicClientKit kit{ca};
  KitRelayEntrySource source{kit};
  LinkPtr link;
  std::shared_ptr<quic::OutstandingProbes> tracker = std::make_shared<quic::OutstandingProbes>();
  Results results;
  std::promise<void> ended;
  std::future<void> ended_future = ended.get_future();
};

Bytes encoded(const quic::SessionDatagram& m, std::uint64_t clock_ms) {
  auto b = quic::encode_session_datagram(m, clock_ms);
  EXPECT_TRUE(b.has_value());
  return b.value_or(Bytes{});
}

TEST_F(ProbeReplyTask, EachProbeAnswerBecomesOneResultAndEverythingElseIsDropped) {
  FakeQuicRelayOptions o;
  o.probe_relay_rx_to_tx_us = 7;
  o.probe_egress_rtt_us = 9;
  o.probe_reply_status = 2;
  FakeQuicRelay relay(ca, o);
  start(relay);
  probe(5, 1, 1);
  ASSERT_TRUE(results.wait_for(1));
  const ProbeReplyResult first = results.snapshot()[0];
  EXPECT_EQ(first.path_id, kPathId);
  EXPECT_EQ(first.result.probe_tag, 5u);
  EXPECT_EQ(first.result.sequence, 1u);
  EXPECT_EQ(first.result.flag, 1);
  EXPECT_EQ(first.result.relay_rx_to_tx_us, 7u);
  EXPECT_EQ(first.result.egress_rtt_us, 9u);
  EXPECT_EQ(first.result.reply_status, 2);
  EXPECT_GE(first.result.rtt.count(), 0);

  // A copy of the answered reply, one for a probe never sent here and game data: none is a result.
  relay.broadcast(encoded(quic::ProbeReply{5, 1, 0, 7, 9}, relay.relay_clock_ms()));
  relay.broadcast(encoded(quic::ProbeReply{5, 99, 0, 0, 0}, relay.relay_clock_ms()));
  const Bytes game(20, 0xab);
  relay.broadcast(encoded(quic::FlowData{3, 1, game}, relay.relay_clock_ms()));
  probe(5, 2);
  ASSERT_TRUE(results.wait_for(2));
  const auto all = results.snapshot();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1].result.sequence, 2u);
  EXPECT_EQ(tracker->size(), 0u);
  EXPECT_FALSE(ended_future.wait_for(0s) == std::future_status::ready);
  kit.run([&]() -> boost::asio::awaitable<void> {
    quic::close_relay_connection(*link, "explore done");
    co_return;
  }());
  EXPECT_TRUE(task_ended());
}

TEST_F(ProbeReplyTask, EndsAtTheFirstReplyOnceNobodyReads) {
  FakeQuicRelay relay(ca);
  start(relay);
  {
    std::lock_guard lock(results.mu);
    results.reading = false;
  }
  probe(1, 1);
  EXPECT_TRUE(task_ended());
  EXPECT_TRUE(results.snapshot().empty());
  const bool open = kit.run([&]() -> boost::asio::awaitable<bool> { co_return quic::is_connection_open(*link); }());
  EXPECT_TRUE(open) << "the connection is its owner's to close";
}

}  // namespace
}  // namespace tervik::supervision
