#include "intercept/callout/wfp_v3.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>

#include <fmt/format.h>

namespace tervik::intercept {
namespace w = wfp_wire;
namespace {

void decode_header(const std::uint8_t* h, CapturedPacket& p) noexcept {
  p.capture_qpc = load_le64(h + w::kPktTimestamp);
  p.pid = load_le32(h + w::kPktPid);
  p.if_index = load_le32(h + w::kPktIfIndex);
  std::memcpy(p.src_addr.data(), h + w::kPktSrcAddr, 4);
  std::memcpy(p.dst_addr.data(), h + w::kPktDstAddr, 4);
  p.src_port = load_be16(h + w::kPktSrcPort);
  p.dst_port = load_be16(h + w::kPktDstPort);
  p.inbound = (load_le16(h + w::kPktFlags) & w::kFlagInbound) != 0;
}

std::uint32_t* ring_word(std::uint8_t* ring, std::size_t offset) noexcept {
  return reinterpret_cast<std::uint32_t*>(ring + offset);
}

}  // namespace

std::expected<DeviceHandle, InterceptError> wfp_open_device(std::string_view path) {
  auto h = platform::open_device(path);
  if (!h) {
    return std::unexpected(InterceptError::wfp(fmt::format(
        "failed to open WFP v3 device '{}': {} (ensure TervikWfpV3 service is started)", path, h.error().message())));
  }
  return std::move(*h);
}

std::expected<std::size_t, InterceptError> wfp_ioctl(const DeviceHandle& h, std::uint32_t code, ByteSpan in,
                                                     MutableByteSpan out) {
  auto r = h.control(code, in, out);
  if (!r) {
    return std::unexpected(
        InterceptError::wfp(fmt::format("DeviceIoControl(0x{:08x}) failed: {}", code, r.error().message())));
  }
  return *r;
}

namespace {
std::expected<void, InterceptError> pid_call(const DeviceHandle& h, std::uint32_t code, std::uint32_t pid,
                                             std::uint32_t flags) {
  std::uint8_t in[w::kPidRequest] = {};
  store_le32(in, pid);
  store_le32(in + 4, flags);
  auto r = wfp_ioctl(h, code, in, {});
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}
}  // namespace

std::expected<void, InterceptError> wfp_register_pid(const DeviceHandle& h, std::uint32_t pid, std::uint32_t flags) {
  return pid_call(h, w::kRegisterPid, pid, flags);
}

std::expected<void, InterceptError> wfp_unregister_pid(const DeviceHandle& h, std::uint32_t pid) {
  return pid_call(h, w::kUnregisterPid, pid, 0);
}

std::expected<void, InterceptError> wfp_set_excluded_ports(const DeviceHandle& h,
                                                           std::span<const std::uint16_t> ports) {
  if (ports.size() > w::kMaxExcludedPorts) {
    return std::unexpected(InterceptError::wfp(
        fmt::format("excluded port count {} exceeds max {}", ports.size(), w::kMaxExcludedPorts)));
  }
  std::uint8_t in[w::kExcludedPortsRequest] = {};
  store_le32(in, static_cast<std::uint32_t>(ports.size()));
  for (std::size_t i = 0; i < ports.size(); ++i) store_le16(in + 4 + 2 * i, ports[i]);
  auto r = wfp_ioctl(h, w::kSetExcludedPorts, in, {});
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

std::expected<std::uint64_t, InterceptError> wfp_recv_batch(const DeviceHandle& h, Bytes& buffer, PacketList& out) {
  if (buffer.size() < w::kRecvBufferSize) buffer.resize(w::kRecvBufferSize, 0);
  auto n = wfp_ioctl(h, w::kRecvBatch, {}, buffer);
  if (!n) return std::unexpected(std::move(n.error()));
  auto parsed = parse_wfp_batch(ByteSpan(buffer.data(), std::min(*n, buffer.size())), out);
  if (!parsed) return std::unexpected(InterceptError::wfp(std::move(parsed.error())));
  return *parsed;
}

std::expected<void, InterceptError> wfp_inject_batch(const DeviceHandle& h, std::span<const CapturedPacket> packets,
                                                     std::uint64_t qpc_frequency, Bytes& buffer) {
  if (auto built = build_wfp_batch(packets, qpc_frequency, buffer); !built) {
    return std::unexpected(InterceptError::wfp(std::move(built.error())));
  }
  auto r = wfp_ioctl(h, w::kInjectBatch, buffer, {});
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

std::expected<void, InterceptError> wfp_stop(const DeviceHandle& h) {
  auto r = wfp_ioctl(h, w::kStopDatapath, {}, {});
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

std::expected<std::uint64_t, std::string> parse_wfp_batch(ByteSpan bytes, PacketList& out) {
  if (bytes.size() < w::kBatchHeader) {
    return std::unexpected(
        fmt::format("truncated WFP v3 batch header: {} bytes (need >= {})", bytes.size(), w::kBatchHeader));
  }
  const std::uint32_t abi = load_le32(bytes.data() + w::kBatchAbiOffset);
  if (abi != w::kAbiVersion) {
    return std::unexpected(fmt::format("unsupported WFP v3 ABI version {} (expected {})", abi, w::kAbiVersion));
  }
  const std::uint32_t count = load_le32(bytes.data() + w::kBatchCountOffset);
  if (count > w::kMaxBatch) {
    return std::unexpected(fmt::format("WFP v3 batch packet_count {} exceeds max {}", count, w::kMaxBatch));
  }
  const std::uint64_t frequency = load_le64(bytes.data() + w::kBatchFrequencyOffset);
  const std::size_t original = out.size();
  std::size_t off = w::kBatchHeader;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (bytes.size() - off < w::kPacketHeader) {
      out.resize(original);
      return std::unexpected(fmt::format("truncated WFP v3 packet header at index {}", i));
    }
    const std::uint8_t* h = bytes.data() + off;
    const std::size_t len = load_le16(h + w::kPktPayloadLen);
    if (len > w::kMaxPayload) {
      out.resize(original);
      return std::unexpected(fmt::format("WFP v3 packet {} payload_len {} exceeds max {}", i, len, w::kMaxPayload));
    }
    if (bytes.size() - off - w::kPacketHeader < len) {
      out.resize(original);
      return std::unexpected(fmt::format("truncated WFP v3 packet payload at index {}: need {} bytes", i, len));
    }
    CapturedPacket& p = out.emplace_back();
    decode_header(h, p);
    (void)p.payload.assign(ByteSpan(h + w::kPacketHeader, len));
    off += w::kPacketHeader + len;
  }
  return frequency;
}

std::expected<void, std::string> build_wfp_batch(std::span<const CapturedPacket> packets, std::uint64_t qpc_frequency,
                                                 Bytes& buffer) {
  if (packets.size() > w::kMaxBatch) {
    return std::unexpected(fmt::format("batch size {} exceeds WFP_V3_MAX_BATCH ({})", packets.size(), w::kMaxBatch));
  }
  std::size_t total = w::kBatchHeader;
  for (const auto& p : packets) total += w::kPacketHeader + p.payload.size();
  buffer.resize(total);  // reused: capacity is kept between calls
  std::uint8_t* b = buffer.data();
  store_le32(b + w::kBatchAbiOffset, w::kAbiVersion);
  store_le32(b + w::kBatchCountOffset, static_cast<std::uint32_t>(packets.size()));
  store_le64(b + w::kBatchFrequencyOffset, qpc_frequency);
  std::size_t off = w::kBatchHeader;
  for (const auto& p : packets) {
    std::uint8_t* h = b + off;
    const std::size_t len = p.payload.size();
    w::write_packet_header(h, {.timestamp = p.capture_qpc,
                               .pid = p.pid,
                               .if_index = p.if_index,
                               .src_addr = p.src_addr,
                               .dst_addr = p.dst_addr,
                               .src_port = p.src_port,
                               .dst_port = p.dst_port,
                               .payload_len = static_cast<std::uint16_t>(len),
                               .inbound = p.inbound});
    if (len != 0) std::memcpy(h + w::kPacketHeader, p.payload.span().data(), len);
    off += w::kPacketHeader + len;
  }
  return {};
}

WfpRing::WfpRing() : memory_(std::make_unique<std::uint64_t[]>(w::kRingSize / 8)) {
  store_le32(data() + w::kRingAbiOffset, w::kAbiVersion);
  store_le32(data() + w::kRingSlotCountOffset, w::kRingSlotCount);
}

std::unique_ptr<WfpRing> WfpRing::alloc() { return std::unique_ptr<WfpRing>(new WfpRing()); }

std::uint32_t WfpRing::producer() const noexcept {
  auto* self = const_cast<WfpRing*>(this);
  return std::atomic_ref(*ring_word(self->data(), w::kRingProducerOffset)).load(std::memory_order_acquire);
}

std::uint32_t WfpRing::consumer() const noexcept {
  auto* self = const_cast<WfpRing*>(this);
  return std::atomic_ref(*ring_word(self->data(), w::kRingConsumerOffset)).load(std::memory_order_relaxed);
}

std::size_t WfpRing::drain(PacketList& out, std::size_t max) {
  const std::uint32_t producer_now = producer();
  const std::uint32_t consumer_now = consumer();
  if (producer_now == consumer_now || max == 0) return 0;
  std::size_t taken = 0;
  while (taken < max && static_cast<std::uint32_t>(consumer_now + taken) != producer_now) {
    const std::uint32_t index = consumer_now + static_cast<std::uint32_t>(taken);
    const std::uint8_t* slot = data() + w::kRingSlotsOffset + (index % w::kRingSlotCount) * w::kRingSlotSize;
    CapturedPacket& p = out.emplace_back();
    decode_header(slot, p);
    // A driver writing an oversized length is clamped, not trusted.
    const std::size_t len = std::min<std::size_t>(load_le16(slot + w::kPktPayloadLen), w::kMaxPayload);
    (void)p.payload.assign(ByteSpan(slot + w::kPacketHeader, len));
    ++taken;
  }
  std::atomic_ref(*ring_word(data(), w::kRingConsumerOffset))
      .store(consumer_now + static_cast<std::uint32_t>(taken), std::memory_order_release);
  return taken;
}

std::expected<void, InterceptError> wfp_map_ring(const DeviceHandle& h, WfpRing& ring, const platform::Event& event) {
  std::uint8_t in[w::kMapRingRequest] = {};
  store_le64(in, reinterpret_cast<std::uintptr_t>(ring.data()));
  store_le64(in + 8, w::kRingSize);
  store_le64(in + 16, static_cast<std::uint64_t>(event.fd()));
  auto r = wfp_ioctl(h, w::kMapRing, in, {});
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

}  // namespace tervik::intercept
