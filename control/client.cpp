#include "control/client.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <boost/asio/ip/udp.hpp>
#include <ctime>

#include "common/ascii_case.hpp"
#include "control/pem_and_url.hpp"
#include "platform/interface_pin.hpp"
#include "quic/quic_endpoint.hpp"

namespace tervik::control {
namespace {

namespace asio = boost::asio;

ControlError url_error(CURLUcode rc) {
  return ControlError::with(ControlErrorKind::Url, curl_url_strerror(rc));
}

// A link as a browser reads it before resolving: tab, line feed and carriage return are dropped, leading and
// trailing C0 controls and spaces trimmed, and "\" is a "/" up to the query.
std::string browser_form(std::string_view path) {
  while (!path.empty() && static_cast<unsigned char>(path.front()) <= 0x20) path.remove_prefix(1);
  while (!path.empty() && static_cast<unsigned char>(path.back()) <= 0x20) path.remove_suffix(1);
  std::string out;
  out.reserve(path.size());
  bool in_query = false;
  for (const char c : path) {
    if (c == '\t' || c == '\n' || c == '\r') continue;
    if (c == '?' || c == '#') in_query = true;
    out.push_back(c == '\\' && !in_query ? '/' : c);
  }
  return out;
}

bool has_control_character(std::string_view s) noexcept {
  return std::any_of(s.begin(), s.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7F;
  });
}

quic::QuicError socket_error(const boost::system::error_code& ec) {
  return quic::QuicError::with(quic::QuicErrorKind::Socket, ec.message());
}

}  // namespace

bool is_ip_literal_host(std::string_view host) noexcept {
  if (host.starts_with('[')) return true;
  const std::string text(host);
  in_addr v4{};
  in6_addr v6{};
  return inet_pton(AF_INET, text.c_str(), &v4) == 1 || inet_pton(AF_INET6, text.c_str(), &v6) == 1;
}

std::expected<std::string, ControlError> resolve_control_url(std::string_view base_url, std::string_view path) {
  CurlUrl base(curl_url());
  CurlUrl url(curl_url());
  if (!base || !url) return std::unexpected(url_error(CURLUE_OUT_OF_MEMORY));
  const std::string base_text(base_url);
  if (const CURLUcode rc = curl_url_set(base.get(), CURLUPART_URL, base_text.c_str(), 0); rc != CURLUE_OK)
    return std::unexpected(url_error(rc));
  if (const CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, base_text.c_str(), 0); rc != CURLUE_OK)
    return std::unexpected(url_error(rc));
  // Any scheme parses, so that another one is refused by the origin rule below rather than by the parser.
  const std::string link = browser_form(path);
  if (const CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, link.c_str(), CURLU_NON_SUPPORT_SCHEME);
      rc != CURLUE_OK)
    return std::unexpected(url_error(rc));

  const auto scheme = url_part(url.get(), CURLUPART_SCHEME);
  const auto host = url_part(url.get(), CURLUPART_HOST);
  const auto port = url_part(url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  const bool user_info = url_part(url.get(), CURLUPART_USER) || url_part(url.get(), CURLUPART_PASSWORD) ||
                         url_part(url.get(), CURLUPART_OPTIONS);
  const auto base_host = url_part(base.get(), CURLUPART_HOST);
  const bool same_origin = scheme && scheme == url_part(base.get(), CURLUPART_SCHEME) && host && base_host &&
                           equal_ignoring_ascii_case(*host, *base_host) && port &&
                           port == url_part(base.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!same_origin || user_info) return std::unexpected(ControlError::of(ControlErrorKind::OutsideOrigin));

  curl_url_set(url.get(), CURLUPART_FRAGMENT, nullptr, 0);
  auto out = url_part(url.get(), CURLUPART_URL);
  if (!out) return std::unexpected(url_error(CURLUE_MALFORMED_INPUT));
  return *out;
}

std::expected<std::shared_ptr<ControlPlaneClient>, std::string> ControlPlaneClient::create(
    ControlPlaneSettings settings, asio::any_io_executor executor, ClientOptions options) {
  // The bearer goes into a header line: a control character there could end or forge the line.
  if (!is_valid_installation_bearer(settings.bearer.expose()) || has_control_character(settings.bearer.expose()))
    return std::unexpected(std::string("invalid installation bearer"));
  HttpsSettings http;
  http.roots_pem = settings.control_roots_pem;
  http.public_roots = !is_ip_literal_host(settings.host);
  http.public_roots_file_for_test = options.public_roots_file_for_test;
  http.total_time = kRequestTimeLimit;
  http.worker_threads = 4;
  auto client = HttpsClient::create(std::move(http));
  if (!client) return std::unexpected(client.error());
  return std::shared_ptr<ControlPlaneClient>(
      new ControlPlaneClient(std::move(settings), std::move(*client), std::move(executor), std::move(options)));
}

ControlPlaneClient::ControlPlaneClient(ControlPlaneSettings settings, std::shared_ptr<HttpsClient> http,
                                       asio::any_io_executor executor, ClientOptions options)
    : settings_(std::move(settings)),
      http_(std::move(http)),
      executor_(std::move(executor)),
      options_(std::move(options)),
      table_keys_(settings_.table_keys.begin(), settings_.table_keys.end()) {}

ControlPlaneClient::~ControlPlaneClient() = default;

asio::awaitable<std::expected<std::string, ControlError>> ControlPlaneClient::send_control_request(
    HttpMethod method, std::string_view path, std::optional<std::string> body, std::size_t cap) {
  HttpsRequest request;
  if (method == HttpMethod::Post) {
    if (body && body->size() > cap) co_return std::unexpected(ControlError::of(ControlErrorKind::RequestTooLarge));
    request.method = "POST";
    request.content_type = "application/json";
    request.body = body ? std::move(*body) : std::string();
  } else {
    request.method = "GET";
  }
  auto url = resolve_control_url(settings_.base_url, path);
  if (!url) co_return std::unexpected(std::move(url.error()));
  request.url = std::move(*url);
  request.bearer = settings_.bearer;
  request.reply_cap = cap;

  auto reply = co_await http_->send(std::move(request));
  if (!reply) {
    if (reply.error().kind == HttpsErrorKind::ReplyTooLarge)
      co_return std::unexpected(ControlError::of(ControlErrorKind::ReplyTooLarge));
    co_return std::unexpected(ControlError::with(ControlErrorKind::Https, std::move(reply.error().text)));
  }
  co_return std::move(reply->body);
}

std::expected<std::uint64_t, ControlError> ControlPlaneClient::unix_now_ms() const {
  if (options_.clock != nullptr) return options_.clock->unix_ms();
  timespec ts{};
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0 || ts.tv_sec < 0)
    return std::unexpected(ControlError::of(ControlErrorKind::Clock));
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1'000'000u;
}

std::vector<Ed25519PublicKey> ControlPlaneClient::get_cached_table_keys() const {
  std::lock_guard lock(table_keys_mu_);
  return table_keys_;
}

void ControlPlaneClient::store_table_keys(std::vector<Ed25519PublicKey> keys) {
  std::lock_guard lock(table_keys_mu_);
  table_keys_ = std::move(keys);
}

std::expected<std::shared_ptr<const quic::RelayClientConfig>, quic::QuicError> ControlPlaneClient::lookup_relay_entry(
    std::uint8_t role_code) {
  std::lock_guard lock(relay_configs_mu_);
  if (const auto it = relay_configs_.find(role_code); it != relay_configs_.end()) return it->second;
  const quic::RelayCredentialPaths paths{settings_.relay_ca_file, settings_.client_cert_file,
                                         settings_.client_key_file};
  auto built = quic::build_relay_client_config(paths, role_code);
  if (!built) return std::unexpected(std::move(built.error()));
  relay_configs_.emplace(role_code, *built);
  return *built;
}

std::expected<std::shared_ptr<quic::QuicEndpoint>, quic::QuicError> ControlPlaneClient::cache_relay_entry(
    unsigned interface_index) {
  auto entry = get_or_bind_relay_endpoint(PathInterface{std::nullopt, {}, interface_index});
  if (!entry) return std::unexpected(std::move(entry.error()));
  return std::move(entry->endpoint);
}

void ControlPlaneClient::forget_relay_entry(unsigned interface_index) {
  const PathInterface key{std::nullopt, {}, interface_index};
  std::lock_guard lock(relay_endpoints_mu_);
  std::erase_if(relay_endpoints_, [&](const CachedEndpoint& cached) { return cached.key == key; });
}

std::expected<RelayEndpointEntry, quic::QuicError> ControlPlaneClient::get_or_bind_relay_endpoint(
    const PathInterface& at) {
  std::lock_guard lock(relay_endpoints_mu_);
  for (const auto& cached : relay_endpoints_) {
    if (cached.key == at) return cached.entry;
  }
  auto config = lookup_relay_entry(quic::kRolePrimary);  // takes the configuration lock inside this one
  if (!config) return std::unexpected(std::move(config.error()));

  asio::ip::udp::socket socket(executor_);
  boost::system::error_code ec;
  socket.open(asio::ip::udp::v4(), ec);
  if (!ec) socket.bind(asio::ip::udp::endpoint(asio::ip::address_v4(at.local_ipv4), 0), ec);
  if (!ec) socket.non_blocking(true, ec);
  if (ec) return std::unexpected(socket_error(ec));
  if (auto pinned = platform::bind_unicast_interface(socket.native_handle(), at.interface_index); !pinned)
    return std::unexpected(quic::QuicError::with(quic::QuicErrorKind::Socket, pinned.error().message()));
  auto endpoint = quic::open_relay_endpoint(std::move(socket), *config);
  if (!endpoint) return std::unexpected(std::move(endpoint.error()));

  if (relay_endpoints_.size() >= kRelayEndpointCacheSize) relay_endpoints_.clear();
  RelayEndpointEntry entry{std::move(*endpoint), std::move(*config)};
  relay_endpoints_.push_back(CachedEndpoint{at, entry});
  return entry;
}

std::size_t ControlPlaneClient::cached_relay_endpoints() const {
  std::lock_guard lock(relay_endpoints_mu_);
  return relay_endpoints_.size();
}

}  // namespace tervik::control
