// The Linux capture on a real kernel, inside network namespaces the tests make: a forked game in the "game"
// namespace talks to a server in the "server" namespace; the test plays the session on the capture's channels.
// Needs root; skips with the reason otherwise.
#include "intercept/nft/nft_tproxy_backend.hpp"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "common/log.hpp"
#include "intercept/nft/nft_rules.hpp"
#include "intercept/nft/policy_route.hpp"
#include "testing/loop_thread.hpp"
#include "testing/netns.hpp"
#include "testing/thread_state.hpp"
#include "testing/udp_game.hpp"
#include "testing/wait.hpp"

namespace tervik::intercept {
namespace {

namespace fs = std::filesystem;
using testing::NetnsPair;
using testing::SeenServer;
using testing::UdpGame;

std::string ip_text(const std::array<std::uint8_t, 4>& a) {
  return fmt::format("{}.{}.{}.{}", a[0], a[1], a[2], a[3]);
}

// Plays the session: answers every captured datagram through the reply channel with "relayed|" + what the server
// address prefix and payload were.
class SessionPlayer {
 public:
  explicit SessionPlayer(std::shared_ptr<GameDatagramChannel> outbound) : outbound_(std::move(outbound)) {}
  ~SessionPlayer() {
    outbound_->close();
    if (thread_.joinable()) thread_.join();
  }
  void start(std::shared_ptr<GameDatagramChannel> replies) {
    thread_ = std::thread([this, replies] {
      Bytes d;
      while (outbound_->receive(d)) {
        if (d.size() < kEndpointPrefix) continue;
        seen_ += 1;
        const std::string text =
            fmt::format("relayed {}.{}.{}.{}:{}|", d[0], d[1], d[2], d[3], load_be16(d.data() + 4)) +
            std::string(d.begin() + kEndpointPrefix, d.end());
        Bytes reply(d.begin(), d.begin() + kEndpointPrefix);
        reply.insert(reply.end(), text.begin(), text.end());
        (void)replies->try_send(std::move(reply));
      }
    });
  }
  std::atomic<int> seen_{0};

 private:
  std::shared_ptr<GameDatagramChannel> outbound_;
  std::thread thread_;
};

class NftCapture : public ::testing::Test {
 protected:
  template <class F>
  auto run_game(F f) {
    std::optional<decltype(f())> out;
    pair_->in_game([&] { out.emplace(f()); });
    return std::move(*out);
  }

  void SetUp() override {
    std::string why;
    pair_ = NetnsPair::create(why);
    if (!pair_) GTEST_SKIP() << why;
    if (auto ok = run_game([] { return nft_tproxy_available(); }); !ok) GTEST_SKIP() << ok.error().message();
    pair_->in_server([&] { server_ = std::make_unique<SeenServer>(pair_->server_ip()); });
    pair_->in_game([&] { game_ = std::make_unique<UdpGame>(); });
    options_.cgroup_folder = fmt::format("halvora-capture-test-{}", ::getpid());
  }
  void TearDown() override {
    game_.reset();
    server_.reset();
    if (pair_) (void)remove_capture_cgroups(options_.cgroup_folder);
  }

  std::optional<testing::GameReply> send(int index, const std::string& text) {
    return game_->exchange(index, pair_->server_ip(), server_->port(), text);
  }
  std::string direct_seen(std::uint16_t port, const std::string& text) const {
    return fmt::format("{}:{}|{}", ip_text(pair_->game_ip()), port, text);
  }
  std::string our_state() const {
    return pair_->game_command("nft list tables; ip rule show; ip route show table 18518") +
           (fs::exists(fs::path(cgroup2_mount().value_or("/nonexistent")) / options_.cgroup_folder) ? "cgroup" : "");
  }

  std::unique_ptr<NetnsPair> pair_;
  std::unique_ptr<SeenServer> server_;
  std::unique_ptr<UdpGame> game_;
  NftTproxyOptions options_;
};

TEST_F(NftCapture, TheChosenSocketIsAnsweredAsTheServerAndEverythingElseStaysDirect) {
  const auto [a, port_a] = game_->open_socket();
  const auto [b, port_b] = game_->open_socket();
  ASSERT_GE(b, 0);
  auto direct = send(a, "hello");
  ASSERT_TRUE(direct.has_value());
  EXPECT_EQ(direct->text, direct_seen(port_a, "hello")) << "no capture yet: the server sees the game";

  NftTproxyBackend backend(static_cast<std::uint32_t>(::getpid()), options_);
  auto outbound = std::make_shared<GameDatagramChannel>(64);
  SessionPlayer session(outbound);
  auto started = run_game([&, port = port_a] {
    return backend.start_game_capture_op(static_cast<std::uint32_t>(game_->pid()), std::monostate{}, port, outbound,
                                         {});
  });
  ASSERT_TRUE(started.has_value()) << started.error().message();
  session.start(started->replies);

  const std::string listing = our_state();
  EXPECT_NE(listing.find("table inet halvora_capture_1"), std::string::npos) << listing;
  EXPECT_NE(listing.find("fwmark 0x48560000/0xffff0000 lookup 18518"), std::string::npos) << listing;
  EXPECT_NE(listing.find("local default dev lo"), std::string::npos) << listing;

  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const std::string text = fmt::format("ping{}", i);
    auto r = send(a, text);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->from_ip, pair_->server_ip()) << "answered as the server";
    EXPECT_EQ(r->from_port, server_->port());
    EXPECT_EQ(r->text, fmt::format("relayed {}:{}|{}", pair_->server_ip_text(), server_->port(), text));
  }
  EXPECT_EQ(session.seen_.load(), 3);
  auto other = send(b, "other");
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(other->text, direct_seen(port_b, "other")) << "the game's other socket is untouched";
  // The kernel finds the flow's own socket after the first datagram: only that one went through the listener.
  const auto rules = run_game([] { return capture_rules_text(); });
  EXPECT_NE(rules.ip_rules.find("18518: from all fwmark 0x48560000/0xffff0000 lookup 18518"), std::string::npos)
      << rules.ip_rules;
  EXPECT_NE(rules.nft_rules.find("tproxy ip to 127.0.0.1:"), std::string::npos) << rules.nft_rules;

  run_game([&] {
    started->guard.reset();
    return 0;
  });
  EXPECT_EQ(our_state().find("halvora"), std::string::npos);
  EXPECT_EQ(our_state().find("18518"), std::string::npos) << our_state();
  auto after = send(a, "again");
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->text, direct_seen(port_a, "again")) << "direct again after stop";
}

// A session that takes the game's datagrams on the capture's own thread and answers from it: nothing goes through
// either channel, and the game is answered as the server all the same.
class AnsweringHandler final : public GameDatagramHandler {
 public:
  bool take_game_datagram(ByteSpan d) override {
    if (d.size() < kEndpointPrefix) return false;
    thread = std::this_thread::get_id();
    Bytes reply(d.begin(), d.begin() + kEndpointPrefix);
    const std::string text = "direct|" + std::string(d.begin() + kEndpointPrefix, d.end());
    reply.insert(reply.end(), text.begin(), text.end());
    seen += 1;
    return guard != nullptr && guard->inject_reply(reply);
  }
  GameCaptureGuard* guard = nullptr;
  std::atomic<int> seen{0};
  std::atomic<std::thread::id> thread{};
};

// The service runs each capture's loop on its packet thread (an executor it hands the backend); without one the
// capture has a thread of its own. Either way the handler is called there.
TEST_F(NftCapture, AHandlerTakesTheGamesDatagramsOnTheCaptureThreadAndRepliesGoOutFromTheCallersThread) {
  for (const bool on_loop : {false, true}) {
    SCOPED_TRACE(on_loop ? "on an executor's thread" : "on its own thread");
    std::optional<testing::LoopThread> loop;
    NftTproxyOptions options = options_;
    if (on_loop) {
      loop.emplace([&](const std::function<void()>& f) { pair_->in_game(f); });
      options.loop = loop->executor();
    }
    const auto [a, port_a] = game_->open_socket();
    ASSERT_GE(a, 0);
    NftTproxyBackend backend(static_cast<std::uint32_t>(::getpid()), options);
    auto outbound = std::make_shared<GameDatagramChannel>(64);
    auto started = run_game([&, port = port_a] {
      return backend.start_game_capture_op(static_cast<std::uint32_t>(game_->pid()), std::monostate{}, port, outbound,
                                           {});
    });
    ASSERT_TRUE(started.has_value()) << started.error().message();
    EXPECT_TRUE(started->guard->injects_directly());
    EXPECT_EQ(testing::thread_state("hvz-nft-capture") == '?', on_loop) << "on an executor, no thread of its own";
    auto handler = std::make_shared<AnsweringHandler>();
    handler->guard = started->guard.get();
    ASSERT_TRUE(started->guard->hand_directly(handler));
    EXPECT_FALSE(started->guard->hand_directly(std::make_shared<AnsweringHandler>())) << "once only";

    // The first datagram comes through the listener, the later ones through the flow's own socket: both are handed
    // over.
    for (int i = 0; i < 3; ++i) {
      SCOPED_TRACE(i);
      const std::string text = fmt::format("tick{}", i);
      auto r = send(a, text);
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->from_ip, pair_->server_ip()) << "answered as the server";
      EXPECT_EQ(r->from_port, server_->port());
      EXPECT_EQ(r->text, "direct|" + text);
    }
    EXPECT_EQ(handler->seen.load(), 3);
    EXPECT_NE(handler->thread.load(), std::this_thread::get_id());
    if (on_loop) {
      EXPECT_EQ(handler->thread.load(), loop->id());
    }
    Bytes queued;
    EXPECT_FALSE(outbound->try_receive(queued)) << "nothing was queued for a bridge";

    // A reply for a server the game never sent to has no flow to leave from: dropped, and said so.
    Bytes stray{10, 0, 0, 99, 0, 53, 'x'};
    EXPECT_FALSE(started->guard->inject_reply(stray));
    EXPECT_FALSE(started->guard->inject_reply(Bytes{1, 2})) << "shorter than the server's endpoint";
    run_game([&] {
      started->guard.reset();
      return 0;
    });
    EXPECT_EQ(our_state().find("halvora"), std::string::npos) << "the stop undid the capture";
    auto after = send(a, "after");
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->text, direct_seen(port_a, "after")) << "direct again after the stop";
  }
}

TEST_F(NftCapture, WithoutALocalPortSocketsTheGameOpensLaterAreCapturedThroughItsCgroup) {
  const auto [a, port_a] = game_->open_socket();
  ASSERT_GE(a, 0);
  const auto origin = process_cgroup(static_cast<std::uint32_t>(game_->pid()));
  ASSERT_TRUE(origin.has_value());
  log::CaptureSink logs;
  NftTproxyBackend backend(static_cast<std::uint32_t>(::getpid()), options_);
  auto outbound = std::make_shared<GameDatagramChannel>(64);
  SessionPlayer session(outbound);
  auto started = run_game([&] {
    return backend.start_game_capture_op(static_cast<std::uint32_t>(game_->pid()), std::monostate{}, std::nullopt,
                                         outbound, {});
  });
  ASSERT_TRUE(started.has_value()) << started.error().message();
  session.start(started->replies);
  EXPECT_NE(process_cgroup(static_cast<std::uint32_t>(game_->pid()))->find(options_.cgroup_folder), std::string::npos);

  const auto [late, port_late] = game_->open_socket();
  ASSERT_GE(late, 0);
  for (const int s : {a, late}) {
    SCOPED_TRACE(s);
    auto r = send(s, "x");
    ASSERT_TRUE(r.has_value()) << our_state() << pair_->game_command("nft list ruleset");
    EXPECT_EQ(r->from_port, server_->port());
    EXPECT_TRUE(r->text.starts_with("relayed ")) << r->text;
  }
  {
    // Another process of the namespace at the same moment: untouched.
    std::optional<UdpGame> other;
    pair_->in_game([&] { other.emplace(); });
    const auto [o, port_o] = other->open_socket();
    auto r = other->exchange(o, pair_->server_ip(), server_->port(), "bystander");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->text, direct_seen(port_o, "bystander"));
  }
  EXPECT_FALSE(logs.find("capture cgroup lost: sockets the game opens from now on leave directly").has_value())
      << logs.text();
  run_game([&] {
    started->guard.reset();
    return 0;
  });
  EXPECT_EQ(process_cgroup(static_cast<std::uint32_t>(game_->pid())), origin) << "moved back where it came from";
  EXPECT_EQ(our_state(), pair_->game_command("nft list tables; ip rule show; ip route show table 18518"));
  EXPECT_EQ(our_state().find("cgroup"), std::string::npos);
  auto r = send(late, "direct");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->text, direct_seen(port_late, "direct"));
}

TEST_F(NftCapture, WhatACrashedServiceLeftIsRemovedByName) {
  const auto [a, port_a] = game_->open_socket();
  ASSERT_GE(a, 0);
  // A capture whose owner died where the kernel has no owned tables: its table, the fwmark rule and route, and
  // the dead service's folder with a leaf holding the game.
  auto left = run_game([&, port = port_a] {
    nft::CaptureRuleSpec spec;
    spec.slot = 7;
    spec.listener_port = 9;  // nobody listens: the game's datagrams are lost while this stays
    spec.source_ports = {port};
    auto t = nft::run_nft(nft::ruleset_text(spec, false));
    auto r = add_policy_route(nft::capture_policy_route());
    return t.has_value() && r.has_value();
  });
  ASSERT_TRUE(left);
  const auto mount = cgroup2_mount();
  ASSERT_TRUE(mount.has_value());
  const fs::path leaf = *mount / options_.cgroup_folder / "netns-1" / "svc-1-0" / "capture-7";
  fs::create_directories(leaf);
  std::ofstream(leaf / "cgroup.procs") << game_->pid();
  ASSERT_NE(process_cgroup(static_cast<std::uint32_t>(game_->pid()))->find("capture-7"), std::string::npos);
  EXPECT_FALSE(send(a, "lost").has_value()) << "diverted to nowhere while the leftovers stay";

  auto removed = run_game([&] { return remove_stale_capture_state(options_.cgroup_folder); });
  ASSERT_TRUE(removed.has_value()) << removed.error();
  EXPECT_EQ(removed->tables, 1u);
  EXPECT_EQ(removed->live_tables, 0u);
  EXPECT_EQ(removed->routes, 2u) << "the rule and the route";
  EXPECT_EQ(removed->cgroups, 4u) << "the leaf, the service's folder, the namespace's, ours";
  EXPECT_EQ(our_state().find("halvora"), std::string::npos);
  EXPECT_EQ(our_state().find("18518"), std::string::npos);
  EXPECT_EQ(our_state().find("cgroup"), std::string::npos);
  auto r = send(a, "back");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->text, direct_seen(port_a, "back"));
  auto again = run_game([&] { return remove_stale_capture_state(options_.cgroup_folder); });
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->tables + again->routes + again->cgroups, 0u) << "nothing left the second time";
}

// Two services on one machine: the start-up clean-up of one, in another network namespace or in the same one,
// removes only what a gone service left, and the running capture goes on diverting every socket of its game.
TEST_F(NftCapture, AnotherServicesStartUpCleanUpLeavesALiveCaptureAlone) {
  const auto [a, port_a] = game_->open_socket();
  ASSERT_GE(a, 0);
  log::CaptureSink logs;
  NftTproxyBackend backend(static_cast<std::uint32_t>(::getpid()), options_);
  auto outbound = std::make_shared<GameDatagramChannel>(64);
  SessionPlayer session(outbound);
  auto started = run_game([&] {
    return backend.start_game_capture_op(static_cast<std::uint32_t>(game_->pid()), std::monostate{}, std::nullopt,
                                         outbound, {});
  });
  ASSERT_TRUE(started.has_value()) << started.error().message();
  session.start(started->replies);
  const auto in_leaf = process_cgroup(static_cast<std::uint32_t>(game_->pid()));
  ASSERT_TRUE(in_leaf.has_value());
  ASSERT_NE(in_leaf->find("/capture-1"), std::string::npos) << *in_leaf;
  const auto mount = cgroup2_mount();
  ASSERT_TRUE(mount.has_value());
  const fs::path dead = *mount / options_.cgroup_folder / "netns-1" / "svc-1-0" / "capture-3";
  fs::create_directories(dead);

  const auto captured = [&](const char* why) {
    SCOPED_TRACE(why);
    EXPECT_EQ(process_cgroup(static_cast<std::uint32_t>(game_->pid())), in_leaf) << "the game stays in its leaf";
    const auto [late, port_late] = game_->open_socket();
    for (const int s : {a, late}) {
      auto r = send(s, why);
      ASSERT_TRUE(r.has_value()) << our_state();
      EXPECT_TRUE(r->text.starts_with("relayed ")) << r->text;
    }
  };
  // A service starting in the server namespace.
  std::optional<std::expected<StaleCaptureState, std::string>> other;
  pair_->in_server([&] { other.emplace(remove_stale_capture_state(options_.cgroup_folder)); });
  ASSERT_TRUE(other->has_value()) << other->error();
  EXPECT_EQ((*other)->cgroups, 3u) << "the gone service's leaf and folders, nothing of the live one";
  EXPECT_FALSE(fs::exists(dead.parent_path().parent_path()));
  captured("after another namespace's start-up");

  // A second service starting in the game's own namespace.
  auto same = run_game([&] { return remove_stale_capture_state(options_.cgroup_folder); });
  ASSERT_TRUE(same.has_value()) << same.error();
  EXPECT_EQ(same->tables, 0u);
  EXPECT_EQ(same->live_tables, 1u) << "the kernel keeps the live service's table for it";
  EXPECT_EQ(same->routes, 0u) << "the live table still needs the rule and route";
  EXPECT_EQ(same->cgroups, 0u);
  captured("after the same namespace's start-up");
  EXPECT_FALSE(logs.find("capture cgroup lost: sockets the game opens from now on leave directly").has_value())
      << logs.text();

  run_game([&] {
    started->guard.reset();
    return 0;
  });
  EXPECT_EQ(our_state().find("halvora"), std::string::npos) << our_state();
  EXPECT_EQ(our_state().find("cgroup"), std::string::npos) << our_state();
}

// A tool (or an older service) that takes the game out of its leaf, or removes the leaf too: the capture says so.
TEST_F(NftCapture, ACaptureWhoseGroupIsTakenAwaySaysSo) {
  const auto [a, port_a] = game_->open_socket();
  ASSERT_GE(a, 0);
  const auto mount = cgroup2_mount();
  ASSERT_TRUE(mount.has_value());
  NftTproxyBackend backend(static_cast<std::uint32_t>(::getpid()), options_);
  for (const bool remove_leaf : {false, true}) {
    SCOPED_TRACE(remove_leaf ? "moved out, leaf removed" : "moved out");
    log::CaptureSink logs;
    auto outbound = std::make_shared<GameDatagramChannel>(64);
    auto started = run_game([&] {
      return backend.start_game_capture_op(static_cast<std::uint32_t>(game_->pid()), std::monostate{}, std::nullopt,
                                           outbound, {});
    });
    ASSERT_TRUE(started.has_value()) << started.error().message();
    // The session listens from the start in one row, and only after the loss in the other: told at once then.
    std::mutex mu;
    std::vector<std::string> told;
    const auto listener = [&](const std::string& why) {
      std::lock_guard lock(mu);
      told.push_back(why);
    };
    if (!remove_leaf) started->guard->on_hold_lost(listener);
    const fs::path leaf = *mount / fs::path(*process_cgroup(static_cast<std::uint32_t>(game_->pid()))).relative_path();
    ASSERT_TRUE(fs::exists(leaf / "cgroup.procs")) << leaf;
    std::ofstream(*mount / "cgroup.procs") << game_->pid();
    if (remove_leaf) {
      ASSERT_TRUE(fs::remove(leaf));
    }

    ASSERT_TRUE(testing::eventually([&] {
      return logs.find("capture cgroup lost: sockets the game opens from now on leave directly").has_value();
    })) << logs.text();
    const std::string said = logs.text();
    EXPECT_NE(said.find(fmt::format("pid={}", game_->pid())), std::string::npos) << said;
    // With the leaf removed: its removal or the game's move, whichever the kernel told first.
    EXPECT_TRUE(said.find("reason=the game was moved to /") != std::string::npos ||
                (remove_leaf && said.find(fmt::format("reason={} was removed", leaf.string())) != std::string::npos))
        << said;
    if (remove_leaf) started->guard->on_hold_lost(listener);
    ASSERT_TRUE(testing::eventually([&] {
      std::lock_guard lock(mu);
      return !told.empty();
    }));
    {
      std::lock_guard lock(mu);
      EXPECT_EQ(told.size(), 1u);
      EXPECT_NE(said.find(fmt::format("reason={}", told.front())), std::string::npos) << said;
    }
    run_game([&] {
      started->guard.reset();
      return 0;
    });
    EXPECT_EQ(our_state().find("halvora"), std::string::npos) << our_state();
    EXPECT_EQ(our_state().find("cgroup"), std::string::npos) << our_state();
  }
}

// Another service in the same network namespace: its table keeps its slot and mark, this capture takes the next,
// and the shared rule and route stay for it when this capture stops.
TEST_F(NftCapture, ACaptureBesideAnotherServicesTableInTheSameNamespaceTakesTheNextSlot) {
  const auto [a, port_a] = game_->open_socket();
  ASSERT_GE(a, 0);
  nft::CaptureRuleSpec theirs;
  theirs.slot = 1;
  theirs.listener_port = 9;
  theirs.source_ports = {9};
  auto other = run_game([] { return nft::CaptureTable::open(1); });  // its own socket, as another process's
  ASSERT_TRUE(other.has_value()) << other.error();
  ASSERT_TRUE(run_game([&] { return (*other)->install(theirs); }).has_value());

  NftTproxyBackend backend(static_cast<std::uint32_t>(::getpid()), options_);
  auto outbound = std::make_shared<GameDatagramChannel>(64);
  SessionPlayer session(outbound);
  auto started = run_game([&, port = port_a] {
    return backend.start_game_capture_op(static_cast<std::uint32_t>(game_->pid()), std::monostate{}, port, outbound,
                                         {});
  });
  ASSERT_TRUE(started.has_value()) << started.error().message();
  session.start(started->replies);
  EXPECT_NE(our_state().find("table inet halvora_capture_2"), std::string::npos) << our_state();
  auto r = send(a, "beside");
  ASSERT_TRUE(r.has_value()) << our_state();
  EXPECT_TRUE(r->text.starts_with("relayed ")) << r->text;

  run_game([&] {
    started->guard.reset();
    return 0;
  });
  const std::string left = our_state();
  EXPECT_EQ(left.find("halvora_capture_2"), std::string::npos) << left;
  EXPECT_NE(left.find("halvora_capture_1"), std::string::npos) << left;
  EXPECT_NE(left.find("fwmark 0x48560000/0xffff0000 lookup 18518"), std::string::npos) << "still needed: " << left;
  other->reset();
  EXPECT_TRUE(run_game([&] { return remove_stale_capture_state(options_.cgroup_folder); }).has_value());
  EXPECT_EQ(our_state().find("18518"), std::string::npos) << our_state();
}

// The table belongs to the socket that made it: no other socket may change or delete it, and it goes with it.
TEST_F(NftCapture, TheCaptureTableIsOwnedByItsSocket) {
  nft::CaptureRuleSpec spec;
  spec.slot = 9;
  spec.listener_port = 9;
  spec.source_ports = {9};
  auto table = run_game([] { return nft::CaptureTable::open(9); });
  ASSERT_TRUE(table.has_value()) << table.error();
  ASSERT_TRUE(run_game([&] { return (*table)->install(spec); }).has_value());
  ASSERT_TRUE(run_game([&] { return (*table)->install(spec); }).has_value()) << "replaced in place";
  EXPECT_TRUE((*table)->owned()) << "this kernel has owned tables";
  EXPECT_NE(pair_->game_command("nft list table inet halvora_capture_9").find("flags owner"), std::string::npos);
  const auto foreign = run_game([] { return nft::run_nft("delete table inet halvora_capture_9"); });
  ASSERT_FALSE(foreign.has_value());
  EXPECT_NE(foreign.error().find("Operation not permitted"), std::string::npos) << foreign.error();
  const auto replaced = run_game([&] { return nft::run_nft(nft::ruleset_text(spec)); });
  EXPECT_FALSE(replaced.has_value()) << "another socket cannot take the name over";
  table->reset();
  EXPECT_EQ(our_state().find("halvora"), std::string::npos) << our_state();
}

TEST_F(NftCapture, RefusedStartsLeaveNothingBehind) {
  const auto [a, port_a] = game_->open_socket();
  ASSERT_GE(a, 0);
  NftTproxyBackend backend(static_cast<std::uint32_t>(::getpid()), options_);
  const auto game = static_cast<std::uint32_t>(game_->pid());
  struct Row {
    const char* why;
    std::uint32_t pid;
    GameServerAddress server;
    std::optional<std::uint16_t> local_port;
    std::vector<std::uint16_t> excluded;
    std::string message;
  };
  const Row rows[] = {
      {"IPv6 server",
       game,
       Ipv6Endpoint{{0x20, 0x01}, 5},
       std::nullopt,
       {},
       "I/O error: IPv6 game flow is unsupported"},
      {"a server on loopback, which the output chain never sees",
       game,
       Ipv4Endpoint{{127, 0, 0, 1}, 7777},
       std::nullopt,
       {},
       "I/O error: game_addr 127.0.0.1:7777 is a loopback address, which the Linux capture never sees"},
      {"anywhere on 127/8",
       game,
       Ipv4Endpoint{{127, 200, 3, 4}, 9},
       port_a,
       {},
       "I/O error: game_addr 127.200.3.4:9 is a loopback address, which the Linux capture never sees"},
      {"the IPv6 loopback",
       game,
       Ipv6Endpoint{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 7777},
       std::nullopt,
       {},
       "I/O error: game_addr [::1]:7777 is a loopback address, which the Linux capture never sees"},
      {"a local port the game does not hold",
       game,
       std::monostate{},
       static_cast<std::uint16_t>(port_a + 1),
       {},
       "I/O error: game has no exclusively owned eligible UDP port"},
      {"its only port excluded",
       game,
       std::monostate{},
       port_a,
       {port_a},
       "I/O error: game has no exclusively owned eligible UDP port"},
      {"a process that is gone",
       0x7ffffff0u,
       std::monostate{},
       std::nullopt,
       {},
       "process 2147483632 not found or exited"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.why);
    auto started = run_game([&] {
      return backend.start_game_capture_op(r.pid, r.server, r.local_port, std::make_shared<GameDatagramChannel>(8),
                                           r.excluded);
    });
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error().message(), r.message);
    EXPECT_EQ(backend.capture_count(), 0u);
  }
  EXPECT_EQ(our_state().find("halvora"), std::string::npos);
}

TEST_F(NftCapture, WithoutNetAdminTheLinuxCapabilitiesErrorNamesIt) {
  auto result = run_game([] {
    // Capabilities are per thread: drop CAP_NET_ADMIN on this namespace thread only.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    (void)::syscall(SYS_capget, &header, data);
    data[CAP_NET_ADMIN / 32].effective &= ~(1u << (CAP_NET_ADMIN % 32));
    (void)::syscall(SYS_capset, &header, data);
    return nft_tproxy_available();
  });
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "insufficient Linux capabilities: required CAP_NET_ADMIN, missing CAP_NET_ADMIN");
}

}  // namespace
}  // namespace tervik::intercept
