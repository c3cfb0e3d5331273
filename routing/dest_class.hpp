#pragma once
// Destination classification: three binary IPv4 prefix tries (one per prefix source) and a map of exact
// community endpoints. An index is built once and never changed; readers share it by reference count.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "domain/destination_class.hpp"
#include "routing/catalog_records.hpp"
#include "routing/table.hpp"

namespace tervik::routing {

/// The value stored for one prefix.
struct PrefixValue {
  std::optional<std::uint64_t> expires_at_ms;  // counts while now < expires_at_ms; absent = never expires
  std::string dc_id;
  float confidence = 0;
  bool is_valve_sdr = false;
  friend bool operator==(const PrefixValue&, const PrefixValue&) = default;
};

/// Binary trie over IPv4 prefixes. Nodes live in one vector and refer to their children by index, so a trie is
/// one growing allocation; nodes are only appended. Index 0 is the root (the prefix of length 0). Values are
/// kept apart from the nodes, with their expiry in a dense array, so a walk touches 12-byte nodes only.
class PrefixTrie {
 public:
  static constexpr std::uint32_t kNone = 0xFFFFFFFF;
  struct Node {
    std::array<std::uint32_t, 2> child{kNone, kNone};  // next address bit 0 and 1
    std::uint32_t value = kNone;                       // index into the values, kNone for an empty node
  };
  struct Match {
    const PrefixValue* value;
    std::uint8_t depth;  // the prefix length matched
  };

  PrefixTrie();

  /// Stores value at the prefix (only the first `length` bits of address count; lengths above 32 count as 32)
  /// and returns the value that was there.
  std::optional<PrefixValue> insert(std::uint32_t address, std::uint8_t length, PrefixValue value);

  /// The deepest prefix covering address whose value is live at now.
  [[nodiscard]] std::optional<Match> longest_live_match(std::uint32_t address, std::uint64_t now) const noexcept;
  /// The deepest prefix covering address that holds a value, expired or not.
  [[nodiscard]] std::optional<Match> deepest_value(std::uint32_t address) const noexcept;

  [[nodiscard]] std::span<const Node> nodes() const noexcept { return nodes_; }
  [[nodiscard]] const PrefixValue* value_at(std::uint32_t node) const noexcept;
  void reserve(std::size_t nodes, std::size_t values);

 private:
  static constexpr std::uint64_t kNeverExpires = ~std::uint64_t{0};
  /// The deepest node on address's path holding a value for which counts(value index) is true.
  template <class Counts>
  [[nodiscard]] std::optional<Match> deepest_where(std::uint32_t address, Counts counts) const noexcept;
  std::vector<Node> nodes_;
  std::vector<PrefixValue> values_;
  std::vector<std::uint64_t> expiry_;  // per value; kNeverExpires for none
};

/// Stores value at (address, length) of the trie and returns the value that was there before.
std::optional<PrefixValue> insert_routing_prefix(PrefixTrie& trie, std::uint32_t address, std::uint8_t length,
                                                 PrefixValue value);

/// Tries 0, 1, 2 hold the prefixes of PrefixSource 0, 1, 2 (a catalog index fills only trie 0); the exact map
/// holds community endpoints (empty for a routing state).
struct DestinationClassIndex {
  std::array<PrefixTrie, kPrefixSourceCount> tries;
  CommunityEndpointMap exact;
};

/// The result of a lookup.
struct Classification {
  /// The matched label, a view into the index: valid while the caller holds the index. Lookups sit on the
  /// packet path and must not allocate; copy the text to keep it longer.
  std::optional<std::string_view> label;
  float confidence = 0;
  std::optional<std::uint8_t> prefix_len;  // 32 for an exact endpoint
  domain::DestinationClass destination_class = domain::DestinationClass::unknown;
  std::optional<PrefixSource> source;
};

/// Classifies a destination at now: an exact community endpoint inside its window first, then the longest live
/// prefix of trie 0, then of trie 1, then of trie 2 (always class unknown); the first trie with a live match
/// decides. Allocates nothing.
[[nodiscard]] Classification classify_destination(const DestinationClassIndex& index, std::uint32_t address,
                                                  std::uint16_t port, std::uint64_t now_ms) noexcept;

/// Builds a catalog's index: its datacenter subnets go into trie 0 (labelled from `labels`, else "dc:<id>";
/// a later subnet of the same prefix wins), tries 1 and 2 are the ones passed in, and the exact map is a copy of
/// `endpoints`.
[[nodiscard]] std::shared_ptr<const DestinationClassIndex> build_destination_class_index(
    std::span<const DatacenterSubnet> subnets, const DatacenterLabelMap& labels, const CommunityEndpointMap& endpoints,
    PrefixTrie trie1, PrefixTrie trie2);

/// Trie of the datacenter ids that claim each catalog subnet.
struct DatacenterIdTrie {
  static constexpr std::uint32_t kNone = 0xFFFFFFFF;
  struct Node {
    std::optional<std::vector<std::uint32_t>> ids;
    std::array<std::uint32_t, 2> child{kNone, kNone};
  };
  std::vector<Node> nodes{Node{}};
};

/// Returns the node of (address, length), creating missing nodes on the way (the root for length 0). The
/// caller appends its datacenter id to the node's list. The reference is valid until the next insertion.
DatacenterIdTrie::Node& insert_class_prefix(DatacenterIdTrie& trie, std::uint32_t address, std::uint8_t length);

}  // namespace tervik::routing
