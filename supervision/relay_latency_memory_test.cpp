#include "supervision/relay_latency_memory.hpp"

#include <cmath>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/temp_dir_for_test.hpp"

namespace tervik::supervision {
namespace {

constexpr std::uint64_t kNow = 1'700'000'000'000;
constexpr std::uint64_t kWeek = RelayEwmaTable::kFreshForMs;

std::string entry_json(std::uint32_t relay, const std::string& iface, double ewma, std::uint32_t samples,
                       std::uint64_t at) {
  return fmt::format(R"({{"relay_id":{},"interface_id":"{}","ewma_ms":{},"last_rtt_ms":{},"samples":{},)"
                     R"("updated_at_ms":{}}})",
                     relay, iface, ewma, ewma, samples, at);
}

std::string document(const std::vector<std::string>& entries, const std::string& schema = "hvz.relay-ewma.v1") {
  std::string out = "{\"schema\":\"" + schema + "\",\"entries\":[";
  for (std::size_t i = 0; i < entries.size(); ++i) out += (i ? "," : "") + entries[i];
  return out + "]}";
}

TEST(RelayLatencyMemory, ChangeIsReportedFromTheFourthSampleBeyondTwentyPercentAndFiveMs) {
  struct Row {
    std::vector<double> before;  // folded in first; none of them may report a change
    double sample;
    bool change;
    double ewma_after;
    const char* why;
  };
  const Row rows[] = {
      {{10, 10, 10}, 15.0, false, 11.25, "exactly 5 ms away is no change"},
      {{10, 10, 10}, 15.5, true, 11.375, "just beyond 5 ms"},
      {{10, 10, 10}, 4.9, true, 8.725, "downwards too"},
      {{10, 10}, 100.0, false, 32.5, "the third sample never reports"},
      {{100, 100, 100}, 120.0, false, 105.0, "20 % of a larger value is the bar"},
      {{100, 100, 100}, 120.5, true, 105.125, "just beyond 20 %"},
      {{0, 0, 0}, 50.0, false, 12.5, "a smoothed value of 0 never reports"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    RelayEwmaTable t;
    for (double s : r.before) EXPECT_FALSE(t.record_relay_rtt(7, "eth0", s, kNow));
    EXPECT_EQ(t.record_relay_rtt(7, "eth0", r.sample, kNow), r.change);
    const RelayEwmaEntry* e = t.lookup_relay_ewma(7, "eth0", kNow);
    ASSERT_NE(e, nullptr);
    EXPECT_DOUBLE_EQ(e->ewma_ms, r.ewma_after);
    EXPECT_DOUBLE_EQ(e->last_rtt_ms, r.sample);
    EXPECT_EQ(e->samples, r.before.size() + 1);
  }
}

TEST(RelayLatencyMemory, RefusedSamplesChangeNothing) {
  RelayEwmaTable t;
  EXPECT_FALSE(t.record_relay_rtt(1, "eth0", 5000.0, kNow));
  ASSERT_NE(t.lookup_relay_ewma(1, "eth0", kNow), nullptr);
  const double refused[] = {5000.001, -0.001, std::numeric_limits<double>::quiet_NaN(),
                            std::numeric_limits<double>::infinity()};
  for (double ms : refused) {
    SCOPED_TRACE(ms);
    EXPECT_FALSE(t.record_relay_rtt(1, "eth0", ms, kNow + 5));
    EXPECT_FALSE(t.record_relay_rtt(2, "eth0", ms, kNow));
  }
  EXPECT_FALSE(t.record_relay_rtt(3, "", 10.0, kNow));
  EXPECT_EQ(t.size(), 1u);
  const RelayEwmaEntry* e = t.lookup_relay_ewma(1, "eth0", kNow);
  EXPECT_EQ(e->samples, 1u);
  EXPECT_EQ(e->updated_at_ms, kNow);
  EXPECT_DOUBLE_EQ(e->ewma_ms, 5000.0);
}

TEST(RelayLatencyMemory, KeysAreRelayAndInterfaceAndTimeNeverMovesBack) {
  RelayEwmaTable t;
  (void)t.record_relay_rtt(1, "eth0", 10.0, kNow);
  (void)t.record_relay_rtt(1, "wlan0", 30.0, kNow);
  (void)t.record_relay_rtt(1, "eth0", 30.0, kNow - 1000);  // a clock step back
  const RelayEwmaEntry* eth = t.lookup_relay_ewma(1, "eth0", kNow);
  ASSERT_NE(eth, nullptr);
  EXPECT_DOUBLE_EQ(eth->ewma_ms, 15.0);
  EXPECT_EQ(eth->updated_at_ms, kNow);
  EXPECT_DOUBLE_EQ(t.lookup_relay_ewma(1, "wlan0", kNow)->ewma_ms, 30.0);
  EXPECT_EQ(t.lookup_relay_ewma(2, "eth0", kNow), nullptr);
}

TEST(RelayLatencyMemory, FreshnessAtTheSevenDayBoundary) {
  RelayEwmaTable t;
  (void)t.record_relay_rtt(1, "eth0", 10.0, kNow);
  EXPECT_NE(t.lookup_relay_ewma(1, "eth0", kNow + kWeek), nullptr);
  EXPECT_EQ(t.lookup_relay_ewma(1, "eth0", kNow + kWeek + 1), nullptr);
  EXPECT_NE(t.lookup_relay_ewma(1, "eth0", kNow - 1000), nullptr) << "stamped in the future: age 0";
  EXPECT_EQ(t.size(), 1u) << "a stale entry stays in the table";
}

TEST(RelayLatencyMemory, ANewKeyInAFullTableEvictsTheOldestUpdate) {
  RelayEwmaTable t;
  for (std::uint32_t i = 0; i < RelayEwmaTable::kMaxEntries; ++i) {
    // Relay 300 is the oldest; the others are newer than it.
    (void)t.record_relay_rtt(i, "eth0", 10.0, i == 300 ? kNow - 100 : kNow + i);
  }
  ASSERT_EQ(t.size(), RelayEwmaTable::kMaxEntries);
  (void)t.record_relay_rtt(5, "eth0", 20.0, kNow + 9999);  // an update of a full table evicts nothing
  EXPECT_EQ(t.size(), RelayEwmaTable::kMaxEntries);
  EXPECT_NE(t.lookup_relay_ewma(300, "eth0", kNow), nullptr);
  (void)t.record_relay_rtt(9000, "eth0", 20.0, kNow + 10'000);
  EXPECT_EQ(t.size(), RelayEwmaTable::kMaxEntries);
  EXPECT_EQ(t.lookup_relay_ewma(300, "eth0", kNow), nullptr);
  EXPECT_NE(t.lookup_relay_ewma(9000, "eth0", kNow), nullptr);
  EXPECT_NE(t.lookup_relay_ewma(0, "eth0", kNow), nullptr);
}

TEST(RelayLatencyMemory, FirstLegsAreTheSixteenFastestFreshOfTheInterface) {
  RelayEwmaTable t;
  for (std::uint32_t i = 0; i < 20; ++i) (void)t.record_relay_rtt(100 + i, "eth0", 40.0 - i, kNow);
  (void)t.record_relay_rtt(5, "eth0", 25.0, kNow);             // ties with relay 115, lower id first
  (void)t.record_relay_rtt(1, "wlan0", 1.0, kNow);             // another interface
  (void)t.record_relay_rtt(2, "eth0", 0.5, kNow - kWeek - 1);  // stale
  const auto legs = t.select_first_legs("eth0", kNow);
  ASSERT_EQ(legs.size(), 16u);
  EXPECT_EQ(legs.front().relay_id, 119u);
  EXPECT_EQ(legs.front().p50_us, 21'000u);
  std::vector<std::uint32_t> ids;
  for (const auto& l : legs) ids.push_back(l.relay_id);
  // Relay 5 ties with relay 115 at 25 ms: the lower id comes first.
  const std::vector<std::uint32_t> expected = {119, 118, 117, 116, 5,   115, 114, 113,
                                               112, 111, 110, 109, 108, 107, 106, 105};
  EXPECT_EQ(ids, expected);
  EXPECT_TRUE(t.select_first_legs("eth1", kNow).empty());
}

TEST(RelayLatencyMemory, FirstLegFieldsRoundAndClamp) {
  struct Row {
    double ewma_ms;
    std::uint32_t samples;
    std::uint32_t p50_us;
    std::uint16_t reported_samples;
  };
  const Row rows[] = {{12.3456, 1, 12'346, 1}, {0.0005, 1, 1, 1}, {0.0004, 1, 0, 1}, {5.0, 70'000, 5'000, 65'535}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.ewma_ms);
    RelayEwmaTable t;
    t.put(RelayEwmaEntry{.relay_id = 9,
                         .interface_id = "eth0",
                         .ewma_ms = r.ewma_ms,
                         .last_rtt_ms = r.ewma_ms,
                         .samples = r.samples,
                         .updated_at_ms = kNow - 5});
    const auto legs = t.select_first_legs("eth0", kNow);
    ASSERT_EQ(legs.size(), 1u);
    EXPECT_EQ(legs[0],
              (routing::FirstLegSample{
                  .observed_at_ms = kNow - 5, .relay_id = 9, .p50_us = r.p50_us, .samples = r.reported_samples}));
  }
}

// The reader of the file's entries list: every form it takes and every way it refuses.
TEST(RelayLatencyMemoryFile, EntriesReaderTable) {
  const RelayEwmaEntry full{.relay_id = 7,
                            .interface_id = "eth0",
                            .ewma_ms = 12.5,
                            .last_rtt_ms = 11.0,
                            .samples = 3,
                            .updated_at_ms = 1700000000000};
  struct Row {
    const char* json;
    std::optional<std::vector<RelayEwmaEntry>> read;  // none: an error
    const char* error;                                // the start of the error text
    const char* why;
  };
  const Row rows[] = {
      {R"([{"updated_at_ms":1700000000000,"samples":3,"extra":{"x":[1,2]},"last_rtt_ms":11.0,"ewma_ms":12.5,)"
       R"("interface_id":"eth0","relay_id":7}])",
       std::vector{full}, "", "any key order, an unknown key skipped with its value"},
      {R"([[7,"eth0",12.5,11.0,3,1700000000000]])", std::vector{full}, "", "the six-value array form"},
      {R"([[7,"eth0",12.5,11.0,3]])", std::nullopt, "invalid length 5, expected struct RelayEwmaEntry with 6 elements",
       "five values"},
      {R"([{"relay_id":7,"interface_id":"eth0","ewma_ms":12.5,"last_rtt_ms":11.0,"updated_at_ms":1}])", std::nullopt,
       "missing field `samples`", "samples lacking"},
      {R"([{"relay_id":7,"interface_id":"eth0","last_rtt_ms":11.0,"updated_at_ms":1}])", std::nullopt,
       "missing field `ewma_ms`", "ewma_ms and samples lacking: the first in field order is named"},
      {R"([{"relay_id":7,"relay_id":7,"interface_id":"eth0","ewma_ms":1,"last_rtt_ms":1,"samples":1,)"
       R"("updated_at_ms":1}])",
       std::nullopt, "duplicate field `relay_id`", "a key given twice"},
      {R"([{"relay_id":7,"interface_id":"eth0","ewma_ms":12,"last_rtt_ms":11,"samples":3,)"
       R"("updated_at_ms":1700000000000}])",
       std::vector{RelayEwmaEntry{.relay_id = 7,
                                  .interface_id = "eth0",
                                  .ewma_ms = 12.0,
                                  .last_rtt_ms = 11.0,
                                  .samples = 3,
                                  .updated_at_ms = 1700000000000}},
       "", "integers read as floats"},
      {R"([{"relay_id":7,"interface_id":"eth0","ewma_ms":1,"last_rtt_ms":1,"samples":3.5,"updated_at_ms":1}])",
       std::nullopt, "invalid type: floating point", "fractional samples"},
      {R"([{"relay_id":-1,"interface_id":"eth0","ewma_ms":1,"last_rtt_ms":1,"samples":1,"updated_at_ms":1}])",
       std::nullopt, "invalid value: -1, expected u32", "negative relay id"},
      {R"([{"relay_id":4294967296,"interface_id":"eth0","ewma_ms":1,"last_rtt_ms":1,"samples":1,"updated_at_ms":1}])",
       std::nullopt, "invalid value: 4294967296, expected u32", "relay id beyond 32 bits"},
      {R"([{"relay_id":1,"interface_id":"eth0","ewma_ms":1,"last_rtt_ms":1,"samples":1,"updated_at_ms":1.5}])",
       std::nullopt, "invalid type: floating point", "fractional time"},
      {R"([{"relay_id":1,"interface_id":"","ewma_ms":-6000,"last_rtt_ms":1,"samples":1,"updated_at_ms":0}])",
       std::vector{RelayEwmaEntry{.relay_id = 1, .interface_id = "", .ewma_ms = -6000, .last_rtt_ms = 1, .samples = 1}},
       "", "no range checks in the reader"},
      {"[]", std::vector<RelayEwmaEntry>{}, "", "an empty list"},
      {R"({"relay_id":1})", std::nullopt, "invalid type: map, expected a sequence", "not a list"},
      {"", std::nullopt, "EOF while parsing a value", "nothing at all"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    const auto got = read_relay_ewma_entries(r.json);
    if (r.read) {
      ASSERT_TRUE(got) << got.error().text;
      EXPECT_EQ(*got, *r.read);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text.rfind(r.error, 0), 0u) << got.error().text;
    }
  }
}

TEST(RelayLatencyMemoryFile, LoadKeepsPlausibleFreshEntriesInFileOrder) {
  const std::string text = document(
      {entry_json(1, "eth0", 10.0, 10, kNow), entry_json(2, "eth0", 6000.0, 1, kNow) /* implausible */,
       entry_json(3, "", 10.0, 1, kNow) /* no interface */, entry_json(4, "eth0", 10.0, 1, kNow - kWeek - 1),
       entry_json(5, "eth0", 10.0, 1, kNow - kWeek), entry_json(1, "eth0", 20.0, 10, kNow) /* replaces the first */},
      "some.other.schema");
  auto t = parse_relay_ewma(text, kNow);
  ASSERT_TRUE(t) << t.error().text;
  EXPECT_EQ(t->size(), 2u);
  EXPECT_DOUBLE_EQ(t->lookup_relay_ewma(1, "eth0", kNow)->ewma_ms, 20.0);
  EXPECT_NE(t->lookup_relay_ewma(5, "eth0", kNow), nullptr);

  // A loaded entry keeps its stored sample count: its first far-off sample already reports a change.
  EXPECT_TRUE(t->record_relay_rtt(1, "eth0", 40.0, kNow));
}

TEST(RelayLatencyMemoryFile, LoadStopsAtFiveHundredTwelveKeys) {
  std::vector<std::string> entries;
  for (std::uint32_t i = 0; i < 600; ++i) entries.push_back(entry_json(i, "eth0", 10.0, 1, kNow));
  auto t = parse_relay_ewma(document(entries), kNow);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->size(), 512u);
  EXPECT_NE(t->lookup_relay_ewma(511, "eth0", kNow), nullptr);
  EXPECT_EQ(t->lookup_relay_ewma(512, "eth0", kNow), nullptr);
}

TEST(RelayLatencyMemoryFile, MalformedDocumentsFailWhole) {
  struct Row {
    std::string text;
    const char* error;
  };
  const Row rows[] = {
      {document({entry_json(1, "eth0", 10, 1, kNow), R"({"relay_id":-1,"interface_id":"eth0","ewma_ms":1,)"
                                                     R"("last_rtt_ms":1,"samples":1,"updated_at_ms":1})"}),
       "invalid value: -1, expected u32"},
      {R"({"schema":"hvz.relay-ewma.v1"})", "missing field `entries`"},
      {R"({"entries":[]})", "missing field `schema`"},
      {R"({"schema":"a","entries":[],"entries":[]})", "duplicate field `entries`"},
      {R"({"schema":1,"entries":[]})", "invalid type: integer, expected a string"},
      {R"({"schema":"a","entries":[]} x)", "trailing characters"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    const auto t = parse_relay_ewma(r.text, kNow);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().text.rfind(r.error, 0), 0u) << t.error().text;
  }
  // The other forms of the document are accepted.
  EXPECT_TRUE(parse_relay_ewma(R"(["x",[]])", kNow));
  EXPECT_TRUE(parse_relay_ewma(R"( {"future":{"a":1},"entries":[],"schema":"x"} )", kNow));
}

TEST(RelayLatencyMemoryFile, SavedFileIsReadBackByTheNextSession) {
  TempDirForTest dir;
  const auto path = dir / "state/nested/hvz.relay-ewma.v1";  // folders that do not exist yet
  RelayEwmaTable t;
  for (int i = 0; i < 5; ++i) (void)t.record_relay_rtt(11, "eth0", 12.25 + i, kNow);
  (void)t.record_relay_rtt(12, "wlan0", 0.1, kNow - 10);
  (void)t.record_relay_rtt(13, "eth0", 9.0, kNow - kWeek - 1);  // stale: not written
  ASSERT_TRUE(save_relay_ewma(t, path, kNow));
  EXPECT_FALSE(std::filesystem::exists(dir / "state/nested/hvz.relay-ewma.json.tmp"));

  auto back = load_relay_ewma(path, kNow + 1);
  ASSERT_TRUE(back) << back.error().text;
  EXPECT_EQ(back->size(), 2u);
  EXPECT_EQ(*back->lookup_relay_ewma(11, "eth0", kNow), *t.lookup_relay_ewma(11, "eth0", kNow));
  EXPECT_EQ(*back->lookup_relay_ewma(12, "wlan0", kNow), *t.lookup_relay_ewma(12, "wlan0", kNow));
  EXPECT_EQ(back->lookup_relay_ewma(13, "eth0", kNow - kWeek), nullptr);

  // Saving again replaces the file.
  RelayEwmaTable empty;
  ASSERT_TRUE(save_relay_ewma(empty, path, kNow));
  EXPECT_EQ(load_relay_ewma(path, kNow)->size(), 0u);
}

TEST(RelayLatencyMemoryFile, WrittenFormIsIndentedWithTheSchemaFirst) {
  RelayEwmaTable t;
  (void)t.record_relay_rtt(7, "if\"3", 12.0, kNow);
  EXPECT_EQ(format_relay_ewma(t, kNow),
            "{\n"
            "  \"schema\": \"hvz.relay-ewma.v1\",\n"
            "  \"entries\": [\n"
            "    {\n"
            "      \"relay_id\": 7,\n"
            "      \"interface_id\": \"if\\\"3\",\n"
            "      \"ewma_ms\": 12.0,\n"
            "      \"last_rtt_ms\": 12.0,\n"
            "      \"samples\": 1,\n"
            "      \"updated_at_ms\": 1700000000000\n"
            "    }\n"
            "  ]\n"
            "}");
  // Only stale entries: an empty list.
  EXPECT_EQ(format_relay_ewma(t, kNow + kWeek + 1), "{\n  \"schema\": \"hvz.relay-ewma.v1\",\n  \"entries\": []\n}");
  // Floats in their shortest form that reads back the same.
  RelayEwmaTable f;
  (void)f.record_relay_rtt(1, "eth0", 0.1, kNow);
  (void)f.record_relay_rtt(1, "eth0", 0.2, kNow);
  const std::string text = format_relay_ewma(f, kNow);
  EXPECT_NE(text.find("\"ewma_ms\": 0.125,"), std::string::npos) << text;
  EXPECT_NE(text.find("\"last_rtt_ms\": 0.2,"), std::string::npos) << text;
}

TEST(RelayLatencyMemoryFile, FailuresAreReturned) {
  TempDirForTest dir;
  const auto missing = load_relay_ewma(dir / "absent", kNow);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "No such file or directory");

  std::ofstream(dir / "blocker") << "x";  // a file where a folder is needed
  RelayEwmaTable t;
  EXPECT_FALSE(save_relay_ewma(t, dir / "blocker/sub/memory", kNow));
}

TEST(RelayLatencyMemoryFile, TemporarySibling) {
  EXPECT_EQ(relay_ewma_temporary("/a/hvz.relay-ewma.v1"), "/a/hvz.relay-ewma.json.tmp");
  EXPECT_EQ(relay_ewma_temporary("/a/memory"), "/a/memory.json.tmp");
}

}  // namespace
}  // namespace tervik::supervision
