#include "routing/dest_class.hpp"

#include <fmt/format.h>

namespace tervik::routing {

PrefixTrie::PrefixTrie() : nodes_(1) {}

void PrefixTrie::reserve(std::size_t nodes, std::size_t values) {
  nodes_.reserve(nodes);
  values_.reserve(values);
  expiry_.reserve(values);
}

std::optional<PrefixValue> PrefixTrie::insert(std::uint32_t address, std::uint8_t length, PrefixValue value) {
  const unsigned steps = length > 32 ? 32 : length;
  std::uint32_t at = 0;
  for (unsigned d = 0; d < steps; ++d) {
    const unsigned bit = (address >> (31 - d)) & 1u;
    std::uint32_t next = nodes_[at].child[bit];
    if (next == kNone) {
      next = static_cast<std::uint32_t>(nodes_.size());
      nodes_.emplace_back();
      nodes_[at].child[bit] = next;
    }
    at = next;
  }
  const std::uint64_t expiry = value.expires_at_ms.value_or(kNeverExpires);
  Node& node = nodes_[at];
  if (node.value == kNone) {
    node.value = static_cast<std::uint32_t>(values_.size());
    values_.push_back(std::move(value));
    expiry_.push_back(expiry);
    return std::nullopt;
  }
  std::optional<PrefixValue> old = std::move(values_[node.value]);
  values_[node.value] = std::move(value);
  expiry_[node.value] = expiry;
  return old;
}

template <class Counts>
std::optional<PrefixTrie::Match> PrefixTrie::deepest_where(std::uint32_t address, Counts counts) const noexcept {
  const Node* nodes = nodes_.data();
  std::uint32_t best = kNone;
  std::uint8_t best_depth = 0;
  std::uint32_t at = 0;
  for (unsigned depth = 0;; ++depth) {
    const std::uint32_t v = nodes[at].value;
    if (v != kNone && counts(v)) {
      best = v;
      best_depth = static_cast<std::uint8_t>(depth);
    }
    if (depth == 32) break;
    at = nodes[at].child[(address >> (31 - depth)) & 1u];
    if (at == kNone) break;
  }
  if (best == kNone) return std::nullopt;
  return Match{&values_[best], best_depth};
}

// kNeverExpires marks a value without expires_at_ms; an explicit expiry at the largest u64 is treated the same,
// which differs only for a now that no clock reaches.
std::optional<PrefixTrie::Match> PrefixTrie::longest_live_match(std::uint32_t address,
                                                                std::uint64_t now) const noexcept {
  const std::uint64_t* expiry = expiry_.data();
  return deepest_where(address, [&](std::uint32_t v) { return expiry[v] == kNeverExpires || now < expiry[v]; });
}

std::optional<PrefixTrie::Match> PrefixTrie::deepest_value(std::uint32_t address) const noexcept {
  return deepest_where(address, [](std::uint32_t) { return true; });
}

const PrefixValue* PrefixTrie::value_at(std::uint32_t node) const noexcept {
  if (node >= nodes_.size() || nodes_[node].value == kNone) return nullptr;
  return &values_[nodes_[node].value];
}

std::optional<PrefixValue> insert_routing_prefix(PrefixTrie& trie, std::uint32_t address, std::uint8_t length,
                                                 PrefixValue value) {
  return trie.insert(address, length, std::move(value));
}

Classification classify_destination(const DestinationClassIndex& index, std::uint32_t address, std::uint16_t port,
                                    std::uint64_t now_ms) noexcept {
  Classification out;
  if (!index.exact.empty()) {
    const auto it = index.exact.find(Ipv4Endpoint{address, port});
    if (it != index.exact.end() && it->second.observed_at_ms <= now_ms && now_ms < it->second.expires_at_ms) {
      out.destination_class = domain::DestinationClass::community;
      out.prefix_len = 32;
      out.confidence = static_cast<float>(it->second.confidence_pct) / 100.0f;
      out.source = PrefixSource::official_catalog;
      // The covering datacenter names the server; a catalog subnet labels it even past any expiry.
      if (const auto dc = index.tries[0].deepest_value(address)) {
        out.label = dc->value->dc_id;
      } else if (const auto learned = index.tries[1].longest_live_match(address, now_ms)) {
        out.label = learned->value->dc_id;
      }
      return out;
    }
  }
  for (std::size_t i = 0; i < kPrefixSourceCount; ++i) {
    const auto match = index.tries[i].longest_live_match(address, now_ms);
    if (!match) continue;
    const auto source = static_cast<PrefixSource>(i);
    out.label = match->value->dc_id;
    out.confidence = match->value->confidence;
    out.prefix_len = match->depth;
    out.source = source;
    if (source == PrefixSource::asn_geo) {
      out.destination_class = domain::DestinationClass::unknown;
    } else {
      out.destination_class =
          match->value->is_valve_sdr ? domain::DestinationClass::sdr_ping : domain::DestinationClass::community;
    }
    return out;
  }
  return out;
}

std::shared_ptr<const DestinationClassIndex> build_destination_class_index(std::span<const DatacenterSubnet> subnets,
                                                                           const DatacenterLabelMap& labels,
                                                                           const CommunityEndpointMap& endpoints,
                                                                           PrefixTrie trie1, PrefixTrie trie2) {
  auto index = std::make_shared<DestinationClassIndex>();
  for (const auto& s : subnets) {
    PrefixValue v;
    v.confidence = 1.0f;
    const auto it = labels.empty() ? labels.end() : labels.find(s.datacenter_id);
    if (it != labels.end()) {
      v.dc_id = it->second.label;
      v.is_valve_sdr = it->second.is_valve;
    } else {
      v.dc_id = fmt::format("dc:{}", s.datacenter_id);
    }
    index->tries[0].insert(s.network, s.length, std::move(v));
  }
  index->tries[1] = std::move(trie1);
  index->tries[2] = std::move(trie2);
  index->exact = endpoints;
  return index;
}

DatacenterIdTrie::Node& insert_class_prefix(DatacenterIdTrie& trie, std::uint32_t address, std::uint8_t length) {
  const unsigned steps = length > 32 ? 32 : length;
  std::uint32_t at = 0;
  for (unsigned d = 0; d < steps; ++d) {
    const unsigned bit = (address >> (31 - d)) & 1u;
    std::uint32_t next = trie.nodes[at].child[bit];
    if (next == DatacenterIdTrie::kNone) {
      next = static_cast<std::uint32_t>(trie.nodes.size());
      trie.nodes.emplace_back();
      trie.nodes[at].child[bit] = next;
    }
    at = next;
  }
  return trie.nodes[at];
}

}  // namespace tervik::routing
