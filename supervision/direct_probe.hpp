#pragma once
// The direct-path probe: one short measurement of the internet path from this machine to the plan's probe target,
// without a relay, so the control plane can compare the relay paths with the direct route. One probe per task:
// a UDP echo, a TCP connect timing or an ICMP echo, each bounded by 0.8 s, ending in exactly one result.
// Heavy Asio headers stay in the .cpp.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/blocking_executor.hpp"
#include "common/bytes.hpp"
#include "common/clock.hpp"
#include "common/task_group.hpp"
#include "platform/icmp_echo.hpp"
#include "routing/ipv4.hpp"
#include "routing/route_policy_records.hpp"
#include "supervision/path_samples.hpp"

namespace tervik::supervision {

inline constexpr std::chrono::milliseconds kDirectProbeTimeout{800};

namespace echo_wire {
/// The UDP echo request: the magic then fresh random bytes; the responder returns it unchanged.
inline constexpr std::array<std::uint8_t, 8> kMagic = {'H', 'V', 'Z', '-', 'E', 'C', 'O', '1'};
inline constexpr std::size_t kRandom = 16;
inline constexpr std::size_t kRequest = kMagic.size() + kRandom;
static_assert(kRequest == 24);
/// Receive buffer: one byte more than a request, so a longer reply shows as longer.
inline constexpr std::size_t kReceiveBuffer = kRequest + 1;
/// Random bytes of an ICMP echo request.
inline constexpr std::size_t kIcmpData = 16;
}  // namespace echo_wire

/// What the supervisor hands a probe task.
struct DirectProbeRequest {
  MonoTime started{};                   // taken just before the start; returned with the result
  std::uint32_t interface_index = 0;    // 0: the socket is not pinned
  std::optional<std::uint32_t> source;  // local IPv4 address (host order) to bind
  routing::Ipv4Endpoint target;
  routing::ProbeMethod method = routing::ProbeMethod::udp_echo;
};

struct DirectProbeResult {
  MonoTime started{};
  DirectOutcome outcome;
};

/// What the probes need besides the request: the ICMP seam and the blocking threads it runs on. Shared, because a
/// cancelled probe is not waited for: its echo runs to its end on the blocking thread, after the session went.
struct DirectProbeKit {
  std::shared_ptr<platform::IcmpEcho> icmp;
  std::shared_ptr<BlockingExecutor> blocking;
};

/// UDP echo: bind (source or any, port 0), pin when the index is not 0, connect, send the 24-byte request, wait
/// for the exact 24 bytes back. Other datagrams are ignored. Failed: socket, bind, pin, connect, send or receive
/// error; TimedOut: nothing matching before `timeout` after the send.
[[nodiscard]] boost::asio::awaitable<DirectOutcome> probe_udp_echo(routing::Ipv4Endpoint target,
                                                                   std::optional<std::uint32_t> source,
                                                                   std::uint32_t interface_index,
                                                                   std::chrono::nanoseconds timeout);

/// TCP connect timing: a completed connect and a refusal (the target's reset) are both Measured; a "timed out"
/// failure or the deadline is TimedOut; any other failure (and socket, bind or pin errors) Failed. Nothing is sent.
[[nodiscard]] boost::asio::awaitable<DirectOutcome> probe_tcp_syn(routing::Ipv4Endpoint target,
                                                                  std::optional<std::uint32_t> source,
                                                                  std::uint32_t interface_index,
                                                                  std::chrono::nanoseconds timeout);

/// ICMP echo on a blocking thread: Measured with the time around the exchange, TimedOut without a reply, Failed
/// when the system refuses the ICMP socket or the exchange fails. The target's port is not used.
[[nodiscard]] boost::asio::awaitable<DirectOutcome> probe_icmp_echo(std::uint32_t target,
                                                                    std::optional<std::uint32_t> source,
                                                                    std::chrono::nanoseconds timeout,
                                                                    DirectProbeKit kit);

/// The task body: runs the request's method with the 0.8 s limit and reports exactly one result.
[[nodiscard]] boost::asio::awaitable<void> run_direct_probe(DirectProbeRequest request, DirectProbeKit kit,
                                                            std::function<void(const DirectProbeResult&)> report);

/// Starts one probe task on `executor` as a member of `tasks`, whose owner cancels it when the supervision ends.
void spawn_direct_probe(TaskGroup& tasks, const boost::asio::any_io_executor& executor, DirectProbeRequest request,
                        DirectProbeKit kit, std::function<void(const DirectProbeResult&)> report);

}  // namespace tervik::supervision
