#pragma once
// Shared by the router's tests: a router on a hand-set clock, relay links over the in-memory QUIC connection twin,
// and the datapath's end of a flow (its reply and direct-send queue).
#include <memory>
#include <vector>

#include "quic/session_datagram.hpp"
#include "routing/ipv4.hpp"
#include "supervision/session_router.hpp"
#include "testing/fake_quic_relay_connection.hpp"
#include "testing/hand_clock.hpp"

namespace tervik::supervision::test {

using tervik::testing::FakeQuicRelayConnection;
using tervik::testing::HandClock;

struct MemLink {
  std::shared_ptr<FakeQuicRelayConnection> conn;
  LinkPtr link;

  /// The messages sent on the link so far (their payloads refer to the recorded bytes).
  [[nodiscard]] std::vector<quic::SessionDatagram> sent() const {
    std::vector<quic::SessionDatagram> out;
    for (const Bytes& b : conn->sent)
      if (auto d = quic::decode_session_datagram(b)) out.push_back(d->message);
    return out;
  }
  [[nodiscard]] std::vector<std::uint64_t> stamps() const {
    std::vector<std::uint64_t> out;
    for (const Bytes& b : conn->sent)
      if (auto d = quic::decode_session_datagram(b)) out.push_back(d->clock_ms);
    return out;
  }
  void close() { conn->close(0, "gone"); }
};

/// A link admitted for `role` whose relay granted `budget` flows; its session clock reads `clock_ms` at the start.
inline MemLink mem_link(const HandClock& clock, std::uint8_t role = kRolePrimary, std::uint16_t budget = 64,
                        std::uint64_t clock_ms = 1'000'000) {
  auto conn = std::make_shared<FakeQuicRelayConnection>();
  conn->max_datagram = 1452;
  auto link = std::make_shared<RelayLink>(clock.mono_now(), conn, quic::RelaySessionReply{5, budget, 0, 2}, clock_ms,
                                          1452, role);
  return {conn, link};
}

struct Injected {
  intercept::InjectCommand::Tag tag;
  Bytes bytes;
};

/// The datapath's end of one flow: what the router injects comes out here.
struct FlowPort {
  std::shared_ptr<intercept::ReplyChannel> channel = std::make_shared<intercept::ReplyChannel>(256);
  intercept::FlowKey key;

  explicit FlowPort(intercept::Ipv4Bytes dst = {203, 0, 113, 9}, std::uint16_t port = 27015)
      : key{1, {192, 168, 1, 2}, 50000, dst, port} {}
  [[nodiscard]] intercept::ReplyPath path() const {
    return intercept::ReplyPath(
        channel, std::make_shared<intercept::FlowContext>(std::make_shared<intercept::GameCounters>(), key, 0, false));
  }
  std::vector<Injected> drain() {
    std::vector<Injected> out;
    intercept::InjectCommand cmd;
    while (channel->try_receive(cmd)) {
      const ByteSpan s = cmd.payload.span();
      out.push_back({cmd.tag, Bytes(s.begin(), s.end())});
    }
    return out;
  }
};

inline Bytes payload(std::uint8_t tag, std::size_t n = 40) {
  return Bytes(n, tag);
}

struct RouterFixture {
  HandClock clock;
  std::shared_ptr<SessionRouter> router;

  explicit RouterFixture(domain::DualRouteMode mode = domain::DualRouteMode::Adaptive) {
    RouterSetup setup;
    setup.clock = &clock;
    setup.dual_route = mode;
    router = std::make_shared<SessionRouter>(std::move(setup));
  }
  std::unique_ptr<RouterFlowSink> open(FlowPort& port) {
    return router->open_flow_sink(port.key, port.path(), nullptr);
  }
  [[nodiscard]] RouterCountersSnapshot counters() { return router->snapshot_router_counters(); }
};

template <class T>
[[nodiscard]] std::size_t count_of(const std::vector<quic::SessionDatagram>& ms) {
  std::size_t n = 0;
  for (const auto& m : ms) n += std::holds_alternative<T>(m) ? 1 : 0;
  return n;
}

}  // namespace tervik::supervision::test
