#include "routing/catalog_records.hpp"

#include "common/socket_address.hpp"
#include "json/describe.hpp"

namespace tervik::routing {

namespace {

json::JsonStatus read_game_address(const json::JsonValue& v, Ipv4Endpoint& out) {
  if (v.kind() != json::JsonKind::String) return std::unexpected(json::json_invalid_type(v, "an IPv4 socket address"));
  const auto address = parse_socket_address(v.as_string());
  if (!address || address->family != SocketAddress::Family::v4) {
    return std::unexpected(json::json_custom("invalid IPv4 socket address syntax", v));
  }
  out.address = ipv4(address->ip[0], address->ip[1], address->ip[2], address->ip[3]);
  out.port = address->port;
  return {};
}

}  // namespace

}  // namespace tervik::routing

namespace tervik::json {

template <>
struct JsonRecord<routing::Datacenter> : JsonRecordDefaults {
  static constexpr std::string_view expecting = "struct Datacenter";
  static constexpr MemberRule rule(std::string_view m) { return {.defaulted = m == "alias"}; }
};
template <>
struct JsonRecord<routing::CommunityEndpoint> : JsonRecordDefaults {
  static constexpr std::string_view expecting = "struct CommunityEndpoint";
  static constexpr std::tuple codecs{member_codec<&routing::CommunityEndpoint::game>(&routing::read_game_address)};
};

}  // namespace tervik::json

namespace tervik::routing {

TERVIK_JSON_READ_RECORD(Datacenter)
TERVIK_JSON_READ_RECORD(CommunityEndpoint)

json::JsonStatus read_datacenter(const json::JsonValue& v, std::vector<Datacenter>& out) {
  return read_json(v, out);
}

json::JsonStatus read_community_endpoint(const json::JsonValue& v, std::vector<CommunityEndpoint>& out) {
  return read_json(v, out);
}

}  // namespace tervik::routing
