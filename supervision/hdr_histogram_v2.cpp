#include "supervision/hdr_histogram_v2.hpp"

#include <algorithm>
#include <bit>
#include <limits>

#include <zlib.h>

#include "common/base64.hpp"

namespace tervik::supervision {
namespace {

using platform::LatencyHistogram;

void put_be(Bytes& out, std::uint64_t v, std::size_t n) {
  for (std::size_t i = n; i-- > 0;) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void put_zigzag(Bytes& out, std::int64_t v) {
  auto z = (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63);
  for (std::size_t i = 0; i + 1 < hdr_wire::kMaxVarint; ++i) {
    if (z < 0x80) {
      out.push_back(static_cast<std::uint8_t>(z));
      return;
    }
    out.push_back(static_cast<std::uint8_t>((z & 0x7f) | 0x80));
    z >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(z));
}

// Buckets a histogram needs so its counters reach index `last`; at least one.
std::uint64_t buckets_for_index(std::size_t last) noexcept {
  return std::max<std::uint64_t>(1, last >> LatencyHistogram::kSubBucketHalfCountMagnitude);
}

// Buckets a histogram declared up to `highest` starts with.
std::uint64_t buckets_to_cover(std::uint64_t highest) noexcept {
  std::uint64_t buckets = 1;
  std::uint64_t untrackable = LatencyHistogram::kSubBucketCount;
  while (untrackable <= highest) {
    if (untrackable > std::numeric_limits<std::uint64_t>::max() / 2) return buckets + 1;
    untrackable <<= 1;
    ++buckets;
  }
  return buckets;
}

}  // namespace

Bytes encode_hdr_v2(const LatencyHistogram& h, std::uint64_t declared_highest) {
  const std::span<const std::uint64_t> counts = h.counts();
  std::size_t last = 0;
  for (std::size_t i = counts.size(); i-- > 0;) {
    if (counts[i] != 0) {
      last = i;
      break;
    }
  }

  Bytes payload;
  for (std::size_t i = 0; i <= last;) {
    if (counts[i] != 0) {
      constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
      put_zigzag(payload, static_cast<std::int64_t>(std::min(counts[i], kMax)));
      ++i;
      continue;
    }
    std::size_t run = 1;
    while (i + run <= last && counts[i + run] == 0) ++run;
    put_zigzag(payload, run == 1 ? 0 : -static_cast<std::int64_t>(run));
    i += run;
  }

  std::uint64_t highest = declared_highest;
  const std::uint64_t needed = buckets_for_index(last);
  if (needed > buckets_to_cover(declared_highest)) highest = (std::uint64_t{1} << (needed + 10)) - 1;

  Bytes out;
  out.reserve(hdr_wire::kHeader + payload.size());
  put_be(out, hdr_wire::kV2Cookie, hdr_wire::kCookie);
  put_be(out, payload.size(), hdr_wire::kPayloadLength);
  put_be(out, 0, hdr_wire::kNormalizingOffset);
  put_be(out, hdr_wire::kSignificantDigitsValue, hdr_wire::kSignificantDigits);
  put_be(out, LatencyHistogram::kLowest, hdr_wire::kLowestValue);
  put_be(out, highest, hdr_wire::kHighestValue);
  put_be(out, std::bit_cast<std::uint64_t>(1.0), hdr_wire::kConversionRatio);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

std::expected<Bytes, std::string> compress_hdr_v2(ByteSpan v2) {
  uLongf size = compressBound(static_cast<uLong>(v2.size()));
  Bytes out(hdr_wire::kCompressedHeader + size);
  const int rc =
      compress2(reinterpret_cast<Bytef*>(out.data() + hdr_wire::kCompressedHeader), &size,
                reinterpret_cast<const Bytef*>(v2.data()), static_cast<uLong>(v2.size()), Z_DEFAULT_COMPRESSION);
  if (rc != Z_OK) return std::unexpected(std::string(zError(rc)));
  out.resize(hdr_wire::kCompressedHeader + size);
  Bytes head;
  put_be(head, hdr_wire::kV2CompressedCookie, hdr_wire::kCookie);
  put_be(head, size, hdr_wire::kPayloadLength);
  std::ranges::copy(head, out.begin());
  return out;
}

std::string encode_rtt_hdr(std::span<const routing::ProbeSample> samples) {
  LatencyHistogram h;
  for (const routing::ProbeSample& s : samples)
    if (s.rtt_us) h.record(std::max<std::uint64_t>(*s.rtt_us, 1));
  return base64_encode(encode_hdr_v2(h, kRttHdrHighestUs));
}

}  // namespace tervik::supervision
