#pragma once
// The game destinations of an automatic session with their packet counts: filled from the datapath side as flows
// are seen, read by the supervisor for its requests (the busiest destinations) and its re-plan decisions (the
// public /24 prefixes). Shared: every operation takes the map's mutex for a short copy.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "common/socket_address.hpp"
#include "supervision/path_samples.hpp"

namespace tervik::supervision {

class GameDestinations {
 public:
  static constexpr std::size_t kTopDestinations = 32;
  /// Distinct destinations kept; a new one beyond this is not counted (the busiest are long known by then).
  static constexpr std::size_t kMaxDestinations = 256;

  /// Counts `packets` more towards (address, port); the address in network byte order. A public address in a /24
  /// no key held before moves the change generation on, counted or not.
  void note(const std::array<std::uint8_t, 4>& address, std::uint16_t port, std::uint64_t packets = 1);

  /// Moves on each time a public destination in a new /24 is first seen: the supervisor asks about it at once
  /// instead of at its next evaluation.
  [[nodiscard]] std::uint64_t new_prefix_generation() const noexcept { return new_prefixes_.load(); }

  /// The 32 busiest destinations: by count descending, then address ascending, then port ascending.
  [[nodiscard]] std::vector<SocketAddress> top_destinations() const;

  /// The /24 prefixes of the public destination addresses (not 0.0.0.0, 255.255.255.255, loopback, private,
  /// link-local or multicast), each once, in no fixed order.
  [[nodiscard]] std::vector<Prefix24> public_destination_prefixes() const;

  [[nodiscard]] std::size_t size() const;

 private:
  std::atomic<std::uint64_t> new_prefixes_{0};
  mutable std::mutex mu_;
  std::map<std::pair<std::array<std::uint8_t, 4>, std::uint16_t>, std::uint64_t> counts_;
};

/// True for an address a game server can have: not 0.0.0.0, 255.255.255.255, 127/8, 10/8, 169.254/16,
/// 172.16/12, 192.168/16 or 224/4.
[[nodiscard]] bool is_public_destination(const std::array<std::uint8_t, 4>& address) noexcept;

}  // namespace tervik::supervision
