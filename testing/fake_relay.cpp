#include "testing/fake_relay.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <future>
#include <map>

#include "crypto/noise_handshake.hpp"
#include "testing/fake_relay_core.hpp"
#include "tunnel/capsule.hpp"

namespace tervik::testing {
namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kServerPrefix = 6;  // IPv4 address and port of the game server, network order

// ---- UDP ----

class UdpPeer final : public RelayPeer {
 public:
  UdpPeer(udp::socket& socket, udp::endpoint to) : socket_(socket), to_(to) { transport = RelayTransport::Udp; }
  void send_message(Bytes message) override { send_raw(std::move(message)); }
  void send_raw(Bytes bytes) override {
    boost::system::error_code ignored;
    socket_.send_to(asio::buffer(bytes), to_, 0, ignored);
  }
  void close() override {}

 private:
  udp::socket& socket_;
  udp::endpoint to_;
};

asio::awaitable<void> udp_loop(FakeRelay::Impl& relay) {
  std::map<udp::endpoint, std::shared_ptr<UdpPeer>> peers;
  std::array<std::uint8_t, 65'536> buf{};
  for (;;) {
    udp::endpoint from;
    auto [ec, n] = co_await relay.udp.async_receive_from(asio::buffer(buf), from, kTuple);
    if (ec == asio::error::operation_aborted || !relay.udp.is_open()) co_return;
    if (ec) continue;
    auto& peer = peers[from];
    if (!peer) peer = std::make_shared<UdpPeer>(relay.udp, from);
    relay.on_message(peer, {buf.data(), n});
  }
}

// ---- MASQUE: the request, then capsules ----

class MasquePeer final : public RelayPeer, public std::enable_shared_from_this<MasquePeer> {
 public:
  MasquePeer(tcp::socket socket, TaskGroup& tasks) : socket_(std::move(socket)), tasks_(tasks) {
    transport = RelayTransport::Masque;
  }
  void send_message(Bytes message) override { send_raw(tunnel::encode_capsule(0, message)); }
  void send_raw(Bytes bytes) override {
    queue_.push_back(std::move(bytes));
    if (!writing_) writing_ = tasks_.spawn(socket_.get_executor(), write_all(shared_from_this()));
  }
  void close() override {
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }
  tcp::socket& socket() { return socket_; }

 private:
  static asio::awaitable<void> write_all(std::shared_ptr<MasquePeer> self) {
    while (!self->queue_.empty()) {
      Bytes next = std::move(self->queue_.front());
      self->queue_.pop_front();
      auto [ec, n] = co_await asio::async_write(self->socket_, asio::buffer(next), kTuple);
      (void)n;
      if (ec) break;
    }
    self->queue_.clear();
    self->writing_ = false;
  }
  tcp::socket socket_;
  TaskGroup& tasks_;  // the relay's
  std::deque<Bytes> queue_;
  bool writing_ = false;
};

asio::awaitable<void> masque_connection(FakeRelay::Impl& relay, std::shared_ptr<MasquePeer> peer) {
  std::string head;
  std::array<std::uint8_t, 4096> chunk{};
  tunnel::CapsuleBuffer capsules;
  // The request ends at the first empty line; no response is sent.
  std::size_t end = std::string::npos;
  while (end == std::string::npos) {
    auto [ec, n] = co_await peer->socket().async_read_some(asio::buffer(chunk), kTuple);
    if (ec) co_return;
    head.append(reinterpret_cast<const char*>(chunk.data()), n);
    end = head.find("\r\n\r\n");
    if (head.size() > 8192) co_return;
  }
  {
    std::lock_guard lock(relay.mutex);
    relay.requests.push_back(head.substr(0, end + 4));
  }
  relay.changed.notify_all();
  const std::string rest = head.substr(end + 4);
  if (!capsules.append({reinterpret_cast<const std::uint8_t*>(rest.data()), rest.size()})) co_return;
  for (;;) {
    for (;;) {
      auto d = capsules.next_datagram();
      if (!d || !*d) {
        if (!d) co_return;  // malformed: drop the connection
        break;
      }
      relay.on_message(peer, **d);
    }
    auto [ec, n] = co_await peer->socket().async_read_some(asio::buffer(chunk), kTuple);
    if (ec) co_return;
    if (!capsules.append({chunk.data(), n})) co_return;
  }
}

asio::awaitable<void> masque_accept_loop(FakeRelay::Impl& relay) {
  for (;;) {
    auto [ec, socket] = co_await relay.masque_acceptor.async_accept(kTuple);
    if (ec) co_return;
    auto peer = std::make_shared<MasquePeer>(std::move(socket), relay.tasks);
    (void)relay.tasks.spawn(relay.io.get_executor(), masque_connection(relay, peer));
  }
}

std::array<std::uint8_t, 8> draining_text() {
  return {'D', 'R', 'A', 'I', 'N', 'I', 'N', 'G'};
}

}  // namespace

// Answers of game servers to forwarded datagrams: back to the current session with the server as prefix.
asio::awaitable<void> egress_loop(FakeRelay::Impl& relay) {
  std::array<std::uint8_t, 65'536> buf{};
  for (;;) {
    udp::endpoint from;
    auto [ec, n] = co_await relay.egress.async_receive_from(
        asio::buffer(buf.data() + kServerPrefix, buf.size() - kServerPrefix), from, kTuple);
    if (ec == asio::error::operation_aborted || !relay.egress.is_open()) co_return;
    if (ec || !from.address().is_v4()) continue;
    const auto ip = from.address().to_v4().to_bytes();
    std::copy(ip.begin(), ip.end(), buf.begin());
    buf[4] = static_cast<std::uint8_t>(from.port() >> 8);
    buf[5] = static_cast<std::uint8_t>(from.port());
    auto peer = relay.current.lock();
    if (!peer || !peer->crypto) continue;
    if (auto d = crypto::make_data_frame(*peer->crypto, 0, 0, {buf.data(), n + kServerPrefix}))
      peer->send_message(std::move(*d));
  }
}

void start_udp_server(FakeRelay::Impl& relay) {
  (void)relay.tasks.spawn(relay.io.get_executor(), udp_loop(relay));
  (void)relay.tasks.spawn(relay.io.get_executor(), egress_loop(relay));
}
void start_masque_server(FakeRelay::Impl& relay) {
  (void)relay.tasks.spawn(relay.io.get_executor(), masque_accept_loop(relay));
}

FakeRelay::Impl::Impl(const Secret<32>& relay_private_key, const Secret<32>& session_psk, const asio::ip::address& bind)
    : relay_private(relay_private_key),
      psk(session_psk),
      keypair(crypto::derive_public_key(relay_private_key)),
      udp(io, udp::endpoint(bind, 0)),
      egress(io, udp::endpoint(bind, 0)),
      ws_acceptor(io, tcp::endpoint(bind, 0)),
      masque_acceptor(io, tcp::endpoint(bind, 0)),
      udp_ep(udp.local_endpoint()),
      ws_ep(ws_acceptor.local_endpoint()),
      masque_ep(masque_acceptor.local_endpoint()) {}

void FakeRelay::Impl::run_on_io(std::function<void()> fn) {
  std::promise<void> done;
  asio::post(io, [&] {
    fn();
    done.set_value();
  });
  done.get_future().wait();
}

void FakeRelay::Impl::on_message(const std::shared_ptr<RelayPeer>& peer, ByteSpan message) {
  if (away) return;
  if (peer->handshaken && peer->generation != generation) {
    // Keys of a life before the relay's restart: whatever arrives must be a new handshake.
    peer->handshaken = false;
    peer->crypto.reset();
  }
  if (peer->handshaken) {
    on_frame(peer, message);
    return;
  }
  on_handshake(peer, message);
}

void FakeRelay::Impl::on_handshake(const std::shared_ptr<RelayPeer>& peer, ByteSpan message) {
  auto hs = crypto::NoiseHandshake::responder(relay_private.span());
  std::array<std::uint8_t, crypto::kNoiseMaxMessage> payload{};
  auto n = hs->read_message(message, payload);
  if (!n || *n < 8) {
    std::lock_guard lock(mutex);
    rejected.push_back(n ? "handshake payload too short" : crypto::to_string(n.error()));
    return;
  }
  const std::uint64_t cid = load_be64(payload.data());
  {
    std::lock_guard lock(mutex);
    seen.push_back(
        {peer->transport, cid, Bytes(payload.begin() + 8, payload.begin() + static_cast<std::ptrdiff_t>(*n))});
  }
  changed.notify_all();
  std::array<std::uint8_t, crypto::kNoiseMaxMessage> out{};
  switch (reply[static_cast<std::size_t>(peer->transport)]) {
    case HandshakeReply::Silent:
      return;
    case HandshakeReply::CorruptDatagram: {
      Bytes junk(crypto::kNoiseMessage2Overhead);
      random_bytes(junk);
      peer->send_message(std::move(junk));
      return;
    }
    case HandshakeReply::WrongPsk: {
      Secret<32> other;
      random_bytes(other.span());
      (void)hs->set_psk(other.span());
      auto m = hs->write_message({}, out);
      if (m) peer->send_message(Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(*m)));
      return;
    }
    case HandshakeReply::Normal:
      break;
  }
  (void)hs->set_psk(psk.span());
  auto m = hs->write_message({}, out);
  auto keys = hs->split();
  if (!m || !keys) return;
  peer->crypto = crypto::TunnelCryptoState::for_responder(cid, *keys);
  peer->handshaken = true;
  peer->generation = generation;
  current = peer;
  peer->send_message(Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(*m)));
}

void FakeRelay::Impl::on_frame(const std::shared_ptr<RelayPeer>& peer, ByteSpan message) {
  auto opened = crypto::check_inbound_header(*peer->crypto, message);
  if (!opened) {
    // A retried message 1 of a new handshake from the same UDP peer.
    if (peer->transport == RelayTransport::Udp && message.size() >= crypto::kNoiseMessage1Overhead + 8 &&
        opened.error().kind == crypto::FrameError::Kind::ConnectionIdMismatch) {
      peer->handshaken = false;
      on_handshake(peer, message);
      return;
    }
    std::lock_guard lock(mutex);
    rejected.push_back(crypto::to_string(opened.error()));
    return;
  }
  const crypto::OpenedFrame f = *opened;
  {
    std::lock_guard lock(mutex);
    frames.push_back({peer->transport, std::move(*opened)});
  }
  changed.notify_all();
  using K = crypto::TunnelFrameKind;
  const std::uint8_t kind = f.kind;
  if (kind == static_cast<std::uint8_t>(K::Ping) && f.payload.size() == 8) {
    std::array<std::uint8_t, 8> p{};
    std::copy(f.payload.begin(), f.payload.end(), p.begin());
    if (auto pong = crypto::make_pong_frame(*peer->crypto, f.path_id, p)) peer->send_message(std::move(*pong));
  } else if (kind == static_cast<std::uint8_t>(K::Data) && forward_data) {
    if (f.payload.size() < kServerPrefix) return;
    asio::ip::address_v4::bytes_type ip{};
    std::copy_n(f.payload.begin(), 4, ip.begin());
    const udp::endpoint to(asio::ip::address_v4(ip), static_cast<std::uint16_t>((f.payload[4] << 8) | f.payload[5]));
    boost::system::error_code ignored;
    egress.send_to(asio::buffer(f.payload.data() + kServerPrefix, f.payload.size() - kServerPrefix), to, 0, ignored);
  } else if (kind == static_cast<std::uint8_t>(K::Data) && echo_data) {
    if (auto d = crypto::make_data_frame(*peer->crypto, f.path_id, 0, f.payload)) peer->send_message(std::move(*d));
  }
}

void FakeRelay::Impl::seal_and_send(const crypto::InnerFields& inner, ByteSpan payload) {
  auto peer = current.lock();
  if (!peer || !peer->crypto) return;
  auto& st = *peer->crypto;
  const std::uint64_t counter = st.send_counter++;
  auto f = crypto::seal_tunnel_frame({st.connection_id, st.key_epoch, counter}, inner, payload, st.send);
  if (f) peer->send_message(std::move(*f));
}

FakeRelay::FakeRelay(const Secret<32>& relay_private, const Secret<32>& psk, const asio::ip::address& bind)
    : impl_(std::make_unique<Impl>(relay_private, psk, bind)) {
  start_udp_server(*impl_);
  start_websocket_server(*impl_);
  start_masque_server(*impl_);
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

FakeRelay::~FakeRelay() {
  asio::co_spawn(impl_->io, impl_->tasks.stop(), asio::use_future).wait();
  impl_->io.stop();
  impl_->thread.join();
}

const crypto::PublicKey& FakeRelay::public_key() const noexcept {
  return impl_->keypair.public_key();
}
udp::endpoint FakeRelay::udp_endpoint() const {
  return impl_->udp_ep;
}
tcp::endpoint FakeRelay::websocket_endpoint() const {
  return impl_->ws_ep;
}
tcp::endpoint FakeRelay::masque_endpoint() const {
  return impl_->masque_ep;
}

void FakeRelay::set_handshake_reply(HandshakeReply reply) {
  impl_->run_on_io([&] { impl_->reply.fill(reply); });
}
void FakeRelay::set_handshake_reply(RelayTransport transport, HandshakeReply reply) {
  impl_->run_on_io([&] { impl_->reply[static_cast<std::size_t>(transport)] = reply; });
}
void FakeRelay::stop_websocket() {
  impl_->run_on_io([&] {
    boost::system::error_code ignored;
    impl_->ws_acceptor.close(ignored);
  });
}
void FakeRelay::set_forward_data(bool forward) {
  impl_->run_on_io([&] { impl_->forward_data = forward; });
}
void FakeRelay::set_echo_data(bool echo) {
  impl_->run_on_io([&] { impl_->echo_data = echo; });
}

bool FakeRelay::wait_for_handshakes(std::size_t n, std::chrono::milliseconds max_wait) {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, max_wait, [&] { return impl_->seen.size() >= n; });
}
std::vector<HandshakeSeen> FakeRelay::handshakes() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->seen;
}
std::vector<ReceivedFrame> FakeRelay::wait_for_frames(std::size_t n, std::chrono::milliseconds max_wait) {
  std::unique_lock lock(impl_->mutex);
  impl_->changed.wait_for(lock, max_wait, [&] { return impl_->frames.size() >= n; });
  return impl_->frames;
}
std::vector<std::string> FakeRelay::rejected_frames() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->rejected;
}
std::vector<std::string> FakeRelay::masque_requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

void FakeRelay::send_ping(std::uint16_t path_id, const std::array<std::uint8_t, 8>& payload) {
  impl_->run_on_io([&] { impl_->seal_and_send({1, 0, path_id, 0}, payload); });
}
void FakeRelay::send_pong(std::uint16_t path_id, const std::array<std::uint8_t, 8>& payload) {
  impl_->run_on_io([&] { impl_->seal_and_send({2, 0, path_id, 0}, payload); });
}
void FakeRelay::send_draining() {
  impl_->run_on_io([&] { impl_->seal_and_send({3, 0, 0, 0}, draining_text()); });
}
void FakeRelay::send_close() {
  impl_->run_on_io([&] { impl_->seal_and_send({6, 0, 0, 0}, {}); });
}
void FakeRelay::send_data(std::uint16_t path_id, ByteSpan payload) {
  impl_->run_on_io([&] { impl_->seal_and_send({0, 0, path_id, 0}, payload); });
}
void FakeRelay::send_raw(ByteSpan bytes) {
  impl_->run_on_io([&] {
    if (auto peer = impl_->current.lock()) peer->send_raw(Bytes(bytes.begin(), bytes.end()));
  });
}
void FakeRelay::send_text(std::string text) {
  impl_->run_on_io([&] {
    if (auto peer = impl_->current.lock()) peer->send_text(std::move(text));
  });
}
void FakeRelay::forget_sessions(bool away) {
  impl_->run_on_io([&] {
    impl_->generation += 1;
    impl_->away = away;
    impl_->current.reset();
  });
}
void FakeRelay::come_back() {
  impl_->run_on_io([&] { impl_->away = false; });
}
void FakeRelay::close_connection() {
  impl_->run_on_io([&] {
    if (auto peer = impl_->current.lock()) peer->close();
  });
}

}  // namespace tervik::testing
