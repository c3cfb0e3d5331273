#include "supervision/direct_probe.hpp"

#include <algorithm>
#include <limits>
#include <system_error>
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/secure.hpp"
#include "common/with_deadline.hpp"
#include "platform/interface_pin.hpp"

namespace tervik::supervision {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

constexpr DirectOutcome kFailed{DirectOutcome::Kind::Failed, {}};
constexpr DirectOutcome kTimedOut{DirectOutcome::Kind::TimedOut, {}};

[[nodiscard]] DirectOutcome measured_since(MonoTime start) {
  return {DirectOutcome::Kind::Measured,
          std::chrono::duration_cast<std::chrono::nanoseconds>(MonoClock::now() - start)};
}

template <class Protocol>
[[nodiscard]] typename Protocol::endpoint endpoint_of(std::uint32_t address, std::uint16_t port) {
  return {asio::ip::address_v4(address), port};
}

struct Received {
  error_code ec;
  std::size_t length = 0;
};

asio::awaitable<Received> receive_one(asio::ip::udp::socket& socket, MutableByteSpan buffer) {
  Received r;
  r.length = co_await socket.async_receive(asio::buffer(buffer.data(), buffer.size()),
                                           asio::redirect_error(asio::use_awaitable, r.ec));
  co_return r;
}

asio::awaitable<error_code> connect_one(asio::ip::tcp::socket& socket, asio::ip::tcp::endpoint target) {
  error_code ec;
  co_await socket.async_connect(target, asio::redirect_error(asio::use_awaitable, ec));
  co_return ec;
}

// The ICMP helper takes whole milliseconds, at least one.
[[nodiscard]] std::chrono::milliseconds whole_ms(std::chrono::nanoseconds timeout) noexcept {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
  const auto capped = std::clamp<std::int64_t>(ms, 1, std::numeric_limits<std::uint32_t>::max());
  return std::chrono::milliseconds(capped);
}

}  // namespace

asio::awaitable<DirectOutcome> probe_udp_echo(routing::Ipv4Endpoint target, std::optional<std::uint32_t> source,
                                              std::uint32_t interface_index, std::chrono::nanoseconds timeout) {
  asio::ip::udp::socket socket(co_await asio::this_coro::executor);
  error_code ec;
  socket.open(asio::ip::udp::v4(), ec);
  if (!ec) socket.bind(endpoint_of<asio::ip::udp>(source.value_or(0), 0), ec);
  if (ec) co_return kFailed;
  if (!platform::bind_unicast_interface(socket.native_handle(), interface_index)) co_return kFailed;
  socket.connect(endpoint_of<asio::ip::udp>(target.address, target.port), ec);
  if (ec) co_return kFailed;

  std::array<std::uint8_t, echo_wire::kRequest> request{};
  std::copy(echo_wire::kMagic.begin(), echo_wire::kMagic.end(), request.begin());
  random_bytes(MutableByteSpan(request).subspan(echo_wire::kMagic.size()));
  const MonoTime sent = MonoClock::now();
  const std::size_t n =
      co_await socket.async_send(asio::buffer(request), asio::redirect_error(asio::use_awaitable, ec));
  if (ec || n != request.size()) co_return kFailed;

  const MonoTime deadline = sent + std::chrono::duration_cast<MonoClock::duration>(timeout);
  std::array<std::uint8_t, echo_wire::kReceiveBuffer> reply{};
  for (;;) {
    auto got = co_await with_deadline(receive_one(socket, reply), deadline);
    if (!got) co_return kTimedOut;
    if (got->ec) co_return kFailed;
    if (got->length == request.size() && std::equal(request.begin(), request.end(), reply.begin())) {
      co_return measured_since(sent);
    }
  }
}

asio::awaitable<DirectOutcome> probe_tcp_syn(routing::Ipv4Endpoint target, std::optional<std::uint32_t> source,
                                             std::uint32_t interface_index, std::chrono::nanoseconds timeout) {
  asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
  error_code ec;
  socket.open(asio::ip::tcp::v4(), ec);
  if (!ec) socket.bind(endpoint_of<asio::ip::tcp>(source.value_or(0), 0), ec);
  if (ec) co_return kFailed;
  if (!platform::bind_unicast_interface(socket.native_handle(), interface_index)) co_return kFailed;

  const MonoTime start = MonoClock::now();
  const MonoTime deadline = start + std::chrono::duration_cast<MonoClock::duration>(timeout);
  auto result =
      co_await with_deadline(connect_one(socket, endpoint_of<asio::ip::tcp>(target.address, target.port)), deadline);
  if (!result) co_return kTimedOut;
  // A refusal is the target's own answer, as quick as an accept.
  if (!*result || *result == asio::error::connection_refused) co_return measured_since(start);
  if (*result == asio::error::timed_out) co_return kTimedOut;
  co_return kFailed;
}

asio::awaitable<DirectOutcome> probe_icmp_echo(std::uint32_t target, std::optional<std::uint32_t> source,
                                               std::chrono::nanoseconds timeout, DirectProbeKit kit) {
  if (kit.icmp == nullptr || kit.blocking == nullptr) co_return kFailed;
  // The job takes a plain pointer: `kit`, in this frame until the job has ended, keeps the echo. (g++ 12 destroys
  // a lambda made in a co_await expression twice, so one holding a shared_ptr would drop its count twice.)
  platform::IcmpEcho* icmp = kit.icmp.get();
  const std::uint32_t from = source.value_or(0);
  const std::chrono::milliseconds limit = whole_ms(timeout);
  const DirectOutcome outcome = co_await kit.blocking->run_blocking([icmp, from, target, limit] {
    std::array<std::uint8_t, echo_wire::kIcmpData> data{};
    random_bytes(data);
    const MonoTime before = MonoClock::now();
    const platform::IcmpEchoResult r = icmp->echo(from, target, data, limit);
    const auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(MonoClock::now() - before);
    switch (r.kind) {
      case platform::IcmpEchoResult::Kind::Reply:
        return DirectOutcome{DirectOutcome::Kind::Measured, took};
      case platform::IcmpEchoResult::Kind::TimedOut:
        return kTimedOut;
      case platform::IcmpEchoResult::Kind::Failed:
        break;
    }
    return kFailed;
  });
  co_return outcome;
}

asio::awaitable<void> run_direct_probe(DirectProbeRequest request, DirectProbeKit kit,
                                       std::function<void(const DirectProbeResult&)> report) {
  const std::chrono::nanoseconds timeout = kDirectProbeTimeout;
  DirectOutcome outcome = kFailed;
  switch (request.method) {
    case routing::ProbeMethod::udp_echo:
      outcome = co_await probe_udp_echo(request.target, request.source, request.interface_index, timeout);
      break;
    case routing::ProbeMethod::tcp_syn:
      outcome = co_await probe_tcp_syn(request.target, request.source, request.interface_index, timeout);
      break;
    case routing::ProbeMethod::icmp_echo:
      outcome = co_await probe_icmp_echo(request.target.address, request.source, timeout, kit);
      break;
  }
  if (report) report(DirectProbeResult{request.started, outcome});
}

void spawn_direct_probe(TaskGroup& tasks, const asio::any_io_executor& executor, DirectProbeRequest request,
                        DirectProbeKit kit, std::function<void(const DirectProbeResult&)> report) {
  (void)tasks.spawn(executor, run_direct_probe(request, kit, std::move(report)));
}

}  // namespace tervik::supervision
