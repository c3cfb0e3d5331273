#include "testing/test_ca.hpp"

#include <openssl/bio.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include <fmt/format.h>

#include "common/sha256.hpp"

namespace tervik::testing {
namespace {

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(fmt::format("test CA: {} failed", what));
}

EVP_PKEY* make_key(KeyForm form) {
  EVP_PKEY* k = (form == KeyForm::RsaPkcs1 || form == KeyForm::RsaPkcs8) ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256");
  check(k != nullptr, "key generation");
  return k;
}

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

std::string key_pem(EVP_PKEY* key, KeyForm form) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (form == KeyForm::EcPkcs8 || form == KeyForm::RsaPkcs8) {
    check(PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "PKCS#8 key");
  } else {
    // The type-specific structure: PKCS#1 for RSA, SEC1 for EC.
    OSSL_ENCODER_CTX* ctx = OSSL_ENCODER_CTX_new_for_pkey(key, EVP_PKEY_KEYPAIR, "PEM", "type-specific", nullptr);
    check(ctx != nullptr && OSSL_ENCODER_to_bio(ctx, bio) == 1, "type-specific key");
    OSSL_ENCODER_CTX_free(ctx);
  }
  std::string out = bio_text(bio);
  BIO_free(bio);
  return out;
}

std::string cert_pem_of(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  check(PEM_write_bio_X509(bio, cert) == 1, "certificate PEM");
  std::string out = bio_text(bio);
  BIO_free(bio);
  return out;
}

void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

X509* new_cert(EVP_PKEY* key, const std::string& cn) {
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  std::uint64_t serial = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial);
  ASN1_INTEGER_set_uint64(X509_get_serialNumber(cert), serial >> 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  return cert;
}

}  // namespace

TestCa::TestCa(std::string common_name) {
  EVP_PKEY* key = make_key(KeyForm::EcPkcs8);
  X509* cert = new_cert(key, common_name);
  X509_set_issuer_name(cert, X509_get_subject_name(cert));
  add_ext(cert, cert, NID_basic_constraints, "critical,CA:TRUE");
  add_ext(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  add_ext(cert, cert, NID_subject_key_identifier, "hash");
  check(X509_sign(cert, key, EVP_sha256()) > 0, "CA signature");
  key_ = key;
  cert_ = cert;
  cert_pem_ = cert_pem_of(cert);
}

TestCa::~TestCa() {
  X509_free(static_cast<X509*>(cert_));
  EVP_PKEY_free(static_cast<EVP_PKEY*>(key_));
}

IssuedCert TestCa::issue(const CertRequest& request) const {
  auto* ca_cert = static_cast<X509*>(cert_);
  EVP_PKEY* key = make_key(request.key);
  X509* cert = new_cert(key, request.common_name);
  X509_set_issuer_name(cert, X509_get_subject_name(ca_cert));
  add_ext(cert, ca_cert, NID_basic_constraints, "critical,CA:FALSE");
  add_ext(cert, ca_cert, NID_key_usage, "critical,digitalSignature,keyEncipherment");
  add_ext(cert, ca_cert, NID_ext_key_usage, request.server ? "serverAuth" : "clientAuth");
  add_ext(cert, ca_cert, NID_authority_key_identifier, "keyid:always");
  std::string sans;
  for (const auto& ip : request.ip_sans) sans += fmt::format("{}IP:{}", sans.empty() ? "" : ",", ip);
  for (const auto& dns : request.dns_sans) sans += fmt::format("{}DNS:{}", sans.empty() ? "" : ",", dns);
  if (!sans.empty()) add_ext(cert, ca_cert, NID_subject_alt_name, sans);
  check(X509_sign(cert, static_cast<EVP_PKEY*>(key_), EVP_sha256()) > 0, "signature");

  IssuedCert out;
  out.cert_pem = cert_pem_of(cert);
  out.key_pem = key_pem(key, request.key);
  const int len = i2d_X509(cert, nullptr);
  out.cert_der.resize(static_cast<std::size_t>(len));
  unsigned char* p = out.cert_der.data();
  i2d_X509(cert, &p);
  out.sha256_hex = sha256_hex(out.cert_der);
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

IssuedCert TestCa::issue_loopback_server() const {
  CertRequest r;
  r.common_name = "relay";
  r.ip_sans = {"127.0.0.1"};
  return issue(r);
}

IssuedCert TestCa::issue_client(std::string common_name, KeyForm key) const {
  CertRequest r;
  r.common_name = std::move(common_name);
  r.server = false;
  r.key = key;
  return issue(r);
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tervik-XXXXXX").string();
  check(::mkdtemp(tmpl.data()) != nullptr, "temp folder");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempDir::write(const std::string& name, const std::string& content) const {
  const auto p = path_ / name;
  {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << content;
    check(static_cast<bool>(out), "file write");
  }
  ::chmod(p.c_str(), 0600);
  return p;
}

}  // namespace tervik::testing
