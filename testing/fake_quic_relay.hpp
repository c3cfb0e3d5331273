#pragma once
// A small QUIC relay on 127.0.0.1 for tests and benchmarks, on the same QUIC stack as the client. It requires a
// client certificate from its test CA, answers grant requests (by script or with an acceptance), echoes probes and
// flow data stamped with its own clock, sends notices on demand and records everything it received.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "common/bytes.hpp"
#include "common/task_group.hpp"
#include "quic/quic_endpoint.hpp"
#include "quic/relay_session.hpp"
#include "testing/test_ca.hpp"

namespace tervik::testing {

struct FakeQuicRelayOptions {
  std::optional<std::string> alpn = std::string("tervik-game-dgram/2");  // none: no protocol negotiated
  bool datagrams = true;                                                 // advertise datagram support
  bool answer_probes = true;                                             // ProbeReply echoing tag and sequence
  bool echo_flows = true;        // FlowData back for every flow message, stamped with the relay clock
  bool record_datagrams = true;  // keep a copy of every datagram received
  // Set: every FlowOpen and FlowOpenTagged is answered with FlowRejected of this code (1 to 3) instead of an echo.
  std::optional<std::uint8_t> reject_flows;
  std::uint8_t probe_reply_status = 0;
  std::uint32_t probe_relay_rx_to_tx_us = 0;
  std::uint32_t probe_egress_rtt_us = 0;
  std::uint64_t clock_base_ms = 1'000'000;  // relay clock at start
  std::uint16_t flow_budget = 1;
  std::uint16_t relay_opaque = 0;
  std::vector<std::string> ip_sans{"127.0.0.1"};  // addresses the relay certificate names
  std::vector<std::string> dns_sans;
  // The IPv4 address the relay listens on (port 0), in the network namespace of the constructing thread.
  std::string bind_address = "127.0.0.1";
};

/// One scripted answer to a grant request: exact reply bytes (any length or status), sent after `delay`.
struct ScriptedReply {
  Bytes bytes;
  std::chrono::milliseconds delay{0};
};

struct GrantRecord {
  std::uint8_t request_type = 0;
  std::string grant;
};

class FakeQuicRelay {
 public:
  explicit FakeQuicRelay(const TestCa& ca, FakeQuicRelayOptions options = {});
  ~FakeQuicRelay();
  FakeQuicRelay(const FakeQuicRelay&) = delete;
  FakeQuicRelay& operator=(const FakeQuicRelay&) = delete;

  [[nodiscard]] boost::asio::ip::udp::endpoint endpoint() const { return local_; }
  /// SHA-256 (lower-case hex) of the relay's leaf certificate: the node identity to pin.
  [[nodiscard]] const std::string& fingerprint() const { return server_cert_.sha256_hex; }
  /// The relay's millisecond clock now.
  [[nodiscard]] std::uint64_t relay_clock_ms() const;

  /// Sets a session's clock to this relay's clock now. The admission estimate is off by the scheduling delays of the
  /// exchange, which on a loaded test machine can exceed the 25 ms window that echoed data must fall in.
  void align_clock(quic::RelaySession& session) const;

  /// The 13-byte acceptance.
  [[nodiscard]] static Bytes accept_reply(std::uint64_t relay_clock_ms, std::uint16_t flow_budget,
                                          std::uint16_t relay_opaque);
  /// Answers for the next grant requests, in order; once used up, requests are accepted.
  void script_replies(std::vector<ScriptedReply> replies);

  [[nodiscard]] std::vector<GrantRecord> grants() const;
  [[nodiscard]] std::vector<Bytes> datagrams() const;
  /// Datagrams received so far, also when they are not recorded.
  [[nodiscard]] std::size_t datagram_count() const;
  /// Waits (real time, for the test's own pacing only) until at least n datagrams were received.
  bool wait_for_datagrams(std::size_t n, std::chrono::milliseconds timeout) const;
  bool wait_for_grants(std::size_t n, std::chrono::milliseconds timeout) const;

  /// Sends raw datagram bytes to every connected client.
  void broadcast(const Bytes& datagram);
  /// Sends a RelayNotice stamped with the relay clock to every connected client.
  void send_notice(std::uint8_t code, std::uint8_t flags);
  [[nodiscard]] std::size_t connection_count() const;

  /// While on, the relay neither receives nor sends anything, as a relay whose network went dark; its
  /// connections stay open on both sides until their idle time-outs.
  void set_blackhole(bool on);
  /// Sends FlowRejected or FlowClose for a flow to every connected client, stamped with the relay clock.
  void send_flow_rejected(std::uint32_t flow_id, std::uint8_t code);
  void send_flow_close(std::uint32_t flow_id, std::uint8_t code);
  /// Changes the rejection of flow announcements (see FakeQuicRelayOptions::reject_flows) from now on.
  void set_reject_flows(std::optional<std::uint8_t> code);

 private:
  struct Impl;
  void on_accept(std::shared_ptr<quic::ServerConnection> conn);

  FakeQuicRelayOptions options_;
  IssuedCert server_cert_;
  TempDir dir_;
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  TaskGroup tasks_;  // per connection and per stream; stopped before the I/O thread is
  std::shared_ptr<quic::QuicEndpoint> endpoint_;
  boost::asio::ip::udp::endpoint local_;
  std::chrono::steady_clock::time_point started_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::shared_ptr<quic::ServerConnection>> conns_;
  std::deque<ScriptedReply> script_;
  std::vector<GrantRecord> grants_;
  std::vector<Bytes> datagrams_;
  std::size_t datagram_count_ = 0;
  std::thread thread_;
};

/// The client side for tests and benchmarks: credential files issued by the test CA, an I/O thread, and client
/// endpoints on 127.0.0.1 port 0. Objects made with it must be released before it.
class FakeQuicClientKit {
 public:
  explicit FakeQuicClientKit(const TestCa& ca, KeyForm key = KeyForm::EcPkcs8);
  ~FakeQuicClientKit();
  FakeQuicClientKit(const FakeQuicClientKit&) = delete;
  FakeQuicClientKit& operator=(const FakeQuicClientKit&) = delete;

  [[nodiscard]] const quic::RelayCredentialPaths& paths() const { return paths_; }
  [[nodiscard]] boost::asio::io_context& io() { return io_; }
  /// The client configuration for a role code; throws if it cannot be built.
  [[nodiscard]] std::shared_ptr<const quic::RelayClientConfig> config(std::uint8_t role_code = 0) const;
  /// A client endpoint on a fresh socket bound to 127.0.0.1 port 0.
  [[nodiscard]] std::shared_ptr<quic::QuicEndpoint> open_endpoint(std::uint8_t role_code = 0);
  /// Runs an awaitable on the kit's I/O thread and waits for its result.
  template <class T>
  T run(boost::asio::awaitable<T> op);

 private:
  TempDir dir_;
  quic::RelayCredentialPaths paths_;
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
};

}  // namespace tervik::testing

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

namespace tervik::testing {

template <class T>
T FakeQuicClientKit::run(boost::asio::awaitable<T> op) {
  return boost::asio::co_spawn(io_, std::move(op), boost::asio::use_future).get();
}

}  // namespace tervik::testing
