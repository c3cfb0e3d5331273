#include "control/pem_and_url.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace tervik::control {
namespace {

struct CurlStrFree {
  void operator()(char* s) const noexcept { curl_free(s); }
};
struct BioFree {
  void operator()(BIO* b) const noexcept { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const noexcept { X509_free(x); }
};
struct OpensslFree {
  void operator()(void* p) const noexcept { OPENSSL_free(p); }
};

}  // namespace

std::optional<std::string> url_part(CURLU* url, CURLUPart part, unsigned flags) {
  char* raw = nullptr;
  if (curl_url_get(url, part, &raw, flags) != CURLUE_OK || raw == nullptr) return std::nullopt;
  std::unique_ptr<char, CurlStrFree> owned(raw);
  return std::string(raw);
}

std::string openssl_error_text() {
  const unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0) return "invalid PEM data";
  const char* reason = ERR_reason_error_string(code);
  return reason != nullptr ? reason : "invalid PEM data";
}

std::expected<std::vector<Bytes>, std::string> pem_certificates(const Bytes& bundle) {
  if (bundle.empty()) return std::vector<Bytes>{};
  ERR_clear_error();
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(bundle.data(), static_cast<int>(bundle.size())));
  if (!bio) return std::unexpected(openssl_error_text());
  std::vector<Bytes> certs;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
      const unsigned long err = ERR_peek_last_error();
      if (ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE) {
        ERR_clear_error();
        break;  // no further block
      }
      return std::unexpected(openssl_error_text());
    }
    std::unique_ptr<void, OpensslFree> n(name), h(header), d(data);
    const std::string_view kind(name);
    if (kind != "CERTIFICATE" && kind != "X509 CERTIFICATE" && kind != "TRUSTED CERTIFICATE") continue;
    const unsigned char* p = data;
    std::unique_ptr<X509, X509Free> x509(d2i_X509(nullptr, &p, len));
    if (!x509 || p != data + len) return std::unexpected(openssl_error_text());
    certs.emplace_back(data, data + len);
  }
  return certs;
}

std::string pem_text(const std::vector<Bytes>& certs) {
  std::string out;
  for (const auto& der : certs) {
    std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio(bio.get(), "CERTIFICATE", "", der.data(), static_cast<long>(der.size())) <= 0) continue;
    char* ptr = nullptr;
    const long n = BIO_get_mem_data(bio.get(), &ptr);
    out.append(ptr, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace tervik::control
