#pragma once
// The relay latency memory: per (relay, local interface) a smoothed round trip of the first leg, so a session
// starts with first-leg figures before any probe has answered and can tell when a relay's latency has moved.
// It can be saved to and loaded from the relay latency file ("hvz.relay-ewma.v1").
//
// One table belongs to one automatic session and is used by that session's task only: no lock.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/describe/class.hpp>

#include "common/siphash.hpp"
#include "routing/route_policy_records.hpp"

namespace tervik::supervision {

inline constexpr std::string_view kRelayEwmaSchema = "hvz.relay-ewma.v1";

/// One remembered relay latency; in the table and in the file, fields in file order.
struct RelayEwmaEntry {
  std::uint32_t relay_id = 0;
  std::string interface_id;
  double ewma_ms = 0;      // always within 0..5000 in a table
  double last_rtt_ms = 0;  // the most recent sample
  std::uint32_t samples = 0;
  std::uint64_t updated_at_ms = 0;  // Unix ms of the most recent sample; never moves backwards
  friend bool operator==(const RelayEwmaEntry&, const RelayEwmaEntry&) = default;
};
BOOST_DESCRIBE_STRUCT(RelayEwmaEntry, (), (relay_id, interface_id, ewma_ms, last_rtt_ms, samples, updated_at_ms))

class RelayEwmaTable {
 public:
  static constexpr std::size_t kMaxEntries = 512;
  static constexpr std::uint64_t kFreshForMs = 604'800'000;  // seven days
  static constexpr double kMaxSampleMs = 5000.0;

  /// An empty table whose iteration order is seeded at random.
  RelayEwmaTable();

  /// Folds one round-trip sample in. True when it is a significant change of that relay's latency on that
  /// interface: the key had at least 3 samples, a positive smoothed value, and the sample departs from it by more
  /// than max(20 %, 5 ms). A sample that is not finite, outside 0..5000 ms or without an interface is refused
  /// (false, nothing changes). A new key in a full table evicts the entry updated longest ago.
  bool record_relay_rtt(std::uint32_t relay_id, std::string_view interface_id, double rtt_ms, std::uint64_t now_ms);

  /// The entry of the key when it exists and is fresh (at most seven days old) at `now_ms`.
  [[nodiscard]] const RelayEwmaEntry* lookup_relay_ewma(std::uint32_t relay_id, std::string_view interface_id,
                                                        std::uint64_t now_ms) const;

  /// At most 16 first legs of the interface's fresh entries, lowest smoothed latency first (ties by relay id).
  [[nodiscard]] std::vector<routing::FirstLegSample> select_first_legs(std::string_view interface_id,
                                                                       std::uint64_t now_ms) const;

  /// Puts an entry as it is (the load's insertion); a key already present is replaced. No checks.
  void put(RelayEwmaEntry entry);

  /// The fresh entries at `now_ms`, in the table's iteration order.
  [[nodiscard]] std::vector<RelayEwmaEntry> fresh_entries(std::uint64_t now_ms) const;

  [[nodiscard]] std::size_t size() const noexcept { return entries_.size(); }

  /// Age of an entry at `now_ms`: 0 when it was stamped after `now_ms`.
  [[nodiscard]] static std::uint64_t age_ms(const RelayEwmaEntry& e, std::uint64_t now_ms) noexcept {
    return now_ms > e.updated_at_ms ? now_ms - e.updated_at_ms : 0;
  }

 private:
  struct Key {
    std::uint32_t relay_id = 0;
    std::string interface_id;
    friend bool operator==(const Key&, const Key&) = default;
  };
  struct KeyView {
    std::uint32_t relay_id;
    std::string_view interface_id;
  };
  struct KeyHash {
    using is_transparent = void;
    SipKey seed{};
    [[nodiscard]] std::size_t operator()(const Key& k) const noexcept {
      return (*this)(KeyView{k.relay_id, k.interface_id});
    }
    [[nodiscard]] std::size_t operator()(const KeyView& k) const noexcept;
  };
  struct KeyEq {
    using is_transparent = void;
    [[nodiscard]] bool operator()(const Key& a, const Key& b) const noexcept { return a == b; }
    [[nodiscard]] bool operator()(const KeyView& a, const Key& b) const noexcept {
      return a.relay_id == b.relay_id && a.interface_id == b.interface_id;
    }
    [[nodiscard]] bool operator()(const Key& a, const KeyView& b) const noexcept { return (*this)(b, a); }
  };

  std::unordered_map<Key, RelayEwmaEntry, KeyHash, KeyEq> entries_;
};

/// What went wrong with the relay latency file: the cause's text ("EOF while parsing a value at line 1 column 0",
/// "No such file or directory", ...).
struct RelayEwmaFileError {
  std::string text;
};

/// Reads the file's `entries` value: a JSON array of entries (object or six-value array form, unknown keys
/// skipped), returned as read with no range checks. Errors: the reader's texts ("invalid type: ...", "missing
/// field `samples`", "duplicate field `ewma_ms`", "invalid length 5, expected struct RelayEwmaEntry with 6
/// elements", ...); any error rejects the whole list.
[[nodiscard]] std::expected<std::vector<RelayEwmaEntry>, RelayEwmaFileError> read_relay_ewma_entries(
    std::string_view entries_json);

/// Builds a table from the whole file text: keeps, in file order, each entry with a finite `ewma_ms` in 0..5000,
/// an interface, and fresh at `now_ms`, while the table holds fewer than 512 keys. Errors: the text is not a
/// relay latency document (the caller then starts with an empty table).
[[nodiscard]] std::expected<RelayEwmaTable, RelayEwmaFileError> parse_relay_ewma(std::string_view text,
                                                                                 std::uint64_t now_ms);

/// Reads and parses the file. Errors: the read failure's text or the parse error.
[[nodiscard]] std::expected<RelayEwmaTable, RelayEwmaFileError> load_relay_ewma(const std::filesystem::path& path,
                                                                                std::uint64_t now_ms);

/// The document of the table's fresh entries: schema first, two-space indentation, one key per line.
[[nodiscard]] std::string format_relay_ewma(const RelayEwmaTable& table, std::uint64_t now_ms);

/// Writes the document to `path` through the temporary sibling "<stem>.json.tmp" and a rename; parent folders are
/// created. When the rename fails the text is written straight to `path`. Errors: the folder, temporary-file or
/// direct-write failure (callers ignore it: the memory is a hint, not state).
[[nodiscard]] std::expected<void, RelayEwmaFileError> save_relay_ewma(const RelayEwmaTable& table,
                                                                      const std::filesystem::path& path,
                                                                      std::uint64_t now_ms);

/// The temporary sibling a save writes first: the path's last extension replaced by "json.tmp" ("a.v1" gives
/// "a.json.tmp", "memory" gives "memory.json.tmp").
[[nodiscard]] std::filesystem::path relay_ewma_temporary(const std::filesystem::path& path);

}  // namespace tervik::supervision
