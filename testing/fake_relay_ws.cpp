// The fake relay's WebSocket side; the only file of testing/ that includes Beast.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>

#include <deque>
#include <variant>

#include "testing/fake_relay_core.hpp"

namespace tervik::testing {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

class WsPeer final : public RelayPeer, public std::enable_shared_from_this<WsPeer> {
 public:
  WsPeer(tcp::socket socket, TaskGroup& tasks) : ws_(std::move(socket)), tasks_(tasks) {
    transport = RelayTransport::WebSocket;
  }
  websocket::stream<beast::tcp_stream>& ws() { return ws_; }

  void send_message(Bytes message) override { enqueue(Out{std::move(message), false, false}); }
  void send_raw(Bytes bytes) override { enqueue(Out{std::move(bytes), false, false}); }
  void send_text(std::string text) override { enqueue(Out{Bytes(text.begin(), text.end()), true, false}); }
  void close() override { enqueue(Out{{}, false, true}); }

 private:
  struct Out {
    Bytes bytes;
    bool text;
    bool close;
  };
  void enqueue(Out out) {
    queue_.push_back(std::move(out));
    if (!writing_) writing_ = tasks_.spawn(ws_.get_executor(), write_all(shared_from_this()));
  }
  static asio::awaitable<void> write_all(std::shared_ptr<WsPeer> self) {
    while (!self->queue_.empty()) {
      Out next = std::move(self->queue_.front());
      self->queue_.pop_front();
      if (next.close) {
        auto [ec] = co_await self->ws_.async_close(websocket::close_code::normal, kTuple);
        (void)ec;
        break;
      }
      self->ws_.text(next.text);
      auto [ec, n] = co_await self->ws_.async_write(asio::buffer(next.bytes), kTuple);
      (void)n;
      if (ec) break;
    }
    self->queue_.clear();
    self->writing_ = false;
  }
  websocket::stream<beast::tcp_stream> ws_;
  TaskGroup& tasks_;  // the relay's
  std::deque<Out> queue_;
  bool writing_ = false;
};

asio::awaitable<void> ws_connection(FakeRelay::Impl& relay, std::shared_ptr<WsPeer> peer) {
  auto [aerr] = co_await peer->ws().async_accept(kTuple);
  if (aerr) co_return;
  beast::flat_buffer buffer;
  for (;;) {
    buffer.clear();
    auto [ec, n] = co_await peer->ws().async_read(buffer, kTuple);
    (void)n;
    if (ec) co_return;
    if (peer->ws().got_text()) continue;
    const auto data = buffer.data();
    relay.on_message(peer, {static_cast<const std::uint8_t*>(data.data()), data.size()});
  }
}

asio::awaitable<void> ws_accept_loop(FakeRelay::Impl& relay) {
  for (;;) {
    auto [ec, socket] = co_await relay.ws_acceptor.async_accept(kTuple);
    if (ec) co_return;
    (void)relay.tasks.spawn(relay.io.get_executor(),
                            ws_connection(relay, std::make_shared<WsPeer>(std::move(socket), relay.tasks)));
  }
}

}  // namespace

void start_websocket_server(FakeRelay::Impl& relay) {
  (void)relay.tasks.spawn(relay.io.get_executor(), ws_accept_loop(relay));
}

}  // namespace tervik::testing
