#include "control/table_sync.hpp"

#include <gtest/gtest.h>

#include "control/log_target.hpp"
#include "control/test_support.hpp"
#include "testing/table_signer.hpp"

namespace tervik::control {
namespace {

using testing::ControlReply;

class HandClock final : public Clock {
 public:
  [[nodiscard]] MonoTime mono_now() const override { return MonoTime{}; }
  [[nodiscard]] std::uint64_t unix_ms() const override { return 5'000; }
};

class RecordingSink final : public RoutingStateSink {
 public:
  void install_routing_state(std::shared_ptr<const routing::ActiveRoutingState> state) override {
    installed.push_back(std::move(state));
  }
  std::vector<std::shared_ptr<const routing::ActiveRoutingState>> installed;
};

constexpr std::uint32_t ip(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return (std::uint32_t{a} << 24) | (std::uint32_t{b} << 16) | (std::uint32_t{c} << 8) | d;
}

routing::RoutingTable first_table() {
  routing::RoutingTable t;
  t.schema = std::string(routing::kRoutingTableSchema);
  t.version = 1;
  t.region = "eu";
  t.generated_at_ms = 1'000;
  t.valid_until_ms = 9'000'000;
  t.prefixes = {routing::RoutingPrefixEntry{routing::Ipv4Prefix{ip(10, 0, 5, 0), 24}, "fra",
                                            routing::PrefixSource::official_catalog, false, 1.0f, std::nullopt}};
  t.egress_meta[7] = routing::EgressRelayMeta{7, "fra1", "eu", "EU", routing::RelayTier{}, 0.0f, 0.0f};
  return t;
}

// The same table one version on, with a second prefix.
routing::RoutingTable second_table() {
  routing::RoutingTable t = first_table();
  t.version = 2;
  t.generated_at_ms = 2'000;
  t.prefixes.push_back(routing::RoutingPrefixEntry{routing::Ipv4Prefix{ip(10, 9, 0, 0), 16}, "ams",
                                                   routing::PrefixSource::learned, false, 0.5f, std::nullopt});
  return t;
}

routing::RoutingTableDelta delta_between(const testing::TableSigner& signer, const routing::RoutingTable& base,
                                         const routing::RoutingTable& next) {
  routing::RoutingTableDelta d;
  d.next_version = next.version;
  d.generated_at_ms = next.generated_at_ms;
  d.valid_until_ms = next.valid_until_ms;
  d.upsert_prefixes = {next.prefixes.back()};
  signer.seal_delta(d, base, next);
  return d;
}

class TableSync : public ::testing::Test {
 protected:
  TableSync() { log::set_filter(log::Filter(log::Level::debug)); }
  ~TableSync() override { log::set_filter(log::Filter(log::Level::info)); }

  void sync(const std::optional<RoutingTableRef>& reference) {
    rig.run(sync_routing_table(client(), sink, slot, reference));
  }
  ControlPlaneClient& client() { return rig.client(ClientOptions{&clock, {}}); }

  /// Lines this folder logged, as "message" or "message error=... version=...".
  std::vector<log::Event> lines() const {
    std::vector<log::Event> out;
    for (auto& e : capture.events()) {
      if (e.target == kLogTarget) out.push_back(e);
    }
    return out;
  }

  void script_keys() {
    rig.plane.script_json("/v3/routing/table-keys", R"({"keys":[")" + signer.public_key_hex() + "\"]}");
  }

  HandClock clock;
  ControlPlaneRig rig;
  testing::TableSigner signer;
  RecordingSink sink;
  RoutingStateSlot slot;
  log::CaptureSink capture;
};

TEST_F(TableSync, FullThenDeltaThenNotModified) {
  script_keys();
  const auto envelope = signer.sign_table(first_table());
  rig.plane.script_json("/v3/routing/table", testing::full_table_reply(envelope));

  sync(std::nullopt);  // no reference: nothing at all
  EXPECT_TRUE(rig.plane.requests().empty());

  const RoutingTableRef first{1, envelope.sha256, "eu", std::nullopt, "/v3/routing/table?region=eu"};
  sync(first);
  ASSERT_TRUE(slot);
  ASSERT_EQ(sink.installed.size(), 1u);
  EXPECT_EQ(sink.installed[0], slot);
  EXPECT_EQ(slot->table_sha256, envelope.sha256);
  EXPECT_EQ(slot->table.version, 1u);
  EXPECT_EQ(routing::classify_with_routing_state(*slot, ip(10, 0, 5, 9), 27015, 5'000).label, "fra");
  ASSERT_EQ(rig.plane.requests_to("/v3/routing/table").size(), 1u);
  EXPECT_EQ(rig.plane.requests_to("/v3/routing/table")[0].target, "/v3/routing/table?region=eu");
  EXPECT_EQ(rig.plane.requests_to("/v3/routing/table")[0].headers.at("authorization"), "Bearer " + kTestBearer);

  // The same digest again: nothing is fetched, whatever the version says.
  sync(RoutingTableRef{99, envelope.sha256, "eu", std::nullopt, "/v3/routing/table?region=eu"});
  EXPECT_EQ(rig.plane.requests_to("/v3/routing/table").size(), 1u);

  // A new reference: asked with since_sha256, answered with a delta.
  const auto delta = delta_between(signer, first_table(), second_table());
  rig.plane.script_json("/v3/routing/table", testing::delta_table_reply(delta));
  sync(RoutingTableRef{2, delta.target_sha256, "eu", std::nullopt, "/v3/routing/table?region=eu"});
  ASSERT_EQ(rig.plane.requests_to("/v3/routing/table").size(), 2u);
  EXPECT_EQ(rig.plane.requests_to("/v3/routing/table")[1].target,
            "/v3/routing/table?region=eu&since_sha256=" + envelope.sha256);
  ASSERT_EQ(sink.installed.size(), 2u);
  EXPECT_EQ(slot->table.version, 2u);
  EXPECT_EQ(slot->table_sha256, delta.target_sha256);
  EXPECT_EQ(routing::classify_with_routing_state(*slot, ip(10, 9, 1, 1), 27015, 5'000).label, "ams");
  EXPECT_EQ(routing::classify_with_routing_state(*slot, ip(10, 0, 5, 9), 27015, 5'000).label, "fra");

  // not_modified changes nothing, even with another digest.
  const auto before = slot;
  rig.plane.script_json("/v3/routing/table", testing::not_modified_reply(3, "ffff"));
  sync(RoutingTableRef{3, "another", "eu", std::nullopt, "/v3/routing/table"});
  EXPECT_EQ(rig.plane.requests_to("/v3/routing/table").back().target,
            "/v3/routing/table?since_sha256=" + delta.target_sha256);
  EXPECT_EQ(slot, before);
  EXPECT_EQ(sink.installed.size(), 2u);

  EXPECT_EQ(rig.plane.requests_to("/v3/routing/table-keys").size(), 1u);  // keys fetched once
  const auto logged = lines();
  ASSERT_EQ(logged.size(), 2u);
  for (std::size_t i = 0; i < logged.size(); ++i) {
    EXPECT_EQ(logged[i].level, log::Level::info);
    EXPECT_EQ(logged[i].message, "v4 signed RoutingTable synchronized and active");
    EXPECT_EQ(logged[i].field("version"), std::to_string(i + 1));
    EXPECT_EQ(logged[i].field("prefixes"), std::to_string(i + 1));
    EXPECT_EQ(logged[i].field("egress_relays"), "1");
  }
}

TEST_F(TableSync, FailuresKeepTheStateAndAreLoggedAtDebug) {
  script_keys();
  const RoutingTableRef ref{4, "wanted", "eu", std::nullopt, "/v3/routing/table"};

  // A delta with no state to apply it to.
  const auto delta = delta_between(signer, first_table(), second_table());
  rig.plane.script_json("/v3/routing/table", testing::delta_table_reply(delta));
  sync(ref);
  EXPECT_FALSE(slot);
  EXPECT_EQ(rig.plane.requests_to("/v3/routing/table").back().target, "/v3/routing/table");

  // A table signed by another key.
  testing::TableSigner stranger;
  rig.plane.script_json("/v3/routing/table", testing::full_table_reply(stranger.sign_table(first_table())));
  sync(ref);
  // A reply that is no table reply, and an error status.
  rig.plane.script_json("/v3/routing/table", R"({"kind":"full"})");
  sync(ref);
  rig.plane.script("/v3/routing/table", ControlReply{503, "", {}, {}});
  sync(ref);
  EXPECT_FALSE(slot);
  EXPECT_TRUE(sink.installed.empty());

  const auto logged = lines();
  ASSERT_EQ(logged.size(), 4u);
  const std::string errors[] = {
      "received routing table delta without base",
      routing::RoutingTableError::make(routing::RoutingTableError::Kind::Signature).text(),
      "missing field `table`",
      "HTTP status 503 for url (" + rig.plane.base_url() + "/v3/routing/table)",
  };
  for (std::size_t i = 0; i < logged.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(logged[i].level, log::Level::debug);
    EXPECT_EQ(logged[i].message, "v3 routing table sync skipped");
    EXPECT_EQ(logged[i].field("error"), errors[i]);
    EXPECT_EQ(logged[i].field("version"), "4");
  }
}

TEST_F(TableSync, KeysFromTheEnvironmentOrFetchedUntilOneParses) {
  const RoutingTableRef ref{1, "wanted", "eu", std::nullopt, "/v3/routing/table"};
  rig.plane.script_json("/v3/routing/table", testing::full_table_reply(signer.sign_table(first_table())));

  // A failed key request: logged, nothing fetched.
  rig.plane.script("/v3/routing/table-keys", ControlReply{500, "", {}, {}});
  sync(ref);
  ASSERT_EQ(lines().size(), 1u);
  EXPECT_EQ(lines()[0].message, "v3 routing table verifying key fetch skipped");
  EXPECT_EQ(lines()[0].level, log::Level::debug);
  EXPECT_NE(lines()[0].field("error")->find("HTTP status 500"), std::string::npos);

  // Keys that all fail to parse: no word, the cache stays empty and the next sync asks again.
  rig.plane.script_json("/v3/routing/table-keys", R"({"keys":["00","zz"],"other":1})");
  sync(ref);
  sync(ref);
  EXPECT_EQ(rig.plane.requests_to("/v3/routing/table-keys").size(), 3u);
  EXPECT_TRUE(client().get_cached_table_keys().empty());
  EXPECT_TRUE(rig.plane.requests_to("/v3/routing/table").empty());
  EXPECT_EQ(lines().size(), 1u);

  // One good key among bad ones is enough.
  rig.plane.script_json("/v3/routing/table-keys", R"({"keys":["zz"," )" + signer.public_key_hex() + R"( "]})");
  sync(ref);
  EXPECT_TRUE(slot);
  EXPECT_EQ(client().get_cached_table_keys().size(), 1u);
}

TEST(TableSyncPreset, KeysFromTheEnvironmentSendNoKeyRequest) {
  ControlPlaneRig rig;
  testing::TableSigner signer;
  HandClock clock;
  (void)rig.env.set("TERVIK_ROUTING_TABLE_PUBKEYS", signer.public_key_hex());
  const auto envelope = signer.sign_table(first_table());
  rig.plane.script_json("/v3/routing/table", testing::full_table_reply(envelope));
  RecordingSink sink;
  RoutingStateSlot slot;
  rig.run(sync_routing_table(rig.client(ClientOptions{&clock, {}}), sink, slot,
                             RoutingTableRef{1, envelope.sha256, "eu", std::nullopt, "/v3/routing/table"}));
  EXPECT_TRUE(slot);
  EXPECT_TRUE(rig.plane.requests_to("/v3/routing/table-keys").empty());
}

TEST_F(TableSync, ReplyCapIsExact) {
  script_keys();
  const auto envelope = signer.sign_table(first_table());
  rig.plane.script_json("/v3/routing/table", testing::full_table_reply(envelope));
  sync(RoutingTableRef{1, envelope.sha256, "eu", std::nullopt, "/v3/routing/table"});
  ASSERT_TRUE(slot);
  const auto before = slot;

  const std::string head = R"({"kind":"not_modified","version":1,"sha256":"a","pad":")";
  const auto padded = [&](std::size_t size) { return head + std::string(size - head.size() - 2, 'x') + "\"}"; };
  rig.plane.script_json("/v3/routing/table", padded(kTableReplyCap));
  sync(RoutingTableRef{2, "other", "eu", std::nullopt, "/v3/routing/table"});
  EXPECT_EQ(lines().size(), 1u);  // read and taken as not_modified: no line

  rig.plane.script_json("/v3/routing/table", padded(kTableReplyCap + 1));
  sync(RoutingTableRef{2, "other", "eu", std::nullopt, "/v3/routing/table"});
  ASSERT_EQ(lines().size(), 2u);
  EXPECT_EQ(lines()[1].message, "v3 routing table sync skipped");
  EXPECT_EQ(lines()[1].field("error"), "control reply too large");
  EXPECT_EQ(slot, before);
}

TEST(TableFetchPath, SinceDigestGoesIntoTheQueryBeforeAnyFragment) {
  routing::ActiveRoutingState active;
  active.table_sha256 = "d1g";
  struct Row {
    const char* url_path;
    bool with_state;
    const char* path;
  };
  const Row rows[] = {
      {"/v3/routing/table", false, "/v3/routing/table"},
      {"/v3/routing/table?region=eu", false, "/v3/routing/table?region=eu"},
      {"/v3/routing/table", true, "/v3/routing/table?since_sha256=d1g"},
      {"/v3/routing/table?region=eu", true, "/v3/routing/table?region=eu&since_sha256=d1g"},
      {"/t#part", true, "/t?since_sha256=d1g#part"},
      {"/t?a=1#p?q", true, "/t?a=1&since_sha256=d1g#p?q"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.url_path);
    EXPECT_EQ(table_fetch_path(row.url_path, row.with_state ? &active : nullptr), row.path);
  }
}

}  // namespace
}  // namespace tervik::control
