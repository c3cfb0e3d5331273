#pragma once
// The V2 serialisation of an HDR histogram, the form the control plane reads for a path's RTT distribution: a
// 40-byte header and the counters as ZigZag LEB128 values, runs of empty counters folded into one negative value;
// optionally DEFLATE-compressed behind its own cookie. Written over our fixed-layout LatencyHistogram (lowest
// value 1, three significant digits), which holds every unsigned 32-bit value, so a reader sees the highest
// trackable value grow past the declared one exactly as a growing histogram would report it.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "common/bytes.hpp"
#include "platform/latency_histogram.hpp"
#include "routing/route_policy_records.hpp"

namespace tervik::supervision {

namespace hdr_wire {
inline constexpr std::uint32_t kV2Cookie = 0x1c849303;
inline constexpr std::uint32_t kV2CompressedCookie = 0x1c849304;
inline constexpr std::size_t kCookie = 4, kPayloadLength = 4, kNormalizingOffset = 4, kSignificantDigits = 4;
inline constexpr std::size_t kLowestValue = 8, kHighestValue = 8, kConversionRatio = 8;
inline constexpr std::size_t kHeader = kCookie + kPayloadLength + kNormalizingOffset + kSignificantDigits +
                                       kLowestValue + kHighestValue + kConversionRatio;
static_assert(kHeader == 40);
inline constexpr std::size_t kCompressedHeader = kCookie + kPayloadLength;
inline constexpr std::size_t kMaxVarint = 9;  // the ninth byte carries eight bits
inline constexpr std::uint32_t kSignificantDigitsValue = 3;
}  // namespace hdr_wire

/// The histogram of a measurement path's RTTs: microseconds, 1 .. 60,000,000 declared.
inline constexpr std::uint64_t kRttHdrHighestUs = 60'000'000;

/// The uncompressed V2 form of `h`. `declared_highest` is written as the highest trackable value unless a recorded
/// value lies beyond the counters a histogram of that range holds; then the range a growing histogram would have
/// reached is written instead. The counters run up to the one of the largest recorded value (one empty counter for
/// an empty histogram).
[[nodiscard]] Bytes encode_hdr_v2(const platform::LatencyHistogram& h, std::uint64_t declared_highest);

/// The compressed V2 form of an uncompressed one (zlib stream of the whole of `v2`). Errors: zlib's failure text.
[[nodiscard]] std::expected<Bytes, std::string> compress_hdr_v2(ByteSpan v2);

/// The RTTs of the samples that carry one (0 counts as 1 µs), in the uncompressed V2 form, as standard base64.
[[nodiscard]] std::string encode_rtt_hdr(std::span<const routing::ProbeSample> samples);

}  // namespace tervik::supervision
