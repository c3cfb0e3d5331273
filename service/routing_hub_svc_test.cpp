// The routing hub in the real tervik-svc program, everything on 127.0.0.1: a fake control plane that also serves
// the signed regional catalog over HTTPS, a fake safety endpoint for the kill switches, and the simulated capture
// (no rule on this machine). The route status is read over the socket like the desktop client reads it.
#include <signal.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "common/sha256.hpp"
#include "testing/catalog_objects.hpp"
#include "testing/child_process.hpp"
#include "testing/fake_control_plane.hpp"
#include "testing/fake_safety_endpoint.hpp"
#include "testing/test_ca.hpp"
#include "testing/unix_line_client.hpp"
#include "testing/wait.hpp"

namespace tervik::service {
namespace {
namespace fs = std::filesystem;
using tervik::testing::ChildProcess;
using tervik::testing::ControlReply;
using tervik::testing::UnixLineClient;

constexpr const char* kBearer = "0123456789abcdefghijklmnopqrstuvwxyzABCD";

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

// The effective route's reason in a route-profile reply.
std::string effective_reason_of(const std::string& reply) {
  const auto at = reply.find(R"("effective":)");
  if (at == std::string::npos) return {};
  const auto begin = reply.find(R"("reason":")", at);
  if (begin == std::string::npos) return {};
  const auto text = begin + 10;
  return reply.substr(text, reply.find('"', text) - text);
}

class RoutingHubSvc : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = "/tmp/tvk-hub-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    const auto write = [&](const std::string& name, const std::string& text) {
      std::ofstream(dir_ / name) << text;
      return (dir_ / name).string();
    };
    const auto client = ca_.issue_client();
    plane_ = std::make_unique<testing::FakeControlPlane>(ca_.issue_loopback_server());
    env_ = {{"ProgramData", dir_.string()},
            {"TERVIK_IPC_SOCKET", (dir_ / "svc.sock").string()},
            {"SPDLOG_LEVEL", "debug"},
            {"TERVIK_ROUTE_POLICY_V2", "1"},
            {"TERVIK_DATAPATH_BACKEND", "windivert"},  // the simulated capture: no rule on this machine
            {"TERVIK_CONTROL_URL", safety_.url()},
            {"TERVIK_KILLSWITCH_POLL_INTERVAL_MS", "100"},
            {"TERVIK_CATALOG_ORIGIN", plane_->base_url() + "/cat"},
            {"TERVIK_CATALOG_REGION", "BR"},
            {"TERVIK_CATALOG_CACHE", (dir_ / "cache").string()},
            {"TERVIK_CATALOG_CA_FILE", write("catalog-ca.pem", ca_.cert_pem())},
            {"TERVIK_CATALOG_SIGNING_PUBLIC_KEY", signer_.key_hex()},
            {"TERVIK_V2_CONTROL_URL", plane_->base_url()},
            {"TERVIK_V2_CLIENT_CERT_FILE", write("client.pem", client.cert_pem)},
            {"TERVIK_V2_CLIENT_KEY_FILE", write("client.key", client.key_pem)},
            {"TERVIK_V2_RELAY_CA_FILE", write("relay-ca.pem", ca_.cert_pem())},
            {"TERVIK_V2_BEARER_FILE", write("bearer", std::string(kBearer) + "\n")},
            {"TERVIK_V2_CONTROL_CA_FILE", write("control-ca.pem", ca_.cert_pem())}};
  }
  void TearDown() override {
    svc_.reset();
    plane_.reset();
    fs::remove_all(dir_);
  }

  void publish_catalog(std::uint64_t generation) {
    const Bytes obj = signer_.object(testing::region_object_json(generation));
    const std::string sha = sha256_hex(obj);
    plane_->script("/cat/cs2/BR/" + sha + ".hvz", ControlReply{200, std::string(obj.begin(), obj.end()), {}, {}});
    plane_->script_json("/cat/cs2/BR/latest.json",
                        fmt::format(R"({{"generation":{},"sha256":"{}"}})", generation, sha));
  }

  void start() {
    svc_ = std::make_unique<ChildProcess>(TERVIK_SVC_PATH, env_, (dir_ / "stderr.txt").string());
    ASSERT_TRUE(svc_->wait_for_stderr("tervik-svc ready")) << svc_->stderr_text();
    ASSERT_TRUE(svc_->wait_for_stderr("routing hub started")) << svc_->stderr_text();
    token_ = slurp(dir_ / "tervik.token");
    ASSERT_EQ(token_.size(), 64u);
    auto c = UnixLineClient::connect((dir_ / "svc.sock").string());
    ASSERT_TRUE(c.has_value());
    client_.emplace(std::move(*c));
  }

  std::string ask(const std::string& request) {
    EXPECT_TRUE(client_->send(fmt::format(R"({{"token":"{}","request":{}}})", token_, request) + "\n"));
    return client_->read_line().value_or("<closed>");
  }
  std::string reason() { return effective_reason_of(ask(R"({"type":"get_route_profile","profile_id":"cs2"})")); }
  void reason_becomes(const std::string& wanted) {
    std::string last;
    const bool reached = tervik::testing::eventually(
        [&] {
          last = reason();
          return last == wanted;
        },
        std::chrono::seconds(30));
    EXPECT_TRUE(reached) << "wanted " << wanted << ", last " << last;
  }
  // Waits until standard error holds `line` `times` times.
  void logged_times(const std::string& line, std::size_t times) {
    const bool reached = tervik::testing::eventually([&] { return count(svc_->stderr_text(), line) >= times; },
                                                     std::chrono::seconds(30));
    EXPECT_TRUE(reached) << "wanted " << times << " x " << line << "\n" << svc_->stderr_text();
  }

  testing::TestCa ca_;
  testing::CatalogSigner signer_{5};
  testing::FakeSafetyEndpoint safety_;
  std::unique_ptr<testing::FakeControlPlane> plane_;
  fs::path dir_;
  std::map<std::string, std::string> env_;
  std::unique_ptr<ChildProcess> svc_;
  std::string token_;
  std::optional<UnixLineClient> client_;
};

constexpr const char* kArmed = "game capture armed game_id=cs2 generation=1";
constexpr const char* kDisarmed = "game capture disarmed game_id=cs2";

TEST_F(RoutingHubSvc, EnablingAProfileArmsCaptureWithTheCatalogAndTheSwitchesDisarmIt) {
  publish_catalog(1);
  start();
  ASSERT_TRUE(svc_->wait_for_stderr("catalog installed game_id=cs2 generation=1")) << svc_->stderr_text();
  EXPECT_EQ(count(svc_->stderr_text(), "game capture armed"), 0u) << "a disabled profile captures nothing";
  EXPECT_EQ(reason(), "profile_disabled");

  EXPECT_EQ(effective_reason_of(ask(R"({"type":"set_route_profile","profile_id":"cs2","enabled":true})")),
            "no_game_traffic");
  logged_times(kArmed, 1);
  EXPECT_EQ(reason(), "no_game_traffic") << "armed, and no game has sent anything";
  EXPECT_EQ(count(svc_->stderr_text(), "control-plane settings unavailable"), 0u) << svc_->stderr_text();

  // A kill switch disarms and wins over the enabled profile; lifting it arms again.
  safety_.set_switches({{"cs2", true, "maintenance"}});
  reason_becomes("killswitch");
  logged_times(kDisarmed, 1);
  safety_.set_switches({});
  reason_becomes("no_game_traffic");
  logged_times(kArmed, 2);

  // Disabling the profile disarms.
  EXPECT_EQ(effective_reason_of(ask(R"({"type":"set_route_profile","profile_id":"cs2","enabled":false})")),
            "profile_disabled");
  logged_times(kDisarmed, 2);
  reason_becomes("profile_disabled");

  svc_->signal(SIGINT);
  EXPECT_EQ(svc_->wait(), 0) << svc_->stderr_text();
  const std::string log = svc_->stderr_text();
  EXPECT_EQ(count(log, "game capture armed"), 2u) << log;
  EXPECT_EQ(count(log, kDisarmed), 2u) << log;
}

// With the refresh interval shortened, a new generation served by the fake reaches the hub, which arms again with
// it without disarming first.
TEST_F(RoutingHubSvc, ANewCatalogGenerationReArmsWithoutDisarming) {
  env_["TERVIK_CATALOG_REFRESH_INTERVAL_MS"] = "1000";
  publish_catalog(1);
  start();
  ASSERT_TRUE(svc_->wait_for_stderr("catalog installed game_id=cs2 generation=1")) << svc_->stderr_text();
  EXPECT_EQ(effective_reason_of(ask(R"({"type":"set_route_profile","profile_id":"cs2","enabled":true})")),
            "no_game_traffic");
  logged_times(kArmed, 1);

  publish_catalog(2);
  ASSERT_TRUE(svc_->wait_for_stderr("catalog installed game_id=cs2 generation=2")) << svc_->stderr_text();
  logged_times("game capture armed game_id=cs2 generation=2", 1);
  EXPECT_EQ(reason(), "no_game_traffic");
  EXPECT_EQ(count(svc_->stderr_text(), kDisarmed), 0u) << svc_->stderr_text();
  EXPECT_EQ(count(svc_->stderr_text(), "catalog refresh interval ignored"), 0u);

  svc_->signal(SIGINT);
  EXPECT_EQ(svc_->wait(), 0) << svc_->stderr_text();
}

}  // namespace
}  // namespace tervik::service
