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

TEST(HttpsClient, SendsTheUserAgentAndChecksTheDeclaredLengthBeforeTheBody) {
  testing::TestCa ca;
  testing::FakeControlPlane server(ca.issue_loopback_server());
  server.script("/empty", testing::ControlReply{200, ""});
  server.script("/big", testing::ControlReply{200, std::string(1025, 'x')});
  server.script("/fits", testing::ControlReply{200, std::string(1024, 'x')});
  auto client = HttpsClient::create(HttpsSettings{ca.cert_pem(), false, {}, std::chrono::milliseconds(3000), 1});
  ASSERT_TRUE(client) << client.error();
  const auto checked = [&](const std::string& path) {
    HttpsRequest r = get_request(server.base_url() + path);
    r.user_agent = "Agent/1";
    r.check_declared_length = true;
    return (*client)->send_blocking(r);
  };

  const auto fits = checked("/fits");
  ASSERT_TRUE(fits) << fits.error().text;
  EXPECT_EQ(fits->body.size(), 1024u);
  EXPECT_EQ(server.requests_to("/fits").at(0).headers.at("user-agent"), "Agent/1");
  for (const char* path : {"/empty", "/big"}) {
    SCOPED_TRACE(path);
    const auto refused = checked(path);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, HttpsErrorKind::DeclaredLength);
  }
  // Without the check an empty body is a reply like any other, and the cap still ends an oversized one.
  const auto empty = (*client)->send_blocking(get_request(server.base_url() + "/empty"));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->body, "");
  EXPECT_EQ(server.requests_to("/empty").at(1).headers.count("user-agent"), 0u);
  const auto big = (*client)->send_blocking(get_request(server.base_url() + "/big"));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().kind, HttpsErrorKind::ReplyTooLarge);
}

TEST(HttpsClient, TellsABodyThatBrokeOffFromARequestThatGotNoReply) {
  testing::TestCa ca;
  testing::FakeControlPlane server(ca.issue_loopback_server());
  testing::ControlReply stalled{200, std::string(100, 'x')};
  stalled.stall_after = 10;
  server.script("/stall", stalled);
  auto client = HttpsClient::create(HttpsSettings{ca.cert_pem(), false, {}, std::chrono::milliseconds(3000), 1});
  ASSERT_TRUE(client) << client.error();

  const auto broken = (*client)->send_blocking(get_request(server.base_url() + "/stall"));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind, HttpsErrorKind::Timeout);
  EXPECT_TRUE(broken.error().during_body);

  const auto nobody = (*client)->send_blocking(get_request("https://127.0.0.1:1/x"));
  ASSERT_FALSE(nobody);
  EXPECT_EQ(nobody.error().kind, HttpsErrorKind::Transport);
  EXPECT_FALSE(nobody.error().during_body);
}

}  // namespace
}  // namespace tervik::control
