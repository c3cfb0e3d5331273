#include "client/command_args.hpp"

#include <gtest/gtest.h>

#include "json/reader.hpp"

namespace tervik::client {
namespace {

TEST(CommandArgs, FailuresNameTheKeyTheCommandAndTheReason) {
  const auto doc = json::parse_json(R"({"enabled":"true","profileId":null,"pid":4294967296,"extra":1})");
  ASSERT_TRUE(doc.has_value());
  const CommandArgs args("set_route_profile", CommandPayload{&*doc});
  EXPECT_EQ(args.required<std::string>("connectionId").error(),
            "invalid args `connectionId` for command `set_route_profile`: command set_route_profile missing "
            "required key connectionId");
  const auto wrong = args.required<bool>("enabled");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_TRUE(wrong.error().starts_with("invalid args `enabled` for command `set_route_profile`: invalid type: "))
      << wrong.error();
  EXPECT_TRUE(args.required<std::string>("profileId")
                  .error()
                  .starts_with("invalid args `profileId` for command `set_route_profile`: invalid type: null"));
  EXPECT_FALSE(args.required<std::uint32_t>("pid").has_value()) << "out of the 32-bit range";

  const CommandArgs bytes("stop_game_session", CommandPayload{nullptr});
  EXPECT_EQ(bytes.required<std::string>("connectionId").error(),
            "invalid args `connectionId` for command `stop_game_session`: command stop_game_session expected a "
            "value for key connectionId but the IPC call used a bytes payload");
}

TEST(CommandArgs, OptionalMissingOrNullIsAbsent) {
  const auto doc = json::parse_json(R"({"profileId":null,"gameName":"cs2"})");
  ASSERT_TRUE(doc.has_value());
  const CommandArgs args("get_route_profile", CommandPayload{&*doc});
  EXPECT_EQ(args.optional<std::string>("profileId").value(), std::nullopt);
  EXPECT_EQ(args.optional<std::string>("missing").value(), std::nullopt);
  EXPECT_EQ(args.optional<std::string>("gameName").value(), "cs2");
}

}  // namespace
}  // namespace tervik::client
