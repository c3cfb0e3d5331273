#include "intercept/nft/tproxy_capture.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "common/bytes.hpp"
#include "common/thread_name.hpp"
#include "intercept/log_target.hpp"
#include "intercept/nft/tproxy_socket.hpp"

namespace tervik::intercept {

namespace {

constexpr std::size_t kMaxDatagram = 65'536;
constexpr int kEpollBatch = 64;
// The listener's epoll tag; flows are tagged with their Flow*, the stop event with its own address.
constexpr std::uint64_t kListenerTag = 0;

std::string errno_text() {
  return std::strerror(errno);
}

std::uint64_t key_of(const sockaddr_in& a) {
  return (std::uint64_t{ntohl(a.sin_addr.s_addr)} << 16) | ntohs(a.sin_port);
}

// Game address and port, then server address and port, folded into one word for the flow table; the table is
// capped, so a rare fold collision only merges two flows of one game.
std::uint64_t flow_key(const sockaddr_in& game, const sockaddr_in& server) {
  return key_of(server) * 0x9E3779B97F4A7C15ULL ^ key_of(game);
}

}  // namespace

std::expected<std::unique_ptr<TproxyCapture>, InterceptError> TproxyCapture::open(
    std::optional<Ipv4Endpoint> fixed, std::shared_ptr<GameDatagramChannel> outbound,
    std::shared_ptr<GameDatagramChannel> replies, std::uint32_t own_mark) {
  auto listener = open_transparent_listener(own_mark);
  if (!listener) return std::unexpected(listener.error());
  const int fd = listener->fd;
  auto fail = [&](InterceptError e) {
    ::close(fd);
    return std::unexpected(std::move(e));
  };
  const int ep = ::epoll_create1(EPOLL_CLOEXEC);
  if (ep < 0) return fail(InterceptError::io(errno_text()));
  const int stop = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stop < 0) {
    ::close(ep);
    return fail(InterceptError::io(errno_text()));
  }
  return std::unique_ptr<TproxyCapture>(
      new TproxyCapture(fd, ep, stop, listener->port, fixed, std::move(outbound), std::move(replies), own_mark));
}

TproxyCapture::TproxyCapture(int listener, int epoll, int stop, std::uint16_t port, std::optional<Ipv4Endpoint> fixed,
                             std::shared_ptr<GameDatagramChannel> outbound,
                             std::shared_ptr<GameDatagramChannel> replies, std::uint32_t own_mark)
    : listener_(listener),
      epoll_(epoll),
      stop_(stop),
      port_(port),
      fixed_(fixed),
      outbound_(std::move(outbound)),
      replies_(std::move(replies)),
      own_mark_(own_mark) {}

std::expected<void, InterceptError> TproxyCapture::start(const boost::asio::any_io_executor& loop) {
  epoll_event e{};
  e.events = EPOLLIN;
  e.data.u64 = kListenerTag;
  if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, listener_, &e) != 0) return std::unexpected(InterceptError::io(errno_text()));
  e.data.u64 = reinterpret_cast<std::uint64_t>(&stop_);
  if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, stop_, &e) != 0) return std::unexpected(InterceptError::io(errno_text()));
  try {
    if (loop)
      loop_ = ExecutorLoop::start(loop, epoll_, [this] { return pass(0); });  // stopped before anything goes
    else
      receiver_ = start_named_thread("hvz-nft-capture", [this] { receive_loop(); });
    replier_ = start_named_thread("hvz-nft-reply", [this] { reply_loop(); });
  } catch (const std::system_error& err) {
    return std::unexpected(InterceptError::io(err.what()));  // the destructor stops what did start
  }
  return {};
}

TproxyCapture::~TproxyCapture() {
  const std::uint64_t one = 1;
  (void)!::write(stop_, &one, sizeof one);
  replies_->close();
  if (loop_) loop_->stop();
  if (receiver_.joinable()) receiver_.join();
  if (replier_.joinable()) replier_.join();
  for (auto& [key, flow] : flows_) ::close(flow->down);
  ::close(listener_);
  ::close(epoll_);
  ::close(stop_);
}

void TproxyCapture::receive_loop() {
  while (pass(-1)) {
  }
}

bool TproxyCapture::pass(int timeout_ms) {
  std::array<epoll_event, kEpollBatch> events;
  const int n = ::epoll_wait(epoll_, events.data(), kEpollBatch, timeout_ms);
  if (n < 0) return errno == EINTR;
  for (int i = 0; i < n; ++i) {
    const std::uint64_t tag = events[static_cast<std::size_t>(i)].data.u64;
    if (tag == reinterpret_cast<std::uint64_t>(&stop_)) return false;
    if (tag == kListenerTag)
      on_listener();
    else
      on_flow(*reinterpret_cast<Flow*>(tag));
  }
  return true;
}

bool TproxyCapture::hand_directly(std::shared_ptr<GameDatagramHandler> handler) {
  std::lock_guard lock(handler_mu_);
  if (handler_holder_ || !handler) return false;
  handler_holder_ = std::move(handler);
  handler_.store(handler_holder_.get(), std::memory_order_release);
  return true;
}

void TproxyCapture::to_session(const sockaddr_in& server, std::uint8_t* payload, std::size_t len) {
  const bool prefix = !fixed_;
  if (GameDatagramHandler* h = handler_.load(std::memory_order_acquire)) {
    std::uint8_t* framed = payload;
    if (prefix) {
      framed -= kEndpointPrefix;
      std::memcpy(framed, &server.sin_addr.s_addr, 4);  // already network order
      std::memcpy(framed + 4, &server.sin_port, 2);
    }
    if (h->take_game_datagram({framed, len + (prefix ? kEndpointPrefix : 0)}))
      counters_.to_session.fetch_add(1, std::memory_order_relaxed);
    else
      counters_.dropped.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  const auto sent = outbound_->try_send_with([&](Bytes& slot) {
    slot.resize((prefix ? kEndpointPrefix : 0) + len);
    std::uint8_t* out = slot.data();
    if (prefix) {
      std::memcpy(out, &server.sin_addr.s_addr, 4);  // already network order
      std::memcpy(out + 4, &server.sin_port, 2);
      out += kEndpointPrefix;
    }
    std::memcpy(out, payload, len);
  });
  if (sent == platform::SendResult::Sent)
    counters_.to_session.fetch_add(1, std::memory_order_relaxed);
  else
    counters_.dropped.fetch_add(1, std::memory_order_relaxed);
}

void TproxyCapture::on_listener() {
  // Received after room for the endpoint prefix, so a datagram handed on directly is framed without a copy.
  alignas(8) static thread_local std::array<std::uint8_t, kEndpointPrefix + kMaxDatagram> room;
  std::uint8_t* const buf = room.data() + kEndpointPrefix;
  while (const auto d = receive_diverted(listener_, buf, kMaxDatagram)) {
    if (!d->original_destination) {
      counters_.dropped.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    counters_.via_listener.fetch_add(1, std::memory_order_relaxed);
    Flow* flow = flow_for(d->from, *d->original_destination);
    if (flow == nullptr) {
      counters_.dropped.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    flow->entry->latest.store(flow, std::memory_order_release);
    to_session(*d->original_destination, buf, d->size);
  }
}

TproxyCapture::Flow* TproxyCapture::flow_for(const sockaddr_in& game, const sockaddr_in& server) {
  const std::uint64_t key = flow_key(game, server);
  {
    std::lock_guard lock(flows_mu_);
    if (const auto it = flows_.find(key); it != flows_.end()) return it->second.get();
    if (flows_.size() >= kMaxGameFlows) return nullptr;
  }
  const int fd = open_flow_socket(server, game, own_mark_);
  if (fd < 0) {
    debug_on_datapath("transparent flow socket failed", [&] { return std::vector{log::field("error", errno_text())}; });
    return nullptr;
  }
  auto flow = std::make_unique<Flow>();
  flow->game = game;
  flow->server = server;
  flow->down = fd;
  Flow* raw = flow.get();
  epoll_event e{};
  e.events = EPOLLIN;
  e.data.u64 = reinterpret_cast<std::uint64_t>(raw);
  if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &e) != 0) {
    ::close(fd);
    return nullptr;
  }
  {
    std::lock_guard lock(flows_mu_);
    auto& entry = servers_[key_of(server)];
    if (!entry) {
      entry = std::make_unique<ServerEntry>();
      publish_server(key_of(server), entry.get());
    }
    raw->entry = entry.get();
    flows_.emplace(key, std::move(flow));
  }
  counters_.flows.fetch_add(1, std::memory_order_relaxed);
  return raw;
}

std::size_t TproxyCapture::server_slot(std::uint64_t key) noexcept {
  static_assert((kServerSlots & (kServerSlots - 1)) == 0);
  return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ULL) >> 40) & (kServerSlots - 1);
}

void TproxyCapture::publish_server(std::uint64_t key, ServerEntry* entry) noexcept {
  // At most kMaxGameFlows servers (one flow each at least) in twice as many slots: a free one is always found.
  for (std::size_t i = server_slot(key);; i = (i + 1) & (kServerSlots - 1)) {
    ServerSlot& s = server_slots_[i];
    if (s.key.load(std::memory_order_relaxed) != 0) continue;
    s.entry.store(entry, std::memory_order_relaxed);
    s.key.store(key + 1, std::memory_order_release);
    return;
  }
}

TproxyCapture::ServerEntry* TproxyCapture::find_server(std::uint64_t key) const noexcept {
  for (std::size_t i = server_slot(key), n = 0; n < kServerSlots; i = (i + 1) & (kServerSlots - 1), ++n) {
    const ServerSlot& s = server_slots_[i];
    const std::uint64_t k = s.key.load(std::memory_order_acquire);
    if (k == 0) return nullptr;
    if (k == key + 1) return s.entry.load(std::memory_order_relaxed);
  }
  return nullptr;
}

void TproxyCapture::on_flow(Flow& flow) {
  // Room before each datagram for the server's endpoint, which to_session writes in front of it.
  static thread_local FlowReader reader(kEndpointPrefix);
  for (;;) {
    const std::size_t n = reader.read(flow.down, false);
    for (std::size_t i = 0; i < n; ++i) {
      flow.entry->latest.store(&flow, std::memory_order_release);
      to_session(flow.server, reader.data(i), reader.size(i));
    }
    if (n < FlowReader::kSlots) return;
  }
}

void TproxyCapture::reply_loop() {
  Bytes datagram;
  while (replies_->receive(datagram)) (void)inject(datagram);
}

bool TproxyCapture::inject(ByteSpan datagram) {
  sockaddr_in server{};
  server.sin_family = AF_INET;
  ByteSpan payload = datagram;
  if (fixed_) {
    std::memcpy(&server.sin_addr.s_addr, fixed_->addr.data(), 4);
    server.sin_port = htons(fixed_->port);
  } else {
    if (datagram.size() < kEndpointPrefix) return false;
    std::memcpy(&server.sin_addr.s_addr, datagram.data(), 4);
    std::memcpy(&server.sin_port, datagram.data() + 4, 2);
    payload = payload.subspan(kEndpointPrefix);
  }
  int fd = -1;
  if (const ServerEntry* entry = find_server(key_of(server))) {
    if (const Flow* f = entry->latest.load(std::memory_order_acquire)) fd = f->down;
  }
  if (fd < 0 || ::send(fd, payload.data(), payload.size(), MSG_DONTWAIT) < 0) {
    counters_.dropped.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  counters_.to_game.fetch_add(1, std::memory_order_relaxed);
  return true;
}

}  // namespace tervik::intercept
