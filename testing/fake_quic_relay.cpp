#include "testing/fake_quic_relay.hpp"

#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "quic/relay_client_config.hpp"
#include "quic/relay_wire.hpp"
#include "quic/session_datagram.hpp"

namespace tervik::testing {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

// Large enough for the largest grant request plus slack, so oversized ones are still recorded.
constexpr std::size_t kGrantReadLimit = quic::wire::kMaxGrant + 1024;

}  // namespace

FakeQuicRelay::FakeQuicRelay(const TestCa& ca, FakeQuicRelayOptions options)
    : options_(std::move(options)),
      server_cert_(ca.issue(CertRequest{"relay", options_.ip_sans, options_.dns_sans, true, KeyForm::EcPkcs8})),
      work_(asio::make_work_guard(io_)),
      started_(std::chrono::steady_clock::now()) {
  const auto cert = dir_.write("relay.pem", server_cert_.cert_pem);
  const auto key = dir_.write("relay.key", server_cert_.key_pem);
  const auto roots = dir_.write("ca.pem", ca.cert_pem());
  auto creds = quic::load_server_credentials(cert, key, roots);
  if (!creds) throw std::runtime_error("fake relay credentials: " + creds.error().text);

  udp::socket socket(io_, udp::endpoint(asio::ip::make_address_v4(options_.bind_address), 0));
  quic::ServerOptions server;
  server.credentials = *creds;
  server.alpn = options_.alpn;
  server.transport = quic::relay_transport_settings(quic::kRolePrimary);
  server.transport.datagrams = options_.datagrams;
  server.transport.idle_timeout = std::chrono::milliseconds(30'000);
  server.transport.keep_alive = std::chrono::milliseconds(0);
  server.transport.max_remote_bidi_streams = 100;
  auto ep =
      quic::QuicEndpoint::open_server(std::move(socket), std::move(server),
                                      [this](std::shared_ptr<quic::ServerConnection> c) { on_accept(std::move(c)); });
  if (!ep) throw std::runtime_error("fake relay endpoint: " + ep.error().text);
  endpoint_ = std::move(*ep);
  local_ = endpoint_->local_endpoint();
  thread_ = std::thread([this] { io_.run(); });
}

FakeQuicRelay::~FakeQuicRelay() {
  {
    std::lock_guard lock(mu_);
    for (auto& c : conns_) c->close(0, "relay stopped");
  }
  endpoint_->close();
  asio::co_spawn(io_, tasks_.stop(), asio::use_future).wait();
  work_.reset();
  io_.stop();
  if (thread_.joinable()) thread_.join();
  std::lock_guard lock(mu_);
  conns_.clear();
  endpoint_.reset();
}

std::uint64_t FakeQuicRelay::relay_clock_ms() const {
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started_);
  return options_.clock_base_ms + static_cast<std::uint64_t>(elapsed.count());
}

void FakeQuicRelay::align_clock(quic::RelaySession& session) const {
  const auto since_epoch = quic::whole_ms_between(session.session_epoch, MonoClock::now());
  const auto relay = relay_clock_ms();
  session.clock_offset_ms = relay > since_epoch ? relay - since_epoch : 0;
}

Bytes FakeQuicRelay::accept_reply(std::uint64_t relay_clock_ms, std::uint16_t flow_budget, std::uint16_t relay_opaque) {
  Bytes b(quic::wire::kSessionReply);
  b[0] = quic::wire::kReplyAccepted;
  store_be64(b.data() + 1, relay_clock_ms);
  store_be16(b.data() + 9, flow_budget);
  store_be16(b.data() + 11, relay_opaque);
  return b;
}

void FakeQuicRelay::script_replies(std::vector<ScriptedReply> replies) {
  std::lock_guard lock(mu_);
  script_.assign(replies.begin(), replies.end());
}

std::vector<GrantRecord> FakeQuicRelay::grants() const {
  std::lock_guard lock(mu_);
  return grants_;
}

std::vector<Bytes> FakeQuicRelay::datagrams() const {
  std::lock_guard lock(mu_);
  return datagrams_;
}

std::size_t FakeQuicRelay::datagram_count() const {
  std::lock_guard lock(mu_);
  return datagram_count_;
}

bool FakeQuicRelay::wait_for_datagrams(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return datagram_count_ >= n; });
}

bool FakeQuicRelay::wait_for_grants(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return grants_.size() >= n; });
}

std::size_t FakeQuicRelay::connection_count() const {
  std::lock_guard lock(mu_);
  return conns_.size();
}

void FakeQuicRelay::broadcast(const Bytes& datagram) {
  std::lock_guard lock(mu_);
  for (auto& c : conns_) (void)c->send_datagram(datagram);
}

void FakeQuicRelay::send_notice(std::uint8_t code, std::uint8_t flags) {
  auto bytes = quic::encode_session_datagram(quic::RelayNotice{code, flags}, relay_clock_ms());
  if (bytes) broadcast(*bytes);
}

void FakeQuicRelay::set_blackhole(bool on) {
  endpoint_->set_blackhole_for_test(on);
}

void FakeQuicRelay::send_flow_rejected(std::uint32_t flow_id, std::uint8_t code) {
  auto bytes = quic::encode_session_datagram(quic::FlowRejected{flow_id, code}, relay_clock_ms());
  if (bytes) broadcast(*bytes);
}

void FakeQuicRelay::send_flow_close(std::uint32_t flow_id, std::uint8_t code) {
  auto bytes = quic::encode_session_datagram(quic::FlowClose{flow_id, code}, relay_clock_ms());
  if (bytes) broadcast(*bytes);
}

void FakeQuicRelay::set_reject_flows(std::optional<std::uint8_t> code) {
  std::lock_guard lock(mu_);
  options_.reject_flows = code;
}

void FakeQuicRelay::on_accept(std::shared_ptr<quic::ServerConnection> conn) {
  {
    std::lock_guard lock(mu_);
    conns_.push_back(conn);
  }
  // Grant requests: one per stream.
  (void)tasks_.spawn(io_.get_executor(), [this, conn]() -> asio::awaitable<void> {
    for (;;) {
      auto stream = co_await conn->accept_bi();
      if (!stream) co_return;
      (void)tasks_.spawn(io_.get_executor(), [this, s = *stream]() -> asio::awaitable<void> {
        auto body = co_await s->read_to_end(kGrantReadLimit);
        if (!body || body->empty()) co_return;
        ScriptedReply reply;
        {
          std::lock_guard lock(mu_);
          grants_.push_back({(*body)[0], std::string(body->begin() + 1, body->end())});
          if (!script_.empty()) {
            reply = std::move(script_.front());
            script_.pop_front();
          } else {
            reply.bytes = accept_reply(relay_clock_ms(), options_.flow_budget, options_.relay_opaque);
          }
        }
        cv_.notify_all();
        if (reply.delay.count() > 0) {
          asio::steady_timer t(co_await asio::this_coro::executor, reply.delay);
          boost::system::error_code ec;
          co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
        if (s->write_all(reply.bytes)) (void)s->finish();
      });
    }
  });
  // Datagrams: record, then answer probes and echo flows.
  (void)tasks_.spawn(io_.get_executor(), [this, conn]() -> asio::awaitable<void> {
    Bytes buf;
    for (;;) {
      if (!co_await conn->receive_datagram(buf)) co_return;
      {
        std::lock_guard lock(mu_);
        ++datagram_count_;
        if (options_.record_datagrams) datagrams_.push_back(buf);
      }
      cv_.notify_all();
      auto decoded = quic::decode_session_datagram(buf);
      if (!decoded) continue;
      std::optional<quic::SessionDatagram> answer;
      std::optional<std::uint8_t> reject;
      {
        std::lock_guard lock(mu_);
        reject = options_.reject_flows;
      }
      if (const auto* p = std::get_if<quic::Probe>(&decoded->message); p && options_.answer_probes) {
        answer = quic::ProbeReply{p->probe_tag, p->sequence, options_.probe_reply_status,
                                  options_.probe_relay_rx_to_tx_us, options_.probe_egress_rtt_us};
      } else if (const auto* o = std::get_if<quic::FlowOpen>(&decoded->message); o && reject) {
        answer = quic::FlowRejected{o->flow_id, *reject};
      } else if (const auto* t = std::get_if<quic::FlowOpenTagged>(&decoded->message); t && reject) {
        answer = quic::FlowRejected{t->flow_id, *reject};
      } else if (options_.echo_flows) {
        if (const auto* a = std::get_if<quic::FlowOpen>(&decoded->message))
          answer = quic::FlowData{a->flow_id, a->sequence, a->payload};
        else if (const auto* b = std::get_if<quic::FlowOpenTagged>(&decoded->message))
          answer = quic::FlowData{b->flow_id, b->sequence, b->payload};
        else if (const auto* d = std::get_if<quic::FlowData>(&decoded->message))
          answer = quic::FlowData{d->flow_id, d->sequence, d->payload};
      }
      if (!answer) continue;
      if (auto bytes = quic::encode_session_datagram(*answer, relay_clock_ms())) (void)conn->send_datagram(*bytes);
    }
  });
}

FakeQuicClientKit::FakeQuicClientKit(const TestCa& ca, KeyForm key) : work_(asio::make_work_guard(io_)) {
  const IssuedCert client = ca.issue_client("client", key);
  paths_.relay_ca_file = dir_.write("ca.pem", ca.cert_pem());
  paths_.client_cert_file = dir_.write("client.pem", client.cert_pem);
  paths_.client_key_file = dir_.write("client.key", client.key_pem);
  thread_ = std::thread([this] { io_.run(); });
}

FakeQuicClientKit::~FakeQuicClientKit() {
  work_.reset();
  io_.stop();
  if (thread_.joinable()) thread_.join();
}

std::shared_ptr<const quic::RelayClientConfig> FakeQuicClientKit::config(std::uint8_t role_code) const {
  auto c = quic::build_relay_client_config(paths_, role_code);
  if (!c) throw std::runtime_error("client configuration: " + c.error().text);
  return *c;
}

std::shared_ptr<quic::QuicEndpoint> FakeQuicClientKit::open_endpoint(std::uint8_t role_code) {
  udp::socket socket(io_, udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  auto ep = quic::open_relay_endpoint(std::move(socket), config(role_code));
  if (!ep) throw std::runtime_error("client endpoint: " + ep.error().text);
  return *ep;
}

}  // namespace tervik::testing
