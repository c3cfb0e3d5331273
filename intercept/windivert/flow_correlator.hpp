#pragma once
// State of the WinDivert datapath thread: the tables that tie captured packets to processes and flows, the hold
// queue for packets whose port owner is not known yet, the re-send batch, and the NETWORK receivers being read.
// Only the hvz-datapath thread touches it; other threads reach it through the command channel.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/clock.hpp"
#include "intercept/datapath_stats.hpp"
#include "intercept/datapath_thread.hpp"
#include "intercept/divert_handle.hpp"
#include "intercept/flow_sink.hpp"
#include "intercept/udp_owner_table.hpp"
#include "platform/thread_channel.hpp"

namespace tervik::intercept {

inline constexpr std::size_t kMaxPendingPorts = 256;
inline constexpr std::size_t kMaxOffloadPorts = 64;
inline constexpr std::uint32_t kNonGamePacketsBeforeOffload = 64;
inline constexpr std::uint64_t kMaxFlowsPerProcess = 1024;
inline constexpr std::size_t kMaxFlowRecords = 4096;
inline constexpr std::chrono::seconds kIdleFlowEviction{120};
inline constexpr std::chrono::seconds kStaleAttachResult{2};
inline constexpr std::size_t kResendBytes = kNetworkRecvBytes + 409'600;
inline constexpr std::size_t kResendRecords = kRecvBatchRecords + 256;
static_assert(kResendBytes == 569'635 && kResendRecords == 320);

/// Attach results.
enum AttachCode : std::uint32_t { kAttached = 0, kNotGame = 1, kOwnProcess = 2, kRoutingPending = 3 };

/// One NETWORK capture handle as hvz-capture hands it over.
struct NetworkReceiver {
  std::set<std::uint16_t> ports;  // the offload set its filter was built with
  std::int64_t armed_at = 0;
  OverlappedReceiver receiver;
};

struct DatapathCommand {
  enum class Kind : std::uint8_t { NetworkHandleReady, OwnerSnapshot, ProcessGone, Tick, Stop, RoutingDecided };
  Kind kind = Kind::Tick;
  std::unique_ptr<NetworkReceiver> network;
  OwnerSnapshot snapshot;
  std::uint32_t pid = 0;
  /// RoutingDecided: the decision for `pid` that was pending.
  std::optional<ProcessRouting> routing;
};

struct CaptureRequest {
  enum class Kind : std::uint8_t { OffloadChanged, HandleFailed, StopCapture };
  Kind kind = Kind::HandleFailed;
  std::set<std::uint16_t> ports;
};

using CommandChannel = platform::UnboundedChannel<DatapathCommand>;
using CaptureRequestChannel = platform::UnboundedChannel<CaptureRequest>;

struct PortOwnerEntry {
  std::uint16_t port = 0;
  std::optional<std::int64_t> bind_time;
  std::vector<std::uint32_t> owners;
  std::uint32_t other_packets = 0;
};

struct FlowEntry {
  std::optional<std::uint64_t> endpoint_id;
  MonoTime last_seen{};
  std::unique_ptr<FlowSink> sink;
  std::uint32_t pid = 0;
  bool active = false;
};

/// (local address, local port, remote address, remote port); addresses as a.b.c.d -> a << 24 | ... | d.
struct FlowTuple {
  std::uint32_t local_addr = 0;
  std::uint16_t local_port = 0;
  std::uint32_t remote_addr = 0;
  std::uint16_t remote_port = 0;
  friend bool operator==(const FlowTuple&, const FlowTuple&) = default;
};
struct FlowTupleHash {
  [[nodiscard]] std::size_t operator()(const FlowTuple& t) const noexcept;
};
struct FlowRecord {
  std::uint64_t endpoint_id = 0;
  std::int64_t established_at = 0;
};

struct ProcessEntry {
  std::vector<std::uint16_t> bypass_ports;
  std::unique_ptr<FlowSinkFactory> factory;
  std::shared_ptr<GameStats> stats;
  std::vector<std::uint64_t> latency;
  StageSamples stages{kRecvBatchRecords};
  [[nodiscard]] std::shared_ptr<GameCounters> counters() const { return {stats, &stats->counters}; }
};

struct AttachResult {
  std::uint32_t code = kNotGame;
  MonoTime decided_at{};
};

struct FlowCount {
  std::uint64_t flows = 0;
  bool limited = false;
};

/// Per packet of the re-send batch (capture ticks, game flag, pid) and the datapath's sample vectors.
struct ResendBatch {
  ResendBatch();
  struct Attribution {
    std::int64_t capture_ticks = 0;
    bool game = false;
    std::uint32_t pid = 0;
  };
  Bytes bytes;
  std::vector<DivertAddress> addresses;
  std::vector<std::int64_t> capture_ticks;
  std::vector<std::pair<bool, std::uint32_t>> attribution;  // one per queued packet
  std::vector<Attribution> triples;                          // queued, delivered and refused packets
  std::vector<std::uint64_t> latency;
  StageSamples stages{kResendRecords};
  void clear() noexcept;
};

/// Where the datapath's outcomes are felt: the process router (game-process routing) and the service's own pid.
struct CorrelatorContext {
  std::shared_ptr<ProcessRouter> router;
  std::uint32_t own_pid = 0;
};

class FlowCorrelator {
 public:
  FlowCorrelator(std::shared_ptr<DatapathShared> stats, std::int64_t qpc_frequency, CorrelatorContext context,
                 std::shared_ptr<ReplyChannel> reply_channel);
  FlowCorrelator(FlowCorrelator&&) noexcept = default;

  // ---- classification (all on hvz-datapath) ----
  /// Classifies one captured packet (from its IPv4 header on). Every packet ends delivered to a sink, held,
  /// queued for re-send or dropped with a count.
  void classify(ByteSpan packet, const DivertAddress& addr, MonoTime t, std::int64_t q, bool fresh);
  /// Applies one SOCKET event (BIND or CLOSE).
  void apply_socket_event(const DivertAddress& ev, MonoTime now);
  /// Applies one FLOW event (ESTABLISHED or DELETED).
  void apply_flow_event(const DivertAddress& ev);
  void apply_owner_snapshot(const OwnerSnapshot& snapshot);
  void apply_process_gone(std::uint32_t pid);
  void apply_tick(MonoTime now);
  void expire_pending(std::int64_t q);
  void release_port_owner(std::uint32_t pid, std::uint16_t port);
  void refresh_gauges();
  [[nodiscard]] std::uint32_t attach_game_process(std::uint32_t pid, MonoTime now, bool recheck);
  /// A decision that was pending arrived; applied only while the process's classification is still pending.
  void apply_routing_decision(std::uint32_t pid, ProcessRouting routing, MonoTime now);
  /// Records a decision: the process's entry and statistics when routed; returns its attach code.
  std::uint32_t adopt_routing(std::uint32_t pid, ProcessRouting routing, MonoTime now);

  // ---- armed state (driven by the receive loop) ----
  void arm(const std::set<std::uint16_t>& ports, std::int64_t armed_at);
  void disarm();

  // ---- hold queue and re-send batch ----
  void queue_resend(ByteSpan packet, const DivertAddress& addr, std::int64_t capture_ticks, bool game,
                    std::uint32_t pid);
  /// Expires pending ports, publishes hold timeouts and classifies every held packet again, oldest first.
  void reclassify_held_packets(MonoTime t, std::int64_t q);
  /// Sends the re-send batch on the receiver chosen by (from_batch, index) and records its latencies.
  void flush_resend_batch(bool from_batch, std::size_t receiver_index);
  /// Reacts to a failed NETWORK receive on receiver `index` (0 current, i >= 1 the i-th draining one).
  void handle_network_failure(std::size_t index, const DivertError& error);
  [[nodiscard]] std::optional<std::int64_t> earliest_hold_deadline() const;

  // ---- state (public for the loop and for tests; one owner thread) ----
  std::shared_ptr<DatapathShared> stats;
  std::int64_t qpc_frequency;
  std::int64_t hold_window;
  CorrelatorContext context;
  std::shared_ptr<ReplyChannel> reply_channel;
  /// Where the router delivers decisions it could not make at once (posted to this thread's commands).
  std::shared_ptr<RoutingDecisionSink> decisions;

  std::unordered_map<std::uint16_t, PortOwnerEntry> port_owners;
  std::unordered_map<std::uint16_t, std::int64_t> pending_ports;
  std::unordered_map<std::uint32_t, FlowCount> flow_counts;
  std::unordered_map<std::uint32_t, AttachResult> attach_cache;
  std::unordered_map<std::uint32_t, ProcessEntry> processes;
  std::unordered_map<FlowKey, FlowEntry, FlowKeyHash> flows;
  std::unordered_map<FlowTuple, FlowRecord, FlowTupleHash> flow_records;
  std::unordered_map<std::uint16_t, std::int64_t> resume_times;
  bool armed = false;
  std::int64_t armed_since = 0;
  std::set<std::uint16_t> offload;
  std::set<std::uint16_t> armed_ports;
  HoldQueue<DivertAddress> hold;
  std::uint64_t hold_timeouts = 0;
  ResendBatch resend;

  // Receivers and pass timing (the loop's).
  std::optional<NetworkReceiver> current;
  std::vector<NetworkReceiver> draining;
  /// The last drained receiver, kept while held packets still wait so they can leave at stop.
  std::optional<NetworkReceiver> last_resort;
  std::int64_t wake_ticks = 0, first_batch_ticks = 0, batch_ticks = 0;
  /// Sent to hvz-capture on a failed current handle.
  std::shared_ptr<CaptureRequestChannel> capture_requests;

 private:
  enum class Outcome : std::uint8_t { Delivered, Direct, Refused };
  void pass_through(ByteSpan packet, const DivertAddress& addr);
  bool hold_or_give_up(ByteSpan packet, const DivertAddress& addr, std::uint16_t port, bool fresh);
  void account(Outcome o, ByteSpan packet, const DivertAddress& addr, std::size_t payload_len, std::uint32_t pid);
  void drop_flow(std::unordered_map<FlowKey, FlowEntry, FlowKeyHash>::iterator it);
  void send_resend_chunks(platform::DivertRawHandle handle, std::int64_t routed);
};

}  // namespace tervik::intercept
