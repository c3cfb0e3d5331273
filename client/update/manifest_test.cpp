#include "client/update/manifest.hpp"

#include <gtest/gtest.h>

#include "client/update/release_keys.hpp"
#include "client/update/signer_test.hpp"

namespace tervik::update {
namespace {

const std::string kDigest = "4f2a9c1e0b7d3a5f6e8c9b0a1d2e3f405162738495a6b7c8d9e0f1a2b3c4d5e6";

class SignedManifest : public ::testing::Test {
 protected:
  std::expected<ReleaseManifest, std::string> parse(const std::string& body) {
    return parse_with(body, signer_.raw(body));
  }
  std::expected<ReleaseManifest, std::string> parse_with(const std::string& body, const std::string& signature) {
    const std::string key = signer_.public_hex();
    const std::vector<std::string_view> texts{key};
    auto keys = parse_release_public_keys(texts);
    EXPECT_TRUE(keys);
    return parse_signed_manifest(ReleaseSignerForTest::as_bytes(body), ReleaseSignerForTest::as_bytes(signature),
                                 *keys);
  }
  static std::string error_of(const std::expected<ReleaseManifest, std::string>& r) { return r ? "ok" : r.error(); }

  ReleaseSignerForTest signer_;
};

TEST_F(SignedManifest, ReadsEveryFieldAndTheSecondNames) {
  const auto full = parse(R"({"version":"3.0.2","released_at":"2026-12-01","installer_url":"https://u.example/a.deb",)"
                          R"("sha256":")" +
                          kDigest +
                          R"(","size_bytes":1234,"min_supported":"3.0.0",)"
                          R"("tarball_url":null,"tarball_sha256":"ab","notes":"fixes","extra":{"ignored":[1]}})");
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->version, "3.0.2");
  EXPECT_EQ(full->released_at, "2026-12-01");
  EXPECT_EQ(full->installer_url, "https://u.example/a.deb");
  EXPECT_EQ(full->size_bytes, 1234u);
  EXPECT_EQ(full->min_supported, "3.0.0");
  EXPECT_EQ(full->tarball_url, std::nullopt);
  EXPECT_EQ(full->notes, "fixes");

  const auto second =
      parse(R"({"version":"3.0.2","url":"https://u.example/b","sha256":")" + kDigest + R"(","size":7})");
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->installer_url, "https://u.example/b");
  EXPECT_EQ(second->size_bytes, 7u);
  EXPECT_EQ(second->released_at, std::nullopt);
}

TEST_F(SignedManifest, RefusesEachFaultWithItsText) {
  const auto body = [](std::string version, std::string url, std::string sha, std::string size) {
    return R"({"version":)" + version + R"(,"installer_url":)" + url + R"(,"sha256":)" + sha +
           (size.empty() ? "" : R"(,"size_bytes":)" + size) + "}";
  };
  const std::string v = "\"3.0.2\"", u = "\"https://u.example/setup.exe\"", s = "\"" + kDigest + "\"";
  struct Case {
    const char* why;
    std::string body;
    std::string text;
  };
  const Case cases[] = {
      {"version of 32 bytes", body("\"" + std::string(32, '9') + "\"", u, s, ""), "ok"},
      {"version of 33 bytes", body("\"" + std::string(33, '9') + "\"", u, s, ""), "Versão do manifesto inválida"},
      {"blank version", body("\"  \"", u, s, ""), "Versão do manifesto inválida"},
      {"http installer", body(v, "\"http://u.example/a\"", s, ""),
       "URL do instalador exige HTTPS válido sem credenciais"},
      {"user name", body(v, "\"https://me@u.example/a\"", s, ""),
       "URL do instalador exige HTTPS válido sem credenciais"},
      {"password", body(v, "\"https://:pw@u.example/a\"", s, ""),
       "URL do instalador exige HTTPS válido sem credenciais"},
      {"relative installer address", body(v, "\"/setup.exe\"", s, ""), ""},  // prefix checked below
      {"digest in upper case", body(v, u, "\" " + std::string(64, 'A') + " \"", ""), "ok"},
      {"63 digits", body(v, u, "\"" + kDigest.substr(1) + "\"", ""), "SHA-256 do manifesto inválido"},
      {"65 digits", body(v, u, "\"" + kDigest + "0\"", ""), "SHA-256 do manifesto inválido"},
      {"not hex", body(v, u, "\"" + std::string(63, 'a') + "x\"", ""), "SHA-256 do manifesto inválido"},
      {"size 0", body(v, u, s, "0"), "Tamanho do instalador fora do limite permitido"},
      {"size at the cap", body(v, u, s, "134217728"), "ok"},
      {"size over the cap", body(v, u, s, "134217729"), "Tamanho do instalador fora do limite permitido"},
      {"size null", body(v, u, s, "null"), "ok"},
      {"missing sha256", R"({"version":"3.0.2","installer_url":"https://u.example/a"})",
       "Manifesto de atualização inválido: missing field `sha256` at line 1 column 57"},
      {"url and installer_url", R"({"version":"3","installer_url":"https://a/","url":"https://b/","sha256":"x"})",
       "Manifesto de atualização inválido: duplicate field `installer_url` at line 1 column 49"},
      {"size and size_bytes", R"({"version":"3","url":"https://a/","sha256":"x","size":1,"size_bytes":2})",
       "Manifesto de atualização inválido: duplicate field `size_bytes` at line 1 column 68"},
      {"wrong type", R"({"version":3})",
       "Manifesto de atualização inválido: invalid type: integer, expected a string at line 1 column 12"},
      {"trailing characters", body(v, u, s, "") + "x",
       "Manifesto de atualização inválido: trailing characters at line 1 column 142"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const std::string got = error_of(parse(c.body));
    if (c.text.empty()) {
      EXPECT_TRUE(got.starts_with("URL do instalador inválida: ")) << got;
    } else {
      EXPECT_EQ(got, c.text);
    }
  }
}

TEST_F(SignedManifest, ChecksSizeThenSignatureThenJson) {
  EXPECT_EQ(error_of(parse_with("", "")), "Manifesto de atualização com tamanho inválido");
  const std::string too_big(kMaxManifestBytes + 1, ' ');
  EXPECT_EQ(error_of(parse(too_big)), "Manifesto de atualização com tamanho inválido");
  // A manifest of exactly the cap is read: the JSON (padded with blanks) decides.
  std::string at_cap = R"({"version":"3.0.2","installer_url":"https://u.example/a","sha256":")" + kDigest + "\"}";
  at_cap.resize(kMaxManifestBytes, ' ');
  EXPECT_EQ(error_of(parse(at_cap)), "ok");
  // The signature is checked before the JSON is read.
  EXPECT_EQ(error_of(parse_with("not json", signer_.raw("something else"))),
            "Assinatura Ed25519 do manifesto inválida: Signature verification failed: invalid signature or "
            "unauthorized key");
  EXPECT_EQ(error_of(parse_with("not json", "")),
            "Assinatura Ed25519 do manifesto inválida: Invalid signature format: signature must be 64 bytes encoded "
            "in hex (128 chars) or base64 (86-88 chars), length=0");
}

}  // namespace
}  // namespace tervik::update
