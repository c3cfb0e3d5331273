#include "quic/ngtcp2_connection.hpp"

namespace tervik::quic {
namespace {

std::string text_of_close(const ngtcp2_connection_close_error& e) {
  const std::string_view reason(reinterpret_cast<const char*>(e.reason), e.reasonlen);
  if (e.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION)
    return fmt::format("closed by peer: application code {}{}{}", e.error_code, reason.empty() ? "" : ": ", reason);
  return fmt::format("closed by peer: transport code {:#x}{}{}", e.error_code, reason.empty() ? "" : ": ", reason);
}

}  // namespace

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
      verify_failure_ = QuicError::with(QuicErrorKind::CertificateRejected,
                                        fmt::format("peer certificate rejected: {}",
                                                    std::string_view(reinterpret_cast<char*>(text.data), text.size)));
      gnutls_free(text.data);
    } else {
      verify_failure_ = QuicError::with(QuicErrorKind::CertificateRejected, "peer certificate rejected");
    }
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
  if (server_) return 0;
  // The relay is addressed by IP: its leaf certificate must name that address.
  unsigned n = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &n);
  if (!certs || n == 0) {
    verify_failure_ = QuicError::of(QuicErrorKind::MissingIdentity);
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
    verify_failure_ = QuicError::with(QuicErrorKind::CertificateRejected,
                                      fmt::format("relay certificate does not name {}", verify_ip_));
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
    endpoint_->forget(timer_id_);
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
  p.max_udp_payload_size = kRxSlot;
  // Acknowledgements go at once, with the first packet written after the read: a reader on the endpoint's thread
  // replies within microseconds, sooner than the library's delay (an eighth of the round trip), and a delayed
  // acknowledgement then missed the reply and left in a packet of its own right after it, waking the peer once
  // more per round trip. Every acknowledged packet asks for one at once, and the flush after the read run writes
  // it. The exception is a game's datagram stream: there the acknowledgement is held for the next datagram, which
  // the peer is told may take up to the protocol's default maximum delay.
  s.ack_thresh = 1;
  p.max_ack_delay = kAckHold;
}

std::expected<void, QuicError> NgConnection::init_tls(const TlsCredentials& creds,
                                                      const std::optional<std::string>& alpn) {
  const unsigned flags = server_ ? (GNUTLS_SERVER | GNUTLS_NO_AUTO_SEND_TICKET | GNUTLS_NO_END_OF_EARLY_DATA)
                                 : (GNUTLS_CLIENT | GNUTLS_NO_END_OF_EARLY_DATA);
  if (int rv = gnutls_init(&tls_, flags); rv < 0)
    return std::unexpected(QuicError::with(QuicErrorKind::Tls, gnutls_strerror(rv)));
  if (int rv = gnutls_priority_set_direct(tls_, kPriority, nullptr); rv < 0)
    return std::unexpected(QuicError::with(QuicErrorKind::Tls, gnutls_strerror(rv)));
  const int cfg = server_ ? ngtcp2_crypto_gnutls_configure_server_session(tls_)
                          : ngtcp2_crypto_gnutls_configure_client_session(tls_);
  if (cfg != 0) return std::unexpected(QuicError::of(QuicErrorKind::TlsConfigUnusable));
  ref_.get_conn = &NgConnection::get_conn;
  ref_.user_data = this;
  gnutls_session_set_ptr(tls_, &ref_);
  if (int rv = gnutls_credentials_set(tls_, GNUTLS_CRD_CERTIFICATE, creds.get()); rv < 0)
    return std::unexpected(QuicError::with(QuicErrorKind::Tls, gnutls_strerror(rv)));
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
    return std::unexpected(QuicError::with(QuicErrorKind::Transport, ngtcp2_strerror(rv)));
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
  if (int rv = ngtcp2_conn_server_new(&conn_, &hd.scid, &scid, &path, hd.version, &cb, &s, &p, nullptr, this); rv != 0)
    return std::unexpected(QuicError::with(QuicErrorKind::Transport, ngtcp2_strerror(rv)));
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
  const ngtcp2_tstamp now = ts_now();
  // Stored before the count rises, so a reader that sees the count also sees this datagram's time or a later one.
  last_rx_at_.store(now, std::memory_order_relaxed);
  rx_packets_.fetch_add(1, std::memory_order_release);
  sockaddr_storage from_addr{};
  std::memcpy(&from_addr, from.data(), from.size());
  ngtcp2_path path = path_locked();
  path.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(&from_addr);
  path.remote.addrlen = static_cast<ngtcp2_socklen>(from.size());
  ngtcp2_pkt_info pi{};
  if (!read_since_flush_) first_read_at_ = now;
  read_since_flush_ = true;
  const int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, data, len, now);
  if (rv != 0) {
    if (rv == NGTCP2_ERR_DRAINING || rv == NGTCP2_ERR_CLOSING) {
      ngtcp2_connection_close_error e;
      ngtcp2_conn_get_connection_close_error(conn_, &e);
      mark_closed_locked(QuicError::with(QuicErrorKind::ClosedByPeer, text_of_close(e)));
      return;
    }
    if (rv == NGTCP2_ERR_DROP_CONN) {
      mark_closed_locked(QuicError::of(QuicErrorKind::ConnectionDropped));
      return;
    }
    if (rv == NGTCP2_ERR_DISCARD_PKT) return;
    close_with_liberr_locked(rv);
    return;
  }
}

void NgConnection::on_expiry() {
  std::lock_guard lock(mu_);
  // Taken under the lock: ngtcp2 needs time stamps that never go back between calls on one connection.
  const ngtcp2_tstamp now = ts_now();
  if (closed_ || !conn_) return;
  if (held_expiry_locked(ngtcp2_conn_get_expiry(conn_)) > now) return;
  flush_locked();
}

bool NgConnection::hold_ack_locked() {
  if (closed_ || !conn_ || !handshake_done_ || !tx_queue_.empty()) return false;
  for (const auto& [id, stream] : streams_)
    if (stream->has_pending_send()) return false;
  const ngtcp2_tstamp now = ts_now();
  // Only in a game's stream: the supervisor's probes come alone or in short bursts; their replies are acknowledged
  // at once.
  if (!in_datagram_stream_locked(now)) return false;
  // The library shows only its earliest deadline; while one is held, the others it hides are taken to be at least
  // the hold away (held_expiry_locked), except loss detection's, which it also shows apart. The keep-alive's is at
  // least its interval after this read. Packets of ours may be in flight: across a relay farther than a tick, every
  // reply finds some.
  if (settings_.keep_alive <= std::chrono::nanoseconds(kAckHold)) return false;
  if (ack_hold_until_ == UINT64_MAX) ack_hold_until_ = first_read_at_ + kAckHold - kAckHoldMargin;
  // Later as well: in a stream the datagram that carried the last hold left that hold armed (see flush_locked), and
  // this one replaces it.
  endpoint_->schedule(timer_id_, expiry_locked(), true);
  return true;
}

ngtcp2_tstamp NgConnection::held_expiry_locked(ngtcp2_tstamp at) const {
  if (ack_hold_until_ == UINT64_MAX) return at;
  // The library's deadline for the acknowledgement: its delay (an eighth of the smoothed round trip, at most the
  // maximum we told the peer) from the first packet it acknowledges. The hold's deadline takes its place.
  ngtcp2_conn_stat stat;
  ngtcp2_conn_get_conn_stat(conn_, &stat);
  const ngtcp2_tstamp library_ack = first_read_at_ + std::min<ngtcp2_tstamp>(kAckHold, stat.smoothed_rtt / 8);
  // Loss detection of packets in flight may come due before the hold ends; it is never put off.
  const ngtcp2_tstamp held = std::min(ack_hold_until_, stat.loss_detection_timer);
  return at == library_ack ? held : std::min(at, held);
}

bool NgConnection::handle_due_locked(ngtcp2_tstamp now) {
  if (ngtcp2_conn_get_expiry(conn_) > now) return true;
  const int rv = ngtcp2_conn_handle_expiry(conn_, now);
  if (rv == NGTCP2_ERR_IDLE_CLOSE) {
    mark_closed_locked(QuicError::of(QuicErrorKind::IdleTimeout));
    return false;
  }
  if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    mark_closed_locked(QuicError::of(QuicErrorKind::HandshakeTimeout));
    return false;
  }
  if (rv != 0) {
    close_with_liberr_locked(rv);
    return false;
  }
  return true;
}

ngtcp2_tstamp NgConnection::expiry() const {
  std::lock_guard lock(mu_);
  if (closed_ || !conn_) return UINT64_MAX;
  return expiry_locked();
}

void NgConnection::flush_locked() {
  if (closed_ || !conn_) return;
  read_since_flush_ = false;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  const ngtcp2_tstamp ts = ts_now();
  // Deadlines already passed (the last send's pacing release above all) are handled here and now rather than in
  // a pass of their own after this write.
  if (!handle_due_locked(ts)) return;
  const std::size_t cap = std::min(kPacketBuffer, settings_.max_mtu);
  tx_count_ = 0;
  std::vector<std::int64_t> blocked;  // streams flow control stopped during this flush
  bool wrote_datagram = false;
  for (int guard = 0; guard < 4096; ++guard) {
    std::uint8_t* buf = tx_batch_.data() + tx_count_ * kPacketBuffer;
    ngtcp2_ssize n = 0;
    if (handshake_done_ && !tx_queue_.empty()) {
      Bytes& front = tx_queue_.front();
      ngtcp2_vec v{front.data(), front.size()};
      int accepted = 0;
      // Small datagrams share packets: MORE asks ngtcp2 to keep the packet open while there is room. The last one
      // queued closes the packet itself, which spares a call to close it.
      const std::uint32_t flags =
          tx_queue_.size() > 1 ? NGTCP2_WRITE_DATAGRAM_FLAG_MORE : NGTCP2_WRITE_DATAGRAM_FLAG_NONE;
      n = ngtcp2_conn_writev_datagram(conn_, &ps.path, &pi, buf, cap, &accepted, flags, 0, &v, 1, ts);
      if (n == NGTCP2_ERR_WRITE_MORE) {
        wrote_datagram = true;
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
        send_batch_locked();
        close_with_liberr_locked(static_cast<int>(n));
        return;
      }
      if (accepted) {
        wrote_datagram = wrote_datagram || !unsendable;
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
                                      fin ? NGTCP2_WRITE_STREAM_FLAG_FIN : NGTCP2_WRITE_STREAM_FLAG_NONE, stream->id_,
                                      &v, v.len ? 1 : 0, ts);
        if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
          blocked.push_back(stream->id_);
          continue;
        }
        if (n < 0) {
          send_batch_locked();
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
          send_batch_locked();
          close_with_liberr_locked(static_cast<int>(n));
          return;
        }
        if (n == 0) break;
      }
    }
    tx_lens_[tx_count_++] = static_cast<std::size_t>(n);
    if (tx_count_ == kTxBatch) send_batch_locked();
  }
  if (wrote_datagram) {
    datagram_run_ = datagram_sent_at_ != 0 && ts - datagram_sent_at_ <= kAckHoldStream ? datagram_run_ + 1 : 1;
    datagram_sent_at_ = ts;
  }
  // Whatever this flush wrote carried the held acknowledgement (every acknowledged packet asks for one at once).
  const ngtcp2_tstamp withdrawn = ack_hold_until_;
  ack_hold_until_ = UINT64_MAX;
  const ngtcp2_tstamp unpaced = ngtcp2_conn_get_expiry(conn_);
  ngtcp2_conn_update_pkt_tx_time(conn_, ts);
  const ngtcp2_tstamp paced = ngtcp2_conn_get_expiry(conn_);
  pacing_only_ = paced < unpaced ? paced : UINT64_MAX;
  unpaced_expiry_ = unpaced;
  // What expiry_locked() would give, without asking the library a third time.
  const bool in_stream = in_datagram_stream_locked(ts);
  endpoint_->schedule(timer_id_, paced == pacing_only_ && !pacing_matters_locked() ? unpaced : paced, !in_stream);
  // The timer set for the hold would wake the endpoint for nothing. In a game's stream the reply, due long before it,
  // sets the next hold and moves the timer there: one system call per round trip instead of one each way.
  if (withdrawn != UINT64_MAX && !in_stream) endpoint_->withdraw(withdrawn);
  // The timer is moved before the last packets leave: a quick reply then does not find this lock held through a
  // system call of the timer's and put the reading thread to sleep on it.
  send_batch_locked();
}

ngtcp2_tstamp NgConnection::expiry_locked() const {
  const ngtcp2_tstamp at = ngtcp2_conn_get_expiry(conn_);
  // Other deadlines set since the flush are earlier than the pacer's and show as a different value.
  if (at == pacing_only_ && !pacing_matters_locked()) return held_expiry_locked(unpaced_expiry_);
  return held_expiry_locked(at);
}

void NgConnection::mark_closed_locked(QuicError reason) {
  if (closed_) return;
  if (verify_failure_) reason = *verify_failure_;
  closed_ = std::move(reason);
  for (const auto& cid : own_cids_)
    endpoint_->unregister_cid(reinterpret_cast<const std::uint8_t*>(cid.data()), cid.size());
  own_cids_.clear();
  wake_all_locked();
}

void NgConnection::send_connection_close_locked(const ngtcp2_connection_close_error& ccerr) {
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  const auto n =
      ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, tx_buffer_.data(), tx_buffer_.size(), &ccerr, ts_now());
  if (n > 0) send_out(tx_buffer_.data(), static_cast<std::size_t>(n));
}

void NgConnection::close_with_liberr_locked(int liberr) {
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  QuicError error;
  if (liberr == NGTCP2_ERR_CRYPTO) {
    const std::uint8_t alert = ngtcp2_conn_get_tls_alert(conn_);
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, alert, nullptr, 0);
    const char* name = gnutls_alert_get_strname(static_cast<gnutls_alert_description_t>(alert));
    error =
        QuicError::with(QuicErrorKind::HandshakeFailed, fmt::format("TLS handshake failed: {}", name ? name : "alert"));
  } else {
    ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, liberr, nullptr, 0);
    error = QuicError::with(QuicErrorKind::Transport, fmt::format("QUIC error: {}", ngtcp2_strerror(liberr)));
  }
  send_connection_close_locked(ccerr);
  mark_closed_locked(std::move(error));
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
    if (!co_await state_signal_.wait())
      co_return std::unexpected(QuicError::with(QuicErrorKind::Cancelled, "connect cancelled"));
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
    return std::unexpected(QuicError::of(QuicErrorKind::MissingIdentity));
  unsigned n = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(tls_, &n);
  if (!certs) return std::unexpected(QuicError::of(QuicErrorKind::MissingIdentity));
  if (n == 0) return std::unexpected(QuicError::of(QuicErrorKind::EmptyIdentity));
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
  if (!handshake_done_) return std::unexpected(QuicError::of(QuicErrorKind::NotEstablished));
  if (!max) return std::unexpected(QuicError::of(QuicErrorKind::PeerWithoutDatagrams));
  if (datagram.size() > *max) return std::unexpected(QuicError::of(QuicErrorKind::DatagramTooLarge));
  queue_datagram_locked(datagram);
  flush_locked();
  return {};
}

std::expected<DatagramBatchResult, QuicError> NgConnection::send_datagrams(std::span<const ByteSpan> datagrams) {
  std::lock_guard lock(mu_);
  if (closed_) return std::unexpected(*closed_);
  const auto max = max_datagram_size_locked();
  if (!handshake_done_) return std::unexpected(QuicError::of(QuicErrorKind::NotEstablished));
  if (!max) return std::unexpected(QuicError::of(QuicErrorKind::PeerWithoutDatagrams));
  DatagramBatchResult result;
  for (std::size_t i = 0; i < datagrams.size(); ++i) {
    if (datagrams[i].size() > *max) {
      if (result.too_large++ == 0) {
        result.first_too_large = i;
        result.too_large_error = QuicError::of(QuicErrorKind::DatagramTooLarge);
      }
      continue;
    }
    queue_datagram_locked(datagrams[i]);
    ++result.queued;
  }
  // One flush for the whole batch: the datagrams fill packets together and the packets leave together.
  if (result.queued > 0) flush_locked();
  return result;
}

void NgConnection::queue_datagram_locked(ByteSpan datagram) {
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
    if (!co_await rx_signal_.wait())
      co_return std::unexpected(QuicError::with(QuicErrorKind::Cancelled, "receive cancelled"));
  }
}

std::chrono::nanoseconds NgConnection::since_last_received() const {
  const ngtcp2_tstamp at = last_rx_at_.load(std::memory_order_relaxed);
  const ngtcp2_tstamp now = ts_now();
  return at == 0 || now <= at ? std::chrono::nanoseconds(0) : std::chrono::nanoseconds(now - at);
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
      if (!handshake_done_) co_return std::unexpected(QuicError::of(QuicErrorKind::NotEstablished));
      std::int64_t id = -1;
      const int rv = ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr);
      if (rv == 0) {
        auto s = std::make_shared<NgStream>(weak_from_this(), id, endpoint_->executor());
        streams_[id] = s;
        co_return std::shared_ptr<QuicStream>(s);
      }
      if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED)
        co_return std::unexpected(QuicError::with(QuicErrorKind::Transport, ngtcp2_strerror(rv)));
    }
    if (!co_await state_signal_.wait())
      co_return std::unexpected(QuicError::with(QuicErrorKind::Cancelled, "open stream cancelled"));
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
    if (!co_await accept_signal_.wait())
      co_return std::unexpected(QuicError::with(QuicErrorKind::Cancelled, "accept cancelled"));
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
  send_connection_close_locked(ccerr);
  mark_closed_locked(QuicError::with(QuicErrorKind::ClosedLocally, fmt::format("closed locally: {}", reason)));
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
                   ? QuicError::with(QuicErrorKind::StreamReset, fmt::format("stream reset (code {})", code))
                   : QuicError::of(QuicErrorKind::StreamClosed);
  s.signal_.notify();
  self->streams_.erase(it);
  return 0;
}

int NgConnection::on_stream_reset(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t code, void* ud, void*) {
  auto* self = static_cast<NgConnection*>(ud);
  auto it = self->streams_.find(id);
  if (it == self->streams_.end()) return 0;
  it->second->error_ = QuicError::with(QuicErrorKind::StreamReset, fmt::format("stream reset by peer (code {})", code));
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

}  // namespace tervik::quic
