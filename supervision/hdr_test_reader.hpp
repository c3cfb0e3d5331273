#pragma once
// For tests: an HDR histogram V2 reader written from the published format alone, independent of our encoder.
#include <zlib.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

#include "common/bytes.hpp"

namespace tervik::supervision::test {

// A reader written from the published layout alone: it derives the bucket layout from the header's fields and
// refuses counters past the range the header declares, as a reader allocating by that range would.
struct HdrBucket {
  std::uint64_t lowest = 0;
  std::uint64_t highest = 0;
  std::uint64_t count = 0;
};
struct DecodedHdr {
  bool compressed = false;
  std::uint32_t significant_digits = 0;
  std::uint64_t lowest = 0;
  std::uint64_t highest = 0;
  double ratio = 0;
  std::vector<HdrBucket> buckets;  // non-empty counters, ascending
  std::uint64_t total = 0;
};

class Reader {
 public:
  explicit Reader(ByteSpan in) : in_(in) {}
  bool has(std::size_t n) const { return in_.size() - pos_ >= n; }
  std::uint64_t be(std::size_t n) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v = (v << 8) | in_[pos_++];
    return v;
  }
  std::optional<std::int64_t> zigzag() {
    std::uint64_t raw = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (!has(1)) return std::nullopt;
      const std::uint8_t b = in_[pos_++];
      if (shift == 56) {
        raw |= std::uint64_t{b} << 56;
        break;
      }
      raw |= std::uint64_t{b & 0x7fu} << shift;
      if ((b & 0x80) == 0) break;
    }
    return static_cast<std::int64_t>(raw >> 1) ^ -static_cast<std::int64_t>(raw & 1);
  }
  ByteSpan rest() const { return in_.subspan(pos_); }
  bool done() const { return pos_ == in_.size(); }

 private:
  ByteSpan in_;
  std::size_t pos_ = 0;
};

inline std::optional<DecodedHdr> decode_hdr(ByteSpan in, bool inner = false) {
  Reader r(in);
  if (!r.has(8)) return std::nullopt;
  const auto cookie = r.be(4);
  const auto length = r.be(4);
  if (cookie == 0x1c849304 && !inner) {
    if (r.rest().size() != length) return std::nullopt;
    std::vector<std::uint8_t> plain(1 << 20);
    uLongf size = plain.size();
    if (uncompress(plain.data(), &size, r.rest().data(), static_cast<uLong>(length)) != Z_OK) return std::nullopt;
    plain.resize(size);
    auto d = decode_hdr(plain, true);
    if (d) d->compressed = true;
    return d;
  }
  if (cookie != 0x1c849303 || !r.has(32)) return std::nullopt;
  DecodedHdr d;
  if (r.be(4) != 0) return std::nullopt;  // normalising offset
  d.significant_digits = static_cast<std::uint32_t>(r.be(4));
  d.lowest = r.be(8);
  d.highest = r.be(8);
  d.ratio = std::bit_cast<double>(r.be(8));
  if (r.rest().size() != length || d.lowest == 0) return std::nullopt;

  const double largest_unit = 2 * std::pow(10.0, d.significant_digits);
  const int count_magnitude = static_cast<int>(std::ceil(std::log2(largest_unit)));
  const int half_magnitude = std::max(count_magnitude, 1) - 1;
  const std::uint64_t half_count = std::uint64_t{1} << half_magnitude;
  const int unit_magnitude = std::bit_width(d.lowest) - 1;
  std::uint64_t buckets = 1;
  for (std::uint64_t untrackable = (half_count * 2) << unit_magnitude; untrackable <= d.highest; untrackable <<= 1)
    ++buckets;
  const std::uint64_t counts_len = (buckets + 1) * half_count;

  std::uint64_t index = 0;
  while (!r.done()) {
    const auto v = r.zigzag();
    if (!v) return std::nullopt;
    if (*v < 0) {
      index += static_cast<std::uint64_t>(-*v);
      continue;
    }
    if (index >= counts_len) return std::nullopt;
    if (*v > 0) {
      int bucket = static_cast<int>(index >> half_magnitude) - 1;
      std::uint64_t sub = (index & (half_count - 1)) + half_count;
      if (bucket < 0) {
        sub -= half_count;
        bucket = 0;
      }
      const std::uint64_t lo = sub << (bucket + unit_magnitude);
      d.buckets.push_back(
          {lo, lo + (std::uint64_t{1} << (bucket + unit_magnitude)) - 1, static_cast<std::uint64_t>(*v)});
      d.total += static_cast<std::uint64_t>(*v);
    }
    ++index;
  }
  return d;
}

}  // namespace tervik::supervision::test
