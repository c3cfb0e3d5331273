#include "routing/catalog_records.hpp"

#include "common/socket_address.hpp"

namespace tervik {

namespace {

JsonStatus read_game_address(const JsonValue& v, Ipv4Endpoint& out) {
  if (v.kind() != JsonKind::String) return std::unexpected(json_invalid_type(v, "an IPv4 socket address"));
  const auto address = parse_socket_address(v.as_string());
  if (!address || address->family != SocketAddress::Family::v4) {
    return std::unexpected(json_custom("invalid IPv4 socket address syntax", v));
  }
  out.address = ipv4(address->ip[0], address->ip[1], address->ip[2], address->ip[3]);
  out.port = address->port;
  return {};
}

}  // namespace

JsonStatus read_json(const JsonValue& v, Datacenter& out) {
  return RecordReader("struct Datacenter", UnknownMembers::Skip)
      .required("id", out.id)
      .required("city_id", out.city_id)
      .optional("ipv4", out.ipv4)
      .defaulted("alias", out.alias)
      .required("ranges__subnet", out.ranges__subnet)
      .required("ranges__mask", out.ranges__mask)
      .read(v);
}

JsonStatus read_json(const JsonValue& v, CommunityEndpoint& out) {
  return RecordReader("struct CommunityEndpoint", UnknownMembers::Skip)
      .required("game", out.game, &read_game_address)
      .optional("query_port", out.query_port)
      .required("source", out.source)
      .required("observed_at_ms", out.observed_at_ms)
      .required("expires_at_ms", out.expires_at_ms)
      .required("confidence_pct", out.confidence_pct)
      .read(v);
}

JsonStatus read_datacenter(const JsonValue& v, std::vector<Datacenter>& out) {
  return read_json(v, out);
}

JsonStatus read_community_endpoint(const JsonValue& v, std::vector<CommunityEndpoint>& out) {
  return read_json(v, out);
}

}  // namespace tervik
