#include "control/https_client.hpp"

#include <curl/curl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <array>
#include <limits>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "common/blocking_executor.hpp"

namespace tervik::control {
namespace {

struct X509Free {
  void operator()(X509* x) const noexcept { X509_free(x); }
};
struct BioFree {
  void operator()(BIO* b) const noexcept { BIO_free(b); }
};
struct EasyFree {
  void operator()(CURL* c) const noexcept { curl_easy_cleanup(c); }
};

using Roots = std::vector<std::unique_ptr<X509, X509Free>>;

Roots parse_roots(std::string_view pem) {
  Roots roots;
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return roots;
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) roots.emplace_back(cert);
  return roots;
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The header list holds the bearer: its bytes are wiped before libcurl frees it.
struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() {
    for (curl_slist* n = list; n != nullptr; n = n->next) secure_wipe(n->data, std::char_traits<char>::length(n->data));
    curl_slist_free_all(list);
  }
  bool add(const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (next == nullptr) return false;
    list = next;
    return true;
  }
};

// What the callbacks of one transfer share with the code that set it up.
struct Transfer {
  CURL* easy = nullptr;
  std::size_t cap = 0;
  std::string body;
  bool too_large = false;
  bool check_declared_length = false;
  bool declared_invalid = false;
  bool head_done = false;
  unsigned refused_status = 0;
};

std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t len = size * n;
  // The blank line ends a header block: an error status stops here, before any byte of its body is read.
  if (len <= 2 && (len == 0 || data[0] == '\r' || data[0] == '\n')) {
    long status = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 400 && status <= 599) {
      t->refused_status = static_cast<unsigned>(status);
      return 0;
    }
    if (status < 200) return len;  // an interim reply; the final head follows
    if (t->check_declared_length) {
      curl_off_t declared = -1;
      curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared);
      if (declared == 0 || (declared > 0 && static_cast<std::uint64_t>(declared) > t->cap)) {
        t->declared_invalid = true;
        return 0;
      }
    }
    t->head_done = true;
  }
  return len;
}

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t len = size * n;
  const std::size_t held = t->body.size();
  const std::size_t total =
      len > std::numeric_limits<std::size_t>::max() - held ? std::numeric_limits<std::size_t>::max() : held + len;
  if (total > t->cap) {
    t->too_large = true;
    return 0;
  }
  t->body.append(data, len);
  return len;
}

CURLcode on_ssl_context(CURL*, void* ssl_ctx, void* user) {
  const auto* roots = static_cast<const Roots*>(user);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  for (const auto& root : *roots) {
    if (X509_STORE_add_cert(store, root.get()) != 1) ERR_clear_error();  // already present
  }
  return CURLE_OK;
}

}  // namespace

struct HttpsClient::State {
  Roots roots;
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  BlockingExecutor pool;  // last: joined first, while the share and roots still exist

  explicit State(std::size_t threads) : pool(threads) {}
  ~State() {
    if (share != nullptr) curl_share_cleanup(share);
  }
};

namespace {

void share_lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<std::array<std::mutex, CURL_LOCK_DATA_LAST>*>(user)->at(static_cast<std::size_t>(data)).lock();
}
void share_unlock(CURL*, curl_lock_data data, void* user) {
  static_cast<std::array<std::mutex, CURL_LOCK_DATA_LAST>*>(user)->at(static_cast<std::size_t>(data)).unlock();
}

}  // namespace

std::expected<std::shared_ptr<HttpsClient>, std::string> HttpsClient::create(HttpsSettings settings) {
  global_init();
  auto state = std::make_unique<State>(settings.worker_threads == 0 ? 1 : settings.worker_threads);
  state->roots = parse_roots(settings.roots_pem);
  ERR_clear_error();
  // No roots of our own is fine only for a client that trusts the public roots alone.
  const bool public_only = settings.public_roots && settings.roots_pem.empty();
  if (state->roots.empty() && !public_only) return std::unexpected(std::string("invalid trusted roots"));
  state->share = curl_share_init();
  if (state->share == nullptr) return std::unexpected(std::string("out of memory"));
  curl_share_setopt(state->share, CURLSHOPT_LOCKFUNC, &share_lock);
  curl_share_setopt(state->share, CURLSHOPT_UNLOCKFUNC, &share_unlock);
  curl_share_setopt(state->share, CURLSHOPT_USERDATA, &state->locks);
  curl_share_setopt(state->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  curl_share_setopt(state->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  curl_share_setopt(state->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  return std::shared_ptr<HttpsClient>(new HttpsClient(std::move(settings), std::move(state)));
}

HttpsClient::HttpsClient(HttpsSettings settings, std::unique_ptr<State> state)
    : settings_(std::move(settings)), state_(std::move(state)) {}

HttpsClient::~HttpsClient() = default;

boost::asio::awaitable<std::expected<HttpsReply, HttpsError>> HttpsClient::send(HttpsRequest request) {
  co_return co_await state_->pool.run_blocking([this, &request] { return send_blocking(request); });
}

std::expected<HttpsReply, HttpsError> HttpsClient::send_blocking(const HttpsRequest& request) {
  const auto setup_failed = [] { return std::unexpected(HttpsError{HttpsErrorKind::Setup, "out of memory", 0}); };
  std::unique_ptr<CURL, EasyFree> easy(curl_easy_init());
  if (!easy) return setup_failed();
  CURL* e = easy.get();

  Transfer t;
  t.easy = e;
  t.cap = request.reply_cap;
  t.check_declared_length = request.check_declared_length;
  std::array<char, CURL_ERROR_SIZE> detail{};
  HeaderList headers;
  if (request.bearer) {
    std::string line = "Authorization: Bearer ";
    line.append(request.bearer->expose());
    const bool added = headers.add(line);
    secure_wipe(line.data(), line.size());
    if (!added) return setup_failed();
  }
  if (request.method == "POST") {
    if (!headers.add("Content-Type: " + request.content_type)) return setup_failed();
    if (!headers.add("Expect:")) return setup_failed();  // the body goes with the request, never on a 100
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  } else {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  }

  curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
  if (!request.user_agent.empty()) curl_easy_setopt(e, CURLOPT_USERAGENT, request.user_agent.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_PROXY, "");  // never a proxy from the environment
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(settings_.total_time.count()));
  curl_easy_setopt(e, CURLOPT_SHARE, state_->share);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.list);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, detail.data());
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &on_ssl_context);
  curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, &state_->roots);
  if (!settings_.public_roots) {
    curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
  } else if (!settings_.public_roots_file_for_test.empty()) {
    curl_easy_setopt(e, CURLOPT_CAINFO, settings_.public_roots_file_for_test.c_str());
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
  }

  const CURLcode rc = curl_easy_perform(e);
  if (t.refused_status != 0) {
    return std::unexpected(HttpsError{HttpsErrorKind::Status,
                                      fmt::format("HTTP status {} for url ({})", t.refused_status, request.url),
                                      t.refused_status});
  }
  if (t.declared_invalid) {
    return std::unexpected(
        HttpsError{HttpsErrorKind::DeclaredLength,
                   fmt::format("declared length outside 1 to {} bytes from url ({})", t.cap, request.url), 0});
  }
  if (t.too_large) {
    return std::unexpected(HttpsError{HttpsErrorKind::ReplyTooLarge,
                                      fmt::format("reply larger than {} bytes from url ({})", t.cap, request.url), 0});
  }
  if (rc != CURLE_OK) {
    const std::string why = detail[0] != '\0' ? std::string(detail.data()) : std::string(curl_easy_strerror(rc));
    const HttpsErrorKind kind = rc == CURLE_OPERATION_TIMEDOUT ? HttpsErrorKind::Timeout : HttpsErrorKind::Transport;
    return std::unexpected(
        HttpsError{kind, fmt::format("error sending request for url ({}): {}", request.url, why), 0, t.head_done});
  }
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  return HttpsReply{static_cast<unsigned>(status), std::move(t.body)};
}

}  // namespace tervik::control
