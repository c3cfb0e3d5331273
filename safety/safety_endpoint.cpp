#include "safety/safety_endpoint.hpp"

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "common/with_deadline.hpp"
#include "json/describe.hpp"
#include "json/reader.hpp"
#include "safety/process_rules.hpp"

namespace tervik::json {

template <>
struct JsonRecord<safety::KillSwitchEntry> : JsonRecordDefaults {
  static constexpr std::string_view expecting = "struct KillSwitchEntry";
};
template <>
struct JsonRecord<safety::SafetyStatusResponse> : JsonRecordDefaults {
  static constexpr std::string_view expecting = "struct SafetyStatusResponse";
};

}  // namespace tervik::json

namespace tervik::safety {
namespace asio = boost::asio;
using asio::ip::tcp;

TERVIK_JSON_READ_RECORD(KillSwitchEntry)
TERVIK_JSON_READ_RECORD(SafetyStatusResponse)

namespace {

constexpr std::string_view kPath = "/v1/games/safety";
constexpr std::size_t kFirstReadBuffer = 4096;

bool parse_port(std::string_view text, std::uint16_t& port) noexcept {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return false;
  std::uint32_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return false;  // leading zeros never get here
  }
  port = static_cast<std::uint16_t>(value);
  return true;
}

ipc::ServiceError failure(std::string text) {
  return ipc::ServiceError::invalid_request(std::move(text));
}

std::string timed_out() {
  return std::make_error_code(std::errc::timed_out).message();
}

// Resolution and the connection attempts, in turn; the last failure when none connects.
asio::awaitable<std::expected<void, std::string>> connect_any(tcp::socket& socket, const SafetyEndpoint& ep) {
  const auto executor = co_await asio::this_coro::executor;
  std::vector<tcp::endpoint> targets;
  boost::system::error_code ec;
  const auto numeric = asio::ip::make_address(ep.host, ec);
  if (!ec) {
    targets.emplace_back(numeric, ep.port);
  } else {
    tcp::resolver resolver(executor);
    auto [rec, results] =
        co_await resolver.async_resolve(ep.host, std::to_string(ep.port), asio::as_tuple(asio::use_awaitable));
    if (rec) co_return std::unexpected(rec.message());
    for (const auto& r : results) targets.push_back(r.endpoint());
    if (targets.empty()) co_return std::unexpected(std::string("the name resolves to no address"));
  }
  std::string last;
  for (const auto& target : targets) {
    socket.close(ec);
    auto [cec] = co_await socket.async_connect(target, asio::as_tuple(asio::use_awaitable));
    if (!cec) co_return std::expected<void, std::string>{};
    last = cec.message();
  }
  co_return std::unexpected(std::move(last));
}

asio::awaitable<std::expected<void, std::string>> send_all(tcp::socket& socket, const std::string& request) {
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(request), asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::unexpected(ec.message());
  co_return std::expected<void, std::string>{};
}

// Reads until the peer closes; the reply is refused once it passes `cap` bytes.
asio::awaitable<std::expected<void, std::string>> read_all(tcp::socket& socket, std::string& reply, std::size_t cap) {
  reply.clear();
  std::size_t used = 0;
  reply.resize(kFirstReadBuffer);
  for (;;) {
    if (used == reply.size()) reply.resize(std::min(reply.size() * 2, cap + 1));
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(reply.data() + used, reply.size() - used),
                                                   asio::as_tuple(asio::use_awaitable));
    used += n;
    if (used > cap) co_return std::unexpected(fmt::format("reply larger than {} bytes", cap));
    if (ec == asio::error::eof) break;
    if (ec) co_return std::unexpected(ec.message());
  }
  reply.resize(used);
  co_return std::expected<void, std::string>{};
}

}  // namespace

SafetyEndpoint safety_endpoint_address(std::string_view control_plane_url) {
  std::string_view text = trim_observed(control_plane_url);
  while (text.starts_with("http://")) text.remove_prefix(7);
  while (text.starts_with("https://")) text.remove_prefix(8);
  text = text.substr(0, text.find('/'));
  SafetyEndpoint ep;
  ep.host = std::string(text);
  ep.port = kSafetyDefaultPort;
  if (const auto colon = text.rfind(':'); colon != std::string_view::npos) {
    std::uint16_t port = 0;
    if (parse_port(text.substr(colon + 1), port)) {
      ep.host = std::string(text.substr(0, colon));
      ep.port = port;
    }
  }
  ep.address = fmt::format("{}:{}", ep.host, ep.port);
  return ep;
}

std::string safety_request(const SafetyEndpoint& endpoint) {
  return fmt::format(
      "GET {} HTTP/1.1\r\nHost: {}\r\nUser-Agent: tervik-svc\r\nConnection: close\r\nAccept: application/json\r\n\r\n",
      kPath, endpoint.address);
}

std::string_view reply_body(std::string_view reply) noexcept {
  const auto end = reply.find("\r\n\r\n");
  return end == std::string_view::npos ? reply : reply.substr(end + 4);
}

std::expected<SafetyStatusResponse, ipc::ServiceError> parse_safety_status(std::string_view body) {
  const auto fail = [](const json::JsonError& e) {
    return std::unexpected(failure("failed to parse control-plane safety JSON response: " + e.to_string()));
  };
  auto value = json::parse_json(body);
  if (!value) return fail(value.error());
  SafetyStatusResponse out;
  if (auto r = read_json(*value, out); !r) return fail(r.error());
  return out;
}

asio::awaitable<std::expected<SafetyStatusResponse, ipc::ServiceError>> poll_safety_status(
    std::string control_plane_url, SafetyPollLimits limits) {
  const SafetyEndpoint ep = safety_endpoint_address(control_plane_url);
  tcp::socket socket(co_await asio::this_coro::executor);

  auto connected = co_await with_time_limit(connect_any(socket, ep), limits.connect);
  if (!connected)
    co_return std::unexpected(failure("timeout connecting to control-plane safety endpoint " + ep.address));
  if (!*connected) {
    co_return std::unexpected(
        failure(fmt::format("cannot connect to control-plane safety endpoint {}: {}", ep.address, connected->error())));
  }

  const std::string request = safety_request(ep);
  auto sent = co_await with_time_limit(send_all(socket, request), limits.send);
  if (!sent || !*sent) {
    co_return std::unexpected(
        failure(fmt::format("failed sending HTTP request to {}: {}", ep.address, sent ? sent->error() : timed_out())));
  }

  std::string reply;
  auto read = co_await with_time_limit(read_all(socket, reply, limits.max_reply), limits.receive);
  if (!read || !*read) {
    co_return std::unexpected(failure(
        fmt::format("failed reading HTTP response from {}: {}", ep.address, read ? read->error() : timed_out())));
  }
  co_return parse_safety_status(reply_body(reply));
}

asio::awaitable<std::expected<SafetyStatusResponse, ipc::ServiceError>> HttpSafetyStatusSource::fetch_status() {
  co_return co_await poll_safety_status(url_, limits_);
}

}  // namespace tervik::safety
