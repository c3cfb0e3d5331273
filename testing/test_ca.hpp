#pragma once
// A certificate authority made at test time, issuing server and client certificates for TLS fakes and tests.
#include <filesystem>
#include <string>
#include <vector>

#include "common/bytes.hpp"

namespace tervik::testing {

/// Key type and the PEM form its private key is written in.
enum class KeyForm {
  EcPkcs8,   // "PRIVATE KEY"
  EcSec1,    // "EC PRIVATE KEY"
  RsaPkcs1,  // "RSA PRIVATE KEY"
  RsaPkcs8,  // "PRIVATE KEY"
};

struct IssuedCert {
  std::string cert_pem;
  std::string key_pem;
  Bytes cert_der;
  std::string sha256_hex;  // lower-case hex SHA-256 of cert_der
};

struct CertRequest {
  std::string common_name = "test";
  std::vector<std::string> ip_sans;   // e.g. "127.0.0.1"
  std::vector<std::string> dns_sans;  // e.g. "localhost"
  bool server = true;                 // extended key usage: server or client authentication
  KeyForm key = KeyForm::EcPkcs8;
};

class TestCa {
 public:
  explicit TestCa(std::string common_name = "Halvora Test CA");
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  [[nodiscard]] const std::string& cert_pem() const { return cert_pem_; }
  [[nodiscard]] IssuedCert issue(const CertRequest& request) const;
  /// A server certificate for 127.0.0.1.
  [[nodiscard]] IssuedCert issue_loopback_server() const;
  [[nodiscard]] IssuedCert issue_client(std::string common_name = "client", KeyForm key = KeyForm::EcPkcs8) const;

 private:
  void* key_ = nullptr;   // EVP_PKEY
  void* cert_ = nullptr;  // X509
  std::string cert_pem_;
};

/// A temporary folder removed with its contents on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  /// Writes a file (0600) and gives its path.
  std::filesystem::path write(const std::string& name, const std::string& content) const;

 private:
  std::filesystem::path path_;
};

}  // namespace tervik::testing
