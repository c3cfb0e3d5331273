#include "quic/relay_client_config.hpp"

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "quic/relay_wire.hpp"

namespace tervik::quic {

int verify_peer_certificate(gnutls_session_t session);  // quic_endpoint.cpp

namespace {

struct PemSection {
  std::string label;
  std::string text;  // BEGIN line through END line
};

/// Reads a whole credential file through an 8 KiB buffer. Errors carry the OS text.
std::expected<std::string, QuicError> read_pem_file(const std::filesystem::path& path) {
  std::ifstream in;
  std::vector<char> buffer(8192);
  in.rdbuf()->pubsetbuf(buffer.data(), static_cast<std::streamsize>(buffer.size()));
  in.open(path, std::ios::binary);
  if (!in)
    return std::unexpected(
        QuicError::with(QuicErrorKind::File, fmt::format("cannot open {}: {}", path.string(), std::strerror(errno))));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad())
    return std::unexpected(
        QuicError::with(QuicErrorKind::File, fmt::format("cannot read {}: {}", path.string(), std::strerror(errno))));
  return text;
}

/// Splits PEM text into its sections; text outside sections is ignored.
std::vector<PemSection> pem_sections(std::string_view text) {
  std::vector<PemSection> out;
  constexpr std::string_view kBegin = "-----BEGIN ", kEnd = "-----END ", kDashes = "-----";
  std::size_t pos = 0;
  while ((pos = text.find(kBegin, pos)) != std::string_view::npos) {
    const std::size_t label_start = pos + kBegin.size();
    const std::size_t label_end = text.find(kDashes, label_start);
    if (label_end == std::string_view::npos) break;
    const std::string label(text.substr(label_start, label_end - label_start));
    const std::string end_marker = fmt::format("{}{}{}", kEnd, label, kDashes);
    const std::size_t end = text.find(end_marker, label_end);
    if (end == std::string_view::npos) break;
    out.push_back({label, std::string(text.substr(pos, end + end_marker.size() - pos))});
    pos = end + end_marker.size();
  }
  return out;
}

gnutls_datum_t datum(const std::string& s) {
  return {reinterpret_cast<unsigned char*>(const_cast<char*>(s.data())), static_cast<unsigned>(s.size())};
}

QuicError tls_error(std::string_view what, int rv) {
  return QuicError::with(QuicErrorKind::Tls, fmt::format("{}: {}", what, gnutls_strerror(rv)));
}

bool is_private_key_label(std::string_view label) {
  return label == "PRIVATE KEY" || label == "RSA PRIVATE KEY" || label == "EC PRIVATE KEY";
}

/// Adds every certificate of the file as a trusted root. Errors: I/O, a refused certificate, "empty peer CA".
std::expected<void, QuicError> add_roots(gnutls_certificate_credentials_t cred, const std::filesystem::path& file) {
  auto text = read_pem_file(file);
  if (!text) return std::unexpected(text.error());
  int roots = 0;
  for (const auto& s : pem_sections(*text)) {
    if (s.label != "CERTIFICATE") continue;
    const gnutls_datum_t d = datum(s.text);
    const int rv = gnutls_certificate_set_x509_trust_mem(cred, &d, GNUTLS_X509_FMT_PEM);
    if (rv < 0) return std::unexpected(tls_error("relay CA certificate refused", rv));
    roots += rv;
  }
  if (roots == 0) return std::unexpected(QuicError::of(QuicErrorKind::EmptyPeerCa));
  return {};
}

/// Sets the chain (every certificate of cert_file in order) and the first private key of key_file.
std::expected<void, QuicError> add_own_identity(gnutls_certificate_credentials_t cred,
                                                const std::filesystem::path& cert_file,
                                                const std::filesystem::path& key_file) {
  auto cert_text = read_pem_file(cert_file);
  if (!cert_text) return std::unexpected(cert_text.error());
  auto key_text = read_pem_file(key_file);
  if (!key_text) return std::unexpected(key_text.error());

  std::vector<gnutls_x509_crt_t> chain;
  struct ChainGuard {
    std::vector<gnutls_x509_crt_t>& c;
    ~ChainGuard() {
      for (auto* crt : c) gnutls_x509_crt_deinit(crt);
    }
  } chain_guard{chain};
  for (const auto& s : pem_sections(*cert_text)) {
    if (s.label != "CERTIFICATE") continue;
    gnutls_x509_crt_t crt = nullptr;
    if (gnutls_x509_crt_init(&crt) < 0) return std::unexpected(QuicError::of(QuicErrorKind::OutOfMemory));
    chain.push_back(crt);
    const gnutls_datum_t d = datum(s.text);
    if (const int rv = gnutls_x509_crt_import(crt, &d, GNUTLS_X509_FMT_PEM); rv < 0)
      return std::unexpected(tls_error("certificate refused", rv));
  }
  if (chain.empty())
    return std::unexpected(
        QuicError::with(QuicErrorKind::File, fmt::format("no certificate in {}", cert_file.string())));

  gnutls_x509_privkey_t key = nullptr;
  if (gnutls_x509_privkey_init(&key) < 0) return std::unexpected(QuicError::of(QuicErrorKind::OutOfMemory));
  struct KeyGuard {
    gnutls_x509_privkey_t k;
    ~KeyGuard() { gnutls_x509_privkey_deinit(k); }
  } key_guard{key};
  bool have_key = false;
  for (auto& s : pem_sections(*key_text)) {
    if (!is_private_key_label(s.label)) continue;
    const gnutls_datum_t d = datum(s.text);
    const int rv = gnutls_x509_privkey_import2(key, &d, GNUTLS_X509_FMT_PEM, nullptr, GNUTLS_PKCS_PLAIN);
    // The key text is a secret: wipe our copy as soon as the library has it.
    std::fill(s.text.begin(), s.text.end(), '\0');
    if (rv < 0) return std::unexpected(tls_error("private key refused", rv));
    have_key = true;
    break;
  }
  std::fill(key_text->begin(), key_text->end(), '\0');
  if (!have_key)
    return std::unexpected(
        QuicError::with(QuicErrorKind::File, fmt::format("no private key in {}", key_file.string())));
  if (const int rv = gnutls_certificate_set_x509_key(cred, chain.data(), static_cast<int>(chain.size()), key); rv < 0)
    return std::unexpected(tls_error("certificate chain refused with its key", rv));
  return {};
}

}  // namespace

TransportSettings relay_transport_settings(std::uint8_t role_code) noexcept {
  TransportSettings s;
  if (role_code == kRoleStandby) {
    s.idle_timeout = std::chrono::milliseconds(5000);
    s.keep_alive = std::chrono::milliseconds(1000);
  }
  return s;
}

TlsCredentials::TlsCredentials() {
  if (gnutls_certificate_allocate_credentials(&cred_) < 0) {
    cred_ = nullptr;
    return;
  }
  // Every peer chain is checked by our function: roots, then (on clients) the relay's address.
  gnutls_certificate_set_verify_function(cred_, &verify_peer_certificate);
}
TlsCredentials::~TlsCredentials() {
  if (cred_) gnutls_certificate_free_credentials(cred_);
}

std::expected<std::shared_ptr<const RelayClientConfig>, QuicError> build_relay_client_config(
    const RelayCredentialPaths& paths, std::uint8_t role_code) {
  auto creds = std::make_shared<TlsCredentials>();
  if (!creds->get()) return std::unexpected(QuicError::of(QuicErrorKind::OutOfMemory));
  if (auto r = add_roots(creds->get(), paths.relay_ca_file); !r) return std::unexpected(r.error());
  if (auto r = add_own_identity(creds->get(), paths.client_cert_file, paths.client_key_file); !r)
    return std::unexpected(r.error());
  auto config = std::make_shared<RelayClientConfig>();
  config->credentials = std::move(creds);
  config->transport = relay_transport_settings(role_code);
  config->alpn = std::string(wire::kAlpn);
  config->role_code = role_code;
  return config;
}

std::expected<std::shared_ptr<const TlsCredentials>, QuicError> load_server_credentials(
    const std::filesystem::path& cert_file, const std::filesystem::path& key_file,
    const std::filesystem::path& client_ca_file) {
  auto creds = std::make_shared<TlsCredentials>();
  if (!creds->get()) return std::unexpected(QuicError::of(QuicErrorKind::OutOfMemory));
  if (auto r = add_roots(creds->get(), client_ca_file); !r) return std::unexpected(r.error());
  if (auto r = add_own_identity(creds->get(), cert_file, key_file); !r) return std::unexpected(r.error());
  return creds;
}

}  // namespace tervik::quic
