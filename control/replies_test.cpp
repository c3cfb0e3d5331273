#include "control/replies.hpp"

#include <gtest/gtest.h>

namespace tervik::control {
namespace {

TEST(SmallReplies, MeasureAck) {
  const std::string base = R"("round_id":"r","target_rate_limited":false,"scores":[])";
  const auto plain = read_measure_ack("{" + base + "}");
  ASSERT_TRUE(plain) << plain.error().to_string();
  EXPECT_FALSE(plain->session_token);
  EXPECT_EQ(read_measure_ack("{" + base + R"(,"session_token":null})"), plain);

  struct Row {
    std::string body;
    const char* error;  // the message; every one carries a position
  };
  const Row rows[] = {
      {"{" + base + R"(,"x":1})",
       "unknown field `x`, expected one of `round_id`, `target_rate_limited`, `scores`, `session_token`"},
      {R"({"round_id":"r","target_rate_limited":false,"scores":[{"score_ms":1}]})", "missing field `path`"},
      {R"({"round_id":"r","target_rate_limited":false,"scores":[{"path":{"mode":"direct"},"x":1}]})",
       "unknown field `x`, expected one of `path`, `score_ms`"},
      {R"({"round_id":"r","target_rate_limited":false,"scores":[{"path":{"mode":"relay","relay_id":7,"y":1}}]})",
       "unknown field `y`, expected `relay_id`"},
      {R"({"round_id":"r","target_rate_limited":false,"scores":[{"path":{"mode":"relay"}}]})",
       "missing field `relay_id`"},
      {R"({"round_id":"r","target_rate_limited":false,"scores":[{"path":{"mode":"bus"}}]})",
       "unknown variant `bus`, expected one of `direct`, `relay`"},
      {R"({"round_id":"r","target_rate_limited":false,"scores":[{"path":{}}]})", "missing field `mode`"},
      {R"({"round_id":"r","target_rate_limited":"no","scores":[]})", "invalid type: string, expected a boolean"},
      {"{" + base + "} 1", "trailing characters"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.body);
    const auto got = read_measure_ack(row.body);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, row.error);
    EXPECT_TRUE(got.error().has_position());
  }
}

TEST(SmallReplies, KeysReplyIsOpen) {
  const auto keys = read_keys_reply(R"({"keys":["ab"],"rotation":{"next":[]}})");
  ASSERT_TRUE(keys) << keys.error().to_string();
  EXPECT_EQ(keys->keys, std::vector<std::string>{"ab"});
  EXPECT_EQ(read_keys_reply("{}").error().to_string(), "missing field `keys` at line 1 column 2");
  EXPECT_EQ(read_keys_reply(R"({"keys":["a"],"keys":[]})").error().message, "duplicate field `keys`");
}

}  // namespace
}  // namespace tervik::control
