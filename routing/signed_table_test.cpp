#include <gtest/gtest.h>
#include <sodium.h>

#include <string>
#include <vector>

#include "common/hex.hpp"
#include "common/sha256.hpp"
#include "routing/signed_table.hpp"
#include "routing/state.hpp"
#include "routing/table_json.hpp"

namespace tervik::routing {
namespace {

using K = RoutingTableError::Kind;

ByteSpan bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

/// A signing key made at test time.
struct TestSigner {
  Ed25519PublicKey public_key{};
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> secret{};
  TestSigner() {
    EXPECT_GE(sodium_init(), 0);
    crypto_sign_keypair(public_key.data(), secret.data());
  }
  ~TestSigner() { sodium_memzero(secret.data(), secret.size()); }

  [[nodiscard]] Ed25519Signature sign_raw(std::string_view message) const {
    Ed25519Signature sig{};
    crypto_sign_detached(sig.data(), nullptr, bytes_of(message).data(), message.size(), secret.data());
    return sig;
  }
  [[nodiscard]] std::string sign(std::string_view payload,
                                 std::string_view domain = kRoutingTableSignatureDomain) const {
    std::string message(domain);
    message.push_back('\0');
    message.append(payload);
    return to_hex(sign_raw(message));
  }
  [[nodiscard]] SignedRoutingTable envelope(std::string payload) const {
    SignedRoutingTable e;
    e.sha256 = sha256_hex(bytes_of(payload));
    e.signature_ed25519 = sign(payload);
    e.payload = std::move(payload);
    return e;
  }
};

constexpr std::uint64_t kNow = 1500;

std::string payload_json(const std::string& extra = "", std::uint64_t valid_until = 2000,
                         std::uint64_t generated = 1000, const char* schema = "hvz.routing-table.v1") {
  return std::string(R"({"schema":")") + schema + R"(","version":7,"region":"BR","generated_at_ms":)" +
         std::to_string(generated) + R"(,"valid_until_ms":)" + std::to_string(valid_until) + extra + "}";
}

std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

class SignedTable : public ::testing::Test {
 protected:
  TestSigner signer;
  TestSigner other;
  std::vector<Ed25519PublicKey> keys{signer.public_key};

  std::optional<RoutingTableError> verify(const SignedRoutingTable& e, std::uint64_t now = kNow) {
    const auto r = verify_signed_routing_table(e, keys, now);
    if (r) return std::nullopt;
    return r.error();
  }
};

TEST_F(SignedTable, AcceptsAndKeepsPayloadOrder) {
  const auto e = signer.envelope(
      payload_json(R"(,"prefixes":[{"cidr":"10.0.0.0/8","dc_id":"b","source":"learned","confidence":1},)"
                   R"({"cidr":"9.0.0.0/8","dc_id":"a","source":"learned","confidence":1}])"));
  const auto t = verify_signed_routing_table(e, keys, kNow);
  ASSERT_TRUE(t) << t.error().text();
  ASSERT_EQ(t->prefixes.size(), 2u);
  EXPECT_EQ(t->prefixes[0].dc_id, "b");
}

TEST_F(SignedTable, VerifiedTableInstallsAndClassifies) {
  const auto e = signer.envelope(payload_json(
      R"(,"prefixes":[{"cidr":"10.0.0.0/8","dc_id":"A","source":"official_catalog","confidence":1},)"
      R"({"cidr":"10.1.0.0/16","dc_id":"B","source":"official_catalog","is_valve_sdr":true,"confidence":1,)"
      R"("expires_at_ms":1600}],"transit":[{"ingress_id":5,"egress_id":6,"transit_ms":2}])"));
  auto t = verify_signed_routing_table(e, keys, kNow);
  ASSERT_TRUE(t) << t.error().text();
  const auto state = build_prefix_classifier(std::move(*t), keys, e.sha256);
  EXPECT_EQ(state->table_sha256, e.sha256);
  const auto hit = classify_with_routing_state(*state, 0x0A010203, 27015, 1599);
  EXPECT_EQ(hit.destination_class, domain::DestinationClass::sdr_ping);
  EXPECT_EQ(hit.label, "B");
  EXPECT_EQ(hit.prefix_len, 16);
  const auto later = classify_with_routing_state(*state, 0x0A010203, 27015, 1600);
  EXPECT_EQ(later.label, "A");
  EXPECT_EQ(later.prefix_len, 8);
  EXPECT_TRUE(is_transit_known(*state, 5, 6));
}

TEST_F(SignedTable, RefusalsInCheckOrder) {
  const std::string payload = payload_json();
  const auto good = signer.envelope(payload);
  struct Row {
    const char* why;
    SignedRoutingTable envelope;
    std::optional<std::string> error;  // display text; nullopt when accepted
  };
  auto with_sig = [&](std::string sig) {
    auto e = good;
    e.signature_ed25519 = std::move(sig);
    return e;
  };
  auto bad_digest = good;
  bad_digest.sha256 = upper(good.sha256);
  auto both_wrong = good;
  both_wrong.sha256[0] = good.sha256[0] == '0' ? '1' : '0';
  both_wrong.signature_ed25519 = std::string(128, '0');
  auto flipped = good;
  flipped.payload[flipped.payload.size() - 2] ^= 1;  // digest recomputed below, signature now stale
  flipped.sha256 = sha256_hex(bytes_of(flipped.payload));
  auto payload_only = good;
  payload_only.signature_ed25519 = to_hex(signer.sign_raw(payload));
  const std::string sig_text = "routing table signature verification failed";

  const Row rows[] = {
      {"good", good, std::nullopt},
      {"signature in upper case", with_sig(upper(good.signature_ed25519)), std::nullopt},
      {"digest in upper case", bad_digest, "routing table sha256 mismatch"},
      {"digest and signature both wrong", both_wrong, "routing table sha256 mismatch"},
      {"126 digits", with_sig(good.signature_ed25519.substr(0, 126)), sig_text},
      {"130 digits", with_sig(good.signature_ed25519 + "00"), sig_text},
      {"odd digits", with_sig(good.signature_ed25519.substr(0, 127)), sig_text},
      {"a g", with_sig("g" + good.signature_ed25519.substr(1)), sig_text},
      {"payload changed", flipped, sig_text},
      {"signed without domain", payload_only, sig_text},
      {"signed under another domain", with_sig(signer.sign(payload, "Halvora/routing-table/v2")), sig_text},
      {"another key", other.envelope(payload), sig_text},
      {"not JSON", signer.envelope("not json"), std::nullopt},
      {"other schema", signer.envelope(payload_json("", 2000, 1000, "hvz.routing-table.v2")),
       "invalid routing table: schema, version or region"},
      {"valid_until equals now", signer.envelope(payload_json("", kNow)), "routing table expired"},
      {"valid_until one after now", signer.envelope(payload_json("", kNow + 1)), std::nullopt},
      {"generated in the future", signer.envelope(payload_json("", kNow + 10, kNow + 5)), std::nullopt},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.why);
    const auto got = verify(r.envelope);
    if (std::string(r.why) == "not JSON") {
      ASSERT_TRUE(got);
      EXPECT_EQ(got->kind, K::Json);
      EXPECT_EQ(got->text().rfind("routing table json error: ", 0), 0u) << got->text();
      EXPECT_NE(got->text().find("line 1 column"), std::string::npos) << got->text();
      continue;
    }
    if (!r.error) {
      EXPECT_FALSE(got) << got->text();
    } else {
      ASSERT_TRUE(got);
      EXPECT_EQ(got->text(), *r.error);
    }
  }
}

TEST_F(SignedTable, TierWhoseCanonicalFormCannotBeReadBackIsRefused) {
  // The canonical form writes an infinite min_gain_ms as null; a table holding one would verify, become active,
  // and then fail every later delta when the delta's result is read back.
  auto with_gain = [](const char* gain) {
    return payload_json(std::string(R"(,"egress_meta":{"7":{"relay_id":7,"pop":"p","region":"r","continent":"c",)") +
                        R"("tier":{"kind":"exclude_if_not_better","min_gain_ms":)" + gain + "}}}");
  };
  struct Row {
    const char* gain;
    std::optional<std::string> error;
  };
  const Row rows[] = {
      {"1e39", "invalid routing table: egress_meta tier min_gain_ms not finite"},
      {"-1e39", "invalid routing table: egress_meta tier min_gain_ms not finite"},
      {"3.4e38", std::nullopt},
      {"-5", std::nullopt},  // the value itself is not validated
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.gain);
    const auto got = verify(signer.envelope(with_gain(row.gain)));
    if (!row.error) {
      EXPECT_FALSE(got) << got->text();
    } else {
      ASSERT_TRUE(got);
      EXPECT_EQ(got->text(), *row.error);
    }
  }
  // A tier of another kind carries no gain to write.
  EXPECT_FALSE(verify(signer.envelope(payload_json(
      R"(,"egress_meta":{"7":{"relay_id":7,"pop":"p","region":"r","continent":"c","tier":{"kind":"on_net","min_gain_ms":1e39}}})"))));
}

TEST_F(SignedTable, KeysTriedInOrder) {
  const auto e = signer.envelope(payload_json());
  const std::vector<Ed25519PublicKey> two{other.public_key, signer.public_key};
  EXPECT_TRUE(verify_signed_routing_table(e, two, kNow));
  const auto none = verify_signed_routing_table(e, {}, kNow);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "invalid routing table: payload size or verifiers");
}

TEST_F(SignedTable, StrictSignatureForm) {
  const auto good = signer.envelope(payload_json());
  // S + L (the group order) verifies under a lax check; the strict form refuses any S at or above L.
  static constexpr std::uint8_t kOrder[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                              0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                              0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
  auto sig = *from_hex(good.signature_ed25519);
  unsigned carry = 0;
  for (std::size_t i = 0; i < 32; ++i) {
    const unsigned sum = sig[32 + i] + kOrder[i] + carry;
    sig[32 + i] = static_cast<std::uint8_t>(sum);
    carry = sum >> 8;
  }
  auto malleated = good;
  malleated.signature_ed25519 = to_hex(sig);
  EXPECT_EQ(verify(malleated)->kind, K::Signature);

  // The identity as key and as R with S = 0 satisfies the bare equation for every message; small-order points
  // are refused.
  Ed25519PublicKey identity{};
  identity[0] = 1;
  std::string forged(128, '0');
  forged[1] = '1';
  auto e = good;
  e.signature_ed25519 = forged;
  const std::vector<Ed25519PublicKey> weak{identity};
  const auto r = verify_signed_routing_table(e, weak, kNow);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, K::Signature);
}

TEST_F(SignedTable, PayloadSizeBound) {
  // White space around the table is allowed, so padding reaches any size.
  std::string exact = payload_json();
  exact.append(kRoutingTableMaxBytes - exact.size(), ' ');
  ASSERT_EQ(exact.size(), kRoutingTableMaxBytes);
  EXPECT_FALSE(verify(signer.envelope(exact)));

  std::string over = exact + " ";
  auto e = signer.envelope(over);
  e.sha256 = "not even hex";  // the size is refused before anything is hashed
  const auto got = verify(e);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->text(), "invalid routing table: payload size or verifiers");
}

TEST(SignedTableRead, EnvelopeIsStrict) {
  EXPECT_TRUE(read_signed_routing_table(R"({"payload":"{}","sha256":"a","signature_ed25519":"b"})"));
  const auto extra = read_signed_routing_table(R"({"payload":"{}","sha256":"a","signature_ed25519":"b","x":1})");
  ASSERT_FALSE(extra);
  EXPECT_NE(extra.error().to_string().find("unknown field `x`"), std::string::npos);
  const auto missing = read_signed_routing_table(R"({"payload":"{}","sha256":"a"})");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().to_string().find("missing field `signature_ed25519`"), std::string::npos);
}

// --- deltas ------------------------------------------------------------------------------------------------

RoutingTable active_table() {
  auto t = read_routing_table(payload_json(
      R"(,"prefixes":[{"cidr":"10.0.0.0/8","dc_id":"a","source":"learned","confidence":1},)"
      R"({"cidr":"9.0.0.0/8","dc_id":"n","source":"official_catalog","confidence":0.5},)"
      R"({"cidr":"10.0.0.0/8","dc_id":"o","source":"official_catalog","confidence":1}],)"
      R"("dc_egress":{"a":[{"egress_id":1,"p50_ms":1,"p90_ms":2,"loss_pct":0,"observed_at_ms":3,"confidence":1}]},)"
      R"("transit":[{"ingress_id":2,"egress_id":1,"transit_ms":4},{"ingress_id":1,"egress_id":2,"transit_ms":3}],)"
      R"("egress_meta":{"1":{"relay_id":1,"pop":"p","region":"r","continent":"c"}})"));
  EXPECT_TRUE(t) << t.error().to_string();
  return *t;
}

class Delta : public SignedTable {
 protected:
  RoutingTable active = active_table();

  /// A delta against `active` with the target digest and signature of `expected`'s canonical form.
  RoutingTableDelta delta_to(const RoutingTable& expected) {
    RoutingTableDelta d;
    d.base_version = active.version;
    d.base_sha256 = sha256_hex(bytes_of(*canonical_routing_table_json(active)));
    d.next_version = expected.version;
    d.generated_at_ms = expected.generated_at_ms;
    d.valid_until_ms = expected.valid_until_ms;
    const auto target = canonical_routing_table_json(expected);
    EXPECT_TRUE(target) << target.error().text();
    if (target) {
      d.target_sha256 = sha256_hex(bytes_of(*target));
      d.target_signature_ed25519 = signer.sign(*target);
    }
    return d;
  }
  RoutingTable next() {
    auto t = active;
    t.version = 8;
    t.generated_at_ms = 1100;
    t.valid_until_ms = 3000;
    return t;
  }
  std::expected<RoutingTable, RoutingTableError> apply(const RoutingTableDelta& d) {
    return apply_routing_table_delta(active, d, keys, kNow);
  }
};

TEST_F(Delta, EmptyDeltaChangesVersionAndLifetimeAndSortsResult) {
  const auto expected = next();
  const auto r = apply(delta_to(expected));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->version, 8u);
  EXPECT_EQ(r->valid_until_ms, 3000u);
  // Read back from the canonical form: prefixes in canonical order although the active table was not.
  ASSERT_EQ(r->prefixes.size(), 3u);
  EXPECT_EQ(r->prefixes[0].dc_id, "n");
  EXPECT_EQ(r->prefixes[1].dc_id, "o");
  EXPECT_EQ(r->prefixes[2].dc_id, "a");
  EXPECT_EQ(r->transit[0].ingress_id, 1u);
  EXPECT_EQ(active.prefixes[0].dc_id, "a");  // the active table is not changed
}

TEST_F(Delta, PrefixRemovesThenUpserts) {
  auto d0 = next();
  // Removing 10.0.0.0/8 drops both sources' entries; an upsert of the same prefix is then present.
  d0.prefixes = {active.prefixes[1], {*parse_ipv4_prefix("10.0.0.0/8"), "new", PrefixSource::asn_geo, true, 0.25f, 9}};
  auto d = delta_to(d0);
  d.remove_prefixes = {*parse_ipv4_prefix("10.0.0.0/8")};
  d.upsert_prefixes = {d0.prefixes[1]};
  const auto r = apply(d);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->prefixes.size(), 2u);

  // An upsert of the same prefix and source replaces the first such entry in place; another source appends.
  auto d1 = next();
  d1.prefixes[2].dc_id = "o2";
  d1.prefixes.push_back({*parse_ipv4_prefix("9.0.0.0/8"), "l", PrefixSource::learned, false, 1.0f, std::nullopt});
  auto up = delta_to(d1);
  up.upsert_prefixes = {d1.prefixes[2], d1.prefixes[3]};
  EXPECT_TRUE(apply(up)) << apply(up).error().text();
}

TEST_F(Delta, MapsAndTransit) {
  auto e = next();
  e.transit = {{2, 1, 4.0f}, {3, 3, 1.0f}};  // (1,2) removed, (2,1) kept, (3,3) appended
  e.dc_egress["a"] = {};                     // replaced whole
  e.dc_egress["z"] = {{5, 1, 1, 1, 1, 1}};
  e.egress_meta.erase(1);
  e.egress_meta[6] = {6, "p6", "r", "c", {}, 0, 0};
  auto d = delta_to(e);
  d.remove_transit = {{1, 2}};
  d.upsert_transit = {{3, 3, 9.0f}, {3, 3, 1.0f}};  // the second overwrites the first one appended
  d.remove_dcs = {"absent"};
  d.upsert_dc_egress = {{"a", {}}, {"z", e.dc_egress["z"]}};
  d.remove_egress_meta = {1, 77};
  d.upsert_egress_meta = {{6, e.egress_meta[6]}};
  const auto r = apply(d);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->egress_meta.count(6), 1u);
  EXPECT_EQ(r->transit.size(), 2u);
}

TEST_F(Delta, Refusals) {
  const auto target = next();
  struct Row {
    const char* why;
    void (*change)(RoutingTableDelta&);
    const char* error;
  };
  const Row rows[] = {
      {"base version one too low", [](RoutingTableDelta& d) { --d.base_version; }, "delta base mismatch"},
      {"base digest of another form", [](RoutingTableDelta& d) { d.base_sha256[0] ^= 1; }, "delta base mismatch"},
      {"target digest wrong", [](RoutingTableDelta& d) { d.target_sha256[0] ^= 1; }, "routing table sha256 mismatch"},
      {"target signed by an unknown key",
       [](RoutingTableDelta& d) { d.target_signature_ed25519 = std::string(128, 'a'); },
       "routing table signature verification failed"},
      {"next version 0", [](RoutingTableDelta& d) { d.next_version = 0; },
       "invalid routing table: schema, version or region"},
      {"result lifetime broken", [](RoutingTableDelta& d) { d.valid_until_ms = 1000; },
       "invalid routing table: lifetime"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    auto d = delta_to(target);
    row.change(d);
    const auto r = apply(d);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), row.error);
  }

  // A base named by the digest of the bytes it arrived in fails unless those bytes were canonical.
  auto received = delta_to(target);
  received.base_sha256 = sha256_hex(bytes_of(payload_json()));
  EXPECT_EQ(apply(received).error().kind, K::DeltaBaseMismatch);

  // Expiry of the result: valid_until_ms equal to now, properly signed.
  auto late = next();
  late.generated_at_ms = 1;
  late.valid_until_ms = kNow;
  EXPECT_EQ(apply(delta_to(late)).error().kind, K::Expired);

  // A problem of the active table's own canonical form comes before a base mismatch.
  auto d = delta_to(target);
  d.base_version = 99;
  active.region.clear();
  EXPECT_EQ(apply(d).error().text(), "invalid routing table: schema, version or region");
}

TEST_F(Delta, ResultOverBound) {
  auto d = delta_to(next());
  RoutingPrefixEntry p{
      *parse_ipv4_prefix("10.0.0.0/8"), std::string(64, 'x'), PrefixSource::learned, false, 1.0f, std::nullopt};
  for (std::uint32_t i = 0; i < 20000; ++i) {
    p.cidr = {i << 8, 24};
    d.upsert_prefixes.push_back(p);
  }
  const auto r = apply(d);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "invalid routing table: exceeds 2 MiB bound");
}

TEST(DeltaRead, ListsAndPairs) {
  const std::string head = R"({"base_version":1,"base_sha256":"x","next_version":2,"generated_at_ms":1,)"
                           R"("valid_until_ms":2,"target_sha256":"t","target_signature_ed25519":"s")";
  const auto ok = read_routing_table_delta(
      head + R"(,"remove_transit":[[1,2]],"remove_prefixes":["10.0.0.0/8"],)"
             R"("upsert_egress_meta":{"7":{"relay_id":7,"pop":"p","region":"r","continent":"c"}},)"
             R"("remove_egress_meta":[7],"remove_dcs":["a"]})");
  ASSERT_TRUE(ok) << ok.error().to_string();
  EXPECT_EQ(ok->remove_transit, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{1, 2}}));
  EXPECT_EQ(ok->remove_prefixes, (std::vector<Ipv4Prefix>{{0x0A000000, 8}}));

  struct Row {
    std::string tail;
    const char* fragment;
  };
  const Row rows[] = {
      {R"(,"remove_transit":[[1,2,3]]})", "invalid length 3"},
      {R"(,"remove_transit":[{"a":1}]})", "invalid type: map"},
      {R"(,"remove_prefixes":["10.0.0.1/8"]})", "IPv4 prefix with host bits set at line 1"},
      {R"(,"base_version":3})", "duplicate field `base_version`"},
      {R"(,"surprise":3})", "unknown field `surprise`"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.tail);
    const auto got = read_routing_table_delta(head + r.tail);
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().to_string().find(r.fragment), std::string::npos) << got.error().to_string();
  }
  const auto missing = read_routing_table_delta(R"({"base_version":1})");
  EXPECT_NE(missing.error().to_string().find("missing field `base_sha256`"), std::string::npos);
}

}  // namespace
}  // namespace tervik::routing
