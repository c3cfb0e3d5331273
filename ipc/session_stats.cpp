#include "ipc/session_stats.hpp"

#include "ipc/values.hpp"

namespace tervik {

namespace {

constexpr std::string_view kSessionStates[] = {"active", "draining", "closed"};
constexpr std::string_view kSessionStateNames[] = {"Active", "Draining", "Closed"};
constexpr std::string_view kModes[] = {"redundant", "inhibited"};
constexpr std::string_view kModeNames[] = {"Redundant", "Inhibited"};
constexpr std::string_view kPolicies[] = {"lowest_latency_first", "adaptive_duplication",
                                          "disjoint_physical_duplication", "hot_standby_zero_rtt"};
constexpr std::string_view kPolicyNames[] = {"LowestLatencyFirst", "AdaptiveDuplication", "DisjointPhysicalDuplication",
                                             "HotStandbyZeroRtt"};
constexpr std::string_view kInhibitReasons[] = {"correlated_loss", "queuing_delay", "uplink_saturation"};
constexpr std::string_view kInhibitReasonNames[] = {"CorrelatedLoss", "QueuingDelay", "UplinkSaturation"};
constexpr std::string_view kPathStates[] = {"unknown", "up", "down", "draining"};
constexpr std::string_view kPathStateNames[] = {"Unknown", "Up", "Down", "Draining"};

template <class E, std::size_t N>
JsonStatus read_enum_value(const JsonValue& v, E& out, const std::string_view (&names)[N]) {
  auto i = read_unit_enum(v, names);
  if (!i) return std::unexpected(std::move(i.error()));
  out = static_cast<E>(*i);
  return {};
}

template <class E, std::size_t N>
std::string_view name_of(E v, const std::string_view (&names)[N]) {
  return names[static_cast<std::size_t>(v)];
}

}  // namespace

std::string_view to_text(SessionState v) noexcept {
  return name_of(v, kSessionStates);
}
std::string_view to_text(MultipathMode v) noexcept {
  return name_of(v, kModes);
}
std::string_view to_text(MultipathPolicy v) noexcept {
  return name_of(v, kPolicies);
}
std::string_view to_text(InhibitReason v) noexcept {
  return name_of(v, kInhibitReasons);
}
std::string_view to_text(PathState v) noexcept {
  return name_of(v, kPathStates);
}

JsonStatus read_json(const JsonValue& v, SessionState& out) {
  return read_enum_value(v, out, kSessionStates);
}
JsonStatus read_json(const JsonValue& v, MultipathMode& out) {
  return read_enum_value(v, out, kModes);
}
JsonStatus read_json(const JsonValue& v, MultipathPolicy& out) {
  return read_enum_value(v, out, kPolicies);
}
JsonStatus read_json(const JsonValue& v, InhibitReason& out) {
  return read_enum_value(v, out, kInhibitReasons);
}
JsonStatus read_json(const JsonValue& v, PathState& out) {
  return read_enum_value(v, out, kPathStates);
}

void write_json(JsonWriter& w, SessionState v) {
  w.value(to_text(v));
}
void write_json(JsonWriter& w, MultipathMode v) {
  w.value(to_text(v));
}
void write_json(JsonWriter& w, MultipathPolicy v) {
  w.value(to_text(v));
}
void write_json(JsonWriter& w, InhibitReason v) {
  w.value(to_text(v));
}
void write_json(JsonWriter& w, PathState v) {
  w.value(to_text(v));
}

void debug_print(DebugFmt& f, SessionState v) {
  f.out() += name_of(v, kSessionStateNames);
}
void debug_print(DebugFmt& f, MultipathMode v) {
  f.out() += name_of(v, kModeNames);
}
void debug_print(DebugFmt& f, MultipathPolicy v) {
  f.out() += name_of(v, kPolicyNames);
}
void debug_print(DebugFmt& f, InhibitReason v) {
  f.out() += name_of(v, kInhibitReasonNames);
}
void debug_print(DebugFmt& f, PathState v) {
  f.out() += name_of(v, kPathStateNames);
}

JsonStatus read_json(const JsonValue& v, PathStatsSnapshot& out) {
  return RecordReader("struct PathStatsSnapshot")
      .required("path_id", out.path_id)
      .required("state", out.state)
      .defaulted("interface_name", out.interface_name)
      .defaulted("medium", out.medium)
      .defaulted("is_physical_up", out.is_physical_up)
      .required("tx_frames", out.tx_frames)
      .required("tx_bytes", out.tx_bytes)
      .required("tx_errors", out.tx_errors)
      .required("rx_frames", out.rx_frames)
      .required("rx_first", out.rx_first)
      .required("rx_duplicates", out.rx_duplicates)
      .required("probes_sent", out.probes_sent)
      .required("probes_acked", out.probes_acked)
      .required("probes_lost", out.probes_lost)
      .required("loss_rate", out.loss_rate)
      .optional("srtt_ms", out.srtt_ms)
      .optional("rttvar_ms", out.rttvar_ms)
      .optional("min_rtt_ms", out.min_rtt_ms)
      .read(v);
}

void write_json(JsonWriter& w, const PathStatsSnapshot& v) {
  w.begin_object();
  write_member(w, "path_id", v.path_id);
  write_member(w, "state", v.state);
  write_member(w, "interface_name", v.interface_name);
  write_member(w, "medium", v.medium);
  write_member(w, "is_physical_up", v.is_physical_up);
  write_member(w, "tx_frames", v.tx_frames);
  write_member(w, "tx_bytes", v.tx_bytes);
  write_member(w, "tx_errors", v.tx_errors);
  write_member(w, "rx_frames", v.rx_frames);
  write_member(w, "rx_first", v.rx_first);
  write_member(w, "rx_duplicates", v.rx_duplicates);
  write_member(w, "probes_sent", v.probes_sent);
  write_member(w, "probes_acked", v.probes_acked);
  write_member(w, "probes_lost", v.probes_lost);
  write_member(w, "loss_rate", v.loss_rate);
  write_member(w, "srtt_ms", v.srtt_ms);  // null when absent; the f64 form gives null when not finite
  write_member(w, "rttvar_ms", v.rttvar_ms);
  write_member(w, "min_rtt_ms", v.min_rtt_ms);
  w.end_object();
}

JsonStatus read_json(const JsonValue& v, MultipathSnapshot& out) {
  return RecordReader("struct MultipathSnapshot")
      .required("mode", out.mode)
      .defaulted("policy", out.policy)
      .optional("inhibit_reason", out.inhibit_reason)
      .required("active_path", out.active_path)
      .required("mode_transitions", out.mode_transitions)
      .required("failovers", out.failovers)
      .required("joint_loss_rate", out.joint_loss_rate)
      .required("loss_correlation", out.loss_correlation)
      .required("logical_uplink_bps", out.logical_uplink_bps)
      .required("wire_uplink_bps", out.wire_uplink_bps)
      .required("paths", out.paths)
      .read(v);
}

void write_json(JsonWriter& w, const MultipathSnapshot& v) {
  w.begin_object();
  write_member(w, "mode", v.mode);
  write_member(w, "policy", v.policy);
  write_member_if(w, "inhibit_reason", v.inhibit_reason);
  write_member(w, "active_path", v.active_path);
  write_member(w, "mode_transitions", v.mode_transitions);
  write_member(w, "failovers", v.failovers);
  write_member(w, "joint_loss_rate", v.joint_loss_rate);
  write_member(w, "loss_correlation", v.loss_correlation);
  write_member(w, "logical_uplink_bps", v.logical_uplink_bps);
  write_member(w, "wire_uplink_bps", v.wire_uplink_bps);
  write_member(w, "paths", v.paths);
  w.end_object();
}

JsonStatus read_json(const JsonValue& v, StatsSnapshot& out) {
  return RecordReader("struct StatsSnapshot")
      .required("tx_packets", out.tx_packets)
      .required("tx_bytes", out.tx_bytes)
      .required("tx_wire_bytes", out.tx_wire_bytes)
      .required("tx_errors", out.tx_errors)
      .required("rx_packets", out.rx_packets)
      .required("rx_bytes", out.rx_bytes)
      .required("rx_wire_bytes", out.rx_wire_bytes)
      .required("rx_dropped", out.rx_dropped)
      .defaulted("rx_duplicates", out.rx_duplicates)
      .defaulted("tx_redundant_copies", out.tx_redundant_copies)
      .required("delivery_dropped", out.delivery_dropped)
      .required("jitter_us", out.jitter_us)
      .required("jitter_samples", out.jitter_samples)
      .optional("multipath", out.multipath)
      .read(v);
}

void write_json(JsonWriter& w, const StatsSnapshot& v) {
  w.begin_object();
  write_member(w, "tx_packets", v.tx_packets);
  write_member(w, "tx_bytes", v.tx_bytes);
  write_member(w, "tx_wire_bytes", v.tx_wire_bytes);
  write_member(w, "tx_errors", v.tx_errors);
  write_member(w, "rx_packets", v.rx_packets);
  write_member(w, "rx_bytes", v.rx_bytes);
  write_member(w, "rx_wire_bytes", v.rx_wire_bytes);
  write_member(w, "rx_dropped", v.rx_dropped);
  write_member(w, "rx_duplicates", v.rx_duplicates);
  write_member(w, "tx_redundant_copies", v.tx_redundant_copies);
  write_member(w, "delivery_dropped", v.delivery_dropped);
  write_member(w, "jitter_us", v.jitter_us);
  write_member(w, "jitter_samples", v.jitter_samples);
  write_member_if(w, "multipath", v.multipath);
  w.end_object();
}

JsonStatus read_json(const JsonValue& v, SessionStatus& out) {
  return RecordReader("struct SessionStatus")
      .required("connection_id", out.connection_id, &read_connection_id)
      .required("pid", out.pid)
      .required("game_name", out.game_name)
      .required("relay_addr", out.relay_addr)
      .optional("secondary_relay_addr", out.secondary_relay_addr)
      .required("state", out.state)
      .required("interception_backend", out.interception_backend)
      .required("uptime_ms", out.uptime_ms)
      .required("stats", out.stats)
      .defaulted("transport", out.transport)
      .read(v);
}

void write_json(JsonWriter& w, const SessionStatus& v) {
  w.begin_object();
  w.key("connection_id");
  write_connection_id(w, v.connection_id);
  write_member(w, "pid", v.pid);
  write_member(w, "game_name", v.game_name);
  write_member(w, "relay_addr", v.relay_addr);
  write_member_if(w, "secondary_relay_addr", v.secondary_relay_addr);
  write_member(w, "state", v.state);
  write_member(w, "interception_backend", v.interception_backend);
  write_member(w, "uptime_ms", v.uptime_ms);
  write_member(w, "stats", v.stats);
  write_member(w, "transport", v.transport);
  w.end_object();
}

void debug_print(DebugFmt& f, const PathStatsSnapshot& v) {
  DebugStruct(f, "PathStatsSnapshot")
      .field("path_id", v.path_id)
      .field("state", v.state)
      .field("interface_name", v.interface_name)
      .field("medium", v.medium)
      .field("is_physical_up", v.is_physical_up)
      .field("tx_frames", v.tx_frames)
      .field("tx_bytes", v.tx_bytes)
      .field("tx_errors", v.tx_errors)
      .field("rx_frames", v.rx_frames)
      .field("rx_first", v.rx_first)
      .field("rx_duplicates", v.rx_duplicates)
      .field("probes_sent", v.probes_sent)
      .field("probes_acked", v.probes_acked)
      .field("probes_lost", v.probes_lost)
      .field("loss_rate", v.loss_rate)
      .field("srtt_ms", v.srtt_ms)
      .field("rttvar_ms", v.rttvar_ms)
      .field("min_rtt_ms", v.min_rtt_ms)
      .finish();
}

void debug_print(DebugFmt& f, const MultipathSnapshot& v) {
  DebugStruct(f, "MultipathSnapshot")
      .field("mode", v.mode)
      .field("policy", v.policy)
      .field("inhibit_reason", v.inhibit_reason)
      .field("active_path", v.active_path)
      .field("mode_transitions", v.mode_transitions)
      .field("failovers", v.failovers)
      .field("joint_loss_rate", v.joint_loss_rate)
      .field("loss_correlation", v.loss_correlation)
      .field("logical_uplink_bps", v.logical_uplink_bps)
      .field("wire_uplink_bps", v.wire_uplink_bps)
      .field("paths", v.paths)
      .finish();
}

void debug_print(DebugFmt& f, const StatsSnapshot& v) {
  DebugStruct(f, "StatsSnapshot")
      .field("tx_packets", v.tx_packets)
      .field("tx_bytes", v.tx_bytes)
      .field("tx_wire_bytes", v.tx_wire_bytes)
      .field("tx_errors", v.tx_errors)
      .field("rx_packets", v.rx_packets)
      .field("rx_bytes", v.rx_bytes)
      .field("rx_wire_bytes", v.rx_wire_bytes)
      .field("rx_dropped", v.rx_dropped)
      .field("rx_duplicates", v.rx_duplicates)
      .field("tx_redundant_copies", v.tx_redundant_copies)
      .field("delivery_dropped", v.delivery_dropped)
      .field("jitter_us", v.jitter_us)
      .field("jitter_samples", v.jitter_samples)
      .field("multipath", v.multipath)
      .finish();
}

}  // namespace tervik
