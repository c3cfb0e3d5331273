// Fuzzes the relay latency file reader. Whatever a file holds, reading it must not crash, and a table read from it
// must survive its own save: the written document reads back as the same entries.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <tuple>
#include <vector>

#include "supervision/relay_latency_memory.hpp"

namespace {

using tervik::supervision::RelayEwmaEntry;

constexpr std::uint64_t kNow = 1'700'000'000'000;

std::vector<RelayEwmaEntry> sorted(std::vector<RelayEwmaEntry> v) {
  std::sort(v.begin(), v.end(), [](const RelayEwmaEntry& a, const RelayEwmaEntry& b) {
    return std::tie(a.relay_id, a.interface_id) < std::tie(b.relay_id, b.interface_id);
  });
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)tervik::supervision::read_relay_ewma_entries(text);
  auto table = tervik::supervision::parse_relay_ewma(text, kNow);
  if (!table) return 0;
  const auto again = tervik::supervision::parse_relay_ewma(tervik::supervision::format_relay_ewma(*table, kNow), kNow);
  if (!again) std::abort();
  if (sorted(again->fresh_entries(kNow)) != sorted(table->fresh_entries(kNow))) std::abort();
  return 0;
}
