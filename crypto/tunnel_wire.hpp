#pragma once
// Byte layout of a tunnel frame: a clear outer header (the AEAD's associated data), an encrypted
// inner header, the payload, and the Poly1305 tag. All multi-byte fields are big-endian.
#include <cstddef>
#include <cstdint>

namespace tervik::crypto::wire {

// Outer header.
inline constexpr std::size_t kConnectionId = 8, kKeyEpoch = 1, kCounter = 8;
inline constexpr std::size_t kConnectionIdOffset = 0;
inline constexpr std::size_t kKeyEpochOffset = kConnectionIdOffset + kConnectionId;
inline constexpr std::size_t kCounterOffset = kKeyEpochOffset + kKeyEpoch;
inline constexpr std::size_t kOuterHeader = kConnectionId + kKeyEpoch + kCounter;
static_assert(kOuterHeader == 17);

// Inner header (encrypted together with the payload).
inline constexpr std::size_t kVersionKind = 1, kPathFlags = 1, kPathId = 2, kReserved = 2, kPayloadLen = 2;
inline constexpr std::size_t kInnerHeader = kVersionKind + kPathFlags + kPathId + kReserved + kPayloadLen;
static_assert(kInnerHeader == 8);
inline constexpr std::size_t kVersionKindOffset = kOuterHeader;
inline constexpr std::size_t kPathFlagsOffset = kVersionKindOffset + kVersionKind;
inline constexpr std::size_t kPathIdOffset = kPathFlagsOffset + kPathFlags;
inline constexpr std::size_t kReservedOffset = kPathIdOffset + kPathId;
inline constexpr std::size_t kPayloadLenOffset = kReservedOffset + kReserved;
inline constexpr std::size_t kPayloadOffset = kPayloadLenOffset + kPayloadLen;
static_assert(kPayloadOffset == 25);

inline constexpr std::size_t kTag = 16;
inline constexpr std::size_t kOverhead = kOuterHeader + kInnerHeader + kTag;
static_assert(kOverhead == 41);
inline constexpr std::size_t kMaxPayload = 0xFFFF;  // payload_len is 16 bits

inline constexpr std::uint8_t kVersion = 1;

// AEAD nonce: 4-byte big-endian direction prefix, then the 8-byte big-endian counter.
inline constexpr std::size_t kNoncePrefix = 4;
inline constexpr std::size_t kNonce = kNoncePrefix + kCounter;
static_assert(kNonce == 12);
inline constexpr std::uint32_t kPrefixServiceToRelay = 0, kPrefixRelayToService = 1;

// Replay window: 64 words of 64 bits, of which a span of 2048 counters is honoured.
inline constexpr std::size_t kReplayWords = 64;
inline constexpr std::uint64_t kReplayBits = kReplayWords * 64;
inline constexpr std::uint64_t kReplaySpan = 2048;

}  // namespace tervik::crypto::wire
