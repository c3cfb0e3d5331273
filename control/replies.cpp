#include "control/replies.hpp"

#include "json/describe.hpp"
#include "json/reader.hpp"

namespace tervik::json {

template <>
struct JsonRecord<control::PathScore> : JsonStrictRecordDefaults {
  static constexpr std::string_view expecting = "struct PathScore";
};
template <>
struct JsonRecord<control::MeasureAckV3> : JsonStrictRecordDefaults {
  static constexpr std::string_view expecting = "struct MeasureAckV3";
};
template <>
struct JsonRecord<control::CloseAckV3> : JsonStrictRecordDefaults {
  static constexpr std::string_view expecting = "struct CloseAckV3";
};
template <>
struct JsonRecord<control::KeysReply> : JsonRecordDefaults {
  static constexpr std::string_view expecting = "struct KeysReply";
};

}  // namespace tervik::json

namespace tervik::control {

TERVIK_JSON_READ_RECORD(PathScore)
TERVIK_JSON_READ_RECORD(MeasureAckV3)
TERVIK_JSON_READ_RECORD(CloseAckV3)
TERVIK_JSON_READ_RECORD(KeysReply)

std::expected<MeasureAckV3, json::JsonError> read_measure_ack(std::string_view body) {
  return json::decode_json<MeasureAckV3>(body);
}
std::expected<CloseAckV3, json::JsonError> read_close_ack(std::string_view body) {
  return json::decode_json<CloseAckV3>(body);
}
std::expected<KeysReply, json::JsonError> read_keys_reply(std::string_view body) {
  return json::decode_json<KeysReply>(body);
}

}  // namespace tervik::control
