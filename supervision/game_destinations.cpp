#include "supervision/game_destinations.hpp"

#include <algorithm>
#include <set>
#include <tuple>

namespace tervik::supervision {

bool is_public_destination(const std::array<std::uint8_t, 4>& a) noexcept {
  const bool unspecified = a == std::array<std::uint8_t, 4>{0, 0, 0, 0};
  const bool broadcast = a == std::array<std::uint8_t, 4>{255, 255, 255, 255};
  const bool loopback = a[0] == 127;
  const bool private10 = a[0] == 10;
  const bool link_local = a[0] == 169 && a[1] == 254;
  const bool private172 = a[0] == 172 && (a[1] & 0xF0) == 16;
  const bool private192 = a[0] == 192 && a[1] == 168;
  const bool multicast = (a[0] & 0xF0) == 224;
  return !(unspecified || broadcast || loopback || private10 || link_local || private172 || private192 || multicast);
}

void GameDestinations::note(const std::array<std::uint8_t, 4>& address, std::uint16_t port, std::uint64_t packets) {
  std::lock_guard lock(mu_);
  auto it = counts_.find({address, port});
  if (it != counts_.end()) {
    it->second += packets;
    return;
  }
  const bool known_prefix = std::ranges::any_of(counts_, [&](const auto& kv) {
    return kv.first.first[0] == address[0] && kv.first.first[1] == address[1] && kv.first.first[2] == address[2];
  });
  if (counts_.size() < kMaxDestinations) counts_.emplace(std::pair{address, port}, packets);
  if (!known_prefix && is_public_destination(address)) new_prefixes_.fetch_add(1);
}

std::vector<SocketAddress> GameDestinations::top_destinations() const {
  using Row = std::tuple<std::uint64_t, std::array<std::uint8_t, 4>, std::uint16_t>;
  std::vector<Row> rows;
  {
    std::lock_guard lock(mu_);
    rows.reserve(counts_.size());
    for (const auto& [key, count] : counts_) rows.emplace_back(count, key.first, key.second);
  }
  const std::size_t n = std::min(rows.size(), kTopDestinations);
  // Busiest first; among equals the lower address (in network order, as the arrays compare), then the lower port.
  std::partial_sort(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(n), rows.end(),
                    [](const Row& a, const Row& b) {
                      if (std::get<0>(a) != std::get<0>(b)) return std::get<0>(a) > std::get<0>(b);
                      return std::tie(std::get<1>(a), std::get<2>(a)) < std::tie(std::get<1>(b), std::get<2>(b));
                    });
  std::vector<SocketAddress> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.push_back(SocketAddress::v4(std::get<1>(rows[i]), std::get<2>(rows[i])));
  return out;
}

std::vector<Prefix24> GameDestinations::public_destination_prefixes() const {
  std::set<Prefix24> prefixes;
  {
    std::lock_guard lock(mu_);
    for (const auto& [key, count] : counts_) {
      if (is_public_destination(key.first)) prefixes.insert(Prefix24{key.first[0], key.first[1], key.first[2]});
    }
  }
  return {prefixes.begin(), prefixes.end()};
}

std::size_t GameDestinations::size() const {
  std::lock_guard lock(mu_);
  return counts_.size();
}

}  // namespace tervik::supervision
