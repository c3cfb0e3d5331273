#include "service/persisted_config.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fstream>

#include "common/log.hpp"
#include "common/temp_dir_for_test.hpp"

namespace tervik::service {
namespace {
namespace fs = std::filesystem;

// A credentials folder holding the three credential files.
struct CredentialsDir {
  TempDirForTest tmp;
  fs::path dir = tmp / "v2";
  CredentialsDir() {
    put(dir / "client.pem", "cert");
    put(dir / "client.key", "key");
    put(dir / "client.bearer", "bearer");
  }
};

TEST(PersistedConfig, ParsesSettingsLines) {
  const std::string text =
      "# comment\n"
      "TERVIK_CATALOG_REGION=US\r\n"
      "  TERVIK_A1 = spaced value \n"
      "tervik_lower=x\n"
      "OTHER_KEY=x\n"
      "TERVIK_=short-but-seven\n"
      "TERVIK=too-short\n"
      "TERVIK_B-C=x\n"
      "no equals sign\n"
      "\n"
      "TERVIK_URL=https://h.example/p?a=1&b=2\n"
      "TERVIK_CATALOG_REGION=second\n"
      "=novalue\n"
      "TERVIK_EMPTY=";
  const std::vector<V2EnvSetting> expected = {
      {"TERVIK_CATALOG_REGION", "US"},     {"TERVIK_A1", "spaced value"},
      {"TERVIK_", "short-but-seven"},      {"TERVIK_URL", "https://h.example/p?a=1&b=2"},
      {"TERVIK_CATALOG_REGION", "second"}, {"TERVIK_EMPTY", ""},
  };
  EXPECT_EQ(parse_v2_env(text), expected);
  std::string lf = text;
  std::erase(lf, '\r');
  EXPECT_EQ(parse_v2_env(lf), parse_v2_env(text));
}

TEST(PersistedConfig, MissingCredentialDoesNothing) {
  CredentialsDir c;
  fs::remove(c.dir / "client.bearer");
  fs::create_directory(c.dir / "client.bearer");  // a folder does not count
  MapEnvironment env;
  EXPECT_FALSE(apply_persisted_v2_config(env, c.dir));
  EXPECT_TRUE(env.vars().empty());
  EXPECT_FALSE(fs::exists(c.dir / "ca.pem"));
  EXPECT_FALSE(fs::exists(c.dir / "catalog-cache"));
}

TEST(PersistedConfig, FillsDefaultsAndRestoresCa) {
  CredentialsDir c;
  MapEnvironment env;
  ASSERT_TRUE(apply_persisted_v2_config(env, c.dir));
  EXPECT_EQ(slurp(c.dir / "ca.pem"), kBuiltinCaPem);
  EXPECT_TRUE(fs::is_directory(c.dir / "catalog-cache"));
  const std::string d = c.dir.string();
  const std::map<std::string, std::string, std::less<>> expected = {
      {"TERVIK_ROUTE_POLICY_V2", "1"},
      {"TERVIK_V2_CONTROL_URL", "https://control.halvora.example"},
      {"TERVIK_V2_CONTROL_CA_FILE", d + "/ca.pem"},
      {"TERVIK_V2_RELAY_CA_FILE", d + "/ca.pem"},
      {"TERVIK_V2_CLIENT_CERT_FILE", d + "/client.pem"},
      {"TERVIK_V2_CLIENT_KEY_FILE", d + "/client.key"},
      {"TERVIK_V2_BEARER_FILE", d + "/client.bearer"},
      {"TERVIK_CATALOG_ORIGIN", "https://catalog.halvora.example"},
      {"TERVIK_CATALOG_CA_FILE", d + "/ca.pem"},
      {"TERVIK_CATALOG_CACHE", d + "/catalog-cache"},
      {"TERVIK_CATALOG_GAMES", "cs2"},
      {"TERVIK_CATALOG_REGION", "BR"},
  };
  EXPECT_EQ(env.vars(), expected);
}

TEST(PersistedConfig, PrecedenceEnvironmentThenFileThenDefaults) {
  CredentialsDir c;
  put(c.dir / "v2.env",
      "TERVIK_CATALOG_REGION=US\n"
      "TERVIK_CATALOG_GAMES=cs2,dota2\n"
      "TERVIK_CATALOG_GAMES=ignored\n"
      "TERVIK_V2_CONTROL_URL=https://other.example/api?x=1\n");
  put(c.dir / "ca.pem", "someone else's CA");
  MapEnvironment env{{"TERVIK_CATALOG_REGION", "MX"}, {"TERVIK_ROUTE_POLICY_V2", ""}};
  ASSERT_TRUE(apply_persisted_v2_config(env, c.dir));
  EXPECT_EQ(env.get("TERVIK_CATALOG_REGION"), "MX");
  EXPECT_EQ(env.get("TERVIK_CATALOG_GAMES"), "cs2,dota2");
  EXPECT_EQ(env.get("TERVIK_V2_CONTROL_URL"), "https://other.example/api?x=1");
  EXPECT_EQ(env.get("TERVIK_ROUTE_POLICY_V2"), "");  // present though empty: left alone
  EXPECT_EQ(slurp(c.dir / "ca.pem"), "someone else's CA");
}

TEST(PersistedConfig, UnusableValuesAndFilesAreSkippedWithAWarning) {
  log::set_filter(log::Filter(log::Level::info));
  {
    CredentialsDir c;
    put(c.dir / "v2.env", std::string("TERVIK_SECRET_THING=abc\0def\nTERVIK_CATALOG_REGION=US\n", 53));
    MapEnvironment env;
    log::CaptureSink sink;
    ASSERT_TRUE(apply_persisted_v2_config(env, c.dir));
    EXPECT_EQ(env.get("TERVIK_SECRET_THING"), std::nullopt);
    EXPECT_EQ(env.get("TERVIK_CATALOG_REGION"), "US");
    const auto warning = sink.find("skipping persisted v2.env value the environment cannot hold");
    ASSERT_TRUE(warning);
    EXPECT_EQ(warning->field("key"), "TERVIK_SECRET_THING");
    EXPECT_EQ(sink.text().find("abc"), std::string::npos);
  }
  {
    CredentialsDir c;
    put(c.dir / "v2.env", "TERVIK_CATALOG_REGION=U\xFFS\n");
    MapEnvironment env;
    log::CaptureSink sink;
    ASSERT_TRUE(apply_persisted_v2_config(env, c.dir));
    EXPECT_EQ(env.get("TERVIK_CATALOG_REGION"), "BR");
    const auto warning = sink.find("failed to read persisted v2.env");
    ASSERT_TRUE(warning);
    EXPECT_EQ(warning->field("path"), (c.dir / "v2.env").string());
    EXPECT_EQ(warning->field("err"), "stream did not contain valid UTF-8");
  }
  {
    CredentialsDir c;  // no v2.env at all: silent
    MapEnvironment env;
    log::CaptureSink sink;
    ASSERT_TRUE(apply_persisted_v2_config(env, c.dir));
    EXPECT_TRUE(sink.events().empty());
  }
}

TEST(PersistedConfig, DefaultsAreSettings) {
  CredentialsDir c;
  MapEnvironment env;
  PersistedDefaults defaults;
  defaults.ca_pem = "test CA";
  defaults.control_url = "https://cp.test.example";
  ASSERT_TRUE(apply_persisted_v2_config(env, c.dir, defaults));
  EXPECT_EQ(slurp(c.dir / "ca.pem"), "test CA");
  EXPECT_EQ(env.get("TERVIK_V2_CONTROL_URL"), "https://cp.test.example");
}

TEST(BuiltinCa, IsAP256CaCertificateSignedWithEcdsaSha256) {
  BIO* bio = BIO_new_mem_buf(kBuiltinCaPem.data(), static_cast<int>(kBuiltinCaPem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(cert, nullptr);
  EXPECT_EQ(X509_check_ca(cert), 1);
  EXPECT_EQ(X509_get_signature_nid(cert), NID_ecdsa_with_SHA256);
  EVP_PKEY* key = X509_get0_pubkey(cert);
  ASSERT_NE(key, nullptr);
  char group[64] = {};
  std::size_t len = 0;
  ASSERT_EQ(EVP_PKEY_get_group_name(key, group, sizeof group, &len), 1);
  EXPECT_STREQ(group, "prime256v1");
  EXPECT_EQ(X509_verify(cert, key), 1);  // self-signed root
  X509_free(cert);
  EXPECT_TRUE(kBuiltinCaPem.ends_with("-----END CERTIFICATE-----\n"));
}

}  // namespace
}  // namespace tervik::service
