#include "catalog/game_profile.hpp"

#include "json/describe.hpp"

namespace tervik {

template <>
struct JsonRecord<catalog::GameProfile> : JsonRecordDefaults {
  static constexpr std::string_view expecting = "struct GameProfile";
  static constexpr MemberRule rule(std::string_view m) {
    const bool required = m == "id" || m == "name" || m == "executables";
    return {.defaulted = !required && m != "app_id"};
  }
};

}  // namespace tervik

namespace tervik::catalog {

TERVIK_JSON_READ_RECORD(GameProfile)

JsonStatus read_game_profile(const JsonValue& v, GameProfile& out) {
  return read_json(v, out);
}

}  // namespace tervik::catalog
