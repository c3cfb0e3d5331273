#include "intercept/game_capture.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "intercept/interception_backend.hpp"
#include "intercept/ipv4_udp.hpp"

namespace tervik::intercept {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using platform::SimDivertEngine;

constexpr std::uint32_t kGame = 100;
constexpr Ipv4Bytes kServer{93, 184, 216, 34};
constexpr std::uint32_t kServerNum = 0x5DB8D822;

ByteSpan text(const char* s) { return {reinterpret_cast<const std::uint8_t*>(s), std::strlen(s)}; }

class GameCaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine = std::make_shared<SimDivertEngine>();
    SimDivertEngine::install(engine);
    dir = fs::temp_directory_path() / ("game-capture-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir / "bin");
    ASSERT_TRUE(write_full_library(dir / "bin" / "WinDivert.dll"));
    options.library.program_dir = dir / "bin";
    options.library.install_path = dir / "missing" / "WinDivert.dll";
    options.owner_table = [e = engine](std::uint8_t* b, std::uint32_t* size) { return e->udp_table(b, size); };
    outbound = std::make_shared<GameDatagramChannel>(64);
  }
  void TearDown() override { fs::remove_all(dir); }

  auto start(GameServerAddress server = std::monostate{}, std::optional<std::uint16_t> local = std::nullopt) {
    auto started = start_windivert_game_capture(kGame, server, local, outbound, excluded, options);
    if (started) replies = started->replies;
    return started;
  }
  Bytes next_outbound() {
    Bytes d;
    for (int i = 0; i < 5000; ++i) {
      if (outbound->try_receive(d)) return d;
      std::this_thread::sleep_for(1ms);
    }
    return {};
  }

  static bool write_full_library(const fs::path& p) {
    return platform::write_divert_library_for_test(
        p, {"WinDivertOpen", "WinDivertRecv", "WinDivertSend", "WinDivertShutdown", "WinDivertClose",
            "WinDivertHelperCalcChecksums"});
  }
  std::shared_ptr<SimDivertEngine> engine;
  fs::path dir;
  GameCaptureOptions options;
  std::shared_ptr<GameDatagramChannel> outbound, replies;
  std::vector<std::uint16_t> excluded{53, 80, 443, 853};
};

TEST_F(GameCaptureTest, MovesDatagramsBothWays) {
  ASSERT_TRUE(engine->bind(kGame, 27015));
  auto guard = start();
  ASSERT_TRUE(guard) << guard.error().message();
  ASSERT_TRUE(replies);
  EXPECT_EQ(engine->opened_filters().back(),
            "N:outbound and ip and udp and !fragment and !loopback and (udp.SrcPort == 27015)");

  engine->send(kGame, 27015, kServerNum, 27016, text("hi"));
  const Bytes d = next_outbound();
  ASSERT_EQ(d.size(), 8u);
  EXPECT_EQ(Bytes(d.begin(), d.begin() + 4), Bytes(kServer.begin(), kServer.end()));
  EXPECT_EQ(load_be16(d.data() + 4), 27016);
  EXPECT_EQ(d[6], 'h');

  Bytes reply{93, 184, 216, 34, 0x69, 0x88, 'p', 'o', 'n', 'g'};
  ASSERT_EQ(replies->try_send(reply), platform::SendResult::Sent);
  ASSERT_TRUE(engine->wait_delivered(1, 10'000));
  const auto in = engine->take_delivered();
  const auto parsed = parse_ipv4_udp(in[0].bytes, 0);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->endpoints.src_addr, kServer);
  EXPECT_EQ(parsed->endpoints.src_port, 27016);
  EXPECT_EQ(parsed->endpoints.dst_port, 27015);
  EXPECT_EQ(load_be16(in[0].bytes.data() + 6), 0x4000);
  EXPECT_TRUE(platform::ipv4_header_checksum_ok(in[0].bytes));
  EXPECT_TRUE(platform::udp_checksum_ok(in[0].bytes));

  guard->guard.reset();  // shuts the handle down and joins both threads before closing it
  const auto c = engine->counters();
  EXPECT_EQ(c.open_handles, 0u);
  EXPECT_EQ(c.calls_on_closed_handles, 0u);
}

TEST_F(GameCaptureTest, KnownDestinationFromAnotherSocketPassesThrough) {
  ASSERT_TRUE(engine->bind(kGame, 27015));
  ASSERT_TRUE(engine->bind(kGame, 27020));
  auto guard = start();
  ASSERT_TRUE(guard);
  engine->send(kGame, 27015, kServerNum, 27016, text("a"));
  ASSERT_EQ(next_outbound().size(), 7u);
  engine->send(kGame, 27020, kServerNum, 27016, text("b"));
  ASSERT_TRUE(engine->wait_network(1, 10'000));
  const auto out = engine->take_network();
  EXPECT_EQ(load_be16(out[0].bytes.data() + 20), 27020);
  Bytes none;
  EXPECT_FALSE(outbound->try_receive(none));
}

TEST_F(GameCaptureTest, FlowTableHoldsAtMost1024Destinations) {
  ASSERT_TRUE(engine->bind(kGame, 27015));
  auto chan = std::make_shared<GameDatagramChannel>(2048);
  // A server address of 0.0.0.0:0 is no fixed destination.
  auto guard = start_windivert_game_capture(kGame, Ipv4Endpoint{}, std::nullopt, chan, excluded, options);
  ASSERT_TRUE(guard);
  std::size_t forwarded = 0;
  for (std::uint32_t i = 0; i < 1025; ++i) engine->send(kGame, 27015, kServerNum + i, 27016, text("x"));
  ASSERT_TRUE(engine->wait_network(1, 10'000));
  Bytes d;
  while (chan->try_receive(d)) ++forwarded;
  EXPECT_EQ(forwarded, 1024u);
  const auto out = engine->take_network();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(load_be32(out[0].bytes.data() + 16), kServerNum + 1024);
}

TEST_F(GameCaptureTest, StartFailures) {
  struct Row {
    std::function<void()> setup;
    GameServerAddress server;
    const char* text;
  } rows[] = {
      {[] {}, std::monostate{}, "I/O error: game has no exclusively owned eligible UDP port"},
      {[&] { ASSERT_TRUE(engine->bind(kGame, 443)); }, std::monostate{},
       "I/O error: game has no exclusively owned eligible UDP port"},
      {[&] { ASSERT_TRUE(engine->bind(kGame, 27015)); }, Ipv6Endpoint{{}, 5},
       "I/O error: IPv6 game flow is unsupported"},
      {[&] { engine->fail_opens(platform::win32::kAccessDenied); }, std::monostate{},
       "I/O error: Access is denied. (0x80070005)"},
      {[&] { ASSERT_TRUE(platform::write_divert_library_for_test(dir / "bin" / "WinDivert.dll", {"WinDivertOpen"})); },
       std::monostate{}, "I/O error: WinDivert.dll missing required export symbols"},
      {[&] { fs::remove(dir / "bin" / "WinDivert.dll"); }, std::monostate{},
       "I/O error: WinDivert.dll not found. Please ensure WinDivert is installed."},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.text);
    r.setup();
    auto g = start(r.server);
    ASSERT_FALSE(g);
    EXPECT_EQ(g.error().message(), r.text);
  }
  EXPECT_EQ(engine->counters().open_handles, 0u);
}

TEST_F(GameCaptureTest, LibraryComesOnlyFromTheProgramFolderOrAnAbsoluteInstallPath) {
  ASSERT_TRUE(engine->bind(kGame, 27015));
  // A library in the working folder is never loaded.
  fs::remove(dir / "bin" / "WinDivert.dll");
  ASSERT_TRUE(write_full_library(dir / "WinDivert.dll"));
  const auto cwd = fs::current_path();
  fs::current_path(dir);
  options.library.install_path = "WinDivert.dll";  // relative: refused
  auto g = start();
  fs::current_path(cwd);
  ASSERT_FALSE(g);
  EXPECT_EQ(divert_library_candidates(options.library), std::vector<fs::path>{dir / "bin" / "WinDivert.dll"});
  // The absolute install path is the second candidate.
  options.library.install_path = dir / "WinDivert.dll";
  g = start();
  ASSERT_TRUE(g) << g.error().message();
  options.library.program_dir = fs::path("bin");  // a relative program folder is not used either
  EXPECT_EQ(divert_library_candidates(options.library), std::vector<fs::path>{dir / "WinDivert.dll"});
}

TEST_F(GameCaptureTest, BackendOperationStartsTheCapture) {
  auto backend = new_windivert_backend(1, 120s);
  // No library sits in the test program's folder or the install path: the operation reports it.
  ASSERT_TRUE(engine->bind(kGame, 27015));
  auto g = backend->start_game_capture_op(kGame, std::monostate{}, std::nullopt, outbound, excluded);
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().message(), "I/O error: WinDivert.dll not found. Please ensure WinDivert is installed.");
}

}  // namespace
}  // namespace tervik::intercept
