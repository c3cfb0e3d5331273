#include "hub/route_profile_store.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "common/log.hpp"
#include "common/temp_dir_for_test.hpp"
#include "ipc/response.hpp"

namespace tervik::hub {
namespace {
namespace fs = std::filesystem;

class HandClock final : public Clock {
 public:
  [[nodiscard]] MonoTime mono_now() const override { return MonoTime{}; }
  [[nodiscard]] std::uint64_t unix_ms() const override { return ms; }
  std::uint64_t ms = 1'000;
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

RouteProfileSettings policy_on() {
  RouteProfileSettings s;
  s.route_policy_v2 = true;
  return s;
}

// The reply's summary; fails the test for any other reply.
ipc::RouteProfileSummary profile_of(const ipc::IpcResponse& r) {
  const auto* p = std::get_if<ipc::IpcResponse::RouteProfile>(&r.kind);
  EXPECT_NE(p, nullptr) << ipc::encode_ipc_response(r);
  return p ? p->summary : ipc::RouteProfileSummary{};
}

std::string error_of(const ipc::IpcResponse& r) {
  const auto* e = std::get_if<ipc::IpcResponse::Error>(&r.kind);
  EXPECT_NE(e, nullptr) << ipc::encode_ipc_response(r);
  if (!e) return {};
  EXPECT_EQ(e->code, e->message);
  return e->code;
}

ipc::IpcRequest::SetRoutePreferences prefs_request(std::string id) {
  ipc::IpcRequest::SetRoutePreferences r;
  r.profile_id = std::move(id);
  return r;
}

TEST(RouteProfileStore, LoadsIdsTrimmedOnceEachAndFallsBackToCs2) {
  HandClock clock;
  struct Case {
    std::vector<std::string> ids;
    std::vector<std::string> loaded;
  };
  const Case cases[] = {
      {{" cs2 ", "", "cs2", "dota2"}, {"cs2", "dota2"}},
      {{}, {"cs2"}},
      {{" ", ""}, {"cs2"}},
  };
  for (const Case& c : cases) {
    RouteProfileStore store(std::nullopt, c.ids, policy_on(), clock);
    EXPECT_EQ(store.ids(), c.loaded);
    const auto list = std::get<ipc::IpcResponse::RouteProfiles>(store.list_route_profiles().kind);
    ASSERT_EQ(list.profiles.size(), c.loaded.size());
    for (std::size_t i = 0; i < c.loaded.size(); ++i) EXPECT_EQ(list.profiles[i].profile_id, c.loaded[i]);
  }
}

TEST(RouteProfileStore, InitialStateOfAProfile) {
  TempDirForTest dir;
  HandClock clock;
  clock.ms = 1234;
  RouteProfileSettings settings = policy_on();
  settings.defaults.multi_internet = ipc::MultiInternetMode::automatic();
  RouteProfileStore store(dir.path(), {"cs2"}, settings, clock);
  const ipc::RouteProfileSummary s = profile_of(store.get_route_profile("cs2"));
  EXPECT_FALSE(s.enabled);
  EXPECT_EQ(s.mode, "direct");
  EXPECT_EQ(s.reason, "cold_cache");
  EXPECT_FALSE(s.scope || s.observed_at_ms || s.diagnostics);
  ASSERT_TRUE(s.effective);
  EXPECT_EQ(s.effective->mode, ipc::EffectiveRouteMode::Idle);
  EXPECT_EQ(s.effective->since_ms, 1234u);
  EXPECT_EQ(s.effective->reason, "profile_disabled");
  EXPECT_EQ(s.exit_scope, ipc::ExitScope::automatic());
  EXPECT_TRUE(s.dual_route);
  EXPECT_EQ(s.dual_route_mode, domain::DualRouteMode::Adaptive);
  EXPECT_EQ(s.multi_internet, ipc::MultiInternetMode::automatic());
  EXPECT_TRUE(fs::is_empty(dir.path())) << "loading creates no file";
}

TEST(RouteProfileStore, SwitchFileIsWrittenRemovedAndReloaded) {
  TempDirForTest dir;
  HandClock clock;
  const fs::path file = dir / "cs2-routing.enabled";
  {
    RouteProfileStore store(dir.path(), {"cs2"}, policy_on(), clock);
    ChangeSignal::Subscription sub(store.find("cs2")->changed);
    clock.ms = 5'000;
    ipc::RouteProfileSummary on = profile_of(store.set_route_profile("cs2", true));
    EXPECT_TRUE(on.enabled);
    EXPECT_EQ(on.effective->reason, "no_game_traffic");
    EXPECT_EQ(on.effective->since_ms, 5'000u);
    EXPECT_EQ(slurp(file), "2\n");
    EXPECT_FALSE(fs::exists(dir / "cs2-routing.enabled.tmp"));
    EXPECT_TRUE(sub.changed());

    clock.ms = 6'000;  // switching on again changes nothing of the route, not even its instant
    on = profile_of(store.set_route_profile("cs2", true));
    EXPECT_EQ(on.effective->since_ms, 5'000u);
  }
  {
    RouteProfileStore reloaded(dir.path(), {"cs2"}, policy_on(), clock);
    const ipc::RouteProfileSummary s = profile_of(reloaded.get_route_profile("cs2"));
    EXPECT_TRUE(s.enabled);
    EXPECT_EQ(s.effective->reason, "no_game_traffic");

    const ipc::RouteProfileSummary off = profile_of(reloaded.set_route_profile("cs2", false));
    EXPECT_FALSE(off.enabled);
    EXPECT_EQ(off.mode, "direct");
    EXPECT_EQ(off.reason, "profile_disabled");
    EXPECT_EQ(off.effective->reason, "profile_disabled");
    EXPECT_FALSE(fs::exists(file));
    // Off again while the file is already gone: still a success.
    EXPECT_FALSE(profile_of(reloaded.set_route_profile("cs2", false)).enabled);
  }
  RouteProfileStore again(dir.path(), {"cs2"}, policy_on(), clock);
  EXPECT_FALSE(profile_of(again.get_route_profile("cs2")).enabled);
}

TEST(RouteProfileStore, SwitchIsALinkFollowedRegularFile) {
  TempDirForTest dir;
  HandClock clock;
  struct Case {
    const char* why;
    void (*make)(const fs::path& dir);
    bool enabled;
  };
  const Case cases[] = {
      {"link to a regular file",
       [](const fs::path& d) {
         std::ofstream(d / "real") << "";
         fs::create_symlink(d / "real", d / "cs2-routing.enabled");
       },
       true},
      {"dangling link", [](const fs::path& d) { fs::create_symlink(d / "nowhere", d / "cs2-routing.enabled"); }, false},
      {"folder", [](const fs::path& d) { fs::create_directory(d / "cs2-routing.enabled"); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    TempDirForTest case_dir;
    c.make(case_dir.path());
    RouteProfileStore store(case_dir.path(), {"cs2"}, policy_on(), clock);
    EXPECT_EQ(profile_of(store.get_route_profile("cs2")).enabled, c.enabled);
  }
}

TEST(RouteProfileStore, PolicyOffAndUnknownIdsAnswerTheirCodes) {
  TempDirForTest dir;
  HandClock clock;
  std::ofstream(dir / "cs2-routing.enabled") << "2\n";
  RouteProfileStore off(dir.path(), {"cs2"}, RouteProfileSettings{}, clock);
  const ipc::RouteProfileSummary s = profile_of(off.get_route_profile("cs2"));
  EXPECT_FALSE(s.enabled) << "a switch file does not count while automatic routing is not offered";
  EXPECT_EQ(s.effective->reason, "automatic_routing_unavailable");
  EXPECT_EQ(error_of(off.set_route_profile("cs2", true)), "incompatible_client");
  auto r = prefs_request("cs2");
  r.dual_route = false;
  EXPECT_FALSE(profile_of(off.set_route_preferences(r)).dual_route) << "preferences do not ask the policy";

  RouteProfileStore on(dir.path(), {"cs2"}, policy_on(), clock);
  EXPECT_EQ(error_of(on.set_route_profile("valorant", true)), "incompatible_client");
  EXPECT_EQ(error_of(on.get_route_profile("valorant")), "unknown_profile");
  EXPECT_EQ(error_of(on.set_route_preferences(prefs_request("valorant"))), "unknown_profile");
}

TEST(RouteProfileStore, IdsThatCannotNameAFileAreNeverStored) {
  TempDirForTest dir;
  HandClock clock;
  const std::string long_id(65, 'a');
  RouteProfileStore store(dir.path(), {"my game", long_id, std::string(64, 'b')}, policy_on(), clock);
  EXPECT_FALSE(store.find("my game")->enabled_path);
  EXPECT_FALSE(store.find(long_id)->prefs_path);
  EXPECT_TRUE(store.find(std::string(64, 'b'))->prefs_path);
  for (const std::string& id : {std::string("my game"), long_id}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(error_of(store.set_route_profile(id, true)), "profile_storage_unavailable");
    auto r = prefs_request(id);
    r.dual_route_mode = domain::DualRouteMode::Off;
    EXPECT_EQ(profile_of(store.set_route_preferences(r)).dual_route_mode, domain::DualRouteMode::Off);
  }
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(RouteProfileStore, PreferencesFileIsWrittenByteForByteAndReloaded) {
  TempDirForTest dir;
  HandClock clock;
  {
    RouteProfileStore store(dir.path(), {"cs2"}, policy_on(), clock);
    auto r = prefs_request("cs2");
    r.exit_scope = ipc::ExitScope::region("BR");
    r.multi_internet = ipc::MultiInternetMode::automatic();
    const ipc::RouteProfileSummary s = profile_of(store.set_route_preferences(r));
    EXPECT_EQ(s.exit_scope, ipc::ExitScope::region("BR"));
    EXPECT_EQ(
        slurp(dir / "cs2-prefs.json"),
        R"({"exit_scope":{"region":"BR"},"dual_route":true,"dual_route_mode":"adaptive","multi_internet":"auto"})");
    EXPECT_FALSE(fs::exists(dir / "cs2-prefs.json.tmp"));

    r = prefs_request("cs2");
    r.multi_internet = ipc::MultiInternetMode::interface("  Wi-Fi 2 ");
    r.dual_route = false;
    EXPECT_EQ(profile_of(store.set_route_preferences(r)).multi_internet, ipc::MultiInternetMode::interface("Wi-Fi 2"));
    EXPECT_EQ(slurp(dir / "cs2-prefs.json"),
              R"({"exit_scope":{"region":"BR"},"dual_route":false,"dual_route_mode":"off",)"
              R"("multi_internet":{"interface":"Wi-Fi 2"}})");
  }
  RouteProfileStore reloaded(dir.path(), {"cs2"}, policy_on(), clock);
  const ipc::RouteProfileSummary s = profile_of(reloaded.get_route_profile("cs2"));
  EXPECT_EQ(s.exit_scope, ipc::ExitScope::region("BR"));
  EXPECT_FALSE(s.dual_route);
  EXPECT_EQ(s.dual_route_mode, domain::DualRouteMode::Off);
  EXPECT_EQ(s.multi_internet, ipc::MultiInternetMode::interface("Wi-Fi 2"));

  // A request with only the id changes nothing, yet rewrites the file from the state and publishes.
  fs::remove(dir / "cs2-prefs.json");
  ChangeSignal::Subscription sub(reloaded.find("cs2")->changed);
  EXPECT_EQ(profile_of(reloaded.set_route_preferences(prefs_request("cs2"))), s);
  EXPECT_TRUE(sub.changed());
  EXPECT_TRUE(fs::exists(dir / "cs2-prefs.json"));
}

TEST(RouteProfileStore, PreferenceUpdateRules) {
  HandClock clock;
  struct Case {
    const char* why;
    void (*fill)(ipc::IpcRequest::SetRoutePreferences& r);
    const char* error;  // nullptr: accepted
    void (*check)(const ipc::RouteProfileSummary& s);
  };
  const Case cases[] = {
      {"dual_route true alone gives always", [](auto& r) { r.dual_route = true; }, nullptr,
       [](const ipc::RouteProfileSummary& s) {
         EXPECT_EQ(s.dual_route_mode, domain::DualRouteMode::Always);
         EXPECT_TRUE(s.dual_route);
       }},
      {"the mode wins over dual_route",
       [](auto& r) {
         r.dual_route = false;
         r.dual_route_mode = domain::DualRouteMode::Adaptive;
       },
       nullptr,
       [](const ipc::RouteProfileSummary& s) {
         EXPECT_EQ(s.dual_route_mode, domain::DualRouteMode::Adaptive);
         EXPECT_TRUE(s.dual_route);
       }},
      {"a region is checked trimmed and kept as received",
       [](auto& r) { r.exit_scope = ipc::ExitScope::region(" EU "); }, nullptr,
       [](const ipc::RouteProfileSummary& s) { EXPECT_EQ(s.exit_scope, ipc::ExitScope::region(" EU ")); }},
      {"an interface name is stored trimmed",
       [](auto& r) { r.multi_internet = ipc::MultiInternetMode::interface(" eth1 "); }, nullptr,
       [](const ipc::RouteProfileSummary& s) {
         EXPECT_EQ(s.multi_internet, ipc::MultiInternetMode::interface("eth1"));
       }},
      {"interface name of 129 bytes",
       [](auto& r) {
         r.multi_internet = ipc::MultiInternetMode::interface(std::string(129, 'x'));
         r.dual_route = false;
       },
       "invalid_preferences", nullptr},
      {"interface name holding a tab", [](auto& r) { r.multi_internet = ipc::MultiInternetMode::interface("eth\t1"); },
       "invalid_preferences", nullptr},
      {"blank interface name", [](auto& r) { r.multi_internet = ipc::MultiInternetMode::interface("  "); },
       "invalid_preferences", nullptr},
      {"site 0",
       [](auto& r) {
         r.exit_scope = ipc::ExitScope::fixed_pop(0);
         r.dual_route = false;
       },
       "invalid_preferences", nullptr},
      {"region of 33 characters", [](auto& r) { r.exit_scope = ipc::ExitScope::continent(std::string(33, 'E')); },
       "invalid_preferences", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    TempDirForTest dir;
    RouteProfileStore store(dir.path(), {"cs2"}, policy_on(), clock);
    const ipc::RouteProfileSummary before = *store.summary("cs2");
    auto r = prefs_request("cs2");
    c.fill(r);
    const ipc::IpcResponse reply = store.set_route_preferences(r);
    if (c.error) {
      EXPECT_EQ(error_of(reply), c.error);
      EXPECT_EQ(*store.summary("cs2"), before) << "nothing changed";
      EXPECT_FALSE(fs::exists(dir / "cs2-prefs.json"));
    } else {
      c.check(profile_of(reply));
    }
  }
}

TEST(RouteProfileStore, StorageFailuresAreAnsweredOrLoggedNamingTheFile) {
  // Folders standing where the files or their temporaries go: writes fail even for root.
  TempDirForTest dir;
  HandClock clock;
  RouteProfileStore store(dir.path(), {"cs2"}, policy_on(), clock);
  log::CaptureSink logs;

  fs::create_directories(dir / "cs2-prefs.json.tmp" / "inside");
  auto r = prefs_request("cs2");
  r.dual_route_mode = domain::DualRouteMode::Always;
  EXPECT_EQ(profile_of(store.set_route_preferences(r)).dual_route_mode, domain::DualRouteMode::Always)
      << "the request succeeds and the new values stay in force";
  const auto warning = logs.find("cannot persist route preferences");
  ASSERT_TRUE(warning.has_value()) << logs.text();
  EXPECT_EQ(warning->level, log::Level::warn);
  EXPECT_EQ(warning->field("file"), (dir / "cs2-prefs.json").string());
  EXPECT_TRUE(warning->field("error").has_value());
  EXPECT_FALSE(fs::exists(dir / "cs2-prefs.json"));

  fs::create_directories(dir / "cs2-routing.enabled.tmp" / "inside");
  EXPECT_EQ(error_of(store.set_route_profile("cs2", true)), "profile_storage_unavailable");
  EXPECT_FALSE(profile_of(store.get_route_profile("cs2")).enabled) << "state unchanged";

  fs::create_directories(dir / "cs2-routing.enabled" / "inside");  // cannot be removed
  EXPECT_EQ(error_of(store.set_route_profile("cs2", false)), "profile_storage_unavailable");
  EXPECT_TRUE(logs.find("cannot remove route profile switch").has_value());
}

TEST(RouteProfileStore, BaseFolderThatIsAFile) {
  TempDirForTest dir;
  HandClock clock;
  std::ofstream(dir / "not-a-folder") << "x";
  RouteProfileStore store(dir / "not-a-folder", {"cs2"}, policy_on(), clock);
  log::CaptureSink logs;
  EXPECT_EQ(error_of(store.set_route_profile("cs2", true)), "profile_storage_unavailable");
  auto r = prefs_request("cs2");
  r.dual_route = false;
  EXPECT_FALSE(profile_of(store.set_route_preferences(r)).dual_route);
  EXPECT_TRUE(logs.find("cannot persist route preferences").has_value()) << logs.text();
}

TEST(RouteProfileStore, StoreRoutePlanKeepsTheInstantOfAnEqualRoute) {
  RouteProfileState s;
  s.effective.since_ms = 10;
  s.effective.reason = "no_game_traffic";
  ipc::EffectiveRoute same = s.effective;
  same.since_ms = 99;
  store_route_plan(s, same);
  EXPECT_EQ(s.effective.since_ms, 10u);
  ipc::EffectiveRoute other = same;
  other.reason = "profile_disabled";
  store_route_plan(s, other);
  EXPECT_EQ(s.effective.since_ms, 99u);
  EXPECT_EQ(s.effective.reason, "profile_disabled");
}

TEST(ChangeSignal, PublishesOnlyToSubscribers) {
  ChangeSignal signal;
  signal.publish();
  EXPECT_EQ(signal.version(), 0u) << "nobody listens: nothing is sent";
  {
    ChangeSignal::Subscription sub(signal);
    EXPECT_EQ(signal.subscriber_count(), 1u);
    EXPECT_FALSE(sub.changed());
    signal.publish();
    EXPECT_TRUE(sub.changed());
    sub.mark_seen();
    EXPECT_FALSE(sub.changed());
  }
  EXPECT_EQ(signal.subscriber_count(), 0u);
}

}  // namespace
}  // namespace tervik::hub
