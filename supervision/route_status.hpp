#pragma once
// The route status of an automatic session: which relay carries the game, why, since when, how it compares with
// the direct path and which interfaces carry it. The start task writes simple statuses while it sets the session
// up; the supervisor rebuilds the full record whenever its paths, plan, table or measurements change. since_ms
// moves only when the effective route really changes, so a client can tell "still the same route" from "new".
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "control/plan.hpp"
#include "ipc/route_profile.hpp"
#include "supervision/relay_admission.hpp"

namespace tervik::supervision {

struct RouteStatus {
  std::optional<std::uint64_t> observed_at_ms;  // absent in simple statuses
  std::optional<ipc::RouteProfileDiagnostics> diagnostics;
  ipc::EffectiveRoute effective;
  std::string status_text;
  friend bool operator==(const RouteStatus&, const RouteStatus&) = default;
};

/// True when the two agree in everything but since_ms.
[[nodiscard]] bool effective_routes_equal(const ipc::EffectiveRoute& a, const ipc::EffectiveRoute& b);
/// Replaces `stored` only by a route that differs, so since_ms keeps the time of the last real change.
void set_effective_route(ipc::EffectiveRoute& stored, ipc::EffectiveRoute next);

/// A status of the start task: direct ("failsafe_direct") with `text` as reason and status text.
[[nodiscard]] RouteStatus simple_route_status(std::string text, std::uint64_t now_ms);

/// The session's status record, shared by the start task, the supervisor and the readers.
class SessionStatus {
 public:
  explicit SessionStatus(RouteStatus initial) : status_(std::move(initial)) {}
  /// Replaces the record, keeping the stored since_ms while the effective route is unchanged.
  void store(RouteStatus next);
  [[nodiscard]] RouteStatus snapshot() const;

 private:
  mutable std::mutex mu_;
  RouteStatus status_;
};

/// round(x × 10) / 10, halves away from zero.
[[nodiscard]] double round_tenth(double ms) noexcept;

/// A path's measured figures (milliseconds, unrounded), each absent without samples.
struct RelayPathFigures {
  std::optional<double> total_ms;      // median of the round's answered probes
  std::optional<double> first_leg_ms;  // median of the recent liveness probes
  std::optional<double> egress_ms;     // lower middle of the relay's reported egress times
};

[[nodiscard]] ipc::RelayRouteDiagnostic build_relay_diagnostic(const control::PathPlan& path,
                                                               const RelayPathFigures& figures,
                                                               std::optional<double> direct_p50_ms, bool finalist);

/// The text label of an interface: its name, else "if<index>", else its address.
[[nodiscard]] std::string path_label(const PathInterface& i);

/// One admitted backup path as the status shows it.
struct StatusBackup {
  const control::PathPlan* plan = nullptr;
  std::uint8_t role = 0;
  bool open = true;
  PathInterface interface;
  RelayPathFigures figures;
};

/// Everything a full status is built from; the driver copies it out of the router and the windows.
struct RouteStatusInputs {
  const control::SessionPlan* plan = nullptr;
  RelayPathFigures primary_figures;
  std::vector<StatusBackup> backups;
  std::optional<double> direct_p50_ms;
  PathInterface primary_interface;  // where the primary runs now
  PathInterface start_interface;    // where the session started
  std::optional<std::string> secondary_failure;
  bool carries_traffic = false;  // overlay datagrams sent, or a bound flow
  std::optional<std::uint64_t> routing_table_version;
  std::uint64_t routing_table_prefixes = 0;
  std::uint64_t dest_exit_decisions = 0, egress_ref_flows = 0, sdr_promotions = 0, sdr_ping_evictions = 0;
  std::uint64_t now_ms = 0;
};

/// The full record; nothing when the plan has no primary (the stored record is then left alone).
[[nodiscard]] std::optional<RouteStatus> build_route_status(const RouteStatusInputs& in);

}  // namespace tervik::supervision
