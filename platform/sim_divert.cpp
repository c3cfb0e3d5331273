#include "platform/sim_divert.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <thread>
#include <utility>

#include "common/clock.hpp"
#include "common/inet_checksum.hpp"
#include "platform/udp_owner_table.hpp"

namespace tervik::platform {

struct SimDivertEngine::Handle {
  SimDivertEngine* engine = nullptr;
  std::uint64_t seq = 0;
  DivertLayer layer = DivertLayer::Network;
  std::int16_t priority = 0;
  std::uint64_t flags = 0;
  DivertFilter filter;
  bool closed = false;
  bool shut_recv = false;
  bool shut_send = false;
  std::deque<SimPacket> queue;
  struct Pending {
    std::uint8_t* packet;
    std::uint32_t packet_len;
    DivertAddress* addrs;
    std::uint32_t addr_cap;
    std::uint32_t* addr_len;
    DivertOverlapped* overlapped;
  };
  std::optional<Pending> pending;
  /// Completion events set after the engine lock was let go and not written yet; closing waits for none.
  std::atomic<std::uint32_t> signals_in_flight{0};
};

namespace {

thread_local std::uint32_t t_last_error = 0;
thread_local int t_engine_depth = 0;

void signal_fd(int fd);

/// Completion events a call of this thread owes, set when the call leaves the engine: after its lock is let go,
/// so the thread the event wakes does not find the lock still held by the system call that woke it.
struct DeferredSignal {
  int fd;
  SimDivertEngine::Handle* handle;
};
thread_local std::array<DeferredSignal, 16> t_deferred{};
thread_local std::size_t t_deferred_count = 0;

/// Marks the calling thread as inside the engine for the guard's life; declared before the call's lock, so the
/// events it owes are set once the lock is let go.
struct InEngine {
  InEngine() noexcept { ++t_engine_depth; }
  ~InEngine() {
    if (--t_engine_depth != 0) return;
    for (std::size_t i = 0; i < t_deferred_count; ++i) {
      signal_fd(t_deferred[i].fd);
      t_deferred[i].handle->signals_in_flight.fetch_sub(1, std::memory_order_release);
    }
    t_deferred_count = 0;
  }
  InEngine(const InEngine&) = delete;
  InEngine& operator=(const InEngine&) = delete;
};

// Process-wide on purpose: the simulated engine stands in for the divert driver, which is one per machine.
std::mutex g_engines_mu;
std::vector<std::shared_ptr<SimDivertEngine>> g_engines;  // kept alive: handle values stay readable
std::shared_ptr<SimDivertEngine> g_current;

bool fail(std::uint32_t code) {
  t_last_error = code;
  return false;
}

void signal_fd(int fd) {
  if (fd < 0) return;
  const std::uint64_t one = 1;
  [[maybe_unused]] auto r = ::write(fd, &one, sizeof one);
}

SimDivertEngine::Handle* as_handle(DivertRawHandle h) {
  return static_cast<SimDivertEngine::Handle*>(h);
}

}  // namespace

bool ipv4_header_checksum_ok(ByteSpan p) {
  if (p.size() < 20) return false;
  const std::size_t ihl = static_cast<std::size_t>(p[0] & 0x0f) * 4;
  if (ihl < 20 || ihl > p.size()) return false;
  return inet_checksum_fold(inet_checksum_add(0, p.data(), ihl)) == 0;
}

bool udp_checksum_ok(ByteSpan p) {
  if (p.size() < 28) return false;
  const std::size_t ihl = static_cast<std::size_t>(p[0] & 0x0f) * 4;
  if (ihl < 20 || p.size() < ihl + 8) return false;
  const std::uint16_t udp_len = load_be16(p.data() + ihl + 4);
  if (udp_len < 8 || ihl + udp_len > p.size()) return false;
  const std::uint16_t stored = load_be16(p.data() + ihl + 6);
  if (stored == 0) return true;  // no checksum
  const std::uint32_t sum = udp_ipv4_pseudo_sum(p.data() + 12, p.data() + 16, udp_len);
  return inet_checksum_fold(inet_checksum_add(sum, p.data() + ihl, udp_len)) == 0;
}

// ---- call surface -------------------------------------------------------------------------------------------

DivertRawHandle divert_open(const char* filter, DivertLayer layer, std::int16_t priority, std::uint64_t flags) {
  auto engine = SimDivertEngine::installed();
  if (!engine) {
    t_last_error = win32::kFileNotFound;
    return divert_invalid_handle();
  }
  return engine->open(filter, layer, priority, flags);
}

bool divert_recv(DivertRawHandle h, void* packet, std::uint32_t packet_len, std::uint32_t* recv_len,
                 DivertAddress* addr) {
  if (divert_open_failed(h)) return fail(win32::kInvalidHandle);
  return as_handle(h)->engine->recv(as_handle(h), packet, packet_len, recv_len, addr);
}

bool divert_recv_ex(DivertRawHandle h, void* packet, std::uint32_t packet_len, std::uint32_t* recv_len,
                    std::uint64_t flags, DivertAddress* addrs, std::uint32_t* addr_len, DivertOverlapped* overlapped) {
  if (divert_open_failed(h)) return fail(win32::kInvalidHandle);
  if (flags != 0) return fail(win32::kInvalidParameter);
  return as_handle(h)->engine->recv_ex(as_handle(h), packet, packet_len, recv_len, addrs, addr_len, overlapped);
}

bool divert_send(DivertRawHandle h, const void* packet, std::uint32_t packet_len, std::uint32_t* send_len,
                 const DivertAddress* addr) {
  if (divert_open_failed(h)) return fail(win32::kInvalidHandle);
  return as_handle(h)->engine->send_ex(as_handle(h), packet, packet_len, send_len, addr, kDivertAddressSize);
}

bool divert_send_ex(DivertRawHandle h, const void* packets, std::uint32_t packets_len, std::uint32_t* send_len,
                    std::uint64_t flags, const DivertAddress* addrs, std::uint32_t addr_len,
                    DivertOverlapped* overlapped) {
  if (divert_open_failed(h)) return fail(win32::kInvalidHandle);
  if (flags != 0 || overlapped != nullptr) return fail(win32::kInvalidParameter);
  return as_handle(h)->engine->send_ex(as_handle(h), packets, packets_len, send_len, addrs, addr_len);
}

bool divert_shutdown(DivertRawHandle h, DivertShutdownHow how) {
  if (divert_open_failed(h)) return fail(win32::kInvalidHandle);
  return as_handle(h)->engine->shutdown(as_handle(h), how);
}

bool divert_close(DivertRawHandle h) {
  if (divert_open_failed(h)) return fail(win32::kInvalidHandle);
  return as_handle(h)->engine->close_handle(as_handle(h));
}

bool divert_get_overlapped_result(DivertRawHandle h, DivertOverlapped* overlapped, std::uint32_t* bytes, bool wait) {
  if (divert_open_failed(h)) return fail(win32::kInvalidHandle);
  return as_handle(h)->engine->get_overlapped_result(as_handle(h), overlapped, bytes, wait);
}

bool divert_cancel_io(DivertRawHandle h, DivertOverlapped* overlapped) {
  if (divert_open_failed(h)) return fail(win32::kInvalidHandle);
  return as_handle(h)->engine->cancel_io(as_handle(h), overlapped);
}

std::uint32_t divert_last_error() noexcept {
  return t_last_error;
}
bool sim_divert_in_engine() noexcept {
  return t_engine_depth > 0;
}
void divert_set_last_error(std::uint32_t code) noexcept {
  t_last_error = code;
}

// ---- engine -------------------------------------------------------------------------------------------------

SimDivertEngine::SimDivertEngine() : clock_([] { return perf_counter_now(); }) {}
SimDivertEngine::~SimDivertEngine() = default;

void SimDivertEngine::install(std::shared_ptr<SimDivertEngine> engine) {
  std::lock_guard lock(g_engines_mu);
  if (engine) g_engines.push_back(engine);
  g_current = std::move(engine);
}

std::shared_ptr<SimDivertEngine> SimDivertEngine::installed() {
  std::lock_guard lock(g_engines_mu);
  return g_current;
}

std::int64_t SimDivertEngine::now_ticks() const {
  return clock_();
}

SimDivertEngine::Handle* SimDivertEngine::live(Handle* h) {
  if (h->engine != this || h->closed) {
    ++counters_.calls_on_closed_handles;
    t_last_error = win32::kInvalidHandle;
    return nullptr;
  }
  return h;
}

DivertRawHandle SimDivertEngine::open(const char* filter, DivertLayer layer, std::int16_t priority,
                                      std::uint64_t flags) {
  InEngine in_engine;
  std::lock_guard lock(mu_);
  ++counters_.opens;
  auto refuse = [&](std::uint32_t code) -> DivertRawHandle {
    ++counters_.open_failures;
    t_last_error = code;
    return divert_invalid_handle();
  };
  if (!open_failures_.empty()) {
    const auto code = open_failures_.front();
    open_failures_.pop_front();
    return refuse(code);
  }
  if (filter == nullptr) return refuse(win32::kInvalidParameter);
  if (layer != DivertLayer::Network && layer != DivertLayer::Flow && layer != DivertLayer::Socket)
    return refuse(win32::kInvalidParameter);
  if ((flags & ~kDivertFlagsKnown) != 0) return refuse(win32::kInvalidParameter);
  if ((flags & kDivertFlagSendOnly) && (flags & kDivertFlagRecvOnly)) return refuse(win32::kInvalidParameter);
  if (layer != DivertLayer::Network && ((flags & kDivertFlagSniff) == 0 || (flags & kDivertFlagRecvOnly) == 0))
    return refuse(win32::kInvalidParameter);
  if (priority < kDivertPriorityLowest || priority > kDivertPriorityHighest) return refuse(win32::kInvalidParameter);
  auto compiled = DivertFilter::compile(filter, layer);
  if (!compiled) return refuse(win32::kInvalidParameter);
  if (max_src_port_tests_ && compiled->src_port_tests() > *max_src_port_tests_) return refuse(win32::kInvalidParameter);

  auto h = std::make_unique<Handle>();
  h->engine = this;
  h->seq = next_seq_++;
  h->layer = layer;
  h->priority = priority;
  h->flags = flags;
  h->filter = std::move(*compiled);
  const char tag = layer == DivertLayer::Network ? 'N' : layer == DivertLayer::Flow ? 'F' : 'S';
  opened_filters_.push_back(std::string(1, tag) + ":" + filter);
  ++counters_.open_handles;
  handles_.push_back(std::move(h));
  return handles_.back().get();
}

std::uint32_t SimDivertEngine::fill_batch(Handle& h, std::uint8_t* packet, std::uint32_t packet_len,
                                          DivertAddress* addrs, std::uint32_t addr_cap, std::uint32_t* filled_records,
                                          std::uint32_t* status) {
  std::uint32_t bytes = 0, records = 0;
  *status = win32::kSuccess;
  while (!h.queue.empty() && records < addr_cap) {
    const SimPacket& front = h.queue.front();
    const auto size = static_cast<std::uint32_t>(front.bytes.size());
    if (h.layer == DivertLayer::Network) {
      if (packet == nullptr || bytes + size > packet_len) {
        if (records == 0) {
          // The first packet does not fit: it is dropped and the receive fails.
          h.queue.pop_front();
          *status = win32::kInsufficientBuffer;
        }
        break;
      }
      std::memcpy(packet + bytes, front.bytes.data(), size);
      bytes += size;
    }
    addrs[records++] = front.addr;
    h.queue.pop_front();
  }
  *filled_records = records;
  return bytes;
}

void SimDivertEngine::complete(Handle& h, std::uint32_t status, std::uint32_t bytes, bool defer_signal) {
  auto& p = *h.pending;
  p.overlapped->internal = status;
  p.overlapped->internal_high = bytes;
  const int fd = p.overlapped->event_fd;
  h.pending.reset();
  if (defer_signal && fd >= 0 && t_engine_depth > 0 && t_deferred_count < t_deferred.size()) {
    h.signals_in_flight.fetch_add(1, std::memory_order_relaxed);
    t_deferred[t_deferred_count++] = {fd, &h};
  } else {
    signal_fd(fd);
  }
  cv_.notify_all();
}

void SimDivertEngine::try_complete(Handle& h) {
  if (!h.pending) return;
  if (h.queue.empty()) {
    if (h.shut_recv) complete(h, win32::kNoData, 0);
    return;
  }
  auto& p = *h.pending;
  std::uint32_t records = 0, status = 0;
  const auto bytes = fill_batch(h, p.packet, p.packet_len, p.addrs, p.addr_cap, &records, &status);
  if (p.addr_len) *p.addr_len = records * kDivertAddressSize;
  complete(h, status, status == win32::kSuccess ? bytes : 0);
}

void SimDivertEngine::enqueue(Handle& h, Bytes bytes, const DivertAddress& addr) {
  if (h.queue.size() >= queue_limit_) {
    ++counters_.dropped_queue_full;
    return;
  }
  h.queue.push_back({std::move(bytes), addr});
  try_complete(h);
  cv_.notify_all();
}

void SimDivertEngine::route_network(Bytes bytes, DivertAddress addr, std::optional<std::int16_t> below) {
  addr.layer = static_cast<std::uint8_t>(DivertLayer::Network);
  const FilterFacts facts = network_facts(bytes.data(), bytes.size(), addr);
  std::vector<Handle*> order;
  order.reserve(handles_.size());
  for (auto& h : handles_) {
    if (h->closed || h->shut_recv || h->layer != DivertLayer::Network || (h->flags & kDivertFlagSendOnly)) continue;
    if (below && h->priority >= *below) continue;
    order.push_back(h.get());
  }
  std::sort(order.begin(), order.end(), [](const Handle* a, const Handle* b) {
    return a->priority != b->priority ? a->priority > b->priority : a->seq > b->seq;
  });
  for (Handle* h : order) {
    if (!h->filter.matches(facts)) continue;
    if (h->flags & kDivertFlagSniff) {
      DivertAddress copy = addr;
      copy.flags |= kAddrSniffed;
      enqueue(*h, bytes, copy);
      continue;
    }
    enqueue(*h, std::move(bytes), addr);
    return;
  }
  if (addr.flags & kAddrOutbound) {
    ++network_total_;
    if (keep_packets_) network_.push_back({std::move(bytes), addr});
  } else {
    ++delivered_total_;
    if (keep_packets_) delivered_.push_back({std::move(bytes), addr});
  }
  cv_.notify_all();
}

void SimDivertEngine::emit_event(const DivertAddress& addr) {
  const FilterFacts facts = event_facts(addr);
  for (auto& h : handles_) {
    if (h->closed || h->shut_recv || h->layer != static_cast<DivertLayer>(addr.layer)) continue;
    if (h->filter.matches(facts)) enqueue(*h, {}, addr);
  }
}

void SimDivertEngine::emit_flow_event(DivertEvent event, const Flow& f, std::uint8_t flags, std::uint32_t local_addr) {
  DivertAddress a;
  a.timestamp = now_ticks();
  a.layer = static_cast<std::uint8_t>(DivertLayer::Flow);
  a.event = static_cast<std::uint8_t>(event);
  a.flags = flags;
  a.endpoint_id = f.endpoint_id;
  a.process_id = f.pid;
  a.local_addr = local_addr;
  a.local_port = f.local_port;
  a.remote_addr = f.remote_addr;
  a.remote_port = f.remote_port;
  a.protocol = 17;
  emit_event(a);
}

bool SimDivertEngine::recv(Handle* h, void* packet, std::uint32_t packet_len, std::uint32_t* recv_len,
                           DivertAddress* addr) {
  InEngine in_engine;
  std::unique_lock lock(mu_);
  if (!live(h)) return false;
  if (h->flags & kDivertFlagSendOnly) return fail(win32::kInvalidParameter);
  cv_.wait(lock, [&] { return h->closed || !h->queue.empty() || h->shut_recv; });
  if (h->closed) return fail(win32::kOperationAborted);
  if (h->queue.empty()) return fail(win32::kNoData);
  std::uint32_t records = 0, status = 0;
  const auto bytes = fill_batch(*h, static_cast<std::uint8_t*>(packet), packet_len, addr, 1, &records, &status);
  if (status != win32::kSuccess) return fail(status);
  if (recv_len) *recv_len = bytes;
  return true;
}

bool SimDivertEngine::recv_ex(Handle* h, void* packet, std::uint32_t packet_len, std::uint32_t* recv_len,
                              DivertAddress* addrs, std::uint32_t* addr_len, DivertOverlapped* overlapped) {
  InEngine in_engine;
  std::unique_lock lock(mu_);
  ++counters_.recv_ex_calls;
  if (!live(h)) return false;
  if ((h->flags & kDivertFlagSendOnly) || addrs == nullptr || addr_len == nullptr || *addr_len < kDivertAddressSize)
    return fail(win32::kInvalidParameter);
  const std::uint32_t cap = *addr_len / kDivertAddressSize;
  auto* bytes_out = static_cast<std::uint8_t*>(packet);
  if (overlapped == nullptr) {
    cv_.wait(lock, [&] { return h->closed || !h->queue.empty() || h->shut_recv; });
    if (h->closed) return fail(win32::kOperationAborted);
    if (h->queue.empty()) return fail(win32::kNoData);
    std::uint32_t records = 0, status = 0;
    const auto n = fill_batch(*h, bytes_out, packet_len, addrs, cap, &records, &status);
    if (status != win32::kSuccess) return fail(status);
    *addr_len = records * kDivertAddressSize;
    if (recv_len) *recv_len = n;
    return true;
  }
  if (h->pending) return fail(win32::kInvalidParameter);  // one receive in flight per handle here
  if (h->queue.empty() && h->shut_recv) return fail(win32::kNoData);
  overlapped->internal = kStatusPending;
  overlapped->internal_high = 0;
  h->pending = Handle::Pending{bytes_out, packet_len, addrs, cap, addr_len, overlapped};
  if (h->layer == DivertLayer::Network && !recv_failures_.empty()) {
    const auto code = recv_failures_.front();
    recv_failures_.pop_front();
    complete(*h, code, 0);
    return fail(win32::kIoPending);
  }
  if (!h->queue.empty()) {
    try_complete(*h);
    if (overlapped->internal == win32::kSuccess) {
      if (recv_len) *recv_len = static_cast<std::uint32_t>(overlapped->internal_high);
      return true;
    }
  }
  return fail(win32::kIoPending);
}

bool SimDivertEngine::get_overlapped_result(Handle* h, DivertOverlapped* overlapped, std::uint32_t* bytes, bool wait) {
  InEngine in_engine;
  std::unique_lock lock(mu_);
  if (h->engine != this) return fail(win32::kInvalidHandle);
  if (h->closed && overlapped->internal == kStatusPending) return fail(win32::kInvalidHandle);
  if (overlapped->internal == kStatusPending) {
    if (!wait) return fail(win32::kIoIncomplete);
    cv_.wait(lock, [&] { return overlapped->internal != kStatusPending; });
  }
  if (overlapped->internal != win32::kSuccess) return fail(static_cast<std::uint32_t>(overlapped->internal));
  if (bytes) *bytes = static_cast<std::uint32_t>(overlapped->internal_high);
  return true;
}

bool SimDivertEngine::cancel_io(Handle* h, DivertOverlapped* overlapped) {
  InEngine in_engine;
  std::lock_guard lock(mu_);
  if (!live(h)) return false;
  if (!h->pending || h->pending->overlapped != overlapped) return fail(1168);  // ERROR_NOT_FOUND
  complete(*h, win32::kOperationAborted, 0);
  return true;
}

bool SimDivertEngine::send_ex(Handle* h, const void* packets, std::uint32_t packets_len, std::uint32_t* send_len,
                              const DivertAddress* addrs, std::uint32_t addr_len) {
  InEngine in_engine;
  std::lock_guard lock(mu_);
  ++counters_.send_ex_calls;
  if (!live(h)) return false;
  if (!send_failures_.empty()) {
    const auto code = send_failures_.front();
    send_failures_.pop_front();
    return fail(code);
  }
  if (h->layer != DivertLayer::Network || (h->flags & kDivertFlagRecvOnly)) return fail(win32::kInvalidParameter);
  if (h->shut_send) return fail(win32::kNoData);
  if (addrs == nullptr || addr_len == 0 || addr_len % kDivertAddressSize != 0) return fail(win32::kInvalidParameter);
  const std::uint32_t count = addr_len / kDivertAddressSize;
  if (count > kDivertBatchMax) return fail(win32::kInvalidParameter);
  const auto* p = static_cast<const std::uint8_t*>(packets);
  // Validate the whole batch before any packet moves.
  std::uint32_t offset = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint32_t left = packets_len - offset;
    if (left < 20 || (p[offset] >> 4) != 4) return fail(win32::kInvalidParameter);
    const std::uint16_t total = load_be16(p + offset + 2);
    if (total < 20 || total > left) return fail(win32::kInvalidParameter);
    offset += total;
  }
  offset = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint16_t total = load_be16(p + offset + 2);
    Bytes bytes(p + offset, p + offset + total);
    offset += total;
    DivertAddress addr = addrs[i];
    if (((addr.flags & kAddrIpChecksum) && !ipv4_header_checksum_ok(bytes)) ||
        ((addr.flags & kAddrUdpChecksum) && bytes.size() > 9 && bytes[9] == 17 && !udp_checksum_ok(bytes)))
      ++counters_.bad_checksums;
    ++counters_.packets_injected;
    route_network(std::move(bytes), addr, h->priority);
  }
  if (send_len) *send_len = offset;
  return true;
}

bool SimDivertEngine::shutdown(Handle* h, DivertShutdownHow how) {
  InEngine in_engine;
  std::lock_guard lock(mu_);
  ++counters_.shutdown_calls;
  if (!live(h)) return false;
  const auto v = static_cast<std::uint32_t>(how);
  if (v == 0 || v > 3) return fail(win32::kInvalidParameter);
  if (v & 1) h->shut_recv = true;
  if (v & 2) h->shut_send = true;
  try_complete(*h);
  cv_.notify_all();
  return true;
}

bool SimDivertEngine::close_handle(Handle* h) {
  InEngine in_engine;
  {
    std::lock_guard lock(mu_);
    if (!live(h)) return false;
    h->closed = true;
    counters_.lost_on_close += h->queue.size();
    h->queue.clear();
    if (h->pending) complete(*h, win32::kOperationAborted, 0, false);
    --counters_.open_handles;
    cv_.notify_all();
  }
  // The caller closes the completion event next: an event another call still owes must be set before.
  while (h->signals_in_flight.load(std::memory_order_acquire) != 0) std::this_thread::yield();
  return true;
}

// ---- scenario -----------------------------------------------------------------------------------------------

void SimDivertEngine::set_local_address(std::uint32_t addr) {
  InEngine in_engine;
  std::lock_guard lock(mu_);
  local_addr_ = addr;
}

bool SimDivertEngine::bind(std::uint32_t pid, std::uint16_t port, bool shared) {
  InEngine in_engine;
  std::lock_guard lock(mu_);
  for (const auto& s : sockets_) {
    if (s.port == port && (s.pid == pid || !shared)) return false;
  }
  const Socket sock{pid, port, next_endpoint_++};
  sockets_.push_back(sock);
  DivertAddress a;
  a.timestamp = now_ticks();
  a.layer = static_cast<std::uint8_t>(DivertLayer::Socket);
  a.event = static_cast<std::uint8_t>(DivertEvent::SocketBind);
  a.flags = kAddrSniffed;
  a.endpoint_id = sock.endpoint_id;
  a.process_id = pid;
  a.local_port = port;
  a.protocol = 17;
  emit_event(a);
  return true;
}

void SimDivertEngine::close(std::uint32_t pid, std::uint16_t port) {
  InEngine in_engine;
  std::lock_guard lock(mu_);
  const auto it =
      std::find_if(sockets_.begin(), sockets_.end(), [&](const Socket& s) { return s.pid == pid && s.port == port; });
  if (it == sockets_.end()) return;
  for (auto f = flows_.begin(); f != flows_.end();) {
    if (f->pid == pid && f->local_port == port) {
      emit_flow_event(DivertEvent::FlowDeleted, *f, kAddrSniffed | kAddrOutbound, local_addr_);
      f = flows_.erase(f);
    } else {
      ++f;
    }
  }
  DivertAddress a;
  a.timestamp = now_ticks();
  a.layer = static_cast<std::uint8_t>(DivertLayer::Socket);
  a.event = static_cast<std::uint8_t>(DivertEvent::SocketClose);
  a.flags = kAddrSniffed;
  a.endpoint_id = it->endpoint_id;
  a.process_id = pid;
  a.local_port = port;
  a.protocol = 17;
  sockets_.erase(it);
  emit_event(a);
}

std::uint64_t SimDivertEngine::send(std::uint32_t pid, std::uint16_t src_port, std::uint32_t dst_addr,
                                    std::uint16_t dst_port, ByteSpan payload, const SimSendOptions& options) {
  InEngine in_engine;
  std::lock_guard lock(mu_);
  const bool loopback = (dst_addr >> 24) == 127;
  const std::uint32_t src_addr = loopback ? 0x7F000001 : local_addr_;
  auto flow = std::find_if(flows_.begin(), flows_.end(), [&](const Flow& f) {
    return f.pid == pid && f.local_port == src_port && f.remote_addr == dst_addr && f.remote_port == dst_port;
  });
  std::uint64_t endpoint = 0;
  if (flow == flows_.end()) {
    endpoint = next_endpoint_++;
    flows_.push_back({pid, src_port, dst_addr, dst_port, endpoint});
    emit_flow_event(DivertEvent::FlowEstablished, flows_.back(),
                    static_cast<std::uint8_t>(kAddrSniffed | kAddrOutbound | (loopback ? kAddrLoopback : 0)), src_addr);
  } else {
    endpoint = flow->endpoint_id;
  }
  const std::size_t total = 28 + payload.size();
  Bytes pkt(total);
  pkt[0] = 0x45;
  store_be16(&pkt[2], static_cast<std::uint16_t>(total));
  store_be16(&pkt[4], next_ip_id_++);
  store_be16(&pkt[6], options.fragment ? 0x2000 : 0x4000);
  pkt[8] = 128;
  pkt[9] = 17;
  store_be32(&pkt[12], src_addr);
  store_be32(&pkt[16], dst_addr);
  store_be16(&pkt[10], inet_checksum_fold(inet_checksum_add(0, pkt.data(), 20)));
  store_be16(&pkt[20], src_port);
  store_be16(&pkt[22], dst_port);
  store_be16(&pkt[24], static_cast<std::uint16_t>(8 + payload.size()));
  if (!payload.empty()) std::memcpy(&pkt[28], payload.data(), payload.size());
  store_be16(&pkt[26], udp_ipv4_checksum(&pkt[12], &pkt[16], ByteSpan(&pkt[20], 8 + payload.size())));
  DivertAddress a;
  a.timestamp = now_ticks();
  a.flags = static_cast<std::uint8_t>(kAddrOutbound | (loopback ? kAddrLoopback : 0));
  a.if_idx = loopback ? 1 : options.if_idx;
  a.sub_if_idx = options.sub_if_idx;
  route_network(std::move(pkt), a, std::nullopt);
  return endpoint;
}

void SimDivertEngine::send_raw(ByteSpan packet, const SimSendOptions& options) {
  InEngine in_engine;
  std::lock_guard lock(mu_);
  DivertAddress a;
  a.timestamp = now_ticks();
  a.flags = kAddrOutbound;
  a.if_idx = options.if_idx;
  a.sub_if_idx = options.sub_if_idx;
  route_network(Bytes(packet.begin(), packet.end()), a, std::nullopt);
}

void SimDivertEngine::end_flow(std::uint32_t pid, std::uint16_t src_port, std::uint32_t dst_addr,
                               std::uint16_t dst_port) {
  InEngine in_engine;
  std::lock_guard lock(mu_);
  const auto f = std::find_if(flows_.begin(), flows_.end(), [&](const Flow& x) {
    return x.pid == pid && x.local_port == src_port && x.remote_addr == dst_addr && x.remote_port == dst_port;
  });
  if (f == flows_.end()) return;
  emit_flow_event(DivertEvent::FlowDeleted, *f, kAddrSniffed | kAddrOutbound, local_addr_);
  flows_.erase(f);
}

std::vector<SimPacket> SimDivertEngine::take_network() {
  InEngine in_engine;
  std::lock_guard lock(mu_);
  return std::exchange(network_, {});
}
std::vector<SimPacket> SimDivertEngine::take_delivered() {
  InEngine in_engine;
  std::lock_guard lock(mu_);
  return std::exchange(delivered_, {});
}
std::size_t SimDivertEngine::network_count() const {
  InEngine in_engine;
  std::lock_guard lock(mu_);
  return network_.size();
}
std::size_t SimDivertEngine::delivered_count() const {
  InEngine in_engine;
  std::lock_guard lock(mu_);
  return delivered_.size();
}
std::uint64_t SimDivertEngine::network_total() const {
  std::lock_guard lock(mu_);
  return network_total_;
}
std::uint64_t SimDivertEngine::delivered_total() const {
  std::lock_guard lock(mu_);
  return delivered_total_;
}
void SimDivertEngine::set_keep_packets(bool keep) {
  std::lock_guard lock(mu_);
  keep_packets_ = keep;
}
bool SimDivertEngine::wait_network(std::size_t count, int timeout_ms) const {
  InEngine in_engine;
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return network_.size() >= count; });
}
bool SimDivertEngine::wait_delivered(std::size_t count, int timeout_ms) const {
  InEngine in_engine;
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return delivered_.size() >= count; });
}

std::uint32_t SimDivertEngine::udp_table(std::uint8_t* buffer, std::uint32_t* size) const {
  std::vector<UdpTableRow> rows;
  {
    std::lock_guard lock(mu_);
    for (const auto& s : sockets_) rows.push_back({0, s.port, s.pid});
  }
  return encode_udp_table(rows, buffer, size);
}

void SimDivertEngine::refuse_filters_over_src_ports(std::size_t n) {
  InEngine in_engine;
  std::lock_guard lock(mu_);
  max_src_port_tests_ = n;
}
void SimDivertEngine::fail_opens(std::uint32_t code, std::size_t count) {
  InEngine in_engine;
  std::lock_guard lock(mu_);
  open_failures_.insert(open_failures_.end(), count, code);
}
void SimDivertEngine::fail_sends(std::uint32_t code, std::size_t count) {
  InEngine in_engine;
  std::lock_guard lock(mu_);
  send_failures_.insert(send_failures_.end(), count, code);
}
void SimDivertEngine::fail_network_receives(std::uint32_t code, std::size_t count) {
  InEngine in_engine;
  std::lock_guard lock(mu_);
  recv_failures_.insert(recv_failures_.end(), count, code);
}
void SimDivertEngine::set_queue_limit(std::size_t packets) {
  InEngine in_engine;
  std::lock_guard lock(mu_);
  queue_limit_ = packets;
}
void SimDivertEngine::set_clock(std::function<std::int64_t()> clock) {
  InEngine in_engine;
  std::lock_guard lock(mu_);
  clock_ = std::move(clock);
}
SimDivertCounters SimDivertEngine::counters() const {
  InEngine in_engine;
  std::lock_guard lock(mu_);
  return counters_;
}
std::vector<std::string> SimDivertEngine::opened_filters() const {
  InEngine in_engine;
  std::lock_guard lock(mu_);
  return opened_filters_;
}
std::size_t SimDivertEngine::open_handle_count(DivertLayer layer) const {
  InEngine in_engine;
  std::lock_guard lock(mu_);
  return static_cast<std::size_t>(
      std::count_if(handles_.begin(), handles_.end(), [&](const auto& h) { return !h->closed && h->layer == layer; }));
}

}  // namespace tervik::platform
