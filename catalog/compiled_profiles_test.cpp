#include "catalog/compiled_profiles.hpp"

#include <gtest/gtest.h>

#include <array>
#include <barrier>
#include <thread>
#include <vector>

#include "json/reader.hpp"

namespace tervik::catalog {
namespace {

std::expected<GameProfile, std::string> read_profile(std::string_view text) {
  const auto doc = json::parse_json(text);
  if (!doc) return std::unexpected(doc.error().to_string());
  GameProfile p;
  if (auto r = read_game_profile(*doc, p); !r) return std::unexpected(r.error().to_string());
  return p;
}

TEST(CompiledProfiles, HoldsTheOneBuiltInGame) {
  const auto list = compiled_game_profiles();
  ASSERT_EQ(list.size(), 1u);
  const GameProfile expected{
      .id = "cs2",
      .name = "Counter-Strike 2",
      .app_id = 730,
      .executables = {"cs2", "cs2.exe"},
      .version = 1,
      .expected_origins = {"steamapps/common/counter-strike global offensive/game/bin/win64/cs2.exe",
                           "steamapps/common/counter-strike global offensive/game/bin/linuxsteamrt64/cs2"},
      .transport = "udp4",
      .modes = {"community", "sdr", "unknown"},
      .exclude_ports = {0, 53, 80, 443, 853},
      .preserve_egress = true,
  };
  EXPECT_EQ(list[0], expected);
}

TEST(CompiledProfiles, ConcurrentFirstCallersShareOneList) {
  constexpr std::size_t kThreads = 8;
  std::array<const GameProfile*, kThreads> seen{};
  std::barrier start(static_cast<std::ptrdiff_t>(kThreads));
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      seen[i] = compiled_game_profiles().data();
    });
  }
  for (auto& t : threads) t.join();
  for (const auto* p : seen) EXPECT_EQ(p, seen[0]);
  EXPECT_EQ(compiled_game_profiles().data(), seen[0]);
}

TEST(CompiledProfiles, GameIdLookup) {
  // Two profiles whose names and executables overlap show the order of the tests: profile by profile, and
  // within one the id (exact), then the name and the executables (ASCII case folded).
  const auto list = parse_game_profile_list(R"([
    {"id": "Alpha", "name": "Shared Name", "executables": ["a.exe"]},
    {"id": "beta", "name": "Beta Game", "executables": ["shared name", "b.exe", "ALPHA"]}
  ])");
  ASSERT_TRUE(list) << list.error();
  struct Row {
    std::string_view name;
    std::string_view id;
  };
  const Row rows[] = {
      {"Alpha", "Alpha"},        // id, byte for byte
      {"alpha", "beta"},         // not Alpha's id (case differs), but an executable of beta
      {"shared name", "Alpha"},  // the first profile's name wins over the second's executable
      {"beta game", "beta"},     // name, case folded
      {"B.EXE", "beta"},         // executable, case folded
      {"b.exe ", "b.exe "},      // no trimming here: the caller trims
      {"gamma", "gamma"},        // unknown names come back unchanged
      {"", ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(compiled_game_id(r.name, *list), r.id);
  }

  // The compiled list: every outside spelling of the built-in game gives its id.
  for (const std::string_view name : {"cs2", "counter-strike 2", "cs2.exe"}) {
    EXPECT_EQ(compiled_game_id(name), "cs2") << name;
  }
  EXPECT_EQ(compiled_game_id("csgo"), "csgo");
}

TEST(GameProfile, ReaderDefaultsAndForms) {
  const auto minimal = read_profile(R"({"id":"g","name":"G","executables":["g.exe"],"unknown":[1,{"x":2}]})");
  ASSERT_TRUE(minimal) << minimal.error();
  EXPECT_EQ(*minimal, (GameProfile{.id = "g", .name = "G", .executables = {"g.exe"}}));

  // The array form takes the values in the order the members are listed; trailing optional ones may be left off.
  const auto array = read_profile(R"(["g","G",null,["g.exe"],3,["bin/g.exe"],"udp4"])");
  ASSERT_TRUE(array) << array.error();
  EXPECT_EQ(array->version, 3u);
  EXPECT_EQ(array->expected_origins, std::vector<std::string>{"bin/g.exe"});
  EXPECT_EQ(array->transport, "udp4");
  EXPECT_FALSE(array->app_id);

  struct Row {
    const char* text;
    const char* error;
  };
  const Row rows[] = {
      {R"({"executables":[],"name":"G"})", "missing field `id` at line 1 column 29"},
      {R"({"id":"g","executables":[]})", "missing field `name`"},
      {R"({"id":"g","name":"G"})", "missing field `executables`"},
      {R"({"id":"g","name":"G","executables":[],"id":"h"})", "duplicate field `id`"},
      {R"({"id":"g","name":"G","executables":[],"exclude_ports":[65536]})", "invalid value: 65536, expected u16"},
      {R"({"id":"g","name":"G","executables":[],"version":null})", "invalid type: null"},
      {R"({"id":"g","name":"G","executables":[],"app_id":-1})", "invalid value: -1, expected u32"},
      {R"("cs2")", "invalid type: string, expected struct GameProfile"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    const auto got = read_profile(r.text);
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().find(r.error), std::string::npos) << got.error();
  }
}

}  // namespace
}  // namespace tervik::catalog
