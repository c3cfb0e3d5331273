#pragma once
// One game's profile: how its processes are recognised and which of its traffic is carried. The same record
// arrives inside every signed catalog object and makes up the compiled profile list.
#include <boost/describe/class.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/decode.hpp"

namespace tervik::catalog {

struct GameProfile {
  std::string id;
  std::string name;
  std::optional<std::uint32_t> app_id;
  std::vector<std::string> executables;
  std::uint64_t version = 0;
  /// Install-relative paths of the game's executables.
  std::vector<std::string> expected_origins;
  std::string transport;
  std::vector<std::string> modes;
  /// UDP destination ports of the game whose traffic is left alone.
  std::vector<std::uint16_t> exclude_ports;
  bool preserve_egress = false;
  friend bool operator==(const GameProfile&, const GameProfile&) = default;
};
BOOST_DESCRIBE_STRUCT(GameProfile, (),
                      (id, name, app_id, executables, version, expected_origins, transport, modes, exclude_ports,
                       preserve_egress))

/// Reads one profile: object or array form, unknown members skipped; `id`, `name` and `executables` are
/// required (the first missing one reported in that order), every other member falls back to its default.
/// Only the JSON rules apply here; what a catalog object demands of its profile is checked by its reader.
/// Errors: the JSON reader's, naming the record "struct GameProfile".
[[nodiscard]] json::JsonStatus read_game_profile(const json::JsonValue& v, GameProfile& out);
[[nodiscard]] json::JsonStatus read_json(const json::JsonValue& v, GameProfile& out);

}  // namespace tervik::catalog
