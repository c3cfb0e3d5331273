#include "control/https_client.hpp"

#include <gtest/gtest.h>

#include "testing/fake_control_plane.hpp"
#include "testing/test_ca.hpp"

namespace tervik::control {
namespace {

HttpsRequest get_request(std::string url) {
  HttpsRequest r;
  r.method = "GET";
  r.url = std::move(url);
  r.reply_cap = 1024;
  return r;
}

TEST(HttpsClient, TrustsOnlyItsRootsAndOnlyHttps) {
  testing::TestCa ca;
  testing::TestCa stranger("Stranger CA");
  testing::FakeControlPlane trusted(ca.issue_loopback_server());
  testing::FakeControlPlane untrusted(stranger.issue_loopback_server());
  trusted.script_json("/x", R"({"ok":1})");
  untrusted.script_json("/x", R"({"ok":1})");
  auto client = HttpsClient::create(HttpsSettings{ca.cert_pem(), false, {}, std::chrono::milliseconds(3000), 1});
  ASSERT_TRUE(client) << client.error();

  const auto ok = (*client)->send_blocking(get_request(trusted.base_url() + "/x"));
  ASSERT_TRUE(ok) << ok.error().text;
  EXPECT_EQ(ok->status, 200u);
  EXPECT_EQ(ok->body, R"({"ok":1})");
  EXPECT_EQ(trusted.requests()[0].headers.count("authorization"), 0u);  // no bearer given, none sent

  const auto refused = (*client)->send_blocking(get_request(untrusted.base_url() + "/x"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, HttpsErrorKind::Transport);
  EXPECT_TRUE(untrusted.requests().empty());

  const auto plain = (*client)->send_blocking(get_request("http://127.0.0.1:" + std::to_string(trusted.port()) + "/x"));
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().kind, HttpsErrorKind::Transport);
  EXPECT_EQ(trusted.requests().size(), 1u);
}

TEST(HttpsClient, RefusesSettingsWithoutRoots) {
  for (const char* pem : {"", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"}) {
    const auto client = HttpsClient::create(HttpsSettings{pem, false, {}, std::chrono::milliseconds(3000), 1});
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error(), "invalid trusted roots");
  }
}

}  // namespace
}  // namespace tervik::control
