#include "control/client.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "control/test_support.hpp"
#include "quic/quic_endpoint.hpp"

namespace tervik::control {
namespace {

using testing::ControlReply;

std::expected<std::string, ControlError> post(ControlPlaneRig& rig, std::string path, std::string body,
                                              std::size_t cap = kCallBodyCap) {
  return rig.run(rig.client().send_control_request(HttpMethod::Post, path, std::move(body), cap));
}
std::expected<std::string, ControlError> get(ControlPlaneRig& rig, std::string path, std::size_t cap) {
  return rig.run(rig.client().send_control_request(HttpMethod::Get, path, std::nullopt, cap));
}

TEST(ControlRequest, PostCarriesBearerAndJsonToTheBaseOrigin) {
  ControlPlaneRig rig;
  rig.plane.script_json("/v3/routing/session", R"({"ok":true})");
  const auto reply = post(rig, "/v3/routing/session", R"({"a":1})");
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_EQ(*reply, R"({"ok":true})");

  const auto seen = rig.plane.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/v3/routing/session");  // the configured base path is dropped
  EXPECT_EQ(seen[0].headers.at("authorization"), "Bearer " + kTestBearer);
  EXPECT_EQ(seen[0].headers.at("content-type"), "application/json");
  EXPECT_EQ(seen[0].body, R"({"a":1})");

  rig.plane.script_json("/v3/routing/table-keys", R"({"keys":[]})");
  ASSERT_TRUE(get(rig, "/v3/routing/table-keys", kTableKeysReplyCap));
  const auto keys = rig.plane.requests_to("/v3/routing/table-keys");
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0].method, "GET");
  EXPECT_EQ(keys[0].headers.count("content-type"), 0u);
  EXPECT_EQ(keys[0].headers.at("authorization"), "Bearer " + kTestBearer);
}

TEST(ControlRequest, BodyAndReplyCapsAreExact) {
  ControlPlaneRig rig;
  rig.plane.script_json("/v3/routing/session", "{}");
  EXPECT_TRUE(post(rig, "/v3/routing/session", std::string(kCallBodyCap, 'x')));
  ASSERT_EQ(rig.plane.requests().size(), 1u);
  EXPECT_EQ(rig.plane.requests()[0].body.size(), kCallBodyCap);

  const auto over = post(rig, "/v3/routing/session", std::string(kCallBodyCap + 1, 'x'));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), "control request too large");
  EXPECT_EQ(rig.plane.requests().size(), 1u);  // nothing sent

  const std::size_t cap = kTableKeysReplyCap;
  rig.plane.script("/exact", ControlReply{200, std::string(cap, 'a'), {}, {}});
  rig.plane.script("/over", ControlReply{200, std::string(cap + 1, 'a'), {}, {}});
  const auto exact = get(rig, "/exact", cap);
  ASSERT_TRUE(exact) << exact.error().text();
  EXPECT_EQ(exact->size(), cap);
  const auto too_large = get(rig, "/over", cap);
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error().text(), "control reply too large");
  EXPECT_EQ(too_large.error().kind, ControlErrorKind::ReplyTooLarge);
}

TEST(ControlRequest, StatusesAndRedirects) {
  ControlPlaneRig rig;
  // An error status whose body never comes: reading it would run into the time limit, so a status error proves
  // that the body was not read.
  for (const unsigned status : {400u, 599u}) {
    SCOPED_TRACE(status);
    const std::string path = "/status/" + std::to_string(status);
    rig.plane.script(path, ControlReply{status, std::string(100'000, 'x'), {}, std::size_t{0}});
    const auto r = get(rig, path, kCallBodyCap);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ControlErrorKind::Https);
    EXPECT_EQ(r.error().text(),
              "HTTP status " + std::to_string(status) + " for url (" + rig.plane.base_url() + path + ")");
  }
  // A redirect is handed over like any other reply, not followed.
  rig.plane.script("/moved", ControlReply{302, "{}", {{"Location", rig.plane.base_url() + "/elsewhere"}}, {}});
  rig.plane.script_json("/elsewhere", R"({"followed":true})");
  const auto moved = get(rig, "/moved", kCallBodyCap);
  ASSERT_TRUE(moved) << moved.error().text();
  EXPECT_EQ(*moved, "{}");
  EXPECT_TRUE(rig.plane.requests_to("/elsewhere").empty());
  // 200 with an empty body is an empty body here; the callers' readers refuse it.
  rig.plane.script("/empty", ControlReply{200, "", {}, {}});
  EXPECT_EQ(get(rig, "/empty", kCallBodyCap).value_or("?"), "");
}

TEST(ControlRequest, StalledReplyIsCutAtTheTimeLimit) {
  ControlPlaneRig rig;
  rig.plane.script("/stall", ControlReply{200, std::string(1000, 'x'), {}, std::size_t{10}});
  const auto r = get(rig, "/stall", kCallBodyCap);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ControlErrorKind::Https);
  EXPECT_NE(r.error().text().find("Operation timed out after"), std::string::npos) << r.error().text();
}

TEST(ControlRequest, PublicRootsOnlyForADomainName) {
  testing::TestCa public_ca("Public Root For Test");
  const auto cert = public_ca.issue(testing::CertRequest{"localhost", {"127.0.0.1"}, {"localhost"}, true, {}});
  testing::TempDir bundle_dir;
  const auto bundle = bundle_dir.write("public.pem", public_ca.cert_pem()).string();
  struct Row {
    const char* host;
    bool trusted;
  };
  for (const Row row : {Row{"127.0.0.1", false}, Row{"localhost", true}}) {
    SCOPED_TRACE(row.host);
    ControlPlaneRig rig(cert);
    (void)rig.env.set("TERVIK_V2_CONTROL_URL", fmt::format("https://{}:{}", row.host, rig.plane.port()));
    rig.plane.script_json("/v3/routing/table-keys", R"({"keys":[]})");
    rig.client(ClientOptions{nullptr, bundle});
    const auto r = get(rig, "/v3/routing/table-keys", kTableKeysReplyCap);
    EXPECT_EQ(r.has_value(), row.trusted) << (r ? *r : r.error().text());
  }
}

TEST(ControlRequest, PathsOutsideTheOriginAreRefusedBeforeAnyConnection) {
  ControlPlaneRig rig;
  ControlPlaneRig other;  // a second listener: the bearer must never reach it
  const std::string other_at = fmt::format("127.0.0.1:{}", other.plane.port());
  const std::string same_at = fmt::format("127.0.0.1:{}", rig.plane.port());
  const std::string paths[] = {
      "https://" + other_at + "/v3/routing/table",     "//" + other_at + "/v3/routing/table",
      "\\\\" + other_at + "\\v3\\routing\\table",      "/\\" + other_at + "/v3/routing/table",
      "https://user@" + same_at + "/v3/routing/table", "https://user:pw@" + same_at + "/v3/routing/table",
      "http://" + same_at + "/v3/routing/table",       "https://127.0.0.2:" + std::to_string(rig.plane.port()) + "/t",
  };
  for (const auto& path : paths) {
    SCOPED_TRACE(path);
    const auto r = get(rig, path, kTableReplyCap);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "control request outside the control origin");
  }
  EXPECT_EQ(other.plane.connections(), 0u);
  EXPECT_EQ(rig.plane.connections(), 0u);

  // The same origin written out in full is fine.
  rig.plane.script_json("/v3/routing/table", "{}");
  EXPECT_TRUE(get(rig, "https://" + same_at + "/v3/routing/table", kTableReplyCap));
}

TEST(ControlRequest, ProxiesFromTheEnvironmentAreNotUsed) {
  ControlPlaneRig rig;
  ControlPlaneRig proxy;  // stands where a proxy named by the environment would be
  const std::string proxy_url = fmt::format("http://127.0.0.1:{}", proxy.plane.port());
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) setenv(name, proxy_url.c_str(), 1);
  rig.plane.script_json("/v3/routing/table-keys", R"({"keys":[]})");
  const auto r = get(rig, "/v3/routing/table-keys", kTableKeysReplyCap);
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) unsetenv(name);
  EXPECT_TRUE(r) << r.error().text();
  EXPECT_EQ(proxy.plane.connections(), 0u);
  EXPECT_EQ(rig.plane.requests().size(), 1u);
}

TEST(ControlRequest, ResolvesLikeALink) {
  const std::string base = "https://control.example:8443/some/base";
  struct Row {
    const char* path;
    const char* url;
  };
  const Row rows[] = {
      {"/v3/routing/session", "https://control.example:8443/v3/routing/session"},
      {"v3/x", "https://control.example:8443/some/v3/x"},
      {"/t?region=eu&since_sha256=ab", "https://control.example:8443/t?region=eu&since_sha256=ab"},
      {"/t?since_sha256=ab#frag", "https://control.example:8443/t?since_sha256=ab"},
      {"\\v3\\t", "https://control.example:8443/v3/t"},
      {"/v3/\tt\n", "https://control.example:8443/v3/t"},
      {"https://CONTROL.example:8443/x", "https://CONTROL.example:8443/x"},  // same origin, host case aside
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    const auto url = resolve_control_url(base, row.path);
    ASSERT_TRUE(url) << url.error().text();
    EXPECT_EQ(*url, row.url);
  }
  EXPECT_EQ(resolve_control_url("https://control.example", "https://control.example:443/x").value_or("?"),
            "https://control.example:443/x");
  EXPECT_FALSE(resolve_control_url("https://control.example", "https://control.example:444/x"));
  EXPECT_TRUE(is_ip_literal_host("127.0.0.1"));
  EXPECT_TRUE(is_ip_literal_host("[::1]"));
  EXPECT_FALSE(is_ip_literal_host("control.example"));
}

TEST(ControlClient, RefusesABearerWithControlCharacters) {
  ControlPlaneRig rig;
  auto settings = read_control_plane_settings(rig.env);
  ASSERT_TRUE(settings && *settings);
  (*settings)->bearer = SecretString(kTestBearer + "\x01x");
  const auto built = ControlPlaneClient::create(std::move(**settings), rig.io.get_executor());
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error(), "invalid installation bearer");
}

TEST(ControlClient, TableKeysStartWithThePresetAndAreReplaced) {
  ControlPlaneRig rig;
  const std::string key_hex = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
  (void)rig.env.set("TERVIK_ROUTING_TABLE_PUBKEYS", " nonsense , " + key_hex);
  auto& client = rig.client();
  const auto preset = client.get_cached_table_keys();
  ASSERT_EQ(preset.size(), 1u);
  EXPECT_EQ(preset[0][0], 0xd7);
  client.store_table_keys({Ed25519PublicKey{}, Ed25519PublicKey{}});
  EXPECT_EQ(client.get_cached_table_keys().size(), 2u);
}

TEST(ControlClient, RelayConfigurationsAreBuiltOncePerRole) {
  ControlPlaneRig rig;
  auto& client = rig.client();
  const auto a = client.lookup_relay_entry(0);
  ASSERT_TRUE(a) << a.error().text;
  const auto again = client.lookup_relay_entry(0);
  ASSERT_TRUE(again);
  EXPECT_EQ(a->get(), again->get());
  const auto standby = client.lookup_relay_entry(2);
  ASSERT_TRUE(standby);
  EXPECT_NE(a->get(), standby->get());
  EXPECT_EQ((*standby)->role_code, 2);
}

TEST(ControlClient, AFailedConfigurationIsNotCached) {
  ControlPlaneRig rig;
  const std::string key_file = *rig.env.get("TERVIK_V2_CLIENT_KEY_FILE");
  const std::string key_pem = [&] {
    std::ifstream in(key_file);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  rig.dir.write("client.key", "not a key");
  auto& client = rig.client();
  EXPECT_FALSE(client.lookup_relay_entry(1));
  EXPECT_FALSE(client.get_or_bind_relay_endpoint(PathInterface{std::nullopt, {127, 0, 0, 1}, 0}));
  EXPECT_EQ(client.cached_relay_endpoints(), 0u);
  rig.dir.write("client.key", key_pem);
  EXPECT_TRUE(client.lookup_relay_entry(1));
}

TEST(ControlClient, EndpointCacheKeysOnTheWholeInterfaceAndHoldsSixteen) {
  ControlPlaneRig rig;
  auto& client = rig.client();
  const PathInterface plain{std::nullopt, {127, 0, 0, 1}, 0};
  const PathInterface labelled{std::string("wlan0"), {127, 0, 0, 1}, 0};
  const auto a = client.get_or_bind_relay_endpoint(plain);
  ASSERT_TRUE(a) << a.error().text;
  const auto b = client.get_or_bind_relay_endpoint(labelled);
  ASSERT_TRUE(b);
  EXPECT_NE(a->endpoint.get(), b->endpoint.get());  // only the label differs
  EXPECT_EQ(client.get_or_bind_relay_endpoint(plain)->endpoint.get(), a->endpoint.get());
  EXPECT_EQ(a->config.get(), client.lookup_relay_entry(0)->get());
  EXPECT_EQ(a->endpoint->local_endpoint().address().to_string(), "127.0.0.1");

  for (int i = 0; i < 14; ++i) {
    ASSERT_TRUE(client.get_or_bind_relay_endpoint(PathInterface{"if" + std::to_string(i), {127, 0, 0, 1}, 0}));
  }
  EXPECT_EQ(client.cached_relay_endpoints(), 16u);
  ASSERT_TRUE(client.get_or_bind_relay_endpoint(PathInterface{std::string("seventeenth"), {127, 0, 0, 1}, 0}));
  EXPECT_EQ(client.cached_relay_endpoints(), 1u);
  // The evicted endpoint still works for whoever holds it.
  EXPECT_EQ(a->endpoint->local_endpoint().address().to_string(), "127.0.0.1");
  // The seam of relay admission: the interface index alone.
  const auto by_index = client.cache_relay_entry(0);
  ASSERT_TRUE(by_index);
  EXPECT_EQ(client.cache_relay_entry(0)->get(), by_index->get());
}

TEST(ControlClient, AForgottenInterfaceEndpointIsBoundAnewAndTheOthersStay) {
  ControlPlaneRig rig;
  auto& client = rig.client();
  const auto labelled = client.get_or_bind_relay_endpoint(PathInterface{std::string("wlan0"), {127, 0, 0, 1}, 0});
  ASSERT_TRUE(labelled);
  const auto broken = client.cache_relay_entry(0);
  ASSERT_TRUE(broken) << broken.error().text;
  ASSERT_EQ(client.cached_relay_endpoints(), 2u);

  client.forget_relay_entry(0);
  EXPECT_EQ(client.cached_relay_endpoints(), 1u);
  const auto fresh = client.cache_relay_entry(0);
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh->get(), broken->get()) << "a new socket for the next admission";
  EXPECT_EQ(client.get_or_bind_relay_endpoint(PathInterface{std::string("wlan0"), {127, 0, 0, 1}, 0})->endpoint.get(),
            labelled->endpoint.get());
  EXPECT_EQ(broken->get()->local_endpoint().address().to_string(), "0.0.0.0") << "its holder keeps it";
  client.forget_relay_entry(7);  // nothing kept there
  EXPECT_EQ(client.cached_relay_endpoints(), 2u);
}

}  // namespace
}  // namespace tervik::control
