#pragma once
// The small replies of the route-policy API: the measurement acknowledgement, the close acknowledgement and the
// table-key list.
#include <boost/describe/class.hpp>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/decode.hpp"
#include "routing/route_policy_json.hpp"

namespace tervik::control {

struct PathScore {
  routing::RoutePath path;
  std::optional<double> score_ms;
  friend bool operator==(const PathScore&, const PathScore&) = default;
};
BOOST_DESCRIBE_STRUCT(PathScore, (), (path, score_ms))

/// The reply of "/v3/routing/measure". Closed, like PathScore.
struct MeasureAckV3 {
  std::string round_id;
  bool target_rate_limited = false;
  std::vector<PathScore> scores;
  std::optional<std::string> session_token;
  friend bool operator==(const MeasureAckV3&, const MeasureAckV3&) = default;
};
BOOST_DESCRIBE_STRUCT(MeasureAckV3, (), (round_id, target_rate_limited, scores, session_token))

/// The reply of "/v3/routing/close": exactly session_id.
struct CloseAckV3 {
  std::string session_id;
};
BOOST_DESCRIBE_STRUCT(CloseAckV3, (), (session_id))

/// The reply of "/v3/routing/table-keys": hexadecimal Ed25519 keys. Open: other members are skipped.
struct KeysReply {
  std::vector<std::string> keys;
};
BOOST_DESCRIBE_STRUCT(KeysReply, (), (keys))

/// Each reads a whole body (only white space after the value). Errors: the reader's texts with line and column —
/// "missing field `x`", "duplicate field `x`", "unknown field `x`, expected ..." (closed records), "invalid type",
/// "invalid value", "trailing characters", "EOF while parsing a value".
[[nodiscard]] std::expected<MeasureAckV3, json::JsonError> read_measure_ack(std::string_view body);
[[nodiscard]] std::expected<CloseAckV3, json::JsonError> read_close_ack(std::string_view body);
[[nodiscard]] std::expected<KeysReply, json::JsonError> read_keys_reply(std::string_view body);

}  // namespace tervik::control
