#pragma once
// In-process stand-in for the callout driver. It honours the driver's control codes with their exact input
// sizes, registered pids, excluded ports, blocking batch receive that completes on stop, batch injection by
// direction, and the shared ring protocol (slot, then producer index, then event; never past consumer +
// 256). Tests and benchmarks act as the game process and the network: they send outbound datagrams from a
// pid and read what reached the network and what was delivered to local sockets.
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "common/bytes.hpp"
#include "platform/device_io.hpp"

namespace tervik::platform {

class SimWfpDriver final : public DeviceDriver, public std::enable_shared_from_this<SimWfpDriver> {
 public:
  /// One UDP datagram as the stand-in sees it.
  struct Datagram {
    std::uint64_t timestamp = 0;
    std::uint32_t pid = 0;
    std::uint32_t if_index = 0;
    std::array<std::uint8_t, 4> src_addr{};
    std::uint16_t src_port = 0;
    std::array<std::uint8_t, 4> dst_addr{};
    std::uint16_t dst_port = 0;
    Bytes payload;
  };

  enum class SendVerdict : std::uint8_t {
    ToNetwork,  // not diverted: left on its way to the network
    Diverted,   // handed to the service (ring or receive queue)
    RingFull,   // diverted but the ring had no free slot: dropped
    QueueFull,  // diverted but the receive queue was full: dropped
  };

  struct Options {
    /// Keep every datagram that reaches the network or a local socket; off, only counts are kept.
    bool keep_datagrams = true;
    std::size_t receive_queue_limit = 4096;
  };

  [[nodiscard]] static std::shared_ptr<SimWfpDriver> create(Options options);
  [[nodiscard]] static std::shared_ptr<SimWfpDriver> create() { return create(Options{}); }

  [[nodiscard]] std::expected<std::unique_ptr<DeviceFile>, std::error_code> open() override;

  // --- the game process and the network -----------------------------------------------------------
  /// The process `pid` sends one outbound UDP datagram (timestamp taken now).
  SendVerdict send_from_process(const Datagram& d);
  /// A burst of one process's datagrams classified in one pass, as a busy driver does: each goes into the
  /// mapped ring while it has room and the ring's event is set once for all. Every datagram must be one the
  /// driver diverts. Returns how many went in (0 without a ring); the rest were not sent.
  std::size_t send_burst_from_process(std::span<const Datagram> burst);
  /// Datagrams that went to the network, in order (taken out).
  [[nodiscard]] std::vector<Datagram> take_network();
  /// Datagrams delivered inbound to local sockets, in order (taken out).
  [[nodiscard]] std::vector<Datagram> take_delivered();
  [[nodiscard]] std::uint64_t network_count() const;
  [[nodiscard]] std::uint64_t delivered_count() const;
  [[nodiscard]] std::uint64_t dropped_count() const;

  // --- driver state ---------------------------------------------------------------------------------
  [[nodiscard]] bool is_registered(std::uint32_t pid) const;
  [[nodiscard]] std::uint32_t register_flags(std::uint32_t pid) const;
  [[nodiscard]] std::set<std::uint32_t> registered_pids() const;
  [[nodiscard]] std::vector<std::uint16_t> excluded_ports() const;
  [[nodiscard]] std::size_t open_handle_count() const;
  [[nodiscard]] bool ring_mapped() const;
  /// Slots the driver may still write before reaching consumer + 256 (0 without a ring).
  [[nodiscard]] std::uint32_t ring_free_slots() const;
  [[nodiscard]] std::uint64_t control_calls(std::uint32_t code) const;
  /// Every UNREGISTER_PID pid in order.
  [[nodiscard]] std::vector<std::uint32_t> unregister_log() const;
  /// Packet count of every accepted INJECT_BATCH, in order.
  [[nodiscard]] std::vector<std::uint32_t> inject_batch_sizes() const;
  /// While held, INJECT_BATCH calls wait inside the driver (a slow network stack).
  void hold_injections(bool hold);

  // --- failure injection ----------------------------------------------------------------------------
  /// The next `times` calls of `code` (negative: every call) fail with `error`.
  void fail_control(std::uint32_t code, std::error_code error, int times = -1);
  void clear_failures();
  /// Opens fail with `error` until cleared (an empty code clears).
  void fail_open(std::error_code error);

 private:
  class File;
  friend class File;
  struct HandleState {
    bool stopped = false;
    bool has_ring = false;
  };

  explicit SimWfpDriver(Options options) : options_(options) {}
  std::expected<std::size_t, std::error_code> control(HandleState& h, std::uint32_t code, ByteSpan in,
                                                      MutableByteSpan out);
  std::expected<std::size_t, std::error_code> recv_batch(HandleState& h, MutableByteSpan out);
  std::expected<std::size_t, std::error_code> inject_batch(ByteSpan in);
  std::expected<std::size_t, std::error_code> map_ring(HandleState& h, ByteSpan in);
  void close_handle(HandleState& h);
  /// The driver's own reference to the service's ring event (a duplicate of its descriptor), as a driver
  /// references the event object it was handed: a producer signals it after letting go of the driver lock, and a
  /// service that unmapped the ring and closed its descriptor meanwhile is signalled harmlessly, never a
  /// descriptor reused for something else.
  struct RingEvent {
    explicit RingEvent(int descriptor) noexcept : fd(descriptor) {}
    RingEvent(const RingEvent&) = delete;
    RingEvent& operator=(const RingEvent&) = delete;
    ~RingEvent();
    void signal() const noexcept;
    int fd;
  };
  /// Classifies and places one datagram; `event` is set when the ring's event is to be signalled.
  SendVerdict send_locked(const Datagram& d, std::shared_ptr<const RingEvent>& event);
  void write_ring_slot_locked(const Datagram& d, std::uint64_t timestamp);
  void unmap_ring_locked();
  void deliver_locked(Datagram&& d, bool inbound);

  Options options_;
  mutable std::mutex mutex_;
  std::condition_variable recv_cv_;
  std::set<HandleState*> handles_;
  std::map<std::uint32_t, std::uint32_t> registered_;  // pid -> flags
  std::vector<std::uint16_t> excluded_;
  std::deque<Datagram> recv_queue_;
  // Mapped ring (service memory) and its event.
  std::uint8_t* ring_ = nullptr;
  std::shared_ptr<const RingEvent> ring_event_;
  HandleState* ring_owner_ = nullptr;
  std::uint32_t producer_ = 0;
  std::vector<Datagram> network_, delivered_;
  // Written under the mutex, read without it: a test or benchmark polling for its replies never makes the
  // driver's own threads wait for the lock.
  std::atomic<std::uint64_t> network_count_{0}, delivered_count_{0};
  std::uint64_t dropped_count_ = 0;
  std::map<std::uint32_t, std::uint64_t> calls_;
  std::vector<std::uint32_t> unregister_log_;
  std::vector<std::uint32_t> inject_sizes_;
  bool hold_injections_ = false;
  std::condition_variable hold_cv_;
  struct Failure {
    std::error_code error;
    int remaining;
  };
  std::map<std::uint32_t, Failure> failures_;
  std::error_code open_failure_;
};

}  // namespace tervik::platform
