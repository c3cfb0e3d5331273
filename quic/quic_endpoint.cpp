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
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <fmt/format.h>

#include "common/clock.hpp"

namespace tervik::quic {

// Called by GnuTLS for every peer certificate chain; installed on all credentials of this layer.
int verify_peer_certificate(gnutls_session_t session);

namespace {

using udp = asio::ip::udp;

constexpr std::size_t kCidLength = 16;      // every connection ID we issue
constexpr std::size_t kPacketBuffer = 1500;  // above any payload size we send
constexpr std::size_t kStreamBufferCap = 262'144;
// TLS 1.3 only, the library's default suites and groups; QUIC forbids the middlebox compatibility mode.
constexpr const char* kPriority = "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3";
// Short-header packet: flags, destination connection ID, packet number (at most 4), AEAD tag. DATAGRAM frame: type
// and a two-byte length.
constexpr std::size_t kShortHeaderOverhead = 1 + 4 + 16;
constexpr std::size_t kDatagramFrameOverhead = 1 + 2;

ngtcp2_tstamp to_ts(MonoTime t) noexcept {
  return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}
MonoTime from_ts(ngtcp2_tstamp ts) noexcept {
  constexpr auto kMax = static_cast<ngtcp2_tstamp>(std::numeric_limits<std::int64_t>::max() / 2);
  return MonoTime(std::chrono::nanoseconds(static_cast<std::int64_t>(std::min(ts, kMax))));
}
ngtcp2_tstamp ts_now() noexcept { return to_ts(MonoClock::now()); }

void random_fill(std::uint8_t* p, std::size_t n) noexcept { gnutls_rnd(GNUTLS_RND_RANDOM, p, n); }

std::string cid_key(const std::uint8_t* data, std::size_t len) {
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

std::string text_of_close(const ngtcp2_connection_close_error& e) {
  const std::string_view reason(reinterpret_cast<const char*>(e.reason), e.reasonlen);
  if (e.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION)
    return fmt::format("closed by peer: application code {}{}{}", e.error_code, reason.empty() ? "" : ": ", reason);
  return fmt::format("closed by peer: transport code {:#x}{}{}", e.error_code, reason.empty() ? "" : ": ", reason);
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------------
// EndpointCore: the socket, the connection-ID map, the one timer.

class EndpointCore : public std::enable_shared_from_this<EndpointCore> {
 public:
  EndpointCore(udp::socket socket, std::shared_ptr<const RelayClientConfig> client_default,
               std::optional<ServerOptions> server, QuicEndpoint::AcceptHandler on_accept)
      : strand_(asio::make_strand(socket.get_executor())),
        socket_(std::move(socket)),
        timer_(strand_),
        client_default_(std::move(client_default)),
        server_(std::move(server)),
        on_accept_(std::move(on_accept)) {
    local_ = socket_.local_endpoint();
    native_fd_ = socket_.native_handle();
  }

  void start() {
    receive_next();
  }

  void send_packet(const sockaddr* to, socklen_t tolen, const std::uint8_t* data, std::size_t len) noexcept {
    // Loss is QUIC's to handle: a full socket buffer drops the packet instead of blocking any caller.
    (void)::sendto(native_fd_, data, len, MSG_DONTWAIT, to, tolen);
  }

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

  /// Asks for the timer to fire no later than `at`.
  void schedule(ngtcp2_tstamp at);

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

 private:
  void receive_next();
  void on_datagram(std::size_t n);
  void on_timer();
  void rearm();
  std::vector<std::shared_ptr<NgConnection>> live_connections();

  asio::strand<asio::any_io_executor> strand_;
  udp::socket socket_;
  asio::steady_timer timer_;
  udp::endpoint local_;
  udp::endpoint sender_;
  std::array<std::uint8_t, 65'536> rx_buffer_{};
  std::shared_ptr<const RelayClientConfig> client_default_;
  std::optional<ServerOptions> server_;
  QuicEndpoint::AcceptHandler on_accept_;

  std::mutex map_mu_;
  std::unordered_map<std::string, std::weak_ptr<NgConnection>, TransparentHash, std::equal_to<>> cids_;
  std::vector<std::weak_ptr<NgConnection>> conns_;

  std::mutex timer_mu_;
  ngtcp2_tstamp armed_ = UINT64_MAX;
  bool rearm_posted_ = false;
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
        rx_signal_(endpoint_->executor()),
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
  void on_expiry();
  [[nodiscard]] ngtcp2_tstamp expiry() const;
  asio::awaitable<std::expected<void, QuicError>> wait_established();

  // QuicConnection
  std::optional<HandshakeData> handshake_data() const override;
  std::expected<Bytes, QuicError> peer_leaf_certificate() const override;
  std::optional<std::size_t> max_datagram_size() const override;
  std::size_t datagram_send_buffer_space() const override;
  std::expected<void, QuicError> send_datagram(ByteSpan datagram) override;
  asio::awaitable<std::expected<void, QuicError>> receive_datagram(Bytes& buffer) override;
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
  static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) { return static_cast<NgConnection*>(ref->user_data)->conn_; }
  int verify_peer(gnutls_session_t session);

 private:
  friend class NgStream;
  static void fill_callbacks(ngtcp2_callbacks& cb, bool server);
  void fill_settings(ngtcp2_settings& s, ngtcp2_transport_params& p) const;
  std::expected<void, QuicError> init_tls(const TlsCredentials& creds, const std::optional<std::string>& alpn);
  void register_own_cids();
  void mark_closed_locked(QuicError reason);
  void close_with_liberr_locked(int liberr);
  void wake_all_locked();
  void reschedule_locked() { endpoint_->schedule(ngtcp2_conn_get_expiry(conn_)); }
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
  std::optional<std::size_t> max_datagram_size_locked() const;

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

  mutable std::mutex mu_;
  ngtcp2_conn* conn_ = nullptr;
  gnutls_session_t tls_ = nullptr;
  std::shared_ptr<const TlsCredentials> creds_;
  ngtcp2_crypto_conn_ref ref_{};
  std::string alpn_;
  sockaddr_storage local_{}, remote_{};
  socklen_t local_len_ = 0, remote_len_ = 0;
  std::string verify_ip_;  // client: the relay's address text, checked against the certificate
  std::optional<std::string> verify_failure_;
  bool handshake_done_ = false;
  std::optional<QuicError> closed_;
  std::vector<std::string> own_cids_;
  std::array<std::uint8_t, kPacketBuffer> tx_buffer_{};

  std::deque<Bytes> rx_queue_;
  std::vector<Bytes> rx_free_;
  std::size_t rx_bytes_ = 0;
  std::deque<Bytes> tx_queue_;
  std::vector<Bytes> tx_free_;
  std::size_t tx_bytes_ = 0;

  std::map<std::int64_t, std::shared_ptr<NgStream>> streams_;
  std::deque<std::shared_ptr<NgStream>> accept_queue_;

  Signal rx_signal_, state_signal_, accept_signal_;
};

class NgStream final : public QuicStream {
 public:
  NgStream(std::weak_ptr<NgConnection> conn, std::int64_t id, const asio::any_io_executor& ex)
      : conn_(std::move(conn)), id_(id), signal_(ex) {}

  std::expected<void, QuicError> write_all(ByteSpan data) override {
    auto c = conn_.lock();
    if (!c) return std::unexpected(QuicError::of("connection closed"));
    std::lock_guard lock(c->mutex());
    if (auto e = usable_locked(*c)) return std::unexpected(*e);
    if (fin_requested_) return std::unexpected(QuicError::of("stream already finished"));
    send_buf_.insert(send_buf_.end(), data.begin(), data.end());
    c->flush_locked();
    return {};
  }

  std::expected<void, QuicError> finish() override {
    auto c = conn_.lock();
    if (!c) return std::unexpected(QuicError::of("connection closed"));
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
        if (!c) co_return std::unexpected(QuicError::of("connection closed"));
        std::lock_guard lock(c->mutex());
        if (recv_buf_.size() > limit) {
          if (!closed_) {
            (void)ngtcp2_conn_shutdown_stream_read(c->raw(), id_, 0);
            c->flush_locked();
          }
          co_return std::unexpected(QuicError::of(texts::kStreamTooLong));
        }
        if (recv_fin_) co_return std::move(recv_buf_);
        if (error_) co_return std::unexpected(*error_);
        if (auto e = c->closed_locked()) co_return std::unexpected(*e);
      }
      if (!co_await signal_.wait()) co_return std::unexpected(QuicError::of("stream read cancelled"));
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
    if (closed_) return QuicError::of("stream closed");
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

// ---------------------------------------------------------------------------------------------------------------

int verify_peer_certificate(gnutls_session_t session) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  if (!ref || !ref->user_data) return GNUTLS_E_CERTIFICATE_ERROR;
  return static_cast<NgConnection*>(ref->user_data)->verify_peer(session);
}

int NgConnection::verify_peer(gnutls_session_t session) {
  unsigned status = 0;
  if (gnutls_certificate_verify_peers3(session, nullptr, &status) < 0 || status != 0) {
    gnutls_datum_t text{};
    if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &text, 0) >= 0) {
      verify_failure_ = fmt::format("peer certificate rejected: {}", std::string_view(
                                                                        reinterpret_cast<char*>(text.data), text.size));
      gnutls_free(text.data);
    } else {
      verify_failure_ = "peer certificate rejected";
    }
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
  if (server_) return 0;
  // The relay is addressed by IP: its leaf certificate must name that address.
  unsigned n = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &n);
  if (!certs || n == 0) {
    verify_failure_ = std::string(texts::kMissingIdentity);
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
  gnutls_x509_crt_t crt = nullptr;
  if (gnutls_x509_crt_init(&crt) < 0) return GNUTLS_E_CERTIFICATE_ERROR;
  bool ok = false;
  if (gnutls_x509_crt_import(crt, &certs[0], GNUTLS_X509_FMT_DER) >= 0) {
    std::array<std::uint8_t, 16> ip{};
    boost::system::error_code ec;
    const auto addr = asio::ip::make_address(verify_ip_, ec);
    if (!ec && addr.is_v4()) {
      const auto b = addr.to_v4().to_bytes();
      ok = gnutls_x509_crt_check_ip(crt, b.data(), b.size(), 0) != 0;
    } else if (!ec) {
      const auto b = addr.to_v6().to_bytes();
      std::copy(b.begin(), b.end(), ip.begin());
      ok = gnutls_x509_crt_check_ip(crt, ip.data(), ip.size(), 0) != 0;
    }
  }
  gnutls_x509_crt_deinit(crt);
  if (!ok) {
    verify_failure_ = fmt::format("relay certificate does not name {}", verify_ip_);
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
  return 0;
}

NgConnection::~NgConnection() {
  {
    std::lock_guard lock(mu_);
    if (conn_ && !closed_) {
      ngtcp2_connection_close_error ccerr;
      ngtcp2_connection_close_error_default(&ccerr);
      ngtcp2_connection_close_error_set_application_error(&ccerr, 0, nullptr, 0);
      ngtcp2_path_storage ps;
      ngtcp2_path_storage_zero(&ps);
      ngtcp2_pkt_info pi{};
      const auto n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, tx_buffer_.data(), tx_buffer_.size(),
                                                        &ccerr, ts_now());
      if (n > 0) send_out(tx_buffer_.data(), static_cast<std::size_t>(n));
    }
    for (const auto& cid : own_cids_)
      endpoint_->unregister_cid(reinterpret_cast<const std::uint8_t*>(cid.data()), cid.size());
  }
  if (conn_) ngtcp2_conn_del(conn_);
  if (tls_) gnutls_deinit(tls_);
  endpoint_->close_if_unused();
}

void NgConnection::fill_callbacks(ngtcp2_callbacks& cb, bool server) {
  std::memset(&cb, 0, sizeof cb);
  if (server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = on_rand;
  cb.get_new_connection_id = on_new_cid;
  cb.remove_connection_id = on_remove_cid;
  cb.handshake_completed = on_handshake_completed;
  cb.recv_datagram = on_recv_datagram;
  cb.recv_stream_data = on_recv_stream_data;
  cb.stream_open = on_stream_open;
  cb.stream_close = on_stream_close;
  cb.stream_reset = on_stream_reset;
  cb.extend_max_local_streams_bidi = on_extend_max_bidi;
}

void NgConnection::fill_settings(ngtcp2_settings& s, ngtcp2_transport_params& p) const {
  using std::chrono::nanoseconds;
  ngtcp2_settings_default(&s);
  s.initial_ts = ts_now();
  s.initial_rtt = static_cast<ngtcp2_duration>(nanoseconds(settings_.initial_rtt).count());
  // ngtcp2 starts every path at 1200 bytes and discovers upwards to this bound.
  s.max_tx_udp_payload_size = settings_.max_mtu;
  s.cc_algo = NGTCP2_CC_ALGO_CUBIC;
  s.no_pmtud = 0;
  ngtcp2_transport_params_default(&p);
  p.initial_max_streams_bidi = settings_.max_remote_bidi_streams;
  p.initial_max_streams_uni = settings_.max_remote_uni_streams;
  p.initial_max_stream_data_bidi_local = settings_.stream_receive_window;
  p.initial_max_stream_data_bidi_remote = settings_.stream_receive_window;
  p.initial_max_stream_data_uni = settings_.stream_receive_window;
  p.initial_max_data = settings_.connection_receive_window;
  p.max_idle_timeout = static_cast<ngtcp2_duration>(nanoseconds(settings_.idle_timeout).count());
  p.max_datagram_frame_size = settings_.datagrams ? 65'535 : 0;
}

std::expected<void, QuicError> NgConnection::init_tls(const TlsCredentials& creds,
                                                      const std::optional<std::string>& alpn) {
  const unsigned flags = server_ ? (GNUTLS_SERVER | GNUTLS_NO_AUTO_SEND_TICKET | GNUTLS_NO_END_OF_EARLY_DATA)
                                 : (GNUTLS_CLIENT | GNUTLS_NO_END_OF_EARLY_DATA);
  if (int rv = gnutls_init(&tls_, flags); rv < 0) return std::unexpected(QuicError{gnutls_strerror(rv)});
  if (int rv = gnutls_priority_set_direct(tls_, kPriority, nullptr); rv < 0)
    return std::unexpected(QuicError{gnutls_strerror(rv)});
  const int cfg = server_ ? ngtcp2_crypto_gnutls_configure_server_session(tls_)
                          : ngtcp2_crypto_gnutls_configure_client_session(tls_);
  if (cfg != 0) return std::unexpected(QuicError::of("TLS configuration unusable for QUIC"));
  ref_.get_conn = &NgConnection::get_conn;
  ref_.user_data = this;
  gnutls_session_set_ptr(tls_, &ref_);
  if (int rv = gnutls_credentials_set(tls_, GNUTLS_CRD_CERTIFICATE, creds.get()); rv < 0)
    return std::unexpected(QuicError{gnutls_strerror(rv)});
  if (alpn) {
    alpn_ = *alpn;
    gnutls_datum_t d{reinterpret_cast<unsigned char*>(alpn_.data()), static_cast<unsigned>(alpn_.size())};
    gnutls_alpn_set_protocols(tls_, &d, 1, 0);
  }
  if (server_) gnutls_certificate_server_set_request(tls_, GNUTLS_CERT_REQUIRE);
  return {};
}

void NgConnection::register_own_cids() {
  const std::size_t n = ngtcp2_conn_get_num_scid(conn_);
  std::vector<ngtcp2_cid> cids(n);
  ngtcp2_conn_get_scid(conn_, cids.data());
  for (const auto& c : cids) {
    own_cids_.push_back(cid_key(c.data, c.datalen));
    endpoint_->register_cid(c.data, c.datalen, shared_from_this());
  }
}

std::expected<void, QuicError> NgConnection::start_client(const udp::endpoint& local, const udp::endpoint& remote,
                                                          const RelayClientConfig& config) {
  std::lock_guard lock(mu_);
  std::memcpy(&local_, local.data(), local.size());
  local_len_ = static_cast<socklen_t>(local.size());
  std::memcpy(&remote_, remote.data(), remote.size());
  remote_len_ = static_cast<socklen_t>(remote.size());
  verify_ip_ = remote.address().to_string();
  creds_ = config.credentials;
  if (auto r = init_tls(*creds_, config.alpn); !r) return r;

  ngtcp2_cid dcid, scid;
  dcid.datalen = 18;
  scid.datalen = kCidLength;
  random_fill(dcid.data, dcid.datalen);
  random_fill(scid.data, scid.datalen);
  ngtcp2_callbacks cb;
  fill_callbacks(cb, false);
  ngtcp2_settings s;
  ngtcp2_transport_params p;
  fill_settings(s, p);
  auto path = path_locked();
  if (int rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &s, &p, nullptr, this);
      rv != 0)
    return std::unexpected(QuicError{ngtcp2_strerror(rv)});
  ngtcp2_conn_set_tls_native_handle(conn_, tls_);
  ngtcp2_conn_set_keep_alive_timeout(
      conn_, static_cast<ngtcp2_duration>(std::chrono::nanoseconds(settings_.keep_alive).count()));
  register_own_cids();
  flush_locked();
  if (closed_) return std::unexpected(*closed_);
  return {};
}

std::expected<void, QuicError> NgConnection::start_server(const udp::endpoint& local, const udp::endpoint& remote,
                                                          const ngtcp2_pkt_hd& hd, const ServerOptions& options) {
  std::lock_guard lock(mu_);
  std::memcpy(&local_, local.data(), local.size());
  local_len_ = static_cast<socklen_t>(local.size());
  std::memcpy(&remote_, remote.data(), remote.size());
  remote_len_ = static_cast<socklen_t>(remote.size());
  creds_ = options.credentials;
  if (auto r = init_tls(*creds_, options.alpn); !r) return r;
  ngtcp2_cid scid;
  scid.datalen = kCidLength;
  random_fill(scid.data, scid.datalen);
  ngtcp2_callbacks cb;
  fill_callbacks(cb, true);
  ngtcp2_settings s;
  ngtcp2_transport_params p;
  fill_settings(s, p);
  p.original_dcid = hd.dcid;
  auto path = path_locked();
  if (int rv = ngtcp2_conn_server_new(&conn_, &hd.scid, &scid, &path, hd.version, &cb, &s, &p, nullptr, this);
      rv != 0)
    return std::unexpected(QuicError{ngtcp2_strerror(rv)});
  ngtcp2_conn_set_tls_native_handle(conn_, tls_);
  register_own_cids();
  // The client keeps addressing us by the connection ID it chose until it learns ours.
  own_cids_.push_back(cid_key(hd.dcid.data, hd.dcid.datalen));
  endpoint_->register_cid(hd.dcid.data, hd.dcid.datalen, shared_from_this());
  return {};
}

void NgConnection::on_packet(const std::uint8_t* data, std::size_t len, const udp::endpoint& from) {
  std::lock_guard lock(mu_);
  if (closed_) return;
  sockaddr_storage from_addr{};
  std::memcpy(&from_addr, from.data(), from.size());
  ngtcp2_path path = path_locked();
  path.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(&from_addr);
  path.remote.addrlen = static_cast<ngtcp2_socklen>(from.size());
  ngtcp2_pkt_info pi{};
  const int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, data, len, ts_now());
  if (rv != 0) {
    if (rv == NGTCP2_ERR_DRAINING || rv == NGTCP2_ERR_CLOSING) {
      ngtcp2_connection_close_error e;
      ngtcp2_conn_get_connection_close_error(conn_, &e);
      mark_closed_locked(QuicError{text_of_close(e)});
      return;
    }
    if (rv == NGTCP2_ERR_DROP_CONN) {
      mark_closed_locked(QuicError::of("connection dropped"));
      return;
    }
    if (rv == NGTCP2_ERR_DISCARD_PKT) return;
    close_with_liberr_locked(rv);
    return;
  }
  flush_locked();
}

void NgConnection::on_expiry() {
  std::lock_guard lock(mu_);
  // Taken under the lock: ngtcp2 needs time stamps that never go back between calls on one connection.
  const ngtcp2_tstamp now = ts_now();
  if (closed_ || !conn_) return;
  if (ngtcp2_conn_get_expiry(conn_) > now) return;
  const int rv = ngtcp2_conn_handle_expiry(conn_, now);
  if (rv == NGTCP2_ERR_IDLE_CLOSE) {
    mark_closed_locked(QuicError::of("connection idle timeout"));
    return;
  }
  if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    mark_closed_locked(QuicError::of("handshake timeout"));
    return;
  }
  if (rv != 0) {
    close_with_liberr_locked(rv);
    return;
  }
  flush_locked();
}

ngtcp2_tstamp NgConnection::expiry() const {
  std::lock_guard lock(mu_);
  if (closed_ || !conn_) return UINT64_MAX;
  return ngtcp2_conn_get_expiry(conn_);
}

void NgConnection::flush_locked() {
  if (closed_ || !conn_) return;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  const ngtcp2_tstamp ts = ts_now();
  std::uint8_t* buf = tx_buffer_.data();
  const std::size_t cap = std::min(tx_buffer_.size(), settings_.max_mtu);
  std::vector<std::int64_t> blocked;  // streams flow control stopped during this flush
  for (int guard = 0; guard < 4096; ++guard) {
    ngtcp2_ssize n = 0;
    if (handshake_done_ && !tx_queue_.empty()) {
      Bytes& front = tx_queue_.front();
      ngtcp2_vec v{front.data(), front.size()};
      int accepted = 0;
      // Small datagrams share packets: MORE asks ngtcp2 to keep the packet open while there is room.
      n = ngtcp2_conn_writev_datagram(conn_, &ps.path, &pi, buf, cap, &accepted, NGTCP2_WRITE_DATAGRAM_FLAG_MORE, 0,
                                      &v, 1, ts);
      if (n == NGTCP2_ERR_WRITE_MORE) {
        tx_bytes_ -= front.size();
        tx_free_.push_back(std::move(front));
        tx_queue_.pop_front();
        continue;
      }
      // A zero return is congestion control or pacing holding the packet back: the timer brings us back. Only a
      // datagram the peer no longer takes, or that no longer fits the path, is dropped (the rest stay queued).
      const bool unsendable = n == NGTCP2_ERR_INVALID_ARGUMENT || n == NGTCP2_ERR_INVALID_STATE ||
                              (n == 0 && !accepted && front.size() > max_datagram_size_locked().value_or(0));
      if (unsendable) {
        accepted = 1;
        n = n < 0 ? 0 : n;
      } else if (n < 0) {
        close_with_liberr_locked(static_cast<int>(n));
        return;
      }
      if (accepted) {
        tx_bytes_ -= front.size();
        tx_free_.push_back(std::move(front));
        tx_queue_.pop_front();
      }
      if (n == 0) {
        if (!accepted) break;
        continue;
      }
    } else {
      std::shared_ptr<NgStream> stream;
      for (auto& [id, s] : streams_)
        if (s->has_pending_send() && std::find(blocked.begin(), blocked.end(), id) == blocked.end()) {
          stream = s;
          break;
        }
      if (stream) {
        ngtcp2_vec v{stream->send_buf_.data() + stream->sent_, stream->send_buf_.size() - stream->sent_};
        const bool fin = stream->fin_requested_;
        ngtcp2_ssize consumed = -1;
        n = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, buf, cap, &consumed,
                                      fin ? NGTCP2_WRITE_STREAM_FLAG_FIN : NGTCP2_WRITE_STREAM_FLAG_NONE,
                                      stream->id_, &v, v.len ? 1 : 0, ts);
        if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR ||
            n == NGTCP2_ERR_STREAM_NOT_FOUND) {
          blocked.push_back(stream->id_);
          continue;
        }
        if (n < 0) {
          close_with_liberr_locked(static_cast<int>(n));
          return;
        }
        if (consumed >= 0) {
          stream->sent_ += static_cast<std::size_t>(consumed);
          if (fin && stream->sent_ == stream->send_buf_.size()) stream->fin_sent_ = true;
        }
        if (n == 0) break;
      } else {
        n = ngtcp2_conn_write_pkt(conn_, &ps.path, &pi, buf, cap, ts);
        if (n < 0) {
          close_with_liberr_locked(static_cast<int>(n));
          return;
        }
        if (n == 0) break;
      }
    }
    send_out(buf, static_cast<std::size_t>(n));
  }
  ngtcp2_conn_update_pkt_tx_time(conn_, ts);
  reschedule_locked();
}

void NgConnection::mark_closed_locked(QuicError reason) {
  if (closed_) return;
  if (verify_failure_) reason = QuicError{*verify_failure_};
  closed_ = std::move(reason);
  for (const auto& cid : own_cids_)
    endpoint_->unregister_cid(reinterpret_cast<const std::uint8_t*>(cid.data()), cid.size());
  own_cids_.clear();
  wake_all_locked();
}

void NgConnection::close_with_liberr_locked(int liberr) {
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  std::string text;
  if (liberr == NGTCP2_ERR_CRYPTO) {
    const std::uint8_t alert = ngtcp2_conn_get_tls_alert(conn_);
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, alert, nullptr, 0);
    const char* name = gnutls_alert_get_strname(static_cast<gnutls_alert_description_t>(alert));
    text = fmt::format("TLS handshake failed: {}", name ? name : "alert");
  } else {
    ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, liberr, nullptr, 0);
    text = fmt::format("QUIC error: {}", ngtcp2_strerror(liberr));
  }
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  const auto n =
      ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, tx_buffer_.data(), tx_buffer_.size(), &ccerr, ts_now());
  if (n > 0) send_out(tx_buffer_.data(), static_cast<std::size_t>(n));
  mark_closed_locked(QuicError{std::move(text)});
}

void NgConnection::wake_all_locked() {
  rx_signal_.notify();
  state_signal_.notify();
  accept_signal_.notify();
  for (auto& [id, s] : streams_) s->signal_.notify();
}

asio::awaitable<std::expected<void, QuicError>> NgConnection::wait_established() {
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (closed_) co_return std::unexpected(*closed_);
      if (handshake_done_) co_return std::expected<void, QuicError>{};
    }
    if (!co_await state_signal_.wait()) co_return std::unexpected(QuicError::of("connect cancelled"));
  }
}

std::optional<HandshakeData> NgConnection::handshake_data() const {
  std::lock_guard lock(mu_);
  if (!handshake_done_) return std::nullopt;
  HandshakeData d;
  gnutls_datum_t alpn{};
  if (gnutls_alpn_get_selected_protocol(tls_, &alpn) == 0 && alpn.size > 0)
    d.protocol = std::string(reinterpret_cast<const char*>(alpn.data), alpn.size);
  if (!server_) d.server_name = verify_ip_;
  return d;
}

std::expected<Bytes, QuicError> NgConnection::peer_leaf_certificate() const {
  std::lock_guard lock(mu_);
  if (!tls_ || gnutls_certificate_type_get2(tls_, GNUTLS_CTYPE_PEERS) != GNUTLS_CRT_X509)
    return std::unexpected(QuicError::of(texts::kMissingIdentity));
  unsigned n = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(tls_, &n);
  if (!certs) return std::unexpected(QuicError::of(texts::kMissingIdentity));
  if (n == 0) return std::unexpected(QuicError::of(texts::kEmptyIdentity));
  return Bytes(certs[0].data, certs[0].data + certs[0].size);
}

std::optional<std::size_t> NgConnection::max_datagram_size_locked() const {
  if (!handshake_done_ || closed_) return std::nullopt;
  const ngtcp2_transport_params* remote = ngtcp2_conn_get_remote_transport_params(conn_);
  if (!remote || remote->max_datagram_frame_size == 0) return std::nullopt;
  const std::size_t frame_cap = remote->max_datagram_frame_size > kDatagramFrameOverhead
                                    ? static_cast<std::size_t>(remote->max_datagram_frame_size) - kDatagramFrameOverhead
                                    : 0;
  const std::size_t path = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_);
  const std::size_t overhead = kShortHeaderOverhead + ngtcp2_conn_get_dcid(conn_)->datalen + kDatagramFrameOverhead;
  const std::size_t path_cap = path > overhead ? path - overhead : 0;
  return std::min(frame_cap, path_cap);
}

std::optional<std::size_t> NgConnection::max_datagram_size() const {
  std::lock_guard lock(mu_);
  return max_datagram_size_locked();
}

std::size_t NgConnection::datagram_send_buffer_space() const {
  std::lock_guard lock(mu_);
  return settings_.datagram_send_buffer > tx_bytes_ ? settings_.datagram_send_buffer - tx_bytes_ : 0;
}

std::expected<void, QuicError> NgConnection::send_datagram(ByteSpan datagram) {
  std::lock_guard lock(mu_);
  if (closed_) return std::unexpected(*closed_);
  const auto max = max_datagram_size_locked();
  if (!handshake_done_) return std::unexpected(QuicError::of("connection not established"));
  if (!max) return std::unexpected(QuicError::of("datagrams not supported by peer"));
  if (datagram.size() > *max) return std::unexpected(QuicError::of("datagram too large"));
  // Like a full datagram queue anywhere: the oldest waiting datagrams make room for the newest.
  while (!tx_queue_.empty() && tx_bytes_ + datagram.size() > settings_.datagram_send_buffer) {
    tx_bytes_ -= tx_queue_.front().size();
    tx_free_.push_back(std::move(tx_queue_.front()));
    tx_queue_.pop_front();
  }
  Bytes slot;
  if (!tx_free_.empty()) {
    slot = std::move(tx_free_.back());
    tx_free_.pop_back();
  }
  slot.assign(datagram.begin(), datagram.end());
  tx_bytes_ += slot.size();
  tx_queue_.push_back(std::move(slot));
  flush_locked();
  return {};
}

asio::awaitable<std::expected<void, QuicError>> NgConnection::receive_datagram(Bytes& buffer) {
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (!rx_queue_.empty()) {
        std::swap(buffer, rx_queue_.front());
        rx_bytes_ -= buffer.size();
        rx_free_.push_back(std::move(rx_queue_.front()));
        rx_queue_.pop_front();
        co_return std::expected<void, QuicError>{};
      }
      if (closed_) co_return std::unexpected(*closed_);
    }
    if (!co_await rx_signal_.wait()) co_return std::unexpected(QuicError::of("receive cancelled"));
  }
}

std::chrono::nanoseconds NgConnection::rtt() const {
  std::lock_guard lock(mu_);
  if (!conn_) return std::chrono::nanoseconds(0);
  ngtcp2_conn_stat st;
  ngtcp2_conn_get_conn_stat(conn_, &st);
  return std::chrono::nanoseconds(st.smoothed_rtt);
}

asio::awaitable<std::expected<std::shared_ptr<QuicStream>, QuicError>> NgConnection::open_bi() {
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (closed_) co_return std::unexpected(*closed_);
      if (!handshake_done_) co_return std::unexpected(QuicError::of("connection not established"));
      std::int64_t id = -1;
      const int rv = ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr);
      if (rv == 0) {
        auto s = std::make_shared<NgStream>(weak_from_this(), id, endpoint_->executor());
        streams_[id] = s;
        co_return std::shared_ptr<QuicStream>(s);
      }
      if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) co_return std::unexpected(QuicError{ngtcp2_strerror(rv)});
    }
    if (!co_await state_signal_.wait()) co_return std::unexpected(QuicError::of("open stream cancelled"));
  }
}

asio::awaitable<std::expected<std::shared_ptr<QuicStream>, QuicError>> NgConnection::accept_bi() {
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (!accept_queue_.empty()) {
        auto s = std::move(accept_queue_.front());
        accept_queue_.pop_front();
        co_return std::shared_ptr<QuicStream>(std::move(s));
      }
      if (closed_) co_return std::unexpected(*closed_);
    }
    if (!co_await accept_signal_.wait()) co_return std::unexpected(QuicError::of("accept cancelled"));
  }
}

std::optional<QuicError> NgConnection::close_reason() const {
  std::lock_guard lock(mu_);
  return closed_;
}

void NgConnection::close(std::uint64_t app_code, std::string_view reason) {
  std::lock_guard lock(mu_);
  if (closed_ || !conn_) return;
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  ngtcp2_connection_close_error_set_application_error(
      &ccerr, app_code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  const auto n =
      ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, tx_buffer_.data(), tx_buffer_.size(), &ccerr, ts_now());
  if (n > 0) send_out(tx_buffer_.data(), static_cast<std::size_t>(n));
  mark_closed_locked(QuicError{fmt::format("closed locally: {}", reason)});
}

// Callbacks (mu_ held).

int NgConnection::on_handshake_completed(ngtcp2_conn*, void* ud) {
  auto* self = static_cast<NgConnection*>(ud);
  self->handshake_done_ = true;
  self->state_signal_.notify();
  return 0;
}

int NgConnection::on_recv_datagram(ngtcp2_conn*, std::uint32_t, const std::uint8_t* data, std::size_t len, void* ud) {
  auto* self = static_cast<NgConnection*>(ud);
  while (!self->rx_queue_.empty() && self->rx_bytes_ + len > self->settings_.datagram_receive_buffer) {
    self->rx_bytes_ -= self->rx_queue_.front().size();
    self->rx_free_.push_back(std::move(self->rx_queue_.front()));
    self->rx_queue_.pop_front();
  }
  Bytes slot;
  if (!self->rx_free_.empty()) {
    slot = std::move(self->rx_free_.back());
    self->rx_free_.pop_back();
  }
  slot.assign(data, data + len);
  self->rx_bytes_ += len;
  self->rx_queue_.push_back(std::move(slot));
  self->rx_signal_.notify();
  return 0;
}

int NgConnection::on_stream_open(ngtcp2_conn*, std::int64_t id, void* ud) {
  auto* self = static_cast<NgConnection*>(ud);
  if (!ngtcp2_is_bidi_stream(id)) return 0;
  auto s = std::make_shared<NgStream>(self->weak_from_this(), id, self->endpoint_->executor());
  self->streams_[id] = s;
  self->accept_queue_.push_back(s);
  self->accept_signal_.notify();
  return 0;
}

int NgConnection::on_recv_stream_data(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t id, std::uint64_t,
                                      const std::uint8_t* data, std::size_t len, void* ud, void*) {
  auto* self = static_cast<NgConnection*>(ud);
  auto it = self->streams_.find(id);
  if (it == self->streams_.end()) return 0;
  NgStream& s = *it->second;
  // Buffer up to a cap; past it the window stays shut and the peer stalls instead of filling our memory.
  if (s.recv_buf_.size() < kStreamBufferCap) {
    s.recv_buf_.insert(s.recv_buf_.end(), data, data + len);
    ngtcp2_conn_extend_max_stream_offset(conn, id, len);
    ngtcp2_conn_extend_max_offset(conn, len);
  }
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s.recv_fin_ = true;
  s.signal_.notify();
  return 0;
}

int NgConnection::on_stream_close(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t code, void* ud,
                                  void*) {
  auto* self = static_cast<NgConnection*>(ud);
  auto it = self->streams_.find(id);
  if (it == self->streams_.end()) return 0;
  NgStream& s = *it->second;
  s.closed_ = true;
  if (!s.recv_fin_ && !s.error_)
    s.error_ = (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET)
                   ? QuicError{fmt::format("stream reset (code {})", code)}
                   : QuicError::of("stream closed");
  s.signal_.notify();
  self->streams_.erase(it);
  return 0;
}

int NgConnection::on_stream_reset(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t code, void* ud, void*) {
  auto* self = static_cast<NgConnection*>(ud);
  auto it = self->streams_.find(id);
  if (it == self->streams_.end()) return 0;
  it->second->error_ = QuicError{fmt::format("stream reset by peer (code {})", code)};
  it->second->signal_.notify();
  return 0;
}

int NgConnection::on_extend_max_bidi(ngtcp2_conn*, std::uint64_t, void* ud) {
  static_cast<NgConnection*>(ud)->state_signal_.notify();
  return 0;
}

int NgConnection::on_new_cid(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t len, void* ud) {
  auto* self = static_cast<NgConnection*>(ud);
  random_fill(cid->data, len);
  cid->datalen = len;
  random_fill(token, NGTCP2_STATELESS_RESET_TOKENLEN);
  self->own_cids_.push_back(cid_key(cid->data, cid->datalen));
  self->endpoint_->register_cid(cid->data, cid->datalen, self->shared_from_this());
  return 0;
}

int NgConnection::on_remove_cid(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
  auto* self = static_cast<NgConnection*>(ud);
  const std::string key = cid_key(cid->data, cid->datalen);
  std::erase(self->own_cids_, key);
  self->endpoint_->unregister_cid(cid->data, cid->datalen);
  return 0;
}

// ---------------------------------------------------------------------------------------------------------------
// EndpointCore

void EndpointCore::receive_next() {
  socket_.async_receive_from(asio::buffer(rx_buffer_), sender_,
                             asio::bind_executor(strand_, [self = shared_from_this()](
                                                              const boost::system::error_code& ec, std::size_t n) {
                               if (ec == asio::error::operation_aborted || !self->socket_.is_open()) return;
                               if (!ec) self->on_datagram(n);
                               self->receive_next();
                             }));
}

void EndpointCore::on_datagram(std::size_t n) {
  ngtcp2_version_cid vc;
  const int rv = ngtcp2_pkt_decode_version_cid(&vc, rx_buffer_.data(), n, kCidLength);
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
    if (ngtcp2_accept(&hd, rx_buffer_.data(), n) != 0) return;
    conn = std::make_shared<NgConnection>(shared_from_this(), true, server_->transport);
    if (!conn->start_server(local_, sender_, hd, *server_)) return;
    add_connection(conn);
    conn->on_packet(rx_buffer_.data(), n, sender_);
    if (on_accept_) on_accept_(conn);
    return;
  }
  conn->on_packet(rx_buffer_.data(), n, sender_);
}

void EndpointCore::schedule(ngtcp2_tstamp at) {
  std::lock_guard lock(timer_mu_);
  if (at >= armed_ || closed_) return;
  armed_ = at;
  if (rearm_posted_) return;
  rearm_posted_ = true;
  asio::post(strand_, [self = shared_from_this()] { self->rearm(); });
}

void EndpointCore::rearm() {
  ngtcp2_tstamp at;
  {
    std::lock_guard lock(timer_mu_);
    rearm_posted_ = false;
    if (closed_) return;
    at = armed_;
  }
  timer_.expires_at(from_ts(at));
  timer_.async_wait(asio::bind_executor(strand_, [self = shared_from_this()](const boost::system::error_code& ec) {
    if (ec) return;  // re-armed or closed
    self->on_timer();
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

void EndpointCore::on_timer() {
  {
    std::lock_guard lock(timer_mu_);
    armed_ = UINT64_MAX;
  }
  ngtcp2_tstamp next = UINT64_MAX;
  for (auto& c : live_connections()) {
    c->on_expiry();
    next = std::min(next, c->expiry());
  }
  if (next != UINT64_MAX) schedule(next);
}

asio::awaitable<std::expected<std::shared_ptr<QuicConnection>, QuicError>> EndpointCore::connect(
    udp::endpoint remote, std::shared_ptr<const RelayClientConfig> config) {
  if (!config) config = client_default_;
  if (!config) co_return std::unexpected(QuicError::of("no client configuration"));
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
    boost::system::error_code ec;
    self->timer_.cancel();
    self->socket_.close(ec);
  });
}

// ---------------------------------------------------------------------------------------------------------------
// QuicEndpoint

QuicEndpoint::QuicEndpoint(std::shared_ptr<EndpointCore> core) : core_(std::move(core)) {}
QuicEndpoint::~QuicEndpoint() { core_->release_handle(); }

namespace {
std::expected<std::shared_ptr<EndpointCore>, QuicError> make_core(
    udp::socket socket, std::shared_ptr<const RelayClientConfig> client, std::optional<ServerOptions> server,
    QuicEndpoint::AcceptHandler on_accept) {
  if (!socket.is_open()) return std::unexpected(QuicError::of("socket is not open"));
  boost::system::error_code ec;
  socket.local_endpoint(ec);
  if (ec) return std::unexpected(QuicError{ec.message()});
  socket.non_blocking(true, ec);
  if (ec) return std::unexpected(QuicError{ec.message()});
  auto core = std::make_shared<EndpointCore>(std::move(socket), std::move(client), std::move(server),
                                             std::move(on_accept));
  core->start();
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
  if (!options.credentials) return std::unexpected(QuicError::of("server credentials missing"));
  auto core = make_core(std::move(bound_socket), nullptr, std::move(options), std::move(on_accept));
  if (!core) return std::unexpected(core.error());
  return std::shared_ptr<QuicEndpoint>(new QuicEndpoint(std::move(*core)));
}

asio::awaitable<std::expected<std::shared_ptr<QuicConnection>, QuicError>> QuicEndpoint::connect(
    udp::endpoint remote, std::shared_ptr<const RelayClientConfig> config) {
  return core_->connect(remote, std::move(config));
}

udp::endpoint QuicEndpoint::local_endpoint() const { return core_->local_endpoint(); }
asio::any_io_executor QuicEndpoint::get_executor() const { return core_->executor(); }
void QuicEndpoint::close() { core_->close(); }

}  // namespace tervik::quic
