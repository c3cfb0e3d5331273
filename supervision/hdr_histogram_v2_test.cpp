#include "supervision/hdr_histogram_v2.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <limits>
#include <vector>

#include "common/base64.hpp"
#include "supervision/hdr_test_reader.hpp"

namespace tervik::supervision {
namespace {

using test::decode_hdr;
using test::HdrBucket;

Bytes bytes_of(std::initializer_list<int> v) {
  Bytes out;
  for (int b : v) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

TEST(HdrHistogramV2, OneSampleOfOneEncodesToTheKnownBytes) {
  platform::LatencyHistogram h;
  h.record(1);
  const Bytes expected = bytes_of({0x1c, 0x84, 0x93, 0x03,                          // cookie
                                   0x00, 0x00, 0x00, 0x02,                          // payload length
                                   0x00, 0x00, 0x00, 0x00,                          // normalising offset
                                   0x00, 0x00, 0x00, 0x03,                          // significant digits
                                   0, 0, 0, 0, 0, 0, 0, 1,                          // lowest
                                   0, 0, 0, 0, 0x03, 0x93, 0x87, 0x00,              // highest 60,000,000
                                   0x3f, 0xf0, 0, 0, 0, 0, 0, 0,                    // conversion ratio 1.0
                                   0x00,                                            // counter 0: a single zero
                                   0x02});                                          // counter 1: one
  EXPECT_EQ(encode_hdr_v2(h, kRttHdrHighestUs), expected);
}

routing::ProbeSample answered(std::uint32_t rtt_us) {
  return {0, rtt_us, routing::SampleStatus::ok};
}

TEST(HdrHistogramV2, RttSamplesReadBackThroughAnIndependentReader) {
  struct Row {
    const char* why;
    std::vector<routing::ProbeSample> samples;
    std::uint64_t highest;
  };
  std::vector<routing::ProbeSample> repeated(300, answered(25'000));
  repeated.push_back(answered(26'000));
  const Row rows[] = {
      {"no answered sample", {{0, std::nullopt, routing::SampleStatus::timeout}}, kRttHdrHighestUs},
      {"zero counts as one", {answered(0), answered(1)}, kRttHdrHighestUs},
      {"bucket edges and a long empty run",
       {answered(1),
        answered(2047),
        answered(2048),
        answered(4095),
        answered(100'000),
        answered(59'999'999),
        {10, std::nullopt, routing::SampleStatus::timeout}},
       kRttHdrHighestUs},
      {"counts that take two varint bytes", repeated, kRttHdrHighestUs},
      {"last value the declared counters hold", {answered(67'108'863)}, kRttHdrHighestUs},
      {"first value past them grows the range", {answered(67'108'864)}, 134'217'727},
      {"largest RTT", {answered(1000), answered(4'294'967'295)}, 4'294'967'295},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    const auto raw = base64_decode(encode_rtt_hdr(row.samples));
    ASSERT_TRUE(raw.has_value());
    const auto d = decode_hdr(*raw);
    ASSERT_TRUE(d.has_value());
    EXPECT_FALSE(d->compressed);
    EXPECT_EQ(d->significant_digits, 3u);
    EXPECT_EQ(d->lowest, 1u);
    EXPECT_EQ(d->highest, row.highest);
    EXPECT_EQ(d->ratio, 1.0);

    // Every answered sample lies in exactly the counter that holds it, at three significant digits.
    std::vector<std::uint64_t> expected(d->buckets.size(), 0);
    std::uint64_t answered_count = 0;
    for (const routing::ProbeSample& s : row.samples) {
      if (!s.rtt_us) continue;
      ++answered_count;
      const std::uint64_t v = std::max<std::uint32_t>(*s.rtt_us, 1);
      bool found = false;
      for (std::size_t i = 0; i < d->buckets.size(); ++i) {
        if (d->buckets[i].lowest <= v && v <= d->buckets[i].highest) {
          ++expected[i];
          found = true;
        }
      }
      EXPECT_TRUE(found) << v;
    }
    EXPECT_EQ(d->total, answered_count);
    for (std::size_t i = 0; i < d->buckets.size(); ++i) {
      const HdrBucket& b = d->buckets[i];
      EXPECT_EQ(b.count, expected[i]) << b.lowest;
      EXPECT_LE((b.highest - b.lowest + 1) * 1000, std::max<std::uint64_t>(b.lowest, 1000)) << b.lowest;
    }
  }
}

TEST(HdrHistogramV2, HugeCountsUseTheNinthVarintByteAndSaturate) {
  struct Row {
    std::uint64_t count;
    std::uint64_t read_back;
  };
  const Row rows[] = {{std::uint64_t{1} << 62, std::uint64_t{1} << 62},
                      {std::numeric_limits<std::uint64_t>::max(),
                       static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.count);
    platform::LatencyHistogram h;
    h.record_n(5, row.count);
    const Bytes v2 = encode_hdr_v2(h, kRttHdrHighestUs);
    EXPECT_EQ(v2.size(), hdr_wire::kHeader + 1 + hdr_wire::kMaxVarint) << "one run of five empty counters, one count";
    const auto d = decode_hdr(v2);
    ASSERT_TRUE(d.has_value());
    ASSERT_EQ(d->buckets.size(), 1u);
    EXPECT_EQ(d->buckets[0].lowest, 5u);
    EXPECT_EQ(d->buckets[0].count, row.read_back);
  }
}

TEST(HdrHistogramV2, CompressedFormCarriesTheSameCounters) {
  platform::LatencyHistogram h;
  for (std::uint64_t v = 1000; v < 400'000; v = v * 3 / 2) h.record_n(v, v % 7 + 1);
  const Bytes v2 = encode_hdr_v2(h, kRttHdrHighestUs);
  const auto packed = compress_hdr_v2(v2);
  ASSERT_TRUE(packed.has_value()) << packed.error();
  ASSERT_GE(packed->size(), hdr_wire::kCompressedHeader);
  EXPECT_EQ(fmt::format("{:02x}{:02x}{:02x}{:02x}", (*packed)[0], (*packed)[1], (*packed)[2], (*packed)[3]),
            "1c849304");

  const auto plain = decode_hdr(v2);
  const auto inflated = decode_hdr(*packed);
  ASSERT_TRUE(plain.has_value());
  ASSERT_TRUE(inflated.has_value());
  EXPECT_TRUE(inflated->compressed);
  EXPECT_EQ(inflated->total, h.total_count());
  ASSERT_EQ(inflated->buckets.size(), plain->buckets.size());
  for (std::size_t i = 0; i < plain->buckets.size(); ++i) {
    EXPECT_EQ(inflated->buckets[i].lowest, plain->buckets[i].lowest);
    EXPECT_EQ(inflated->buckets[i].count, plain->buckets[i].count);
  }
}

}  // namespace
}  // namespace tervik::supervision
