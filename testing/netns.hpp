#pragma once
// Two throw-away network namespaces for tests of the Linux capture: a "game" one and a "server" one, joined by a
// veth pair with private addresses that exist only inside them, each with its lo up. Code runs in a namespace
// on a thread of its own: sockets and child processes made there stay there. Removing the namespaces removes
// every address, route, rule and nft table made in them. Needs root.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tervik::testing {

class NetnsPair {
 public:
  /// Creates both namespaces; none, with the reason in `why_not`, when this process cannot (not root, no `ip`).
  [[nodiscard]] static std::unique_ptr<NetnsPair> create(std::string& why_not);
  ~NetnsPair();
  NetnsPair(const NetnsPair&) = delete;
  NetnsPair& operator=(const NetnsPair&) = delete;

  [[nodiscard]] const std::string& game() const noexcept { return game_; }
  [[nodiscard]] const std::string& server() const noexcept { return server_; }
  /// Network-order octets of the game side's and the server side's veth address.
  [[nodiscard]] std::array<std::uint8_t, 4> game_ip() const noexcept { return {10, 213, subnet_, 1}; }
  [[nodiscard]] std::array<std::uint8_t, 4> server_ip() const noexcept { return {10, 213, subnet_, 2}; }
  [[nodiscard]] std::string server_ip_text() const;

  /// Runs `fn` on a new thread inside the namespace and waits for it.
  static void run_in(const std::string& netns, const std::function<void()>& fn);
  void in_game(const std::function<void()>& fn) const { run_in(game_, fn); }
  void in_server(const std::function<void()>& fn) const { run_in(server_, fn); }
  /// Runs a shell command line inside the game namespace (network namespace only, /sys stays as it is);
  /// its standard output.
  [[nodiscard]] std::string game_command(const std::string& command) const;

 private:
  NetnsPair(std::string game, std::string server, std::uint8_t subnet)
      : game_(std::move(game)), server_(std::move(server)), subnet_(subnet) {}
  std::string game_;
  std::string server_;
  std::uint8_t subnet_;
};

}  // namespace tervik::testing
