#include "catalog/game_profile.hpp"

#include "json/describe.hpp"

namespace tervik::json {

template <>
struct JsonRecord<catalog::GameProfile> : JsonRecordDefaults {
  static constexpr std::string_view expecting = "struct GameProfile";
  static constexpr MemberRule rule(std::string_view m) {
    const bool required = m == "id" || m == "name" || m == "executables";
    return {.defaulted = !required && m != "app_id"};
  }
};

}  // namespace tervik::json

namespace tervik::catalog {

TERVIK_JSON_READ_RECORD(GameProfile)

json::JsonStatus read_game_profile(const json::JsonValue& v, GameProfile& out) {
  return read_json(v, out);
}

}  // namespace tervik::catalog
