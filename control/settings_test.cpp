#include "control/settings.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <fstream>

#include "common/hex.hpp"
#include "common/temp_dir_for_test.hpp"
#include "control/builtin_defaults.hpp"

namespace tervik::control {
namespace {
namespace fs = std::filesystem;

const std::string kBearer40 = "0123456789abcdefghijklmnopqrstuvwxyzABCD";

// A complete configuration in a temp folder; rows change one thing each.
struct Fixture {
  TempDirForTest dir;
  MapEnvironment env;
  Fixture() {
    put(dir / "bearer", kBearer40 + "\n");
    put(dir / "ca.pem", std::string(kBuiltinCaPem));
    env = MapEnvironment{
        {"TERVIK_V2_CONTROL_URL", "https://control.test.example/base"},
        {"TERVIK_V2_CLIENT_CERT_FILE", " client.pem"},
        {"TERVIK_V2_CLIENT_KEY_FILE", "client.key"},
        {"TERVIK_V2_RELAY_CA_FILE", "relay-ca.pem"},
        {"TERVIK_V2_BEARER_FILE", (dir / "bearer").string()},
        {"TERVIK_V2_CONTROL_CA_FILE", (dir / "ca.pem").string()},
    };
  }
};

std::string ed25519_public_hex() {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  EXPECT_EQ(sodium_init() >= 0, true);
  crypto_sign_keypair(pk, sk);
  return to_hex(ByteSpan(pk, sizeof pk));
}

TEST(ControlPlaneSettings, NotConfiguredReadsNothing) {
  Fixture f;
  f.env.erase("TERVIK_V2_CONTROL_URL");
  f.env.erase("TERVIK_V2_BEARER_FILE");
  const auto r = read_control_plane_settings(f.env);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->has_value());
}

TEST(ControlPlaneSettings, CompleteConfiguration) {
  Fixture f;
  const auto r = read_control_plane_settings(f.env);
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(r->has_value());
  const ControlPlaneSettings& s = **r;
  EXPECT_EQ(s.base_url, "https://control.test.example/base");
  EXPECT_EQ(s.host, "control.test.example");
  EXPECT_EQ(s.bearer.expose(), kBearer40);
  EXPECT_EQ(s.client_cert_file, " client.pem");
  EXPECT_EQ(s.client_key_file, "client.key");
  EXPECT_EQ(s.relay_ca_file, "relay-ca.pem");
  EXPECT_EQ(s.control_roots.size(), 1u);
  EXPECT_EQ(s.control_roots_pem, kBuiltinCaPem);
  EXPECT_TRUE(s.table_keys.empty());
}

TEST(ControlPlaneSettings, ErrorsTable) {
  struct Row {
    const char* why;
    std::vector<std::pair<std::string, std::optional<std::string>>> env;  // nullopt: remove
    std::optional<std::string> bearer_file;
    std::optional<std::string> ca_file;
    std::optional<std::string> error;  // nullopt: accepted
  };
  const std::string pem_key =
      "-----BEGIN PRIVATE KEY-----\nMC4CAQAwBQYDK2VwBCIEIB1pUqwWJXCm+DCfrUA8N3Vo0GSdwTf6dFe4gTXZL9+J\n-----END PRIVATE "
      "KEY-----\n";
  const Row rows[] = {
      {"cert variable missing",
       {{"TERVIK_V2_CLIENT_CERT_FILE", std::nullopt}},
       {},
       {},
       "environment variable not found"},
      {"relay CA not unicode",
       {{"TERVIK_V2_RELAY_CA_FILE", "ca\xFF.pem"}},
       {},
       {},
       "environment variable was not valid unicode: \"ca\\xFF.pem\""},
      {"URL not unicode", {{"TERVIK_V2_CONTROL_URL", "https://h\xFF"}}, {}, {}, "invalid control URL"},
      {"bearer variable missing", {{"TERVIK_V2_BEARER_FILE", std::nullopt}}, {}, {}, "environment variable not found"},
      {"bearer file missing", {{"TERVIK_V2_BEARER_FILE", "/nonexistent/bearer"}}, {}, {}, "No such file or directory"},
      {"CA variable missing", {{"TERVIK_V2_CONTROL_CA_FILE", std::nullopt}}, {}, {}, "environment variable not found"},
      {"http scheme",
       {{"TERVIK_V2_CONTROL_URL", "http://control.test.example"}},
       {},
       {},
       "verified HTTPS control origin required"},
      {"user name",
       {{"TERVIK_V2_CONTROL_URL", "https://user@control.test.example"}},
       {},
       {},
       "verified HTTPS control origin required"},
      {"password",
       {{"TERVIK_V2_CONTROL_URL", "https://:pw@control.test.example"}},
       {},
       {},
       "verified HTTPS control origin required"},
      {"query",
       {{"TERVIK_V2_CONTROL_URL", "https://control.test.example/?a=1"}},
       {},
       {},
       "verified HTTPS control origin required"},
      {"fragment",
       {{"TERVIK_V2_CONTROL_URL", "https://control.test.example/#f"}},
       {},
       {},
       "verified HTTPS control origin required"},
      {"other scheme",
       {{"TERVIK_V2_CONTROL_URL", "ftp://control.test.example"}},
       {},
       {},
       "verified HTTPS control origin required"},
      {"path allowed", {{"TERVIK_V2_CONTROL_URL", "https://control.test.example/a/b"}}, {}, {}, std::nullopt},
      {"blank URL is present, fails at parse", {{"TERVIK_V2_CONTROL_URL", "  "}}, {}, {}, "Bad scheme"},
      {"bearer of 31", {}, std::string(31, 'b'), {}, "invalid installation bearer"},
      {"bearer with a control character inside (it would go into a header line)",
       {},
       kBearer40.substr(0, 20) + "\x01" + kBearer40.substr(20),
       {},
       "invalid installation bearer"},
      {"bearer with DEL inside", {}, kBearer40 + "\x7F", {}, "invalid installation bearer"},
      {"bearer with a blank inside",
       {},
       kBearer40.substr(0, 20) + " " + kBearer40.substr(20),
       {},
       "invalid installation bearer"},
      {"bearer with a Unicode space inside",
       {},
       kBearer40.substr(0, 20) + "\xE2\x80\x83" + kBearer40.substr(20),
       {},
       "invalid installation bearer"},
      {"bearer of 256", {}, std::string(256, 'b'), {}, std::nullopt},
      {"bearer of 257", {}, std::string(257, 'b'), {}, "invalid installation bearer"},
      {"bearer with line end", {}, kBearer40 + "\r\n", {}, std::nullopt},
      {"bearer not UTF-8", {}, kBearer40 + "\xFF", {}, "stream did not contain valid UTF-8"},
      {"empty CA", {}, {}, std::string(), "empty control CA"},
      {"CA holding only a key", {}, {}, pem_key, "empty control CA"},
      {"CA and a key", {}, {}, pem_key + std::string(kBuiltinCaPem), std::nullopt},
      {"CA file missing", {{"TERVIK_V2_CONTROL_CA_FILE", "/nonexistent/ca.pem"}}, {}, {}, "No such file or directory"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.why);
    Fixture f;
    for (const auto& [name, value] : r.env) {
      if (value) {
        ASSERT_TRUE(f.env.set(name, *value));
      } else {
        f.env.erase(name);
      }
    }
    if (r.bearer_file) put(f.dir / "bearer", *r.bearer_file);
    if (r.ca_file) put(f.dir / "ca.pem", *r.ca_file);
    const auto got = read_control_plane_settings(f.env);
    ASSERT_EQ(got.has_value(), !r.error.has_value()) << (got ? "accepted" : got.error());
    if (got) {
      EXPECT_TRUE(got->has_value());
    } else {
      EXPECT_EQ(got.error(), *r.error);
      EXPECT_EQ(got.error().find(kBearer40.substr(0, 20)), std::string::npos);
    }
  }
}

TEST(ControlPlaneSettings, MalformedCaBlockIsAParserError) {
  Fixture f;
  put(f.dir / "ca.pem", "-----BEGIN CERTIFICATE-----\n!!!not base64!!!\n-----END CERTIFICATE-----\n");
  const auto r = read_control_plane_settings(f.env);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error(), "empty control CA");
  EXPECT_FALSE(r.error().empty());
}

TEST(ControlPlaneSettings, PresetTableKeys) {
  const std::string good = ed25519_public_hex();
  const std::string identity = "01" + std::string(62, '0');  // small order: refused
  struct Row {
    std::string value;
    std::size_t keys;
  };
  const Row rows[] = {
      {good + ", nothex", 1}, {" , " + good + " ,," + good, 2}, {"nothex,abcd", 0}, {identity, 0}, {"", 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.value);
    Fixture f;
    ASSERT_TRUE(f.env.set("TERVIK_ROUTING_TABLE_PUBKEYS", r.value));
    const auto s = read_control_plane_settings(f.env);
    ASSERT_TRUE(s && s->has_value());
    ASSERT_EQ((*s)->table_keys.size(), r.keys);
    if (r.keys > 0) {
      EXPECT_EQ(to_hex((*s)->table_keys[0]), good);
    }
  }
}

}  // namespace
}  // namespace tervik::control
