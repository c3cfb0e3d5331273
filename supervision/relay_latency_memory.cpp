#include "supervision/relay_latency_memory.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

#include "common/atomic_file.hpp"
#include "common/bytes.hpp"
#include "common/secure.hpp"
#include "json/describe.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace tervik::json {
template <>
struct JsonRecord<supervision::RelayEwmaEntry> : JsonRecordDefaults {
  static constexpr std::string_view expecting = "struct RelayEwmaEntry";
};
}  // namespace tervik::json

namespace tervik::supervision {

TERVIK_JSON_READ_RECORD(RelayEwmaEntry)

namespace {

[[nodiscard]] ByteSpan text_bytes(std::string_view text) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

constexpr double kChangeShare = 0.2;
constexpr double kChangeFloorMs = 5.0;
constexpr double kSmoothingOld = 0.75, kSmoothingNew = 0.25;
constexpr std::size_t kFirstLegs = 16;

[[nodiscard]] bool plausible_ms(double ms) noexcept {
  return std::isfinite(ms) && ms >= 0.0 && ms <= RelayEwmaTable::kMaxSampleMs;
}

// The relay latency document: the schema text and the entries, object or two-value array form.
struct PersistedEwma {
  std::string schema;
  std::vector<RelayEwmaEntry> entries;
};

json::JsonStatus read_persisted(const json::JsonValue& v, PersistedEwma& out) {
  return json::RecordReader("struct PersistedEwma")
      .required("schema", out.schema)
      .required("entries", out.entries)
      .read(v);
}

void append_entry(std::string& out, const RelayEwmaEntry& e) {
  out += "    {\n      \"relay_id\": ";
  out += std::to_string(e.relay_id);
  out += ",\n      \"interface_id\": ";
  json::append_json_string(out, e.interface_id);
  out += ",\n      \"ewma_ms\": ";
  json::append_json_f64(out, e.ewma_ms);
  out += ",\n      \"last_rtt_ms\": ";
  json::append_json_f64(out, e.last_rtt_ms);
  out += ",\n      \"samples\": ";
  out += std::to_string(e.samples);
  out += ",\n      \"updated_at_ms\": ";
  out += std::to_string(e.updated_at_ms);
  out += "\n    }";
}

}  // namespace

std::size_t RelayEwmaTable::KeyHash::operator()(const KeyView& k) const noexcept {
  std::string buf(4 + k.interface_id.size(), '\0');
  std::memcpy(buf.data(), &k.relay_id, 4);
  std::memcpy(buf.data() + 4, k.interface_id.data(), k.interface_id.size());
  return static_cast<std::size_t>(siphash13(seed, text_bytes(buf)));
}

RelayEwmaTable::RelayEwmaTable() : entries_(16, KeyHash{random_array<16>()}) {}

bool RelayEwmaTable::record_relay_rtt(std::uint32_t relay_id, std::string_view interface_id, double rtt_ms,
                                      std::uint64_t now_ms) {
  if (!plausible_ms(rtt_ms) || interface_id.empty()) return false;
  if (auto it = entries_.find(KeyView{relay_id, interface_id}); it != entries_.end()) {
    RelayEwmaEntry& e = it->second;
    const double old = e.ewma_ms;
    const bool changed = e.samples >= 3 && std::isfinite(old) && old > 0.0 &&
                         std::abs(rtt_ms - old) > std::max(kChangeShare * old, kChangeFloorMs);
    e.ewma_ms = kSmoothingOld * old + kSmoothingNew * rtt_ms;
    e.last_rtt_ms = rtt_ms;
    if (e.samples != std::numeric_limits<std::uint32_t>::max()) ++e.samples;
    e.updated_at_ms = std::max(e.updated_at_ms, now_ms);
    return changed;
  }
  if (entries_.size() >= kMaxEntries) {
    auto oldest = entries_.begin();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->second.updated_at_ms < oldest->second.updated_at_ms) oldest = it;
    }
    entries_.erase(oldest);
  }
  std::string label(interface_id);
  entries_.emplace(Key{relay_id, label}, RelayEwmaEntry{.relay_id = relay_id,
                                                        .interface_id = label,
                                                        .ewma_ms = rtt_ms,
                                                        .last_rtt_ms = rtt_ms,
                                                        .samples = 1,
                                                        .updated_at_ms = now_ms});
  return false;
}

const RelayEwmaEntry* RelayEwmaTable::lookup_relay_ewma(std::uint32_t relay_id, std::string_view interface_id,
                                                        std::uint64_t now_ms) const {
  auto it = entries_.find(KeyView{relay_id, interface_id});
  if (it == entries_.end() || age_ms(it->second, now_ms) > kFreshForMs) return nullptr;
  return &it->second;
}

std::vector<routing::FirstLegSample> RelayEwmaTable::select_first_legs(std::string_view interface_id,
                                                                       std::uint64_t now_ms) const {
  std::vector<const RelayEwmaEntry*> picked;
  for (const auto& [key, e] : entries_) {
    if (e.interface_id == interface_id && age_ms(e, now_ms) <= kFreshForMs) picked.push_back(&e);
  }
  std::sort(picked.begin(), picked.end(), [](const RelayEwmaEntry* a, const RelayEwmaEntry* b) {
    if (auto c = std::strong_order(a->ewma_ms, b->ewma_ms); c != 0) return c < 0;
    return a->relay_id < b->relay_id;
  });
  if (picked.size() > kFirstLegs) picked.resize(kFirstLegs);
  std::vector<routing::FirstLegSample> out;
  out.reserve(picked.size());
  for (const RelayEwmaEntry* e : picked) {
    const double us = std::round(e->ewma_ms * 1000.0);
    const auto p50 =
        static_cast<std::uint32_t>(std::clamp(us, 0.0, static_cast<double>(std::numeric_limits<std::uint32_t>::max())));
    out.push_back(
        routing::FirstLegSample{.observed_at_ms = e->updated_at_ms,
                                .relay_id = e->relay_id,
                                .p50_us = p50,
                                .samples = static_cast<std::uint16_t>(std::min<std::uint32_t>(e->samples, 65'535))});
  }
  return out;
}

void RelayEwmaTable::put(RelayEwmaEntry entry) {
  Key key{entry.relay_id, entry.interface_id};
  entries_.insert_or_assign(std::move(key), std::move(entry));
}

std::vector<RelayEwmaEntry> RelayEwmaTable::fresh_entries(std::uint64_t now_ms) const {
  std::vector<RelayEwmaEntry> out;
  for (const auto& [key, e] : entries_) {
    if (age_ms(e, now_ms) <= kFreshForMs) out.push_back(e);
  }
  return out;
}

std::expected<std::vector<RelayEwmaEntry>, RelayEwmaFileError> read_relay_ewma_entries(std::string_view entries_json) {
  auto v = json::parse_json(entries_json);
  if (!v) return std::unexpected(RelayEwmaFileError{v.error().to_string()});
  std::vector<RelayEwmaEntry> out;
  if (auto r = read_json(*v, out); !r) return std::unexpected(RelayEwmaFileError{r.error().to_string()});
  return out;
}

std::expected<RelayEwmaTable, RelayEwmaFileError> parse_relay_ewma(std::string_view text, std::uint64_t now_ms) {
  auto v = json::parse_json(text);
  if (!v) return std::unexpected(RelayEwmaFileError{v.error().to_string()});
  PersistedEwma doc;
  if (auto r = read_persisted(*v, doc); !r) return std::unexpected(RelayEwmaFileError{r.error().to_string()});
  RelayEwmaTable table;
  for (auto& e : doc.entries) {
    if (!plausible_ms(e.ewma_ms) || e.interface_id.empty()) continue;
    if (RelayEwmaTable::age_ms(e, now_ms) > RelayEwmaTable::kFreshForMs) continue;
    if (table.size() >= RelayEwmaTable::kMaxEntries) continue;
    table.put(std::move(e));
  }
  return table;
}

std::expected<RelayEwmaTable, RelayEwmaFileError> load_relay_ewma(const std::filesystem::path& path,
                                                                  std::uint64_t now_ms) {
  auto text = read_file_text(path);
  if (!text) return std::unexpected(RelayEwmaFileError{file_error_text(text.error())});
  return parse_relay_ewma(*text, now_ms);
}

std::string format_relay_ewma(const RelayEwmaTable& table, std::uint64_t now_ms) {
  const auto entries = table.fresh_entries(now_ms);
  std::string out = "{\n  \"schema\": ";
  json::append_json_string(out, kRelayEwmaSchema);
  out += ",\n  \"entries\": [";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    out += i == 0 ? "\n" : ",\n";
    append_entry(out, entries[i]);
  }
  out += entries.empty() ? "]\n}" : "\n  ]\n}";
  return out;
}

std::filesystem::path relay_ewma_temporary(const std::filesystem::path& path) {
  std::filesystem::path tmp = path;
  if (path.has_extension()) {
    tmp.replace_extension("json.tmp");
  } else {
    tmp += ".json.tmp";
  }
  return tmp;
}

std::expected<void, RelayEwmaFileError> save_relay_ewma(const RelayEwmaTable& table, const std::filesystem::path& path,
                                                        std::uint64_t now_ms) {
  const std::string text = format_relay_ewma(table, now_ms);
  if (auto r = create_parent_folders(path); !r) return std::unexpected(RelayEwmaFileError{file_error_text(r.error())});
  auto r = write_file_through(path, relay_ewma_temporary(path), text_bytes(text));
  if (!r) return std::unexpected(RelayEwmaFileError{file_error_text(r.error())});
  return {};
}

}  // namespace tervik::supervision
