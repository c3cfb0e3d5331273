#pragma once
// The divert engine's shared vocabulary: layers, flags, events, shutdown directions, the Win32 error codes its
// callers map, and our own 80-byte address record. Everything here is plain data so that a batch of records can be
// copied, counted in bytes (count x 80) and handed between threads like the real engine's records.
#include <cstdint>
#include <type_traits>

namespace tervik::platform {

enum class DivertLayer : std::uint8_t { Network = 0, NetworkForward = 1, Flow = 2, Socket = 3, Reflect = 4 };

inline constexpr std::uint64_t kDivertFlagSniff = 0x0001;
inline constexpr std::uint64_t kDivertFlagDrop = 0x0002;
inline constexpr std::uint64_t kDivertFlagRecvOnly = 0x0004;
inline constexpr std::uint64_t kDivertFlagSendOnly = 0x0008;
inline constexpr std::uint64_t kDivertFlagNoInstall = 0x0010;
inline constexpr std::uint64_t kDivertFlagFragments = 0x0020;
inline constexpr std::uint64_t kDivertFlagsKnown = 0x003f;

enum class DivertShutdownHow : std::uint32_t { Recv = 1, Send = 2, Both = 3 };

/// Events of the FLOW and SOCKET layers (NETWORK packets carry event 0).
enum class DivertEvent : std::uint8_t {
  NetworkPacket = 0,
  FlowEstablished = 1,
  FlowDeleted = 2,
  SocketBind = 3,
  SocketConnect = 4,
  SocketListen = 5,
  SocketAccept = 6,
  SocketClose = 7,
};

inline constexpr std::int16_t kDivertPriorityHighest = 30000;
inline constexpr std::int16_t kDivertPriorityLowest = -30000;
/// The engine refuses batches above this many records.
inline constexpr std::uint32_t kDivertBatchMax = 255;
inline constexpr std::uint32_t kDivertMtuMax = 40 + 0xffff;

/// Win32 error codes as the divert engine and its callers report them.
namespace win32 {
inline constexpr std::uint32_t kSuccess = 0;
inline constexpr std::uint32_t kFileNotFound = 2;
inline constexpr std::uint32_t kInvalidHandle = 6;
inline constexpr std::uint32_t kNotEnoughMemory = 8;
inline constexpr std::uint32_t kAccessDenied = 5;
inline constexpr std::uint32_t kInvalidParameter = 87;
inline constexpr std::uint32_t kInsufficientBuffer = 122;
inline constexpr std::uint32_t kNoData = 232;
inline constexpr std::uint32_t kInvalidImageHash = 577;
inline constexpr std::uint32_t kDriverFailedPriorUnload = 654;
inline constexpr std::uint32_t kOperationAborted = 995;
inline constexpr std::uint32_t kIoIncomplete = 996;
inline constexpr std::uint32_t kIoPending = 997;
inline constexpr std::uint32_t kServiceDoesNotExist = 1060;
inline constexpr std::uint32_t kHostUnreachable = 1232;
inline constexpr std::uint32_t kDriverBlocked = 1275;
inline constexpr std::uint32_t kEptSNotRegistered = 1753;
}  // namespace win32

/// One address record. IPv4 addresses are numbers with the first octet most significant (a.b.c.d is
/// a << 24 | b << 16 | c << 8 | d); ports are in host order.
struct DivertAddress {
  std::int64_t timestamp = 0;  // performance-counter ticks when the engine saw the packet or event
  std::uint8_t layer = 0;      // DivertLayer
  std::uint8_t event = 0;      // DivertEvent
  std::uint8_t flags = 0;      // kAddr* bits below
  std::uint8_t reserved1 = 0;
  std::uint32_t reserved2 = 0;
  // NETWORK layer
  std::uint32_t if_idx = 0;
  std::uint32_t sub_if_idx = 0;
  // FLOW and SOCKET layers
  std::uint64_t endpoint_id = 0;
  std::uint64_t parent_endpoint_id = 0;
  std::uint32_t process_id = 0;
  std::uint32_t local_addr = 0;
  std::uint32_t remote_addr = 0;
  std::uint16_t local_port = 0;
  std::uint16_t remote_port = 0;
  std::uint8_t protocol = 0;
  std::uint8_t reserved3[23] = {};
};
static_assert(sizeof(DivertAddress) == 80);
static_assert(std::is_trivially_copyable_v<DivertAddress>);
inline constexpr std::uint32_t kDivertAddressSize = sizeof(DivertAddress);

inline constexpr std::uint8_t kAddrSniffed = 0x01;
inline constexpr std::uint8_t kAddrOutbound = 0x02;
inline constexpr std::uint8_t kAddrLoopback = 0x04;
inline constexpr std::uint8_t kAddrImpostor = 0x08;
inline constexpr std::uint8_t kAddrIpv6 = 0x10;
inline constexpr std::uint8_t kAddrIpChecksum = 0x20;
inline constexpr std::uint8_t kAddrTcpChecksum = 0x40;
inline constexpr std::uint8_t kAddrUdpChecksum = 0x80;

}  // namespace tervik::platform
