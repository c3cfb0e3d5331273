#pragma once
// The Linux backend of the datapath ("nft_tproxy_ipv4"): capture supervision's automatic sessions get their game
// traffic through it. Its loop takes the processes with UDP sockets from the owner table, asks the process router
// about each new one, keeps the nftables table diverting the routed processes' ports, and moves each diverted datagram
// to its flow's sink; it runs on the executor the start names (the service's packet thread, which also reads the
// relays' replies, so a game's round trip wakes one thread of ours) or on hvz-nft-dp. A reply is sent to the game by
// the thread that gives it, from the flow's transparent socket (as the server), a pass-through datagram to the server
// from a socket of ours, so neither wakes another thread; hvz-nft-inject only serves the reply channel's shared loop;
// hvz-nft-owners reads the owner table, which is slow on a busy machine, away from the packets; hvz-nft-exec moves a
// game that has just started into the capture's cgroup before it can send.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "intercept/datapath.hpp"
#include "intercept/datapath_backend.hpp"
#include "intercept/executor_loop.hpp"
#include "intercept/flow_sink.hpp"

namespace tervik::intercept {

/// (local port, owning pid) of every IPv4 UDP socket the datapath can see.
using UdpOwners = std::function<std::vector<std::pair<std::uint16_t, std::uint32_t>>()>;
/// The owners in the calling thread's network namespace (/proc/thread-self/net/udp and /proc/*/fd).
[[nodiscard]] std::vector<std::pair<std::uint16_t, std::uint32_t>> udp_owners_here();

/// The same owners, for a reader that asks again and again: the table is read each time, but the processes'
/// descriptors (every descriptor of every process in its scope, the costly part) are walked only when the table shows
/// a socket the last walk did not see or an owner it found has exited, when the scope's generation moves, and at
/// least every `full_every` (a socket handed to another process while its owner lives is seen then). One thread at a
/// time. A copy starts with nothing found and no scope: each datapath reads with its own, in its own network
/// namespace, scoped to the processes its router may route.
class UdpOwnerReader {
 public:
  explicit UdpOwnerReader(std::chrono::milliseconds full_every = std::chrono::seconds(30));
  UdpOwnerReader(const UdpOwnerReader& other);
  UdpOwnerReader& operator=(const UdpOwnerReader& other);
  UdpOwnerReader(UdpOwnerReader&&) noexcept;
  UdpOwnerReader& operator=(UdpOwnerReader&&) noexcept;
  ~UdpOwnerReader();
  [[nodiscard]] std::vector<std::pair<std::uint16_t, std::uint32_t>> operator()();
  /// Walks of the descriptors so far.
  [[nodiscard]] std::uint64_t walks() const noexcept;

  /// Which processes a walk reads the descriptors of. `candidates` is called once per walk and gives that walk's
  /// test; a process it leaves out holds none of the sockets as far as the answers go. `generation` is asked at
  /// every read: a new value brings a walk, since the processes the test admits may have changed. Without a scope
  /// (and in a copy) every process of the namespace is read.
  struct Scope {
    std::function<std::function<bool(std::uint32_t)>()> candidates;
    std::function<std::uint64_t()> generation;
  };
  void set_scope(Scope scope);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

struct NftDatapathOptions {
  UdpOwners owners = UdpOwnerReader();
  /// How often the owner table is read for new processes and new sockets of routed ones.
  std::chrono::milliseconds owner_interval{1000};
  /// A process that is not routed is asked about again after this long.
  std::chrono::milliseconds recheck_after{2000};
  /// How long a datagram of a process whose routing is being decided waits for the decision before it leaves
  /// directly. The wait also ends when the hold is full: 256 datagrams or 409,600 bytes across all such processes.
  /// Each datagram that left the hold directly counts in hold_timeouts, each one held in held_packets.
  std::chrono::milliseconds hold_time{500};
  /// Also divert datagrams to 127.0.0.0/8. A loopback server holds its address:port, so those flows are answered
  /// from a raw socket, which makes CAP_NET_RAW a requirement of starting.
  bool include_loopback = false;
  /// Also learn of a game the moment it starts: the kernel's process events tell of every exec, and a process whose
  /// executable a game's rules name (the router says) is moved at once into a cgroup of the capture whose sockets
  /// are diverted, so its first datagram waits in the hold for its route instead of leaving before the next owner
  /// read. Where the events or the cgroup are not available, the owner table alone finds processes (logged once).
  bool watch_execs = true;
};

class NftTproxyDatapath final : public Datapath {
 public:
  ~NftTproxyDatapath() override;
  [[nodiscard]] std::string_view name() const noexcept override { return kNftTproxyBackendName; }
  /// Forgets the process: its ports stop being diverted and its flows close.
  bool notify_process_exit(std::uint32_t pid) override;
  [[nodiscard]] bool is_running() const override;
  [[nodiscard]] const std::shared_ptr<DatapathShared>& stats() const override { return stats_; }
  /// Stops the loop and the threads, removes the table and closes every socket. Idempotent. Never from within a sink:
  /// the loop's pass is still running there. On another's executor it waits for a pass under way, never for the
  /// executor itself, which may have ended.
  void stop() override;

  struct Core;

 private:
  friend std::expected<std::unique_ptr<NftTproxyDatapath>, InterceptError> start_nft_tproxy_datapath(
      const DatapathStartArgs&, NftDatapathOptions);
  NftTproxyDatapath() = default;
  std::shared_ptr<DatapathShared> stats_;
  std::shared_ptr<Core> core_;
  std::shared_ptr<ExecutorLoop> loop_;  // the loop on the start's executor; none: on datapath_
  std::thread datapath_, injector_, owners_, execs_;
  std::atomic<bool> stopped_{false};
};

/// Takes a capture slot, opens the listener, the channels and the events, and starts the loop and the threads in the
/// caller's network namespace. Errors: the Linux variants of nft_tproxy_available, Io.
[[nodiscard]] std::expected<std::unique_ptr<NftTproxyDatapath>, InterceptError> start_nft_tproxy_datapath(
    const DatapathStartArgs& args, NftDatapathOptions options = {});

/// The Linux backend as an entry of the backend table; available when nft_tproxy_available() says so.
[[nodiscard]] DatapathBackend nft_tproxy_datapath_backend(NftDatapathOptions options = {});

}  // namespace tervik::intercept
