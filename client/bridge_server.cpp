#include "client/bridge_server.hpp"

#include <array>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include "client/log_target.hpp"
#include "client/page_assets.hpp"
#include "client/page_commands.hpp"
#include "common/hex.hpp"
#include "common/task_group.hpp"
#include "json/reader.hpp"

namespace tervik::client {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {
constexpr auto kIdleLimit = std::chrono::seconds(30);
// After a refusal the rest of what the peer sends is read and dropped for a while, so that closing with unread
// bytes does not reset the connection before the peer has read the answer.
constexpr std::size_t kLingerBytes = 4 * kMaxBridgeBody;
constexpr auto kLingerLimit = std::chrono::seconds(2);
constexpr std::string_view kInvokePrefix = "/invoke/";
}  // namespace

struct BridgeServer::State {
  State(asio::any_io_executor ex, ClientContext& c) : acceptor(ex), ctx(c) {}
  tcp::acceptor acceptor;
  ClientContext& ctx;
  std::string key;
  std::vector<std::string> hosts;
  std::vector<std::string> origins;
  std::string csp;
  TaskGroup tasks;  // the accept loop and one task per connection, cancelled by stop()
};

namespace {

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

Response text_reply(const Request& req, http::status status, std::string body) {
  Response res(status, req.version());
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set(http::field::cache_control, "no-store");
  res.keep_alive(req.keep_alive());
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}

bool listed(const std::vector<std::string>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

asio::awaitable<Response> answer(BridgeServer::State& st, const Request& req) {
  const auto host = req[http::field::host];
  if (!listed(st.hosts, host)) co_return text_reply(req, http::status::misdirected_request, "unknown host");
  const auto origin = req[http::field::origin];
  if (!origin.empty() && !listed(st.origins, origin))
    co_return text_reply(req, http::status::forbidden, "foreign origin");

  const std::string_view target = req.target();
  if (req.method() == http::verb::get) {
    const PageAsset& asset = find_page_asset(target);
    Response res(http::status::ok, req.version());
    res.set(http::field::content_type, asset.content_type);
    res.set("Content-Security-Policy", st.csp);
    res.set(http::field::vary, "Accept-Encoding");
    res.keep_alive(req.keep_alive());
    // The stored bytes go out as they are to a client that takes Brotli; others get them decompressed.
    if (accepts_brotli(req[http::field::accept_encoding])) {
      res.set(http::field::content_encoding, "br");
      res.body() = std::string(asset.brotli);
    } else {
      res.body() = decompress_page_asset(asset);
    }
    res.prepare_payload();
    co_return res;
  }
  if (req.method() != http::verb::post || !target.starts_with(kInvokePrefix))
    co_return text_reply(req, http::status::method_not_allowed, "method not allowed");
  const auto key = req[kBridgeKeyHeader];
  if (!constant_time_equal(std::string_view(key.data(), key.size()), st.key))
    co_return text_reply(req, http::status::unauthorized, "missing or wrong key");

  const std::string name(target.substr(kInvokePrefix.size()));
  if (!is_page_command(name)) co_return text_reply(req, http::status::not_found, command_not_found(name));
  // A body that is not JSON is the bytes form of a call, which no command takes.
  const bool bytes_payload = req[http::field::content_type].starts_with("application/octet-stream");
  std::optional<json::JsonValue> args;
  if (!bytes_payload) {
    auto doc = json::parse_json(req.body().empty() ? std::string_view("{}") : std::string_view(req.body()));
    if (!doc) co_return text_reply(req, http::status::bad_request, doc.error().to_string());
    args = std::move(*doc);
  }
  CommandAnswer out = co_await run_page_command(st.ctx, name, CommandPayload{args ? &*args : nullptr});
  if (!out) co_return text_reply(req, http::status::bad_request, std::move(out.error()));
  Response res(http::status::ok, req.version());
  res.set(http::field::content_type, "application/json");
  res.set(http::field::cache_control, "no-store");
  res.keep_alive(req.keep_alive());
  res.body() = std::move(*out);
  res.prepare_payload();
  co_return res;
}

// Answers a request the parser gave up on (too large a body or header) and closes.
asio::awaitable<void> refuse(beast::tcp_stream& stream, http::status status, std::string_view why) {
  Response res(status, 11);
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set(http::field::cache_control, "no-store");
  res.keep_alive(false);
  res.body() = std::string(why);
  res.prepare_payload();
  boost::system::error_code ec;
  stream.expires_after(kIdleLimit);
  co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  std::array<char, 64 * 1024> sink;
  std::size_t dropped = 0;
  stream.expires_after(kLingerLimit);
  while (!ec && dropped < kLingerBytes) {
    dropped += co_await stream.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
  }
}

asio::awaitable<void> serve(std::shared_ptr<BridgeServer::State> st, tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(kMaxBridgeBody);
    parser.header_limit(kMaxBridgeHeader);
    stream.expires_after(kIdleLimit);
    boost::system::error_code ec;
    co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == http::error::body_limit) {
      co_await refuse(stream, http::status::payload_too_large, "request body over 1 MiB");
      co_return;
    }
    if (ec == http::error::header_limit) {
      co_await refuse(stream, http::status::request_header_fields_too_large, "request header over 16 KiB");
      co_return;
    }
    if (ec) co_return;
    Request req = parser.release();
    stream.expires_never();
    Response res = co_await answer(*st, req);
    stream.expires_after(kIdleLimit);
    co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || !res.keep_alive()) co_return;
  }
}

asio::awaitable<void> accept_loop(std::shared_ptr<BridgeServer::State> st) {
  for (;;) {
    boost::system::error_code ec;
    tcp::socket s = co_await st->acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (!st->acceptor.is_open()) co_return;
      continue;
    }
    (void)st->tasks.spawn(st->acceptor.get_executor(), serve(st, std::move(s)));
  }
}

}  // namespace

std::expected<std::unique_ptr<BridgeServer>, std::error_code> BridgeServer::start(asio::any_io_executor executor,
                                                                                  ClientContext& ctx,
                                                                                  BridgeOptions options) {
  auto st = std::make_shared<State>(executor, ctx);
  boost::system::error_code ec;
  const tcp::endpoint at(asio::ip::address_v4::loopback(), options.port);
  st->acceptor.open(at.protocol(), ec);
  if (!ec) st->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) st->acceptor.bind(at, ec);
  if (!ec) st->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(std::error_code(ec.value(), std::system_category()));
  std::unique_ptr<BridgeServer> server(new BridgeServer());
  server->port_ = st->acceptor.local_endpoint().port();
  Secret<32> raw;
  random_bytes(raw.span());
  server->key_ = SecretString(to_hex(raw.span()));
  st->key = std::string(server->key_.expose());
  const std::string port = std::to_string(server->port_);
  st->hosts = {"127.0.0.1:" + port, "localhost:" + port};
  st->origins = {"http://127.0.0.1:" + port, "http://localhost:" + port};
  for (auto& o : options.extra_origins) st->origins.push_back(std::move(o));
  st->csp = content_security_policy(server->port_);
  server->state_ = st;
  (void)st->tasks.spawn(executor, accept_loop(st));
  return server;
}

BridgeServer::~BridgeServer() {
  stop();
}

void BridgeServer::stop() {
  if (!state_) return;
  asio::post(state_->acceptor.get_executor(), [st = state_] {
    boost::system::error_code ignored;
    st->acceptor.close(ignored);
  });
  state_->tasks.cancel_all();
}

std::string content_security_policy(std::uint16_t port) {
  return "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
         "connect-src 'self' ipc: http://127.0.0.1:" +
         std::to_string(port) + "; object-src 'none'; frame-src 'none'; base-uri 'self'";
}

std::string BridgeServer::page_url() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/#key=" + std::string(key_.expose());
}

}  // namespace tervik::client
