#include "supervision/explore_queue.hpp"

#include <algorithm>
#include <cassert>
#include <string>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/with_deadline.hpp"
#include "routing/ipv4.hpp"

namespace tervik::supervision {

void ProbeTargetQueues::enqueue(std::uint8_t probe_class, std::uint32_t path_id) noexcept {
  assert(probe_class < kClasses);
  Ring& r = rings_[probe_class];
  for (std::size_t i = 0; i < r.size; ++i)
    if (r.ids[(r.head + i) % kCapacity] == path_id) return;
  if (r.size == kCapacity) return;
  r.ids[(r.head + r.size) % kCapacity] = path_id;
  ++r.size;
}

std::optional<std::uint8_t> ProbeTargetQueues::first_non_empty(std::uint8_t from) const noexcept {
  for (std::uint8_t c = from; c < kClasses; ++c)
    if (rings_[c].size != 0) return c;
  return std::nullopt;
}

std::optional<ProbePick> ProbeTargetQueues::next_pick(MonoTime now) noexcept {
  if (last_pick_ && (now < *last_pick_ || now - *last_pick_ < kPickSpacing)) return std::nullopt;
  const auto others = first_non_empty(1);
  std::optional<std::uint8_t> chosen;
  if (class_zero_run_ < kClassZeroRun || !others) {
    chosen = rings_[0].size != 0 ? std::optional<std::uint8_t>(0) : others;
  } else {
    chosen = others;
  }
  if (!chosen) return std::nullopt;
  Ring& r = rings_[*chosen];
  const std::uint32_t id = r.ids[r.head];
  r.head = (r.head + 1) % kCapacity;
  --r.size;
  last_pick_ = now;
  if (picks_ != UINT64_MAX) ++picks_;
  if (*chosen == 0) {
    if (class_zero_run_ != UINT8_MAX) ++class_zero_run_;
  } else {
    class_zero_run_ = 0;
  }
  return ProbePick{id, *chosen};
}

std::optional<std::uint32_t> ProbeTargetQueues::next(MonoTime now) noexcept {
  const auto pick = next_pick(now);
  if (!pick) return std::nullopt;
  return pick->path_id;
}

std::vector<control::PathPlan> order_explore_candidates(std::span<const control::PathPlan> explore,
                                                        std::span<const RelayRank> ranking) {
  std::vector<control::PathPlan> out(explore.begin(), explore.end());
  if (ranking.empty()) return out;
  const auto rank_of = [&](const control::PathPlan& p) {
    const auto it = std::ranges::find(ranking, p.ingress.relay_id, &RelayRank::relay_id);
    return static_cast<std::size_t>(it - ranking.begin());  // ranking.size() when absent: last
  };
  std::ranges::stable_sort(out, {}, rank_of);
  return out;
}

void ExploreCandidate::stop() {
  probe_task.abort();
  if (link) quic::close_relay_connection(*link, "explore done");
}

namespace {

boost::asio::ip::udp::endpoint udp_endpoint_of(const SocketAddress& a) {
  if (a.is_v4()) {
    const auto o = a.v4_octets();
    return {boost::asio::ip::address_v4(routing::ipv4(o[0], o[1], o[2], o[3])), a.port};
  }
  return {boost::asio::ip::address_v6(a.ip, a.scope_id), a.port};
}

}  // namespace

boost::asio::awaitable<std::optional<ExploreCandidate>> connect_next_candidate(
    quic::RelayEntrySource& source, const PathInterface& interface, const control::SessionPlan& plan,
    const ExploreContext& context, std::uint64_t& cursor, ProbeResultSink results) {
  if (plan.explore.empty()) co_return std::nullopt;
  std::vector<RelayRank> ranking;
  if (context.routing) {
    std::optional<std::string> label;
    if (context.destination && context.destination->is_v4()) {
      const auto o = context.destination->v4_octets();
      const routing::Classification c = routing::classify_with_routing_state(
          *context.routing, routing::ipv4(o[0], o[1], o[2], o[3]), context.destination->port, context.now_unix_ms);
      if (c.label) label = std::string(*c.label);
    }
    ranking =
        estimate_relay_for_destination(label, *context.routing, context.first_leg, context.scope, kMaxRelayRanking);
  }
  const std::vector<control::PathPlan> ordered = order_explore_candidates(plan.explore, ranking);
  const control::PathPlan chosen = ordered[cursor % ordered.size()];
  ++cursor;

  const PathAdmission admission{chosen.ingress.relay_id, udp_endpoint_of(chosen.ingress.endpoint),
                                chosen.ingress.node_identity, chosen.grant};
  auto admitted = co_await with_deadline(admit_relay_link(source, interface, admission, kRoleStandby),
                                         MonoClock::now() + kExploreAdmissionLimit);
  if (!admitted || !*admitted) co_return std::nullopt;

  ExploreCandidate candidate{chosen, std::move(**admitted), std::make_shared<quic::OutstandingProbes>(), {}};
  const auto executor = co_await boost::asio::this_coro::executor;
  candidate.probe_task = TaskHandle::spawn(
      executor, [link = candidate.link, probes = candidate.probes, results = std::move(results),
                 id = chosen.ingress.relay_id]() { return run_rpp_probe_task(link, probes, results, id); });
  co_return candidate;
}

}  // namespace tervik::supervision
