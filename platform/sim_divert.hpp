#pragma once
// In-process simulated divert engine. It stands in for the packet-diverting driver on Linux with the same surface:
// handles opened with a filter text, a layer, a priority and flags; batched receive completed overlapped-style
// through an event; batched send; shutdown; close; the NETWORK, FLOW and SOCKET layers; the same Win32 error codes.
//
// A simulated machine runs behind it: processes bind UDP ports, send datagrams and close sockets (tests drive this
// through the scenario calls). Outbound packets pass the NETWORK handles from the highest priority down; a handle
// whose filter matches takes the packet (a sniffing handle gets a copy). A packet sent back through a handle
// continues below that handle's priority. Whatever no handle keeps "leaves the machine" (outbound) or is delivered
// to the local socket (inbound); tests read both lists.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.hpp"
#include "platform/divert_address.hpp"
#include "platform/divert_filter.hpp"

namespace tervik::platform {

/// The completion record of an overlapped receive. `event_fd` (an eventfd) is written when the receive completes;
/// resetting it is the caller's job. `internal` holds the completion status, `internal_high` the bytes received.
struct DivertOverlapped {
  std::uint64_t internal = 0;
  std::uint64_t internal_high = 0;
  std::uint32_t offset = 0;
  std::uint32_t offset_high = 0;
  int event_fd = -1;
};
inline constexpr std::uint64_t kStatusPending = 0x103;

/// Opaque handle value; nullptr is never a valid handle.
using DivertRawHandle = void*;

/// What a failed open returns, as the library does: the all-ones handle value.
[[nodiscard]] inline DivertRawHandle divert_invalid_handle() noexcept {
  return reinterpret_cast<DivertRawHandle>(~std::uintptr_t{0});
}
/// The library documents the all-ones value as its failure; older builds returned null. Callers check both.
[[nodiscard]] inline bool divert_open_failed(DivertRawHandle h) noexcept {
  return h == nullptr || h == divert_invalid_handle();
}

// ---- the engine's call surface (acts on the installed engine) -------------------------------------------------
// Every failing call returns false (an open: the invalid handle value) and sets the calling thread's last error.

[[nodiscard]] DivertRawHandle divert_open(const char* filter, DivertLayer layer, std::int16_t priority,
                                          std::uint64_t flags);
/// Blocking receive of one packet or event.
[[nodiscard]] bool divert_recv(DivertRawHandle h, void* packet, std::uint32_t packet_len, std::uint32_t* recv_len,
                               DivertAddress* addr);
/// Batched receive. With `overlapped` the call returns at once: true when it completed, false with
/// ERROR_IO_PENDING while in flight; completion writes *addr_len, the overlapped record and signals its event.
[[nodiscard]] bool divert_recv_ex(DivertRawHandle h, void* packet, std::uint32_t packet_len, std::uint32_t* recv_len,
                                  std::uint64_t flags, DivertAddress* addrs, std::uint32_t* addr_len,
                                  DivertOverlapped* overlapped);
[[nodiscard]] bool divert_send(DivertRawHandle h, const void* packet, std::uint32_t packet_len, std::uint32_t* send_len,
                               const DivertAddress* addr);
[[nodiscard]] bool divert_send_ex(DivertRawHandle h, const void* packets, std::uint32_t packets_len,
                                  std::uint32_t* send_len, std::uint64_t flags, const DivertAddress* addrs,
                                  std::uint32_t addr_len, DivertOverlapped* overlapped);
[[nodiscard]] bool divert_shutdown(DivertRawHandle h, DivertShutdownHow how);
bool divert_close(DivertRawHandle h);
/// Collects an overlapped receive: false with ERROR_IO_INCOMPLETE while in flight (wait = false).
[[nodiscard]] bool divert_get_overlapped_result(DivertRawHandle h, DivertOverlapped* overlapped, std::uint32_t* bytes,
                                                bool wait);
/// Cancels an overlapped receive in flight; it completes with ERROR_OPERATION_ABORTED.
bool divert_cancel_io(DivertRawHandle h, DivertOverlapped* overlapped);

[[nodiscard]] std::uint32_t divert_last_error() noexcept;
/// True while the calling thread runs inside the engine (benchmarks leave the engine's own allocations out).
[[nodiscard]] bool sim_divert_in_engine() noexcept;
void divert_set_last_error(std::uint32_t code) noexcept;

// ---- the simulated machine ------------------------------------------------------------------------------------

/// A packet that left the machine, was delivered to a local socket, or was injected.
struct SimPacket {
  Bytes bytes;
  DivertAddress addr;
};

struct SimDivertCounters {
  std::uint64_t opens = 0;
  std::uint64_t open_failures = 0;
  std::uint64_t recv_ex_calls = 0;
  std::uint64_t send_ex_calls = 0;
  std::uint64_t packets_injected = 0;
  std::uint64_t shutdown_calls = 0;
  std::uint64_t calls_on_closed_handles = 0;  // a call that reached a closed handle value
  std::uint64_t lost_on_close = 0;            // packets still queued in a handle when it was closed
  std::uint64_t dropped_queue_full = 0;
  std::uint64_t bad_checksums = 0;  // injected packets whose checksums their flags claim valid but are not
  std::uint64_t open_handles = 0;
};

/// Options of one simulated datagram.
struct SimSendOptions {
  std::uint32_t if_idx = 7;
  std::uint32_t sub_if_idx = 0;
  bool fragment = false;  // sets the more-fragments bit
};

class SimDivertEngine : public std::enable_shared_from_this<SimDivertEngine> {
 public:
  SimDivertEngine();
  ~SimDivertEngine();
  SimDivertEngine(const SimDivertEngine&) = delete;
  SimDivertEngine& operator=(const SimDivertEngine&) = delete;

  /// Makes this engine the one the call surface acts on. Engines stay alive for the process's life once
  /// installed, so a stale handle value never reaches freed memory.
  static void install(std::shared_ptr<SimDivertEngine> engine);
  [[nodiscard]] static std::shared_ptr<SimDivertEngine> installed();

  // Scenario: the simulated machine's processes.
  /// The local address of the machine's default interface (the source of datagrams on unbound addresses).
  void set_local_address(std::uint32_t addr);
  /// A process binds a UDP socket; emits a SOCKET BIND event. Returns false when the port is taken by
  /// another process (the simulated stack allows sharing only when `shared`).
  bool bind(std::uint32_t pid, std::uint16_t port, bool shared = false);
  /// A process closes its socket on the port; emits FLOW DELETED for its flows and SOCKET CLOSE.
  void close(std::uint32_t pid, std::uint16_t port);
  /// A process sends a datagram from its bound port. The first datagram of a 4-tuple emits FLOW ESTABLISHED
  /// before the packet enters the NETWORK layer. Returns the endpoint id of the flow.
  std::uint64_t send(std::uint32_t pid, std::uint16_t src_port, std::uint32_t dst_addr, std::uint16_t dst_port,
                     ByteSpan payload, const SimSendOptions& options = {});
  /// Sends raw IPv4 bytes outbound through the NETWORK layer as if a process wrote them.
  void send_raw(ByteSpan packet, const SimSendOptions& options = {});
  /// Emits a FLOW DELETED event for a 4-tuple of the process.
  void end_flow(std::uint32_t pid, std::uint16_t src_port, std::uint32_t dst_addr, std::uint16_t dst_port);

  /// Packets that left the machine / were delivered to local sockets, in order; taking clears the list.
  [[nodiscard]] std::vector<SimPacket> take_network();
  [[nodiscard]] std::vector<SimPacket> take_delivered();
  [[nodiscard]] std::size_t network_count() const;
  [[nodiscard]] std::size_t delivered_count() const;
  /// Packets that ever left / were delivered, also when they are not kept.
  [[nodiscard]] std::uint64_t network_total() const;
  [[nodiscard]] std::uint64_t delivered_total() const;
  /// Long runs count packets without keeping them.
  void set_keep_packets(bool keep);
  /// Blocks until `count` packets have left the machine or the wait times out (test helper; real clock).
  bool wait_network(std::size_t count, int timeout_ms) const;
  bool wait_delivered(std::size_t count, int timeout_ms) const;

  /// The machine's UDP endpoints in the owner-table buffer layout (see udp_owner_table.hpp).
  std::uint32_t udp_table(std::uint8_t* buffer, std::uint32_t* size) const;

  // Failure and refusal injection.
  /// Every open whose filter has more than `n` local-source-port comparisons fails with invalid parameter.
  void refuse_filters_over_src_ports(std::size_t n);
  /// The next `count` opens fail with `code`.
  void fail_opens(std::uint32_t code, std::size_t count = 1);
  /// The next `count` sends fail with `code`.
  void fail_sends(std::uint32_t code, std::size_t count = 1);
  /// The next `count` overlapped receives (on any NETWORK handle) complete with `code`.
  void fail_network_receives(std::uint32_t code, std::size_t count = 1);
  void set_queue_limit(std::size_t packets);
  /// Replaces the performance-counter clock used for timestamps.
  void set_clock(std::function<std::int64_t()> clock);

  [[nodiscard]] SimDivertCounters counters() const;
  /// Filter texts of the handles opened so far, in order (layer-tagged: "N:", "F:", "S:").
  [[nodiscard]] std::vector<std::string> opened_filters() const;
  [[nodiscard]] std::size_t open_handle_count(DivertLayer layer) const;

  // The call surface, per engine (the free functions forward to the installed engine).
  struct Handle;
  DivertRawHandle open(const char* filter, DivertLayer layer, std::int16_t priority, std::uint64_t flags);
  bool recv(Handle* h, void* packet, std::uint32_t packet_len, std::uint32_t* recv_len, DivertAddress* addr);
  bool recv_ex(Handle* h, void* packet, std::uint32_t packet_len, std::uint32_t* recv_len, DivertAddress* addrs,
               std::uint32_t* addr_len, DivertOverlapped* overlapped);
  bool send_ex(Handle* h, const void* packets, std::uint32_t packets_len, std::uint32_t* send_len,
               const DivertAddress* addrs, std::uint32_t addr_len);
  bool shutdown(Handle* h, DivertShutdownHow how);
  bool close_handle(Handle* h);
  bool get_overlapped_result(Handle* h, DivertOverlapped* overlapped, std::uint32_t* bytes, bool wait);
  bool cancel_io(Handle* h, DivertOverlapped* overlapped);

 private:
  struct Socket {
    std::uint32_t pid;
    std::uint16_t port;
    std::uint64_t endpoint_id;
  };
  struct Flow {
    std::uint32_t pid;
    std::uint16_t local_port;
    std::uint32_t remote_addr;
    std::uint16_t remote_port;
    std::uint64_t endpoint_id;
  };

  Handle* live(Handle* h);  // null (and counted) when closed or unknown; lock held
  void emit_event(const DivertAddress& addr);
  // A Flow-layer event for `f`; its local address differs between loopback and routed flows.
  void emit_flow_event(DivertEvent event, const Flow& f, std::uint8_t flags, std::uint32_t local_addr);
  void route_network(Bytes bytes, DivertAddress addr, std::optional<std::int16_t> below_priority);
  void enqueue(Handle& h, Bytes bytes, const DivertAddress& addr);
  void try_complete(Handle& h);
  /// Completes the pending receive; its event is set when the calling thread leaves the engine (after the lock),
  /// or at once without `defer_signal`.
  void complete(Handle& h, std::uint32_t status, std::uint32_t bytes, bool defer_signal = true);
  static std::uint32_t fill_batch(Handle& h, std::uint8_t* packet, std::uint32_t packet_len, DivertAddress* addrs,
                                  std::uint32_t addr_cap, std::uint32_t* filled_records, std::uint32_t* status);
  std::int64_t now_ticks() const;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::unique_ptr<Handle>> handles_;
  std::uint64_t next_seq_ = 1;
  std::uint64_t next_endpoint_ = 1000;
  std::uint32_t local_addr_ = 0x0A000002;  // 10.0.0.2
  std::vector<Socket> sockets_;
  std::vector<Flow> flows_;
  std::vector<SimPacket> network_;
  std::vector<SimPacket> delivered_;
  std::optional<std::size_t> max_src_port_tests_;
  std::deque<std::uint32_t> open_failures_;
  std::deque<std::uint32_t> send_failures_;
  std::deque<std::uint32_t> recv_failures_;
  std::size_t queue_limit_ = 4096;
  std::function<std::int64_t()> clock_;
  SimDivertCounters counters_;
  std::vector<std::string> opened_filters_;
  std::uint16_t next_ip_id_ = 1;
  bool keep_packets_ = true;
  std::uint64_t network_total_ = 0;
  std::uint64_t delivered_total_ = 0;
};

/// One's-complement checksums of a raw IPv4/UDP packet, for the engine's checks and for tests.
[[nodiscard]] bool ipv4_header_checksum_ok(ByteSpan packet);
[[nodiscard]] bool udp_checksum_ok(ByteSpan packet);

}  // namespace tervik::platform
