// The real tervik-bench v3field in a throw-away network namespace with the Linux capture: a fake control plane
// on the namespace's loopback, a fake QUIC relay behind the namespace's default route (in the second namespace),
// and a fake game exec'd under the name given with --game once the ready file appears. Needs root.
#include <signal.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "common/clock.hpp"
#include "intercept/nft/nft_tproxy_backend.hpp"
#include "json/reader.hpp"
#include "testing/child_process.hpp"
#include "testing/fake_control_plane.hpp"
#include "testing/fake_quic_relay.hpp"
#include "testing/netns.hpp"
#include "testing/nft_capture_pair.hpp"
#include "testing/test_ca.hpp"
#include "testing/wait.hpp"

namespace tervik::bench {
namespace {
namespace fs = std::filesystem;
using tervik::testing::NetnsPair;

constexpr const char* kBearer = "0123456789abcdefghijklmnopqrstuvwxyzABCD";
// The bench looks for the game by name on the whole machine: a name of this run's own, so that another run of this
// test at the same time (another checkout's) is not taken for a game that was already running.
const std::string kGame = fmt::format("fieldgame{}", ::getpid() % 100000);

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A started program that is killed and reaped whenever the test leaves.
struct Spawned {
  pid_t pid = -1;
  std::optional<int> status;
  ~Spawned() {
    if (pid > 0 && !status) {
      ::kill(pid, SIGKILL);
      (void)testing::wait_test_program(pid, status, std::chrono::seconds(30));
    }
  }
};

class FieldEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    pair_ = testing::nft_capture_pair(why);
    if (!pair_) GTEST_SKIP() << why;
    // The game side reaches everything beyond its link through the server side: that is where the relay is.
    (void)pair_->game_command(fmt::format("ip route add default via {}", pair_->server_ip_text()));

    std::string tmpl = "/tmp/tvk-field-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    pair_->in_server([&] {
      testing::FakeQuicRelayOptions options;
      options.ip_sans = {pair_->server_ip_text()};
      options.bind_address = pair_->server_ip_text();
      relay_ = std::make_unique<testing::FakeQuicRelay>(ca_, options);
    });
    pair_->in_game([&] { plane_ = std::make_unique<testing::FakeControlPlane>(ca_.issue_loopback_server()); });
    const std::uint64_t now = unix_ms_now();
    plane_->script_json(
        "/v3/routing/session",
        fmt::format(R"({{"session_id":"field-1","policy_version":1,"inventory_generation":1,"reason":"best_relay",)"
                    R"("primary":{{"role":"primary","ingress":{{"relay_id":11,"endpoint":"{}:{}",)"
                    R"("transport":"quic_datagram_v2","node_identity":"{}","region":"eu-west"}},)"
                    R"("egress_relay_id":11,"grant":"g-1","egress_options":[[0,11]]}},)"
                    R"("issued_at_ms":{},"valid_until_ms":{}}})",
                    pair_->server_ip_text(), relay_->endpoint().port(), relay_->fingerprint(), now, now + 3'600'000));
    plane_->script_json("/v3/routing/close", "{}");
  }
  void TearDown() override {
    game_.reset();
    bench_.reset();
    plane_.reset();
    relay_.reset();
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  std::string write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / name) << text;
    return (dir_ / name).string();
  }

  testing::TestCa ca_;
  std::unique_ptr<NetnsPair> pair_;
  std::unique_ptr<testing::FakeQuicRelay> relay_;
  std::unique_ptr<testing::FakeControlPlane> plane_;
  fs::path dir_;
  std::unique_ptr<Spawned> bench_;
  std::unique_ptr<Spawned> game_;
};

TEST_F(FieldEndToEnd, AGameStartedAfterReadyIsFollowedThroughTheRelayToAVerdict) {
  const auto client = ca_.issue_client();
  const std::string ready = (dir_ / "ready").string();
  const std::string report = (dir_ / "report.json").string();
  const std::vector<std::string> args = {"v3field",
                                         "--control",
                                         plane_->base_url(),
                                         "--control-ca",
                                         write("control-ca.pem", ca_.cert_pem()),
                                         "--bearer-file",
                                         write("bearer", std::string(kBearer) + "\n"),
                                         "--cert",
                                         write("client.pem", client.cert_pem),
                                         "--key",
                                         write("client.key", client.key_pem),
                                         "--relay-ca",
                                         write("relay-ca.pem", ca_.cert_pem()),
                                         "--game",
                                         kGame,
                                         "--profile",
                                         "fieldtest",
                                         "--secs",
                                         "2",
                                         "--wait-game",
                                         "60",
                                         "--ready-file",
                                         ready,
                                         "--out",
                                         report};
  const std::map<std::string, std::string> env = {{"SPDLOG_LEVEL", "debug"},
                                                  {"TERVIK_DATAPATH_BACKEND", "nft_tproxy_ipv4"}};
  const std::string bench_out = (dir_ / "bench.out").string();
  const std::string bench_err = (dir_ / "bench.err").string();
  bench_ = std::make_unique<Spawned>();
  pair_->in_game(
      [&] { bench_->pid = testing::spawn_test_program(TERVIK_BENCH_PATH, args, env, bench_out, bench_err); });

  // The person starts the game once told to: when the ready file appears, never earlier.
  const bool ready_seen = testing::eventually(
      [&] {
        return fs::exists(ready) ||
               testing::wait_test_program(bench_->pid, bench_->status, std::chrono::milliseconds(0)).has_value();
      },
      std::chrono::seconds(150));
  ASSERT_TRUE(ready_seen && fs::exists(ready)) << slurp(bench_err);
  const std::string armed_ms = slurp(ready);
  ASSERT_FALSE(armed_ms.empty());
  EXPECT_EQ(armed_ms.back(), '\n');

  const fs::path game_program = dir_ / kGame;
  fs::copy_file(TERVIK_BENCH_PATH, game_program);
  game_ = std::make_unique<Spawned>();
  pair_->in_game([&] {
    game_->pid = testing::spawn_test_program(
        game_program.string(),
        {"datapath", "--target", fmt::format("{}:9", pair_->server_ip_text()), "--pps", "50", "--secs", "600"}, {},
        "/dev/null", (dir_ / "game.err").string());
  });

  const auto ended = testing::wait_test_program(bench_->pid, bench_->status, std::chrono::seconds(150));
  ASSERT_TRUE(ended.has_value()) << slurp(bench_err);
  ASSERT_EQ(*ended, 0) << slurp(bench_err);

  const std::string out = slurp(bench_out);
  EXPECT_TRUE(
      out.starts_with(fmt::format("READY after {} ms: start {} now\n", armed_ms.substr(0, armed_ms.size() - 1), kGame)))
      << out;
  const auto parsed = json::parse_json(slurp(report));
  ASSERT_TRUE(parsed.has_value()) << slurp(report);
  const json::JsonValue& r = *parsed;
  EXPECT_EQ(r.find("kind")->as_string(), "v3field");
  EXPECT_EQ(r.find("params")->find("pid")->as_unsigned(), static_cast<std::uint64_t>(game_->pid));
  EXPECT_EQ(std::to_string(r.find("armed_ready_ms")->as_unsigned()) + "\n", armed_ms);
  EXPECT_TRUE(r.find("game_started_after_capture")->as_bool());
  EXPECT_GE(r.find("timeline")->items().size(), 1u) << out;
  EXPECT_GT(r.find("datapath")->find("overlay_bytes")->as_unsigned(), 0u) << slurp(report);
  EXPECT_EQ(r.find("effective")->find("relay_id")->as_unsigned(), 11u) << slurp(report);
  const json::JsonValue& acceptance = *r.find("acceptance");
  ASSERT_EQ(acceptance.find("overlay_bytes_pct_ge_99")->kind(), json::JsonKind::Bool) << slurp(report);
  EXPECT_TRUE(acceptance.find("game_started_after_capture")->as_bool());
  EXPECT_FALSE(acceptance.find("hold_timeouts")->is_null());
  EXPECT_FALSE(plane_->requests_to("/v3/routing/session").empty());
  EXPECT_FALSE(relay_->grants().empty());
}

}  // namespace
}  // namespace tervik::bench
