#include "quic/quic_endpoint.hpp"

#include "quic/ngtcp2_connection.hpp"

#include <netinet/udp.h>
#include <sys/timerfd.h>
#include <unistd.h>

namespace tervik::quic {

// ---------------------------------------------------------------------------------------------------------------
// EndpointCore

// Asio's async_wait re-registers the socket with epoll on every wait: one epoll_ctl per wake-up, as many system calls
// as the read itself. The socket is registered edge-triggered once instead, and this operation waits on it for
// readability: queued again, it finds nothing to do (no system call, no re-registration) and waits; the next edge
// finishes it, and finishing it queues it again before the drain, so no packet arrives unseen in between. One
// operation serves the socket's whole life; whoever finishes with it last frees it.
class EndpointCore::ReadWatch final : public asio::detail::reactor_op {
 public:
  explicit ReadWatch(std::weak_ptr<EndpointCore> core)
      : reactor_op(boost::system::error_code(), &ReadWatch::perform, &ReadWatch::complete), core_(std::move(core)) {}

  /// Queues the watch; false when the socket is closed (the watch is then the caller's to free).
  static bool arm(EndpointCore& core, ReadWatch* watch) {
    std::lock_guard lock(core.watch_mu_);
    if (!core.watching_) return false;
    arming_ = watch;
    core.reactor_.start_op(asio::detail::reactor::read_op, core.native_fd_, core.watch_data_, watch, true, true);
    arming_ = nullptr;
    return true;
  }

 private:
  // The reactor calls this when the watch is queued (under arm()) and on every edge after that.
  static status perform(reactor_op* base) { return arming_ == base ? not_done : done; }

  static void complete(void* owner, asio::detail::operation* base, const boost::system::error_code& ec, std::size_t) {
    auto* self = static_cast<ReadWatch*>(base);
    // No owner: the reactor is shutting down. An error: the socket was deregistered.
    auto core = owner && !ec ? self->core_.lock() : nullptr;
    if (!core || !arm(*core, self)) {
      delete self;
      return;
    }
    asio::dispatch(core->strand_, [core] {
      if (core->socket_open_) core->drain();
    });
  }

  std::weak_ptr<EndpointCore> core_;
  static inline thread_local reactor_op* arming_ = nullptr;
};

int EndpointCore::start() {
  const int tfd = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (tfd < 0) {
    const int err = errno;
    close_socket();
    return err;
  }
  boost::system::error_code ec;
  timer_.assign(tfd, ec);
  if (ec) {
    ::close(tfd);
    close_socket();
    return ec.value();
  }
  timer_fd_ = tfd;
  asio::dispatch(strand_, [self = shared_from_this()] { self->watch_timer(); });
  if (const int err = reactor_.register_descriptor(native_fd_, watch_data_); err != 0) {
    close_socket();
    return err;
  }
  watching_ = true;
  auto* watch = new ReadWatch(weak_from_this());
  if (!ReadWatch::arm(*this, watch)) delete watch;
  return 0;
}

EndpointCore::~EndpointCore() {
  close_socket();
}

void EndpointCore::close_socket() noexcept {
  if (!socket_open_) return;
  socket_open_ = false;
  {
    // A watch being finished on another thread either queued itself before this (and is aborted here) or sees the
    // socket closed and frees itself.
    std::lock_guard lock(watch_mu_);
    watching_ = false;
    reactor_.deregister_descriptor(native_fd_, watch_data_, true);
    reactor_.cleanup_descriptor_data(watch_data_);
  }
  ::close(native_fd_);
}

void EndpointCore::drain() {
  {
    // Readers woken by this run are resumed when it ends, and on this thread when they run here.
    ReaderWake::ReadRun run(woken_);
    drain_runs();
  }
  // What the packets asked for (an acknowledgement above all) is written after the readers they woke have run: a
  // reply they send carries the acknowledgement instead of a packet of its own.
  for (auto& c : read_conns_) c->flush_after_read();
  read_conns_.clear();
}

void EndpointCore::drain_runs() {
  if (!rx_ready_) {
    for (std::size_t i = 0; i < kRxBatch; ++i) {
      rx_iov_[i] = iovec{rx_memory_.data() + i * kRxSlot, kRxSlot};
      rx_msgs_[i].msg_hdr = msghdr{};
      rx_msgs_[i].msg_hdr.msg_name = &rx_from_[i];
      rx_msgs_[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
      rx_msgs_[i].msg_hdr.msg_iov = &rx_iov_[i];
      rx_msgs_[i].msg_hdr.msg_iovlen = 1;
    }
    rx_ready_ = true;
  }
  for (;;) {
    // The last call shortened the address lengths of the headers it filled: only those need restoring.
    for (std::size_t i = 0; i < rx_filled_; ++i) rx_msgs_[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
    // An error (nothing queued, or an ICMP error the call consumes) ends the run; readiness brings us back.
    const int n = ::recvmmsg(native_fd_, rx_msgs_.data(), kRxBatch, MSG_DONTWAIT, nullptr);
    rx_filled_ = n > 0 ? static_cast<std::size_t>(n) : 1;
    receive_calls_.fetch_add(1, std::memory_order_relaxed);
    if (n <= 0) {
      empty_receives_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    packets_received_.fetch_add(static_cast<std::uint64_t>(n), std::memory_order_relaxed);
    for (int i = 0; i < n; ++i) {
      const msghdr& h = rx_msgs_[i].msg_hdr;
      if ((h.msg_flags & MSG_TRUNC) != 0 || h.msg_namelen > sender_.capacity()) continue;
      std::memcpy(sender_.data(), &rx_from_[i], h.msg_namelen);
      sender_.resize(h.msg_namelen);
      on_datagram(rx_memory_.data() + static_cast<std::size_t>(i) * kRxSlot, rx_msgs_[i].msg_len, sender_);
      if (!socket_open_) return;
    }
    if (static_cast<std::size_t>(n) < kRxBatch) return;
  }
}

void EndpointCore::on_datagram(const std::uint8_t* data, std::size_t n, const udp::endpoint& from) {
  if (blackhole_.load(std::memory_order_relaxed)) return;
  ngtcp2_version_cid vc;
  const int rv = ngtcp2_pkt_decode_version_cid(&vc, data, n, kCidLength);
  if (rv != 0) return;  // not QUIC, or a version we do not speak
  std::shared_ptr<NgConnection> conn;
  {
    std::lock_guard lock(map_mu_);
    auto it = cids_.find(std::string_view(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen));
    if (it != cids_.end()) conn = it->second.lock();
  }
  if (!conn) {
    if (!server_ || closed_) return;
    ngtcp2_pkt_hd hd;
    if (ngtcp2_accept(&hd, data, n) != 0) return;
    conn = std::make_shared<NgConnection>(shared_from_this(), true, server_->transport);
    if (!conn->start_server(local_, from, hd, *server_)) return;
    add_connection(conn);
    conn->on_packet(data, n, from);
    note_read(conn);
    if (on_accept_) on_accept_(conn);
    return;
  }
  conn->on_packet(data, n, from);
  note_read(conn);
}

void EndpointCore::note_read(const std::shared_ptr<NgConnection>& conn) {
  if (std::find(read_conns_.begin(), read_conns_.end(), conn) == read_conns_.end()) read_conns_.push_back(conn);
}

void EndpointCore::send_packets(const sockaddr* to, socklen_t tolen, const std::uint8_t* base, std::size_t stride,
                                const std::size_t* lens, std::size_t count) noexcept {
  if (blackhole_.load(std::memory_order_relaxed) || count == 0) return;
  count = std::min(count, kTxBatch);
  if (count == 1) {
    (void)::sendto(native_fd_, base, lens[0], MSG_DONTWAIT, to, tolen);
    count_sent(1, false);
    return;
  }
  std::array<iovec, kTxBatch> iov{};
  for (std::size_t i = 0; i < count; ++i) iov[i] = iovec{const_cast<std::uint8_t*>(base + i * stride), lens[i]};
  std::array<mmsghdr, kTxBatch> msgs{};
  std::array<GsoControl, kTxBatch> control{};
  std::size_t nmsgs = 0;
  std::size_t first = 0;  // the first packet the one-by-one path below sends
  bool segmented = false;
  if (gso_.load(std::memory_order_relaxed)) {
    // Runs of equal-sized packets (the last of a run may be shorter) leave as one segmented send each: the kernel
    // cuts them into packets after a single trip through the stack.
    for (std::size_t i = 0; i < count;) {
      const std::size_t segment = lens[i];
      std::size_t end = i + 1;
      while (end < count && lens[end] == segment) ++end;
      if (end < count && lens[end] < segment) ++end;
      msghdr& h = msgs[nmsgs].msg_hdr;
      h.msg_name = const_cast<sockaddr*>(to);
      h.msg_namelen = tolen;
      h.msg_iov = &iov[i];
      h.msg_iovlen = end - i;
      if (end - i > 1) {
        segmented = true;
        GsoControl& c = control[nmsgs];
        cmsghdr* cm = reinterpret_cast<cmsghdr*>(c.buf);
        cm->cmsg_level = SOL_UDP;
        cm->cmsg_type = UDP_SEGMENT;
        cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
        const auto size16 = static_cast<std::uint16_t>(segment);
        std::memcpy(CMSG_DATA(cm), &size16, sizeof size16);
        h.msg_control = c.buf;
        h.msg_controllen = CMSG_SPACE(sizeof(std::uint16_t));
      }
      ++nmsgs;
      i = end;
    }
    std::size_t done = 0;
    while (done < nmsgs) {
      const std::size_t left = nmsgs - done;
      const int sent = left == 1 ? (::sendmsg(native_fd_, &msgs[done].msg_hdr, MSG_DONTWAIT) >= 0 ? 1 : -1)
                                 : ::sendmmsg(native_fd_, &msgs[done], static_cast<unsigned>(left), MSG_DONTWAIT);
      if (sent > 0) {
        const msghdr& last = msgs[done + static_cast<std::size_t>(sent) - 1].msg_hdr;
        count_sent(static_cast<std::size_t>(last.msg_iov - msgs[done].msg_hdr.msg_iov) + last.msg_iovlen, segmented);
        done += static_cast<std::size_t>(sent);
        continue;  // a short count: the next call reports why the rest did not go
      }
      const int err = errno;
      count_sent(0, false);
      // A kernel or device without segmentation offload refuses segmented sends: from then on every packet goes on
      // its own. Any other failure is a full buffer: the packets are lost, and QUIC's to recover.
      if (msgs[done].msg_hdr.msg_controllen == 0 || (err != EIO && err != EINVAL)) return;
      gso_.store(false, std::memory_order_relaxed);
      break;
    }
    if (done == nmsgs) return;
    first = static_cast<std::size_t>(msgs[done].msg_hdr.msg_iov - iov.data());
  }
  for (std::size_t i = first; i < count; ++i) {
    msgs[i] = mmsghdr{};
    msgs[i].msg_hdr.msg_name = const_cast<sockaddr*>(to);
    msgs[i].msg_hdr.msg_namelen = tolen;
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  (void)::sendmmsg(native_fd_, &msgs[first], static_cast<unsigned>(count - first), MSG_DONTWAIT);
  count_sent(count - first, false);
}

void EndpointCore::schedule(std::uint64_t who, ngtcp2_tstamp at, bool move_later) {
  const ngtcp2_tstamp now = ts_now();
  std::lock_guard lock(timer_mu_);
  if (closed_) return;
  if (at <= now + kPromptWindow && prompt_ != Prompt::Running) {
    plan_.note(who, at);
    if (prompt_ == Prompt::Posted) return;
    prompt_ = Prompt::Posted;
    asio::post(strand_, [self = shared_from_this()] { self->on_prompt(); });
    return;
  }
  arm_locked(who, at, now, move_later);
}

void EndpointCore::withdraw(ngtcp2_tstamp at) {
  std::lock_guard lock(timer_mu_);
  if (closed_) return;
  if (const auto next = plan_.withdraw(at)) set_timer_locked(*next);
}

void EndpointCore::forget(std::uint64_t who) {
  std::lock_guard lock(timer_mu_);
  plan_.forget(who);
}

void EndpointCore::arm_locked(std::uint64_t who, ngtcp2_tstamp at, ngtcp2_tstamp now, bool move_later) {
  if (const auto next = plan_.ask(who, at, now, move_later)) set_timer_locked(*next);
}

void EndpointCore::set_timer_locked(ngtcp2_tstamp at) const {
  // Moved here, on whichever thread asks: the descriptor stays open until close() has set closed_ (under this
  // lock), and the watch on the strand sees it fire. The clock is the one ts_now() reads (steady = monotonic).
  itimerspec setting{};
  if (at != UINT64_MAX) {
    const ngtcp2_tstamp when = std::max<ngtcp2_tstamp>(at, 1);  // zero would disarm it
    setting.it_value.tv_sec = static_cast<time_t>(when / 1'000'000'000u);
    setting.it_value.tv_nsec = static_cast<long>(when % 1'000'000'000u);
  }
  if (timer_fd_ < 0) return;
  timer_moves_.fetch_add(1, std::memory_order_relaxed);
  (void)::timerfd_settime(timer_fd_, TFD_TIMER_ABSTIME, &setting, nullptr);
}

void EndpointCore::watch_timer() {
  timer_.async_wait(asio::posix::stream_descriptor::wait_read,
                    asio::bind_executor(strand_, [self = shared_from_this()](const boost::system::error_code& ec) {
                      if (ec) return;  // closed
                      std::uint64_t expirations = 0;
                      // Nothing to read: moved later after it was seen firing. The pass below finds nothing due.
                      (void)!::read(self->timer_fd_, &expirations, sizeof expirations);
                      {
                        std::lock_guard lock(self->timer_mu_);
                        if (self->closed_) return;
                      }
                      self->on_timer();
                      self->watch_timer();
                    }));
}

std::vector<std::shared_ptr<NgConnection>> EndpointCore::live_connections() {
  std::lock_guard lock(map_mu_);
  std::vector<std::shared_ptr<NgConnection>> out;
  std::erase_if(conns_, [](const auto& w) { return w.expired(); });
  for (auto& w : conns_)
    if (auto c = w.lock()) out.push_back(std::move(c));
  return out;
}

ngtcp2_tstamp EndpointCore::expiry_pass() {
  deadline_passes_.fetch_add(1, std::memory_order_relaxed);
  {
    std::lock_guard lock(map_mu_);
    std::erase_if(conns_, [](const auto& w) { return w.expired(); });
    for (auto& w : conns_)
      if (auto c = w.lock()) pass_conns_.push_back(std::move(c));
  }
  ngtcp2_tstamp next = UINT64_MAX;
  for (auto& c : pass_conns_) {
    c->on_expiry();
    const ngtcp2_tstamp at = c->expiry();
    {
      std::lock_guard lock(timer_mu_);
      plan_.note(c->timer_id(), at);
    }
    next = std::min(next, at);
  }
  pass_conns_.clear();  // keeps its storage: a pass allocates nothing
  return next;
}

void EndpointCore::on_timer() {
  {
    std::lock_guard lock(timer_mu_);
    plan_.fired();
  }
  const ngtcp2_tstamp next = expiry_pass();
  if (next != UINT64_MAX) schedule(0, next);
}

void EndpointCore::on_prompt() {
  {
    std::lock_guard lock(timer_mu_);
    prompt_ = Prompt::Running;
  }
  const ngtcp2_tstamp next = expiry_pass();
  const ngtcp2_tstamp now = ts_now();
  std::lock_guard lock(timer_mu_);
  prompt_ = Prompt::Idle;
  // A deadline not yet due goes to the OS timer, never to another pass.
  if (!closed_ && next != UINT64_MAX) arm_locked(0, next, now);
}

asio::awaitable<std::expected<std::shared_ptr<QuicConnection>, QuicError>> EndpointCore::connect(
    udp::endpoint remote, std::shared_ptr<const RelayClientConfig> config) {
  if (!config) config = client_default_;
  if (!config) co_return std::unexpected(QuicError::of(QuicErrorKind::NoClientConfig));
  auto conn = std::make_shared<NgConnection>(shared_from_this(), false, config->transport);
  add_connection(conn);
  if (auto r = conn->start_client(local_, remote, *config); !r) co_return std::unexpected(r.error());
  if (auto r = co_await conn->wait_established(); !r) co_return std::unexpected(r.error());
  co_return std::shared_ptr<QuicConnection>(conn);
}

void EndpointCore::close() {
  {
    std::lock_guard lock(timer_mu_);
    if (closed_) return;
    closed_ = true;
  }
  for (auto& c : live_connections()) c->close(0, "endpoint closed");
  asio::post(strand_, [self = shared_from_this()] {
    boost::system::error_code ignored;
    self->timer_.close(ignored);
    self->close_socket();
  });
}

// ---------------------------------------------------------------------------------------------------------------
// QuicEndpoint

QuicEndpoint::QuicEndpoint(std::shared_ptr<EndpointCore> core) : core_(std::move(core)) {}
QuicEndpoint::~QuicEndpoint() {
  core_->release_handle();
}

namespace {
std::expected<std::shared_ptr<EndpointCore>, QuicError> make_core(udp::socket socket,
                                                                  std::shared_ptr<const RelayClientConfig> client,
                                                                  std::optional<ServerOptions> server,
                                                                  QuicEndpoint::AcceptHandler on_accept) {
  if (!socket.is_open()) return std::unexpected(QuicError::of(QuicErrorKind::SocketNotOpen));
  boost::system::error_code ec;
  socket.local_endpoint(ec);
  if (ec) return std::unexpected(QuicError::with(QuicErrorKind::Socket, ec.message()));
  socket.non_blocking(true, ec);
  if (ec) return std::unexpected(QuicError::with(QuicErrorKind::Socket, ec.message()));
  auto core =
      std::make_shared<EndpointCore>(std::move(socket), std::move(client), std::move(server), std::move(on_accept));
  if (const int err = core->start(); err != 0)
    return std::unexpected(QuicError::with(QuicErrorKind::Socket, std::system_category().message(err)));
  return core;
}
}  // namespace

std::expected<std::shared_ptr<QuicEndpoint>, QuicError> QuicEndpoint::open_client(
    udp::socket bound_socket, std::shared_ptr<const RelayClientConfig> default_config) {
  auto core = make_core(std::move(bound_socket), std::move(default_config), std::nullopt, nullptr);
  if (!core) return std::unexpected(core.error());
  return std::shared_ptr<QuicEndpoint>(new QuicEndpoint(std::move(*core)));
}

std::expected<std::shared_ptr<QuicEndpoint>, QuicError> QuicEndpoint::open_server(udp::socket bound_socket,
                                                                                  ServerOptions options,
                                                                                  AcceptHandler on_accept) {
  if (!options.credentials) return std::unexpected(QuicError::of(QuicErrorKind::NoServerCredentials));
  auto core = make_core(std::move(bound_socket), nullptr, std::move(options), std::move(on_accept));
  if (!core) return std::unexpected(core.error());
  return std::shared_ptr<QuicEndpoint>(new QuicEndpoint(std::move(*core)));
}

asio::awaitable<std::expected<std::shared_ptr<QuicConnection>, QuicError>> QuicEndpoint::connect(
    udp::endpoint remote, std::shared_ptr<const RelayClientConfig> config) {
  return core_->connect(remote, std::move(config));
}

bool QuicEndpoint::reader_resumed_by_read_for_test() {
  return ReaderWake::ReadRun::resuming();
}

void QuicEndpoint::disable_segmented_sends_for_test() {
  core_->gso_.store(false, std::memory_order_relaxed);
}

void QuicEndpoint::set_blackhole_for_test(bool on) {
  core_->blackhole_.store(on, std::memory_order_relaxed);
}

std::uint64_t QuicEndpoint::deadline_passes_for_test() const {
  return core_->deadline_passes_.load(std::memory_order_relaxed);
}

std::uint64_t QuicEndpoint::timer_moves_for_test() const {
  return core_->timer_moves_.load(std::memory_order_relaxed);
}

QuicEndpoint::SocketCounts QuicEndpoint::socket_counts_for_test() const {
  SocketCounts c;
  c.receive_calls = core_->receive_calls_.load(std::memory_order_relaxed);
  c.empty_receives = core_->empty_receives_.load(std::memory_order_relaxed);
  c.packets_received = core_->packets_received_.load(std::memory_order_relaxed);
  c.send_calls = core_->send_calls_.load(std::memory_order_relaxed);
  c.packets_sent = core_->packets_sent_.load(std::memory_order_relaxed);
  c.segmented_sends = core_->segmented_sends_.load(std::memory_order_relaxed);
  return c;
}

udp::endpoint QuicEndpoint::local_endpoint() const {
  return core_->local_endpoint();
}
asio::any_io_executor QuicEndpoint::get_executor() const {
  return core_->executor();
}
void QuicEndpoint::close() {
  core_->close();
}

}  // namespace tervik::quic
