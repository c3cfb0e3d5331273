#include "control/table_reply.hpp"

#include "json/describe.hpp"
#include "json/reader.hpp"
#include "routing/table_json.hpp"

namespace tervik::control {
namespace {

constexpr std::string_view kKindNames[] = {"full", "delta", "not_modified"};

// A tier inside a reply: "kind" may also be the variant's ordinal.
json::JsonStatus read_reply_tier(const json::JsonValue& v, routing::RelayTier& out) {
  const auto tag =
      json::read_tag(v, "kind", enum_texts<routing::RelayTier::Kind>(), "internally tagged enum RelayTier", true);
  if (!tag) return std::unexpected(tag.error());
  out = routing::RelayTier{};
  out.kind = static_cast<routing::RelayTier::Kind>(tag->index);
  if (out.kind != routing::RelayTier::Kind::exclude_if_not_better) return {};  // other members are skipped
  return json::RecordReader("struct variant RelayTier::ExcludeIfNotBetter", json::UnknownMembers::Skip)
      .required("min_gain_ms", out.min_gain_ms)
      .read(v, tag->array_offset);
}

struct ReplyEgressMeta : json::JsonStrictRecordDefaults {
  static constexpr std::string_view expecting = "struct EgressRelayMeta";
  static constexpr json::MemberRule rule(std::string_view m) {
    return {.defaulted = m == "tier" || m == "tier_cost_ms" || m == "load_penalty_ms"};
  }
  static constexpr std::tuple codecs{json::member_codec<&routing::EgressRelayMeta::tier>(&read_reply_tier)};
};

json::JsonStatus read_reply_egress_meta(const json::JsonValue& v,
                                        std::map<std::uint32_t, routing::EgressRelayMeta>& out) {
  if (v.kind() != json::JsonKind::Object) return std::unexpected(json::json_invalid_type(v, "a map"));
  out.clear();
  for (const auto& m : v.members()) {
    const auto id = json::read_u32_key(m);
    if (!id) return std::unexpected(id.error());
    routing::EgressRelayMeta meta;
    if (auto r = json::read_record_as<ReplyEgressMeta>(m.value, meta); !r) return r;
    out.insert_or_assign(*id, std::move(meta));
  }
  return {};
}

json::JsonStatus read_transit_pairs(const json::JsonValue& v,
                                    std::vector<std::pair<std::uint32_t, std::uint32_t>>& out) {
  if (v.kind() != json::JsonKind::Array) return std::unexpected(json::json_invalid_type(v, "a sequence"));
  out.clear();
  out.reserve(v.items().size());
  for (const auto& item : v.items()) {
    std::pair<std::uint32_t, std::uint32_t> pair;
    if (auto r = json::read_tuple2(item, pair, json::JsonSource::Buffered); !r) return r;
    out.push_back(pair);
  }
  return {};
}

struct ReplyDelta : json::JsonStrictRecordDefaults {
  static constexpr std::string_view expecting = "struct RoutingTableDelta";
  static constexpr json::MemberRule rule(std::string_view m) {
    return {.defaulted = m.starts_with("upsert_") || m.starts_with("remove_")};
  }
  static constexpr std::tuple codecs{
      json::member_codec<&routing::RoutingTableDelta::upsert_egress_meta>(&read_reply_egress_meta),
      json::member_codec<&routing::RoutingTableDelta::remove_transit>(&read_transit_pairs)};
};

json::JsonStatus read_reply_delta(const json::JsonValue& v, routing::RoutingTableDelta& out) {
  return json::read_record_as<ReplyDelta>(v, out);
}

// Phase 2: the kind's members from the buffered envelope (object, or array after the kind).
std::expected<RoutingTableResponse, json::JsonError> read_kind_members(const json::JsonValue& envelope,
                                                                       std::size_t kind, std::size_t offset) {
  switch (kind) {
    case 0: {
      routing::SignedRoutingTable table;
      auto r = json::RecordReader("struct variant RoutingTableResponse::Full")
                   .required("table", table)
                   .read(envelope, offset);
      if (!r) return std::unexpected(std::move(r.error()));
      return RoutingTableResponse(std::move(table));
    }
    case 1: {
      auto delta = std::make_unique<routing::RoutingTableDelta>();
      auto r = json::RecordReader("struct variant RoutingTableResponse::Delta")
                   .required("delta", *delta, &read_reply_delta)
                   .read(envelope, offset);
      if (!r) return std::unexpected(std::move(r.error()));
      return RoutingTableResponse(std::move(delta));
    }
    default: {
      TableNotModified nm;
      auto r = json::RecordReader("struct variant RoutingTableResponse::NotModified")
                   .required("version", nm.version)
                   .required("sha256", nm.sha256)
                   .read(envelope, offset);
      if (!r) return std::unexpected(std::move(r.error()));
      return RoutingTableResponse(std::move(nm));
    }
  }
}

}  // namespace

std::expected<RoutingTableResponse, json::JsonError> read_routing_table_response(std::string_view body) {
  // Phase 1: the text, whole, and the envelope's kind; errors keep their positions.
  auto doc = json::parse_json(body);
  if (!doc) return std::unexpected(std::move(doc.error()));
  const auto tag = json::read_tag(*doc, "kind", kKindNames, "internally tagged enum RoutingTableResponse");
  if (!tag) return std::unexpected(tag.error());
  // Phase 2: the values were buffered; their errors carry no position.
  auto response = read_kind_members(*doc, tag->index, tag->array_offset);
  if (!response) return std::unexpected(std::move(response.error()).without_position());
  return response;
}

}  // namespace tervik::control
