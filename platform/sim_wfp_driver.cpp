#include "platform/sim_wfp_driver.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstring>
#include <utility>

#include "common/clock.hpp"
#include "platform/wfp_v3_wire.hpp"

namespace tervik::platform {
namespace w = wfp_wire;
namespace {

std::error_code invalid_parameter() {
  return std::make_error_code(std::errc::invalid_argument);
}

std::uint32_t atomic_load_u32(std::uint8_t* p) noexcept {
  return std::atomic_ref<std::uint32_t>(*reinterpret_cast<std::uint32_t*>(p)).load(std::memory_order_acquire);
}
void atomic_store_u32(std::uint8_t* p, std::uint32_t v) noexcept {
  std::atomic_ref<std::uint32_t>(*reinterpret_cast<std::uint32_t*>(p)).store(v, std::memory_order_release);
}

void write_header(std::uint8_t* h, const SimWfpDriver::Datagram& d, std::size_t payload_len, bool inbound) {
  w::write_packet_header(h, {.timestamp = d.timestamp,
                             .pid = d.pid,
                             .if_index = d.if_index,
                             .src_addr = d.src_addr,
                             .dst_addr = d.dst_addr,
                             .src_port = d.src_port,
                             .dst_port = d.dst_port,
                             .payload_len = static_cast<std::uint16_t>(payload_len),
                             .inbound = inbound});
}

}  // namespace

class SimWfpDriver::File final : public DeviceFile {
 public:
  explicit File(std::shared_ptr<SimWfpDriver> d) : driver_(std::move(d)) {}
  ~File() override { driver_->close_handle(state_); }
  std::expected<std::size_t, std::error_code> control(std::uint32_t code, ByteSpan in, MutableByteSpan out) override {
    return driver_->control(state_, code, in, out);
  }
  HandleState& state() noexcept { return state_; }

 private:
  std::shared_ptr<SimWfpDriver> driver_;
  HandleState state_;
};

std::shared_ptr<SimWfpDriver> SimWfpDriver::create(Options options) {
  return std::shared_ptr<SimWfpDriver>(new SimWfpDriver(options));
}

std::expected<std::unique_ptr<DeviceFile>, std::error_code> SimWfpDriver::open() {
  std::lock_guard lock(mutex_);
  if (open_failure_) return std::unexpected(open_failure_);
  auto file = std::make_unique<File>(shared_from_this());
  handles_.insert(&file->state());
  return std::unique_ptr<DeviceFile>(std::move(file));
}

void SimWfpDriver::close_handle(HandleState& h) {
  std::lock_guard lock(mutex_);
  handles_.erase(&h);
  if (ring_owner_ == &h) unmap_ring_locked();
}

SimWfpDriver::RingEvent::~RingEvent() {
  ::close(fd);
}

void SimWfpDriver::RingEvent::signal() const noexcept {
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto n = ::write(fd, &one, sizeof one);
}

void SimWfpDriver::unmap_ring_locked() {
  ring_ = nullptr;
  ring_event_.reset();
  ring_owner_ = nullptr;
}

std::expected<std::size_t, std::error_code> SimWfpDriver::control(HandleState& h, std::uint32_t code, ByteSpan in,
                                                                  MutableByteSpan out) {
  {
    std::lock_guard lock(mutex_);
    ++calls_[code];
    if (const auto it = failures_.find(code); it != failures_.end()) {
      const std::error_code error = it->second.error;
      if (it->second.remaining > 0 && --it->second.remaining == 0) failures_.erase(it);
      return std::unexpected(error);
    }
  }
  switch (code) {
    case w::kRegisterPid:
    case w::kUnregisterPid: {
      if (in.size() != w::kPidRequest || !out.empty()) return std::unexpected(invalid_parameter());
      const std::uint32_t pid = load_le32(in.data());
      std::lock_guard lock(mutex_);
      if (code == w::kRegisterPid) {
        registered_[pid] = load_le32(in.data() + 4);
      } else {
        registered_.erase(pid);
        unregister_log_.push_back(pid);
      }
      return 0;
    }
    case w::kSetExcludedPorts: {
      if (in.size() != w::kExcludedPortsRequest || !out.empty()) return std::unexpected(invalid_parameter());
      const std::uint32_t count = load_le32(in.data());
      if (count > w::kMaxExcludedPorts) return std::unexpected(invalid_parameter());
      std::lock_guard lock(mutex_);
      excluded_.clear();
      for (std::uint32_t i = 0; i < count; ++i) excluded_.push_back(load_le16(in.data() + 4 + 2 * i));
      return 0;
    }
    case w::kRecvBatch:
      if (!in.empty() || out.size() < w::kRecvBufferSize) return std::unexpected(invalid_parameter());
      return recv_batch(h, out);
    case w::kInjectBatch:
      if (!out.empty()) return std::unexpected(invalid_parameter());
      return inject_batch(in);
    case w::kStopDatapath: {
      if (!in.empty() || !out.empty()) return std::unexpected(invalid_parameter());
      std::lock_guard lock(mutex_);
      for (HandleState* s : handles_) s->stopped = true;
      registered_.clear();
      recv_queue_.clear();
      unmap_ring_locked();
      recv_cv_.notify_all();
      return 0;
    }
    case w::kMapRing:
      if (in.size() != w::kMapRingRequest || !out.empty()) return std::unexpected(invalid_parameter());
      return map_ring(h, in);
    default:
      return std::unexpected(std::make_error_code(std::errc::inappropriate_io_control_operation));
  }
}

std::expected<std::size_t, std::error_code> SimWfpDriver::recv_batch(HandleState& h, MutableByteSpan out) {
  std::unique_lock lock(mutex_);
  recv_cv_.wait(lock, [&] { return h.stopped || !recv_queue_.empty(); });
  if (h.stopped) return std::unexpected(std::make_error_code(std::errc::operation_canceled));
  std::uint8_t* p = out.data();
  std::size_t off = w::kBatchHeader;
  std::uint32_t count = 0;
  while (!recv_queue_.empty() && count < w::kMaxBatch) {
    const Datagram& d = recv_queue_.front();
    write_header(p + off, d, d.payload.size(), false);
    std::memcpy(p + off + w::kPacketHeader, d.payload.data(), d.payload.size());
    off += w::kPacketHeader + d.payload.size();
    ++count;
    recv_queue_.pop_front();
  }
  store_le32(p + w::kBatchAbiOffset, w::kAbiVersion);
  store_le32(p + w::kBatchCountOffset, count);
  store_le64(p + w::kBatchFrequencyOffset, static_cast<std::uint64_t>(kPerfCounterFrequency));
  return off;
}

std::expected<std::size_t, std::error_code> SimWfpDriver::inject_batch(ByteSpan in) {
  // Validate the whole batch before delivering any of it.
  if (in.size() < w::kBatchHeader || load_le32(in.data()) != w::kAbiVersion) {
    return std::unexpected(invalid_parameter());
  }
  const std::uint32_t count = load_le32(in.data() + w::kBatchCountOffset);
  if (count > w::kMaxBatch) return std::unexpected(invalid_parameter());
  std::size_t off = w::kBatchHeader;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (in.size() - off < w::kPacketHeader) return std::unexpected(invalid_parameter());
    const std::size_t len = load_le16(in.data() + off + w::kPktPayloadLen);
    if (len > w::kMaxPayload || in.size() - off - w::kPacketHeader < len) return std::unexpected(invalid_parameter());
    off += w::kPacketHeader + len;
  }
  std::unique_lock lock(mutex_);
  hold_cv_.wait(lock, [&] { return !hold_injections_; });
  if (options_.keep_datagrams) inject_sizes_.push_back(count);
  off = w::kBatchHeader;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint8_t* h = in.data() + off;
    const std::size_t len = load_le16(h + w::kPktPayloadLen);
    const bool inbound = (load_le16(h + w::kPktFlags) & w::kFlagInbound) != 0;
    if (options_.keep_datagrams) {
      Datagram d;
      d.timestamp = load_le64(h + w::kPktTimestamp);
      d.pid = load_le32(h + w::kPktPid);
      d.if_index = load_le32(h + w::kPktIfIndex);
      std::memcpy(d.src_addr.data(), h + w::kPktSrcAddr, 4);
      std::memcpy(d.dst_addr.data(), h + w::kPktDstAddr, 4);
      d.src_port = load_be16(h + w::kPktSrcPort);
      d.dst_port = load_be16(h + w::kPktDstPort);
      d.payload.assign(h + w::kPacketHeader, h + w::kPacketHeader + len);
      deliver_locked(std::move(d), inbound);
    } else {
      ++(inbound ? delivered_count_ : network_count_);
    }
    off += w::kPacketHeader + len;
  }
  return 0;
}

std::expected<std::size_t, std::error_code> SimWfpDriver::map_ring(HandleState& h, ByteSpan in) {
  const std::uint64_t address = load_le64(in.data());
  const std::uint64_t size = load_le64(in.data() + 8);
  const std::uint64_t event = load_le64(in.data() + 16);
  if (address == 0 || address % 8 != 0 || size != w::kRingSize || event > INT32_MAX) {
    return std::unexpected(invalid_parameter());
  }
  auto* ring = reinterpret_cast<std::uint8_t*>(static_cast<std::uintptr_t>(address));
  if (load_le32(ring + w::kRingAbiOffset) != w::kAbiVersion ||
      load_le32(ring + w::kRingSlotCountOffset) != w::kRingSlotCount) {
    return std::unexpected(invalid_parameter());
  }
  const int own = ::fcntl(static_cast<int>(event), F_DUPFD_CLOEXEC, 0);
  if (own < 0) return std::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
  auto ring_event = std::make_shared<const RingEvent>(own);
  std::lock_guard lock(mutex_);
  if (h.stopped) return std::unexpected(std::make_error_code(std::errc::operation_canceled));
  ring_ = ring;
  ring_event_ = std::move(ring_event);
  ring_owner_ = &h;
  h.has_ring = true;
  producer_ = atomic_load_u32(ring + w::kRingProducerOffset);
  return 0;
}

void SimWfpDriver::write_ring_slot_locked(const Datagram& d, std::uint64_t timestamp) {
  std::uint8_t* slot = ring_ + w::kRingSlotsOffset + (producer_ % w::kRingSlotCount) * w::kRingSlotSize;
  write_header(slot, d, d.payload.size(), false);
  store_le64(slot + w::kPktTimestamp, timestamp);
  std::memcpy(slot + w::kPacketHeader, d.payload.data(), d.payload.size());
  ++producer_;
  atomic_store_u32(ring_ + w::kRingProducerOffset, producer_);
}

void SimWfpDriver::deliver_locked(Datagram&& d, bool inbound) {
  auto& list = inbound ? delivered_ : network_;
  ++(inbound ? delivered_count_ : network_count_);
  if (options_.keep_datagrams) list.push_back(std::move(d));
}

SimWfpDriver::SendVerdict SimWfpDriver::send_from_process(const Datagram& in) {
  // The event is set once the lock is let go: the datapath it wakes goes straight for the lock to inject, and
  // would otherwise sleep on it until this thread came back from the system call.
  std::shared_ptr<const RingEvent> event;
  {
    std::lock_guard lock(mutex_);
    const SendVerdict verdict = send_locked(in, event);
    if (!event) return verdict;
  }
  event->signal();
  return SendVerdict::Diverted;
}

SimWfpDriver::SendVerdict SimWfpDriver::send_locked(const Datagram& in, std::shared_ptr<const RingEvent>& event) {
  const bool diverted = registered_.contains(in.pid) &&
                        std::find(excluded_.begin(), excluded_.end(), in.dst_port) == excluded_.end() &&
                        in.payload.size() <= w::kMaxPayload;
  const auto timestamp = static_cast<std::uint64_t>(perf_counter_now());
  auto stamped = [&] {
    Datagram d = in;
    d.timestamp = timestamp;
    return d;
  };
  if (!diverted) {
    if (options_.keep_datagrams) {
      deliver_locked(stamped(), false);
    } else {
      ++network_count_;
    }
    return SendVerdict::ToNetwork;
  }
  if (ring_ != nullptr) {
    const std::uint32_t consumer = atomic_load_u32(ring_ + w::kRingConsumerOffset);
    if (producer_ - consumer >= w::kRingSlotCount) {
      ++dropped_count_;
      return SendVerdict::RingFull;
    }
    write_ring_slot_locked(in, timestamp);
    event = ring_event_;
    return SendVerdict::Diverted;
  }
  if (recv_queue_.size() >= options_.receive_queue_limit) {
    ++dropped_count_;
    return SendVerdict::QueueFull;
  }
  recv_queue_.push_back(stamped());
  recv_cv_.notify_one();
  return SendVerdict::Diverted;
}

std::size_t SimWfpDriver::send_burst_from_process(std::span<const Datagram> burst) {
  std::shared_ptr<const RingEvent> event;
  std::size_t sent = 0;
  {
    std::lock_guard lock(mutex_);
    if (ring_ == nullptr) return 0;
    const auto timestamp = static_cast<std::uint64_t>(perf_counter_now());
    for (const Datagram& d : burst) {
      assert(registered_.contains(d.pid) && d.payload.size() <= w::kMaxPayload);
      if (producer_ - atomic_load_u32(ring_ + w::kRingConsumerOffset) >= w::kRingSlotCount) break;
      write_ring_slot_locked(d, timestamp);
      ++sent;
    }
    if (sent > 0) event = ring_event_;
  }
  if (event) event->signal();
  return sent;
}

std::vector<SimWfpDriver::Datagram> SimWfpDriver::take_network() {
  std::lock_guard lock(mutex_);
  return std::exchange(network_, {});
}
std::vector<SimWfpDriver::Datagram> SimWfpDriver::take_delivered() {
  std::lock_guard lock(mutex_);
  return std::exchange(delivered_, {});
}
std::uint64_t SimWfpDriver::network_count() const {
  return network_count_.load();
}
std::uint64_t SimWfpDriver::delivered_count() const {
  return delivered_count_.load();
}
std::uint64_t SimWfpDriver::dropped_count() const {
  std::lock_guard lock(mutex_);
  return dropped_count_;
}
bool SimWfpDriver::is_registered(std::uint32_t pid) const {
  std::lock_guard lock(mutex_);
  return registered_.contains(pid);
}
std::uint32_t SimWfpDriver::register_flags(std::uint32_t pid) const {
  std::lock_guard lock(mutex_);
  const auto it = registered_.find(pid);
  return it == registered_.end() ? 0 : it->second;
}
std::set<std::uint32_t> SimWfpDriver::registered_pids() const {
  std::lock_guard lock(mutex_);
  std::set<std::uint32_t> out;
  for (const auto& [pid, flags] : registered_) out.insert(pid);
  return out;
}
std::vector<std::uint16_t> SimWfpDriver::excluded_ports() const {
  std::lock_guard lock(mutex_);
  return excluded_;
}
std::size_t SimWfpDriver::open_handle_count() const {
  std::lock_guard lock(mutex_);
  return handles_.size();
}
bool SimWfpDriver::ring_mapped() const {
  std::lock_guard lock(mutex_);
  return ring_ != nullptr;
}
std::uint32_t SimWfpDriver::ring_free_slots() const {
  std::lock_guard lock(mutex_);
  if (ring_ == nullptr) return 0;
  return w::kRingSlotCount - (producer_ - atomic_load_u32(ring_ + w::kRingConsumerOffset));
}
std::uint64_t SimWfpDriver::control_calls(std::uint32_t code) const {
  std::lock_guard lock(mutex_);
  const auto it = calls_.find(code);
  return it == calls_.end() ? 0 : it->second;
}
std::vector<std::uint32_t> SimWfpDriver::unregister_log() const {
  std::lock_guard lock(mutex_);
  return unregister_log_;
}
std::vector<std::uint32_t> SimWfpDriver::inject_batch_sizes() const {
  std::lock_guard lock(mutex_);
  return inject_sizes_;
}
void SimWfpDriver::hold_injections(bool hold) {
  {
    std::lock_guard lock(mutex_);
    hold_injections_ = hold;
  }
  hold_cv_.notify_all();
}
void SimWfpDriver::fail_control(std::uint32_t code, std::error_code error, int times) {
  std::lock_guard lock(mutex_);
  failures_[code] = Failure{error, times};
}
void SimWfpDriver::clear_failures() {
  std::lock_guard lock(mutex_);
  failures_.clear();
  open_failure_ = {};
}
void SimWfpDriver::fail_open(std::error_code error) {
  std::lock_guard lock(mutex_);
  open_failure_ = error;
}

}  // namespace tervik::platform
