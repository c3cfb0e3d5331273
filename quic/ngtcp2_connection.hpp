#pragma once
// Internals of the QUIC endpoints: the shared socket with its connection-ID map and timer (EndpointCore), and one
// ngtcp2 connection with its streams (NgConnection, NgStream). Included by quic_endpoint.cpp and
// ngtcp2_connection.cpp only: it carries the ngtcp2, GnuTLS and heavy Asio headers.

#include "quic/quic_endpoint.hpp"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/version.hpp>

// The endpoint's socket watch (EndpointCore::ReadWatch) is an operation of Asio's epoll reactor, whose internals
// it relies on: another Asio version or reactor has to be checked against it before it builds.
#if BOOST_VERSION / 100 != 1081 || !defined(BOOST_ASIO_HAS_EPOLL) || defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT)
#error "EndpointCore::ReadWatch was written against the epoll reactor of Boost 1.81's Asio"
#endif

#include "common/clock.hpp"

namespace tervik::quic {

// Called by GnuTLS for every peer certificate chain; installed on all credentials of this layer.
int verify_peer_certificate(gnutls_session_t session);

namespace detail {

using udp = asio::ip::udp;

inline constexpr std::size_t kCidLength = 16;       // every connection ID we issue
inline constexpr std::size_t kPacketBuffer = 1500;  // above any payload size we send
// Receiving: packets queued on the socket are read in runs of up to kRxBatch with one call. Peers are told not to
// send UDP payloads over kRxSlot; a longer one arrives truncated and is dropped.
inline constexpr std::size_t kRxBatch = 32;
inline constexpr std::size_t kRxSlot = 2048;
// Sending: the packets one flush writes go to the socket together, up to kTxBatch per call (well under the
// kernel's 64 segments and 64 kB of one segmented send).
inline constexpr std::size_t kTxBatch = 16;
inline constexpr std::size_t kStreamBufferCap = 262'144;
// TLS 1.3 only, the library's default suites and groups; QUIC forbids the middlebox compatibility mode.
inline constexpr const char* kPriority = "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3";
// Short-header packet: flags, destination connection ID, packet number (at most 4), AEAD tag. DATAGRAM frame: type
// and a two-byte length.
inline constexpr std::size_t kShortHeaderOverhead = 1 + 4 + 16;
inline constexpr std::size_t kDatagramFrameOverhead = 1 + 2;
// Timer tuning (nanoseconds). Every sent packet moves a connection's expiry (pacing, loss detection, delayed
// acknowledgements), and re-arming the OS timer costs more than a round trip on loopback. A deadline this close
// runs from the endpoint's queue instead of the OS timer.
inline constexpr std::uint64_t kPromptWindow = 20'000;
// The armed timer stays when a new deadline is earlier than it by at most 1/8 of the time to that deadline,
// capped at the 1 ms timer granularity loss recovery already allows for: that deadline is met a little late.
inline constexpr std::uint64_t kTimerSlackDivisor = 8;
inline constexpr std::uint64_t kMaxTimerSlack = 1'000'000;
// Acknowledgements. Peers are told we may hold one up to kAckHold (the protocol's default maximum delay). One is
// held only on a connection that sent its last kAckHoldRun datagrams at most kAckHoldStream apart, the last one
// within that time (a game's tick stream): the next datagram carries it, so a reply costs no packet of its own; a held
// acknowledgement leaves by itself kAckHoldMargin before the promise runs out (the OS timer may fire a slack late).
// Everything else is acknowledged at once.
inline constexpr std::uint64_t kAckHold = 25'000'000;
inline constexpr std::uint64_t kAckHoldStream = 20'000'000;
inline constexpr std::uint32_t kAckHoldRun = 8;
inline constexpr std::uint64_t kAckHoldMargin = 2'000'000;

/// Where the endpoint's one OS timer is set. Moving it costs a system call, so a later deadline leaves an earlier
/// one armed (the pass it causes finds nothing due and re-arms), and an earlier one within the slack is met that
/// much late. It keeps the last deadline each connection asked for: withdrawing the armed deadline (an
/// acknowledgement that left with a datagram before it was due) moves the timer to the earliest of them, never past
/// a deadline a connection still needs.
///
/// Leaving the timer early pays in a stream of packets, where every packet pushes the deadlines a little later and
/// one pass for nothing per deadline is cheaper than a system call per packet. Between sparse packets (keep-alives
/// and probes of an idle connection) it costs a wake-up each time: the keep-alive counts from the last packet heard,
/// so the acknowledgement of one moves the next a round trip past the deadline set as it left. A connection not in
/// a stream asks with `move_later`, and the timer then follows its deadline later as it would a withdrawn one. So
/// does a connection in a stream that holds an acknowledgement: its datagrams leave the last hold armed rather than
/// withdraw it, and each reply moves the timer on to its own hold, one move per round trip instead of one each way.
class TimerPlan {
 public:
  /// Connection `who` needs its deadlines handled by `at`, asked at `now`: the value to set the OS timer to, if it
  /// must move. `who` 0 records nothing (a pass that noted each connection's deadline).
  std::optional<ngtcp2_tstamp> ask(std::uint64_t who, ngtcp2_tstamp at, ngtcp2_tstamp now, bool move_later = false) {
    note(who, at);
    const ngtcp2_tstamp slack = at > now ? std::min((at - now) / kTimerSlackDivisor, kMaxTimerSlack) : 0;
    // Compared without adding: a connection with no deadline asks for UINT64_MAX, and the sum would wrap and
    // disarm a timer another connection needs.
    if (at >= armed_ || armed_ - at <= slack) return move_later && at > armed_ ? withdraw(armed_) : std::nullopt;
    armed_ = at;
    return at;
  }
  /// The armed deadline `at` is no longer needed (its connection asked for its next one first): the value to set the
  /// OS timer to (UINT64_MAX: disarm), if it must move.
  std::optional<ngtcp2_tstamp> withdraw(ngtcp2_tstamp at) noexcept {
    if (at != armed_ || at == UINT64_MAX) return std::nullopt;
    ngtcp2_tstamp next = UINT64_MAX;
    for (const auto& [who, when] : asked_) next = std::min(next, when);
    if (next <= armed_) return std::nullopt;
    armed_ = next;
    return next;
  }
  void note(std::uint64_t who, ngtcp2_tstamp at) {
    if (who == 0) return;
    for (auto& [w, when] : asked_)
      if (w == who) {
        when = at;
        return;
      }
    asked_.emplace_back(who, at);
  }
  void forget(std::uint64_t who) noexcept {
    std::erase_if(asked_, [who](const auto& e) { return e.first == who; });
  }
  /// The timer fired: the pass that follows handles every due deadline and asks for the next.
  void fired() noexcept { armed_ = UINT64_MAX; }

 private:
  ngtcp2_tstamp armed_ = UINT64_MAX;  // the OS timer fires no later than this
  std::vector<std::pair<std::uint64_t, ngtcp2_tstamp>> asked_;
};

inline ngtcp2_tstamp to_ts(MonoTime t) noexcept {
  return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}
inline MonoTime from_ts(ngtcp2_tstamp ts) noexcept {
  constexpr auto kMax = static_cast<ngtcp2_tstamp>(std::numeric_limits<std::int64_t>::max() / 2);
  return MonoTime(std::chrono::nanoseconds(static_cast<std::int64_t>(std::min(ts, kMax))));
}
inline ngtcp2_tstamp ts_now() noexcept {
  return to_ts(MonoClock::now());
}

inline void random_fill(std::uint8_t* p, std::size_t n) noexcept {
  gnutls_rnd(GNUTLS_RND_RANDOM, p, n);
}

inline std::string cid_key(const std::uint8_t* data, std::size_t len) {
  return std::string(reinterpret_cast<const char*>(data), len);
}

struct TransparentHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

/// A thread-safe wake-up with one waiter: notify() before wait() is remembered.
class Signal {
 public:
  explicit Signal(const asio::any_io_executor& ex) : ch_(ex, 1) {}
  void notify() noexcept { ch_.try_send(boost::system::error_code{}); }
  /// False when the wait was cancelled.
  asio::awaitable<bool> wait() {
    boost::system::error_code ec;
    co_await ch_.async_receive(asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
  }

 private:
  asio::experimental::concurrent_channel<void(boost::system::error_code)> ch_;
};

/// The receive wake-up of a connection: one waiter; notify() before wait() is remembered. While a ReadRun is open
/// on the thread that notifies, the waiter is resumed when the run ends (after the read run, outside every lock)
/// and, when its executor runs on that thread, right there: it does not queue behind the reactor's next turn.
class ReaderWake {
 public:
  using Handler = asio::any_completion_handler<void(boost::system::error_code)>;
  struct Woken {
    Handler handler;
    asio::any_io_executor executor;  // the waiter's, holding work while it waits
  };

  /// Collects the wake-ups of one read run and runs them when it ends. One per thread at a time.
  class ReadRun {
   public:
    explicit ReadRun(std::vector<Woken>& storage) noexcept : woken_(storage), outer_(current_) { current_ = this; }
    ~ReadRun() {
      current_ = outer_;
      // A woken reader may notify others, but never into this run: it is closed.
      for (auto& w : woken_) {
        auto ex = std::move(w.executor);
        dispatching_ = true;
        asio::dispatch(ex, [h = std::move(w.handler)]() mutable {
          // Set only when the reader runs inside the dispatch, on this thread; a queued one runs later.
          const bool outer = resuming_;
          resuming_ = dispatching_;
          dispatching_ = false;
          std::move(h)(boost::system::error_code{});
          resuming_ = outer;
        });
        dispatching_ = false;
      }
      woken_.clear();  // keeps its storage: a run allocates nothing once warm
    }
    /// True on a reader's thread while the reader runs from the end of the read that woke it.
    [[nodiscard]] static bool resuming() noexcept { return resuming_; }
    ReadRun(const ReadRun&) = delete;
    ReadRun& operator=(const ReadRun&) = delete;

   private:
    friend class ReaderWake;
    std::vector<Woken>& woken_;
    ReadRun* outer_;
    static inline thread_local ReadRun* current_ = nullptr;
    static inline thread_local bool resuming_ = false;
    static inline thread_local bool dispatching_ = false;
  };

  ReaderWake() = default;
  ReaderWake(const ReaderWake&) = delete;
  ReaderWake& operator=(const ReaderWake&) = delete;

  void notify() {
    // Moved by construction only: this Asio's any_completion_handler move assignment wraps instead of moving.
    std::optional<Woken> w;
    {
      std::lock_guard lock(mu_);
      if (!waiting_) {
        pending_ = true;
        return;
      }
      w.emplace(std::move(*waiting_));
      waiting_.reset();
    }
    if (auto slot = w->handler.get_cancellation_slot(); slot.is_connected()) slot.clear();
    if (ReadRun* run = ReadRun::current_) {
      run->woken_.push_back(std::move(*w));
      return;
    }
    auto ex = std::move(w->executor);
    asio::post(ex, [h = std::move(w->handler)]() mutable { std::move(h)(boost::system::error_code{}); });
  }

  /// False when the wait was cancelled.
  asio::awaitable<bool> wait() {
    {
      std::lock_guard lock(mu_);
      if (pending_) {
        pending_ = false;
        co_return true;
      }
    }
    boost::system::error_code ec;
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(
        [this](auto handler) { park(std::move(handler)); }, token);
    co_return !ec;
  }

 private:
  struct Cancel {
    ReaderWake* self;
    void operator()(asio::cancellation_type) const { self->cancel_waiter(); }
  };

  template <class H>
  void park(H handler) {
    auto ex = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
    Woken w{Handler(std::move(handler)), asio::any_io_executor(std::move(ex))};
    // The wrapper's own slot: it has put a handler of its own into the slot of the handler it wraps.
    auto slot = w.handler.get_cancellation_slot();
    std::unique_lock lock(mu_);
    if (pending_) {
      // Notified between the check in wait() and here.
      pending_ = false;
      lock.unlock();
      auto wex = std::move(w.executor);
      asio::post(wex, [h = std::move(w.handler)]() mutable { std::move(h)(boost::system::error_code{}); });
      return;
    }
    if (slot.is_connected()) slot.template emplace<Cancel>(Cancel{this});
    waiting_.emplace(std::move(w));
  }

  void cancel_waiter() {
    std::optional<Woken> w;
    {
      std::lock_guard lock(mu_);
      if (!waiting_) return;
      w.emplace(std::move(*waiting_));
      waiting_.reset();
    }
    auto ex = std::move(w->executor);
    asio::post(ex, [h = std::move(w->handler)]() mutable { std::move(h)(asio::error::operation_aborted); });
  }

  std::mutex mu_;
  bool pending_ = false;
  std::optional<Woken> waiting_;
};

}  // namespace detail

using namespace detail;

// ---------------------------------------------------------------------------------------------------------------
// EndpointCore: the socket, the connection-ID map, the one timer.

class EndpointCore : public std::enable_shared_from_this<EndpointCore> {
 public:
  EndpointCore(udp::socket socket, std::shared_ptr<const RelayClientConfig> client_default,
               std::optional<ServerOptions> server, QuicEndpoint::AcceptHandler on_accept)
      : strand_(asio::make_strand(socket.get_executor())),
        reactor_(
            asio::use_service<asio::detail::reactor>(asio::query(socket.get_executor(), asio::execution::context))),
        timer_(strand_),
        client_default_(std::move(client_default)),
        server_(std::move(server)),
        on_accept_(std::move(on_accept)) {
    local_ = socket.local_endpoint();
    // Asio's socket object lets go of the descriptor: the ReadWatch queued in start() watches it instead.
    native_fd_ = socket.release();
  }
  ~EndpointCore();

  /// Starts watching the socket for packets. Returns the OS error that stopped it (the socket is closed then).
  [[nodiscard]] int start();

  void send_packet(const sockaddr* to, socklen_t tolen, const std::uint8_t* data, std::size_t len) noexcept {
    if (blackhole_.load(std::memory_order_relaxed)) return;
    // Loss is QUIC's to handle: a full socket buffer drops the packet instead of blocking any caller.
    (void)::sendto(native_fd_, data, len, MSG_DONTWAIT, to, tolen);
    count_sent(1, false);
  }
  /// Sends `count` packets to one peer with one call; packet i is `lens[i]` bytes at `base + i * stride`. Packets
  /// the socket buffer has no room for are dropped, as in send_packet.
  void send_packets(const sockaddr* to, socklen_t tolen, const std::uint8_t* base, std::size_t stride,
                    const std::size_t* lens, std::size_t count) noexcept;

  void register_cid(const std::uint8_t* data, std::size_t len, const std::shared_ptr<NgConnection>& conn) {
    std::lock_guard lock(map_mu_);
    cids_[cid_key(data, len)] = conn;
  }
  void unregister_cid(const std::uint8_t* data, std::size_t len) {
    std::lock_guard lock(map_mu_);
    cids_.erase(cid_key(data, len));
  }
  void add_connection(const std::shared_ptr<NgConnection>& conn) {
    std::lock_guard lock(map_mu_);
    std::erase_if(conns_, [](const auto& w) { return w.expired(); });
    conns_.push_back(conn);
  }

  /// Connection `who` asks for its deadlines to be handled no later than `at` (up to the timer slack late);
  /// `move_later` as in TimerPlan::ask.
  void schedule(std::uint64_t who, ngtcp2_tstamp at, bool move_later = false);
  /// A connection's deadline `at` is no longer needed; it has asked for its next one. Moves the OS timer later when
  /// `at` is what it is set to.
  void withdraw(ngtcp2_tstamp at);
  /// Connection `who` has no deadlines any more.
  void forget(std::uint64_t who);
  /// A number naming a connection to the deadline timer (never 0).
  std::uint64_t next_timer_id() noexcept { return timer_ids_.fetch_add(1, std::memory_order_relaxed) + 1; }

  asio::awaitable<std::expected<std::shared_ptr<QuicConnection>, QuicError>> connect(
      udp::endpoint remote, std::shared_ptr<const RelayClientConfig> config);

  void close();
  /// The last endpoint handle is gone: close once no connection uses the socket any more.
  void release_handle() {
    handle_released_ = true;
    close_if_unused();
  }
  void close_if_unused() {
    if (handle_released_ && live_connections().empty()) close();
  }

  [[nodiscard]] udp::endpoint local_endpoint() const { return local_; }
  [[nodiscard]] asio::any_io_executor executor() const { return strand_; }
  [[nodiscard]] const std::optional<ServerOptions>& server() const { return server_; }

  int native_fd_ = -1;
  /// Tests: every packet in either direction is dropped while set.
  std::atomic<bool> blackhole_{false};
  std::atomic<std::uint64_t> deadline_passes_{0};
  mutable std::atomic<std::uint64_t> timer_moves_{0};  // system calls that moved the OS timer, for tests
  // Socket calls, for tests; one increment per call, never per byte.
  std::atomic<std::uint64_t> receive_calls_{0}, empty_receives_{0}, packets_received_{0};
  std::atomic<std::uint64_t> send_calls_{0}, packets_sent_{0}, segmented_sends_{0};
  /// Cleared for good when the kernel refuses a segmented send.
  std::atomic<bool> gso_{true};

 private:
  void count_sent(std::size_t packets, bool segmented) noexcept {
    send_calls_.fetch_add(1, std::memory_order_relaxed);
    packets_sent_.fetch_add(packets, std::memory_order_relaxed);
    if (segmented) segmented_sends_.fetch_add(1, std::memory_order_relaxed);
  }
  struct GsoControl {
    alignas(cmsghdr) std::uint8_t buf[CMSG_SPACE(sizeof(std::uint16_t))];
  };
  class ReadWatch;
  /// Stops watching the socket and closes it. On the strand, or from the destructor.
  void close_socket() noexcept;
  /// Reads what the socket holds, then resumes the readers it woke and writes what the packets asked for.
  void drain();
  /// Reads in runs; stops at the first short run, which shows the queue empty.
  void drain_runs();
  void note_read(const std::shared_ptr<NgConnection>& conn);
  void on_datagram(const std::uint8_t* data, std::size_t n, const udp::endpoint& from);
  void on_timer();
  void on_prompt();
  /// Handles every connection's due deadlines; returns the earliest deadline left. Strand only.
  ngtcp2_tstamp expiry_pass();
  /// Moves the OS timer to `at` unless it already fires by then, give or take the slack; `who` and `move_later` as
  /// in schedule.
  void arm_locked(std::uint64_t who, ngtcp2_tstamp at, ngtcp2_tstamp now, bool move_later = false);
  /// Sets the OS timer (UINT64_MAX: disarms it).
  void set_timer_locked(ngtcp2_tstamp at) const;
  /// Waits for the deadline timer to fire, on the strand.
  void watch_timer();
  std::vector<std::shared_ptr<NgConnection>> live_connections();

  asio::strand<asio::any_io_executor> strand_;
  asio::detail::reactor& reactor_;
  asio::detail::reactor::per_descriptor_data watch_data_ = nullptr;
  std::mutex watch_mu_;      // orders the watch's re-queueing against the socket's deregistration
  bool watching_ = false;    // under watch_mu_
  bool socket_open_ = true;  // cleared on the strand (or in the destructor) when the socket closes
  // The deadline timer: a timerfd any thread moves with one system call (the thread that sends a packet moves the
  // connection's loss-detection deadline, and posting that to the strand would wake a worker per packet), watched
  // on the strand.
  asio::posix::stream_descriptor timer_;
  int timer_fd_ = -1;  // timer_'s descriptor, for the threads that move it
  udp::endpoint local_;
  udp::endpoint sender_;
  std::vector<std::uint8_t> rx_memory_ = std::vector<std::uint8_t>(kRxBatch * kRxSlot);
  std::array<mmsghdr, kRxBatch> rx_msgs_{};
  std::array<iovec, kRxBatch> rx_iov_{};
  std::array<sockaddr_storage, kRxBatch> rx_from_{};
  bool rx_ready_ = false;      // the headers above point at their buffers (set up by the first drain)
  std::size_t rx_filled_ = 0;  // headers the last read may have written to
  std::shared_ptr<const RelayClientConfig> client_default_;
  std::optional<ServerOptions> server_;
  QuicEndpoint::AcceptHandler on_accept_;

  std::mutex map_mu_;
  std::unordered_map<std::string, std::weak_ptr<NgConnection>, TransparentHash, std::equal_to<>> cids_;
  std::vector<std::weak_ptr<NgConnection>> conns_;

  std::vector<std::shared_ptr<NgConnection>> pass_conns_;  // reused by expiry_pass
  // Reused by drain: the readers a read run woke, and the connections it delivered packets to.
  std::vector<ReaderWake::Woken> woken_;
  std::vector<std::shared_ptr<NgConnection>> read_conns_;

  std::mutex timer_mu_;
  TimerPlan plan_;
  std::atomic<std::uint64_t> timer_ids_{0};
  // A prompt pass is posted (it will see every deadline asked for until it starts) or running (deadlines asked
  // for meanwhile go to the OS timer, so a pass never posts the next one: no spinning on a deadline not yet due).
  enum class Prompt { Idle, Posted, Running } prompt_ = Prompt::Idle;
  bool closed_ = false;
  std::atomic<bool> handle_released_{false};
};

// ---------------------------------------------------------------------------------------------------------------
// NgConnection and its streams. All ngtcp2 and GnuTLS state is guarded by mu_; callbacks run with mu_ held.

class NgStream;

class NgConnection final : public ServerConnection, public std::enable_shared_from_this<NgConnection> {
 public:
  NgConnection(std::shared_ptr<EndpointCore> endpoint, bool server, TransportSettings settings)
      : endpoint_(std::move(endpoint)),
        server_(server),
        settings_(settings),
        timer_id_(endpoint_->next_timer_id()),
        state_signal_(endpoint_->executor()),
        accept_signal_(endpoint_->executor()) {}
  ~NgConnection() override;

  /// Client: creates the connection and sends its first flight.
  std::expected<void, QuicError> start_client(const udp::endpoint& local, const udp::endpoint& remote,
                                              const RelayClientConfig& config);
  /// Server: accepts the client's first packet.
  std::expected<void, QuicError> start_server(const udp::endpoint& local, const udp::endpoint& remote,
                                              const ngtcp2_pkt_hd& hd, const ServerOptions& options);

  void on_packet(const std::uint8_t* data, std::size_t len, const udp::endpoint& from);
  /// Writes what the packets of a read run asked for (acknowledgements above all), unless a reply the run's
  /// readers sent has written it already: a flush writes everything the connection has to send.
  void flush_after_read() {
    std::shared_ptr<const std::function<void()>> heard;
    {
      std::lock_guard lock(mu_);
      if (read_since_flush_ && !hold_ack_locked()) flush_locked();
      heard = heard_hook_;
    }
    if (heard) (*heard)();
  }
  void on_expiry();
  [[nodiscard]] ngtcp2_tstamp expiry() const;
  [[nodiscard]] std::uint64_t timer_id() const noexcept { return timer_id_; }
  asio::awaitable<std::expected<void, QuicError>> wait_established();

  // QuicConnection
  std::optional<HandshakeData> handshake_data() const override;
  std::expected<Bytes, QuicError> peer_leaf_certificate() const override;
  std::optional<std::size_t> max_datagram_size() const override;
  std::size_t datagram_send_buffer_space() const override;
  std::expected<void, QuicError> send_datagram(ByteSpan datagram) override;
  std::expected<DatagramBatchResult, QuicError> send_datagrams(std::span<const ByteSpan> datagrams) override;
  asio::awaitable<std::expected<void, QuicError>> receive_datagram(Bytes& buffer) override;
  std::uint64_t received_udp_datagrams() const override { return rx_packets_.load(std::memory_order_acquire); }
  std::chrono::nanoseconds since_last_received() const override;
  void set_heard_hook(std::function<void()> hook) override {
    auto h = hook ? std::make_shared<const std::function<void()>>(std::move(hook)) : nullptr;
    std::lock_guard lock(mu_);
    heard_hook_ = std::move(h);
  }
  std::chrono::nanoseconds rtt() const override;
  asio::awaitable<std::expected<std::shared_ptr<QuicStream>, QuicError>> open_bi() override;
  std::optional<QuicError> close_reason() const override;
  void close(std::uint64_t app_code, std::string_view reason) override;
  asio::awaitable<std::expected<std::shared_ptr<QuicStream>, QuicError>> accept_bi() override;

  // For streams (mu_ held by the caller unless noted).
  std::mutex& mutex() const { return mu_; }
  [[nodiscard]] std::optional<QuicError> closed_locked() const { return closed_; }
  void flush_locked();
  ngtcp2_conn* raw() const { return conn_; }
  const asio::any_io_executor executor() const { return endpoint_->executor(); }

  // ngtcp2 / GnuTLS callbacks.
  static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) {
    return static_cast<NgConnection*>(ref->user_data)->conn_;
  }
  int verify_peer(gnutls_session_t session);

 private:
  friend class NgStream;
  static void fill_callbacks(ngtcp2_callbacks& cb, bool server);
  void fill_settings(ngtcp2_settings& s, ngtcp2_transport_params& p) const;
  std::expected<void, QuicError> init_tls(const TlsCredentials& creds, const std::optional<std::string>& alpn);
  void register_own_cids();
  // Writes a CONNECTION_CLOSE carrying `ccerr` and sends it once; the peer may miss it, which its idle timer covers.
  void send_connection_close_locked(const ngtcp2_connection_close_error& ccerr);
  void mark_closed_locked(QuicError reason);
  void close_with_liberr_locked(int liberr);
  void wake_all_locked();
  /// Handles the deadlines that have passed by `now`. False: the connection closed (idle, handshake time-out or a
  /// library error).
  bool handle_due_locked(ngtcp2_tstamp now);
  /// The connection's next deadline, leaving out a pacing release when nothing of ours waits to be sent.
  [[nodiscard]] ngtcp2_tstamp expiry_locked() const;
  /// `at` (the library's earliest deadline), with the deadline of a held acknowledgement in place of the library's.
  [[nodiscard]] ngtcp2_tstamp held_expiry_locked(ngtcp2_tstamp at) const;
  /// After a read run: holds the acknowledgement it asked for when a datagram of ours will soon carry it (and asks
  /// for the hold's deadline); false when the read's flush should write it now.
  bool hold_ack_locked();
  /// The connection sends a game's stream: kAckHoldRun datagrams or more at most kAckHoldStream apart, the last one
  /// no longer ago than that.
  [[nodiscard]] bool in_datagram_stream_locked(ngtcp2_tstamp now) const noexcept {
    return datagram_run_ >= kAckHoldRun && now - datagram_sent_at_ <= kAckHoldStream;
  }
  /// Whether a pacing release can let anything out: a datagram or stream data we hold, or the handshake.
  [[nodiscard]] bool pacing_matters_locked() const {
    return !handshake_done_ || !tx_queue_.empty() || !streams_.empty();
  }
  ngtcp2_path path_locked() {
    ngtcp2_path p{};
    p.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(&local_);
    p.local.addrlen = local_len_;
    p.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(&remote_);
    p.remote.addrlen = remote_len_;
    return p;
  }
  void send_out(const std::uint8_t* data, std::size_t n) {
    endpoint_->send_packet(reinterpret_cast<const sockaddr*>(&remote_), remote_len_, data, n);
  }
  /// Sends the packets the current flush has written so far.
  void send_batch_locked() {
    if (tx_count_ == 0) return;
    endpoint_->send_packets(reinterpret_cast<const sockaddr*>(&remote_), remote_len_, tx_batch_.data(), kPacketBuffer,
                            tx_lens_.data(), tx_count_);
    tx_count_ = 0;
  }
  std::optional<std::size_t> max_datagram_size_locked() const;
  /// Appends a datagram to the send queue, pushing out the oldest ones when the send buffer is full.
  void queue_datagram_locked(ByteSpan datagram);

  static int on_handshake_completed(ngtcp2_conn*, void* ud);
  static int on_recv_datagram(ngtcp2_conn*, std::uint32_t, const std::uint8_t* data, std::size_t len, void* ud);
  static int on_recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t, const std::uint8_t*,
                                 std::size_t, void* ud, void*);
  static int on_stream_open(ngtcp2_conn*, std::int64_t id, void* ud);
  static int on_stream_close(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t code, void* ud, void*);
  static int on_stream_reset(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t code, void* ud, void*);
  static int on_extend_max_bidi(ngtcp2_conn*, std::uint64_t, void* ud);
  static int on_new_cid(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t len, void* ud);
  static int on_remove_cid(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud);
  static void on_rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) { random_fill(dest, len); }

  std::shared_ptr<EndpointCore> endpoint_;
  const bool server_;
  const TransportSettings settings_;
  const std::uint64_t timer_id_;

  mutable std::mutex mu_;
  std::shared_ptr<const std::function<void()>> heard_hook_;  // under mu_; called outside it
  ngtcp2_conn* conn_ = nullptr;
  gnutls_session_t tls_ = nullptr;
  std::shared_ptr<const TlsCredentials> creds_;
  ngtcp2_crypto_conn_ref ref_{};
  std::string alpn_;
  sockaddr_storage local_{}, remote_{};
  socklen_t local_len_ = 0, remote_len_ = 0;
  std::string verify_ip_;  // client: the relay's address text, checked against the certificate
  std::optional<QuicError> verify_failure_;
  bool handshake_done_ = false;
  bool read_since_flush_ = false;  // a packet was read after the last flush began
  // Acknowledgement hold: the time stamp of the first packet read since the last flush (what the library counts its
  // acknowledgement delay from), the held acknowledgement's deadline (none: UINT64_MAX), when the last flush that
  // wrote datagrams ran, and how many such flushes in a row came at most kAckHoldStream apart.
  ngtcp2_tstamp first_read_at_ = 0;
  ngtcp2_tstamp ack_hold_until_ = UINT64_MAX;
  ngtcp2_tstamp datagram_sent_at_ = 0;
  std::uint32_t datagram_run_ = 0;
  std::optional<QuicError> closed_;
  std::vector<std::string> own_cids_;
  // After each flush: the deadline that is only the pacer's (none: UINT64_MAX) and the deadline without it. Every
  // sent packet sets a pacing release a few microseconds ahead; with nothing waiting it would wake the endpoint
  // for nothing after every send.
  ngtcp2_tstamp pacing_only_ = UINT64_MAX;
  ngtcp2_tstamp unpaced_expiry_ = UINT64_MAX;
  std::array<std::uint8_t, kPacketBuffer> tx_buffer_{};  // connection close
  std::vector<std::uint8_t> tx_batch_ = std::vector<std::uint8_t>(kTxBatch * kPacketBuffer);
  std::array<std::size_t, kTxBatch> tx_lens_{};
  std::size_t tx_count_ = 0;

  std::deque<Bytes> rx_queue_;
  std::vector<Bytes> rx_free_;
  std::size_t rx_bytes_ = 0;
  std::deque<Bytes> tx_queue_;
  std::vector<Bytes> tx_free_;
  std::size_t tx_bytes_ = 0;

  std::map<std::int64_t, std::shared_ptr<NgStream>> streams_;
  std::deque<std::shared_ptr<NgStream>> accept_queue_;

  ReaderWake rx_signal_;
  Signal state_signal_, accept_signal_;
  std::atomic<std::uint64_t> rx_packets_{0};
  std::atomic<ngtcp2_tstamp> last_rx_at_{0};  // 0: nothing received yet
};

class NgStream final : public QuicStream {
 public:
  NgStream(std::weak_ptr<NgConnection> conn, std::int64_t id, const asio::any_io_executor& ex)
      : conn_(std::move(conn)), id_(id), signal_(ex) {}

  std::expected<void, QuicError> write_all(ByteSpan data) override {
    auto c = conn_.lock();
    if (!c) return std::unexpected(QuicError::of(QuicErrorKind::ConnectionClosed));
    std::lock_guard lock(c->mutex());
    if (auto e = usable_locked(*c)) return std::unexpected(*e);
    if (fin_requested_) return std::unexpected(QuicError::of(QuicErrorKind::StreamFinished));
    send_buf_.insert(send_buf_.end(), data.begin(), data.end());
    c->flush_locked();
    return {};
  }

  std::expected<void, QuicError> finish() override {
    auto c = conn_.lock();
    if (!c) return std::unexpected(QuicError::of(QuicErrorKind::ConnectionClosed));
    std::lock_guard lock(c->mutex());
    if (auto e = usable_locked(*c)) return std::unexpected(*e);
    fin_requested_ = true;
    c->flush_locked();
    return {};
  }

  asio::awaitable<std::expected<Bytes, QuicError>> read_to_end(std::size_t limit) override {
    for (;;) {
      {
        auto c = conn_.lock();
        if (!c) co_return std::unexpected(QuicError::of(QuicErrorKind::ConnectionClosed));
        std::lock_guard lock(c->mutex());
        if (recv_buf_.size() > limit) {
          if (!closed_) {
            (void)ngtcp2_conn_shutdown_stream_read(c->raw(), id_, 0);
            c->flush_locked();
          }
          co_return std::unexpected(QuicError::of(QuicErrorKind::StreamTooLong));
        }
        if (recv_fin_) co_return std::move(recv_buf_);
        if (error_) co_return std::unexpected(*error_);
        if (auto e = c->closed_locked()) co_return std::unexpected(*e);
      }
      if (!co_await signal_.wait())
        co_return std::unexpected(QuicError::with(QuicErrorKind::Cancelled, "stream read cancelled"));
    }
  }

  void abandon() noexcept override {
    auto c = conn_.lock();
    if (!c) return;
    std::lock_guard lock(c->mutex());
    if (closed_ || c->closed_locked()) return;
    (void)ngtcp2_conn_shutdown_stream(c->raw(), id_, 0);
    c->flush_locked();
  }

 private:
  friend class NgConnection;
  std::optional<QuicError> usable_locked(const NgConnection& c) const {
    if (auto e = c.closed_locked()) return e;
    if (error_) return error_;
    if (closed_) return QuicError::of(QuicErrorKind::StreamClosed);
    return std::nullopt;
  }
  [[nodiscard]] bool has_pending_send() const {
    return !closed_ && (sent_ < send_buf_.size() || (fin_requested_ && !fin_sent_));
  }

  std::weak_ptr<NgConnection> conn_;
  const std::int64_t id_;
  Signal signal_;
  Bytes send_buf_;  // kept whole until the stream closes: ngtcp2 may resend any part of it
  std::size_t sent_ = 0;
  bool fin_requested_ = false, fin_sent_ = false;
  Bytes recv_buf_;
  bool recv_fin_ = false;
  bool closed_ = false;
  std::optional<QuicError> error_;
};

}  // namespace tervik::quic
