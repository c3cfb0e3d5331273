#pragma once
// Byte layouts of the relay QUIC session: datagram messages, the grant request and the 13-byte admission reply.
// Every multi-byte field is big-endian.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tervik::quic::wire {

// Datagram header: clock_ms u64, type byte.
inline constexpr std::size_t kClock = 8, kType = 1;
inline constexpr std::size_t kHeader = kClock + kType;
static_assert(kHeader == 9);

inline constexpr std::uint8_t kTypeFlowOpen = 0x01;
inline constexpr std::uint8_t kTypeFlowData = 0x02;
inline constexpr std::uint8_t kTypeFlowClose = 0x03;
inline constexpr std::uint8_t kTypeFlowRejected = 0x04;
inline constexpr std::uint8_t kTypeFlowOpenTagged = 0x05;
inline constexpr std::uint8_t kTypeProbe = 0x10;
inline constexpr std::uint8_t kTypeProbeReply = 0x11;
inline constexpr std::uint8_t kTypeRelayNotice = 0x20;

inline constexpr std::size_t kFlowId = 4, kSequence = 4, kAddress = 4, kPort = 2, kPathTag = 1, kCode = 1;
inline constexpr std::size_t kProbeTag = 4, kFlag = 1, kSelector = 2, kStatus = 1, kReplyValue = 4;
inline constexpr std::size_t kNoticeCode = 1, kNoticeFlags = 1;

// Fixed part after the header of each message; data messages add their payload.
inline constexpr std::size_t kFlowOpenBody = kFlowId + kSequence + kAddress + kPort;
inline constexpr std::size_t kFlowOpenTaggedBody = kFlowId + kSequence + kPathTag + kAddress + kPort;
inline constexpr std::size_t kFlowDataBody = kFlowId + kSequence;
inline constexpr std::size_t kFlowCloseBody = kFlowId + kCode;
inline constexpr std::size_t kFlowRejectedBody = kFlowId + kCode;
inline constexpr std::size_t kProbeBody = kProbeTag + kSequence + kFlag + kSelector;
inline constexpr std::size_t kProbeReplyBody = kProbeTag + kSequence + kStatus + 2 * kReplyValue;
inline constexpr std::size_t kRelayNoticeBody = kNoticeCode + kNoticeFlags;

// Header sizes of the data messages (everything before the payload).
inline constexpr std::size_t kFlowOpenHeader = kHeader + kFlowOpenBody;
inline constexpr std::size_t kFlowOpenTaggedHeader = kHeader + kFlowOpenTaggedBody;
inline constexpr std::size_t kFlowDataHeader = kHeader + kFlowDataBody;
static_assert(kFlowOpenHeader == 23 && kFlowOpenTaggedHeader == 24 && kFlowDataHeader == 17);
static_assert(kHeader + kFlowCloseBody == 14 && kHeader + kProbeBody == 20 && kHeader + kProbeReplyBody == 26);
static_assert(kHeader + kRelayNoticeBody == 11);

inline constexpr std::size_t kMaxPayload = 1400;
inline constexpr std::size_t kMaxDatagram = kFlowOpenTaggedHeader + kMaxPayload;
static_assert(kMaxDatagram == 1424);

// Range-checked fields.
inline constexpr std::uint8_t kRejectCodeMin = 1, kRejectCodeMax = 3;
inline constexpr std::uint8_t kProbeFlagMax = 1;
inline constexpr std::uint8_t kReplyStatusMax = 4;
inline constexpr std::uint8_t kNoticeCodeMax = 3;
inline constexpr std::uint8_t kNoticeDraining = 0x02;

// Age window of data messages, milliseconds of the session clock.
inline constexpr std::uint64_t kMaxAgeMs = 150;
inline constexpr std::uint64_t kMaxAheadMs = 25;

/// A data message's stamp is usable while it lies at most kMaxAheadMs ahead of the session clock and at most
/// kMaxAgeMs behind it.
[[nodiscard]] constexpr bool stamp_in_window(std::uint64_t stamp, std::uint64_t clock) noexcept {
  return stamp > clock ? stamp - clock <= kMaxAheadMs : clock - stamp <= kMaxAgeMs;
}
/// The stamp of a datagram captured `age_ms` before the session clock read `clock`: the clock at capture, 0 at the
/// least.
[[nodiscard]] constexpr std::uint64_t stamp_at_capture(std::uint64_t clock, std::uint64_t age_ms) noexcept {
  return clock > age_ms ? clock - age_ms : 0;
}

// Admission: GrantRequest = request type byte + grant bytes; RelaySessionReply = 13 bytes.
inline constexpr std::size_t kMaxGrant = 65'536;
inline constexpr std::size_t kReplyStatus = 1, kReplyClock = 8, kReplyFlowBudget = 2, kReplyRelayOpaque = 2;
inline constexpr std::size_t kSessionReply = kReplyStatus + kReplyClock + kReplyFlowBudget + kReplyRelayOpaque;
static_assert(kSessionReply == 13);
inline constexpr std::uint8_t kReplyAccepted = 2;

inline constexpr std::string_view kAlpn = "tervik-game-dgram/2";
static_assert(kAlpn.size() == 19);

}  // namespace tervik::quic::wire
