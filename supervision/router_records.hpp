#pragma once
// The records of a session router: route targets and decisions, a flow's route state and entry, the destination
// policy, and the router's counters with their report names.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.hpp"
#include "common/clock.hpp"
#include "common/enum_text.hpp"
#include "domain/destination_class.hpp"
#include "intercept/flow_sink.hpp"
#include "quic/relay_session.hpp"
#include "quic/session_datagram.hpp"

namespace tervik::supervision {

/// One admitted relay path's connection and session clock.
using RelayLink = quic::RelaySession;
using LinkPtr = std::shared_ptr<RelayLink>;

/// Path roles as bytes; the explore candidate is admitted as standby.
inline constexpr std::uint8_t kRolePrimary = 0, kRoleSecondary = 1, kRoleStandby = 2;

/// An egress relay reachable through a path, and how (the kind byte the relay is told for transit egresses).
struct EgressPair {
  std::uint8_t kind = 0;
  std::uint32_t egress_id = 0;
  friend bool operator==(const EgressPair&, const EgressPair&) = default;
};

struct RouteTarget {
  LinkPtr link;
  std::uint32_t path_id = 0;
  std::uint32_t egress_id = 0;
  std::uint16_t mp_index = 0;  // 0 for the primary slot, 1 for the secondary and the standby slot
  std::uint8_t egress_kind = 0;
};

/// No primary target: no path can carry the flow.
struct FlowRouteDecision {
  std::optional<RouteTarget> primary;
  std::optional<RouteTarget> second;
};

enum class FlowRouteState : std::uint8_t { Holding, BoundRetaining, Bound, Unbound, Failsafe, NoPath };

/// Why a flow went direct; the values are the wire and report codes.
enum class FailsafeReason : std::uint8_t { FirstPacketBudget = 0, RelayRejected = 1, PolicyBypass = 2 };
BOOST_DESCRIBE_ENUM(FailsafeReason, FirstPacketBudget, RelayRejected, PolicyBypass)
[[nodiscard]] std::string_view failsafe_reason_name(FailsafeReason r) noexcept;

enum class PolicyAction : std::uint8_t { Route = 0, FollowSession = 1, Bypass = 2 };

struct DestinationPolicyRule {
  std::uint8_t flags = 0;  // bit 0: the port range applies
  std::uint16_t port_lo = 0;
  std::uint16_t port_hi = 0;
  std::uint8_t action = 0;
  std::optional<domain::DestinationClass> dest_class;  // none: every class
  friend bool operator==(const DestinationPolicyRule&, const DestinationPolicyRule&) = default;
};

struct DestinationPolicy {
  std::vector<DestinationPolicyRule> rules;
  std::uint8_t default_action = 0;
  friend bool operator==(const DestinationPolicy&, const DestinationPolicy&) = default;
};

/// The action of the first rule whose class matches (a rule without a class matches every class) and, when its
/// bit 0 is set, whose inclusive port range holds the port; else the default action.
[[nodiscard]] std::uint8_t choose_policy_action(const DestinationPolicy& policy, domain::DestinationClass dest_class,
                                                std::uint16_t port) noexcept;

/// A destination's packet rate over a report interval of `interval_s` seconds (at least 1): rounded half away
/// from zero, then held to 1 ..= 65535.
[[nodiscard]] std::uint16_t destination_pps(std::uint64_t packets, double interval_s) noexcept;

/// The duplicate filter of a flow's replies: the highest sequence seen and a 128-bit map below it.
struct ReplyWindow {
  bool armed = false;
  std::uint32_t highest = 0;
  std::array<std::uint64_t, 2> bits{};  // bit 0 of bits[0] is the highest
  /// True when the sequence is new (and records it); false for a duplicate or one 128 or more behind.
  bool accept(std::uint32_t sequence) noexcept;
  void clear() noexcept { *this = ReplyWindow{}; }
};

/// A datagram waiting for a route, with the instant it was captured: a late send is judged by its age.
struct HeldDatagram {
  Bytes bytes;
  MonoTime captured{};
};

/// One game flow of the router's flow table. Guarded by the flow lock.
struct FlowEntry {
  std::uint32_t flow_id = 0;
  ReplyWindow reply_window;
  std::shared_ptr<intercept::ReplyPath> injector;
  std::optional<MonoTime> first_datagram_at;
  MonoTime last_activity{};
  FlowRouteState state = FlowRouteState::Unbound;
  FailsafeReason failsafe_reason = FailsafeReason::FirstPacketBudget;
  std::vector<HeldDatagram> held;  // Holding: the held datagrams; BoundRetaining: the retained copies
  MonoTime hold_start{};
  std::uint64_t held_bytes = 0;
  std::uint8_t open_headers = 0;
  std::uint64_t bytes_since_report = 0;
  std::uint64_t packets_since_report = 0;
  MonoTime promo_start{};
  std::uint32_t promo_count = 0;
  std::uint8_t promo_streak = 0;
  std::optional<std::uint32_t> bound_egress;
  std::optional<std::string> label;
  std::vector<std::uint32_t> path_list;  // ids of the paths that know the flow
  std::uint32_t send_sequence = 0;
  std::uint32_t activity_score = 0;
  quic::Ipv4Octets remote_addr{};  // network order
  std::uint16_t remote_port = 0;
  domain::DestinationClass dest_class = domain::DestinationClass::unknown;
  bool follow_session = false;

  [[nodiscard]] bool is_bound() const noexcept {
    return state == FlowRouteState::Bound || state == FlowRouteState::BoundRetaining;
  }
  [[nodiscard]] bool knows_path(std::uint32_t path_id) const noexcept;
  /// Back to Unbound: copies dropped, no paths, no egress, a clear reply window.
  void unbind() noexcept;
};

// The router's counters, in report order; the names are the report's.
#define TERVIK_ROUTER_COUNTERS(X)                                                                                 \
  X(flows)                                                                                                        \
  X(flows_opened)                                                                                                 \
  X(overlay_datagrams)                                                                                            \
  X(overlay_bytes)                                                                                                \
  X(duplicated_datagrams) X(replies) X(duplicate_replies_dropped) X(ingress_failovers) X(egress_failovers)        \
      X(held_datagrams) X(flushed_datagrams) X(failsafe_budget) X(failsafe_rejected) X(failsafe_policy_bypass)    \
          X(reinjected_datagrams) X(reinjected_bytes) X(rejects) X(evictions) X(send_failures) X(send_too_large)  \
              X(send_congested) X(send_expired) X(send_errors) X(liveness_failures) X(liveness_all_silent)        \
                  X(suspect_duplications) X(rehomed_flows) X(drain_notices) X(drain_migrations) X(sdr_promotions) \
                      X(class_idle_evictions) X(dest_exit_decisions) X(egress_ref_flows) X(sdr_ping_evictions)

struct RouterCounters {
#define TERVIK_COUNTER_FIELD(name) std::atomic<std::uint64_t> name{0};
  TERVIK_ROUTER_COUNTERS(TERVIK_COUNTER_FIELD)
#undef TERVIK_COUNTER_FIELD
};

struct RouterCountersSnapshot {
#define TERVIK_COUNTER_FIELD(name) std::uint64_t name = 0;
  TERVIK_ROUTER_COUNTERS(TERVIK_COUNTER_FIELD)
#undef TERVIK_COUNTER_FIELD
  std::uint64_t first_wait_samples = 0;
  std::uint32_t first_wait_p50_us = 0;
  std::uint32_t first_wait_p95_us = 0;
  std::uint32_t first_wait_max_us = 0;

  /// Calls f(name, value) for the 34 counters in report order, then the four first-wait figures.
  template <class F>
  void for_each(F&& f) const {
#define TERVIK_COUNTER_VISIT(name) f(std::string_view(#name), std::uint64_t{name});
    TERVIK_ROUTER_COUNTERS(TERVIK_COUNTER_VISIT)
#undef TERVIK_COUNTER_VISIT
    f(std::string_view("first_wait_samples"), first_wait_samples);
    f(std::string_view("first_wait_p50_us"), std::uint64_t{first_wait_p50_us});
    f(std::string_view("first_wait_p95_us"), std::uint64_t{first_wait_p95_us});
    f(std::string_view("first_wait_max_us"), std::uint64_t{first_wait_max_us});
  }
};

using intercept::bump;

}  // namespace tervik::supervision
