#pragma once
// The callout driver's interface: control codes, packet batch and packet header layout, and the shared
// ring (ABI 4). Both the service's client and the in-process driver stand-in read these, and only these.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "common/bytes.hpp"

namespace tervik::platform::wfp_wire {

inline constexpr std::string_view kDevicePath = "\\\\.\\TervikWfpV3";

/// CTL_CODE(device type, function, METHOD_BUFFERED, FILE_READ_DATA | FILE_WRITE_DATA).
[[nodiscard]] constexpr std::uint32_t ctl_code(std::uint32_t function) noexcept {
  constexpr std::uint32_t kDeviceType = 0x12, kMethodBuffered = 0, kReadWriteAccess = 3;
  return (kDeviceType << 16) | (kReadWriteAccess << 14) | (function << 2) | kMethodBuffered;
}
inline constexpr std::uint32_t kRegisterPid = ctl_code(0x900);
inline constexpr std::uint32_t kUnregisterPid = ctl_code(0x901);
inline constexpr std::uint32_t kSetExcludedPorts = ctl_code(0x902);
inline constexpr std::uint32_t kRecvBatch = ctl_code(0x903);
inline constexpr std::uint32_t kInjectBatch = ctl_code(0x904);
inline constexpr std::uint32_t kStopDatapath = ctl_code(0x906);
inline constexpr std::uint32_t kMapRing = ctl_code(0x907);
static_assert(kRegisterPid == 0x0012E400 && kUnregisterPid == 0x0012E404 && kSetExcludedPorts == 0x0012E408);
static_assert(kRecvBatch == 0x0012E40C && kInjectBatch == 0x0012E410 && kStopDatapath == 0x0012E418);
static_assert(kMapRing == 0x0012E41C && ctl_code(0x905) == 0x0012E414);

inline constexpr std::uint32_t kAbiVersion = 4;
inline constexpr std::size_t kMaxBatch = 64;
inline constexpr std::size_t kMaxPayload = 1500;
inline constexpr std::size_t kMaxExcludedPorts = 64;

// Control inputs.
inline constexpr std::size_t kPidRequest = 4 + 4 + 8;                         // pid, flags, u64 0
inline constexpr std::size_t kExcludedPortsRequest = 4 + kMaxExcludedPorts * 2;  // count, 64 ports
inline constexpr std::size_t kMapRingRequest = 8 + 8 + 8;                     // address, size, event
static_assert(kPidRequest == 16 && kExcludedPortsRequest == 132 && kMapRingRequest == 24);

// Batch header.
inline constexpr std::size_t kBatchAbiOffset = 0, kBatchCountOffset = 4, kBatchFrequencyOffset = 8;
inline constexpr std::size_t kBatchHeader = 4 + 4 + 8;
static_assert(kBatchHeader == 16);

// Packet header.
inline constexpr std::size_t kPktTimestamp = 0, kPktPid = 8, kPktIfIndex = 12, kPktSrcAddr = 16, kPktDstAddr = 20,
                             kPktSrcPort = 24, kPktDstPort = 26, kPktPayloadLen = 28, kPktFlags = 30,
                             kPktReserved = 32;
inline constexpr std::size_t kPacketHeader = 8 + 4 + 4 + 4 + 4 + 2 + 2 + 2 + 2 + 8;
static_assert(kPacketHeader == 40 && kPktReserved + 8 == kPacketHeader);
inline constexpr std::uint16_t kFlagInbound = 1;

/// The fields of one packet header (the payload follows it). Addresses are in network order, ports host order.
struct PacketHeader {
  std::uint64_t timestamp = 0;
  std::uint32_t pid = 0;
  std::uint32_t if_index = 0;
  std::array<std::uint8_t, 4> src_addr{};
  std::array<std::uint8_t, 4> dst_addr{};
  std::uint16_t src_port = 0;
  std::uint16_t dst_port = 0;
  std::uint16_t payload_len = 0;
  bool inbound = false;
};

/// Writes `p` at `h`, which holds kPacketHeader bytes; the reserved bytes are zeroed.
inline void write_packet_header(std::uint8_t* h, const PacketHeader& p) noexcept {
  store_le64(h + kPktTimestamp, p.timestamp);
  store_le32(h + kPktPid, p.pid);
  store_le32(h + kPktIfIndex, p.if_index);
  std::memcpy(h + kPktSrcAddr, p.src_addr.data(), 4);
  std::memcpy(h + kPktDstAddr, p.dst_addr.data(), 4);
  store_be16(h + kPktSrcPort, p.src_port);
  store_be16(h + kPktDstPort, p.dst_port);
  store_le16(h + kPktPayloadLen, p.payload_len);
  store_le16(h + kPktFlags, p.inbound ? kFlagInbound : 0);
  std::memset(h + kPktReserved, 0, 8);
}

inline constexpr std::size_t kRecvBufferSize = kBatchHeader + kMaxBatch * (kPacketHeader + kMaxPayload);
static_assert(kRecvBufferSize == 98'576);

// Shared ring.
inline constexpr std::size_t kRingAbiOffset = 0x00, kRingSlotCountOffset = 0x04, kRingProducerOffset = 0x10,
                             kRingConsumerOffset = 0x40, kRingSlotsOffset = 0x80;
inline constexpr std::uint32_t kRingSlotCount = 256;
inline constexpr std::size_t kRingSlotPayload = 1504;
inline constexpr std::size_t kRingSlotSize = kPacketHeader + kRingSlotPayload;
inline constexpr std::size_t kRingSize = kRingSlotsOffset + kRingSlotCount * kRingSlotSize;
static_assert(kRingSlotSize == 1544 && kRingSize == 395'392);

}  // namespace tervik::platform::wfp_wire
