#include "supervision/game_definition.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace tervik::supervision {
namespace {

TEST(GameDefinition, Cs2Definition) {
  const auto d = builtin_cs2_game();
  EXPECT_EQ(d.game_id, "cs2");
  EXPECT_EQ(d.name, "Counter-Strike 2");
  EXPECT_EQ(d.executables, (std::vector<std::string>{"cs2.exe", "cs2"}));
  EXPECT_EQ(d.dedicated_executables, (std::vector<std::string>{"cs2_dedicated.exe"}));
  EXPECT_EQ(d.source_tags, (std::vector<std::string>{"valve:sdr:730"}));
  EXPECT_EQ(d.egress_preference, 0);
  EXPECT_EQ(d.destination_policy.rules.size(), 4u);
  EXPECT_EQ(d.destination_policy.default_action, 0);
}

TEST(GameDefinition, Cs2PolicyByClassAndPort) {
  constexpr std::uint8_t route = 0, bypass = 2;
  using enum domain::DestinationClass;
  struct Row {
    domain::DestinationClass dest_class;
    std::uint16_t port;
    std::uint8_t action;
  };
  const Row rows[] = {
      {sdr_session, 3479, bypass}, {sdr_session, 1, route},   {sdr_ping, 27015, route},  {community, 27014, route},
      {community, 27015, route},   {community, 27099, route}, {community, 27100, route}, {community, 3478, bypass},
      {unknown, 3478, bypass},     {unknown, 3477, route},    {unknown, 3480, route},
  };
  const auto policy = builtin_cs2_game().destination_policy;
  for (const Row& r : rows) {
    SCOPED_TRACE(fmt::format("class {} port {}", domain::destination_class_name(r.dest_class), r.port));
    EXPECT_EQ(choose_policy_action(policy, r.dest_class, r.port), r.action);
  }
  EXPECT_EQ(choose_policy_action(DestinationPolicy{{}, 2}, community, 1), 2) << "default action";
}

TEST(GameDefinition, OnlyTheExactGameIdGetsIt) {
  EXPECT_TRUE(builtin_game_for("cs2").has_value());
  EXPECT_FALSE(builtin_game_for("CS2").has_value());
  EXPECT_FALSE(builtin_game_for("cs2 ").has_value());
  EXPECT_FALSE(builtin_game_for("valorant").has_value());
}

}  // namespace
}  // namespace tervik::supervision
