#pragma once
// Certificate bundles and URL parts as the control plane's and the catalog's settings read them.
#include <curl/curl.h>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/bytes.hpp"

namespace tervik::control {

struct CurlUrlFree {
  void operator()(CURLU* u) const noexcept { curl_url_cleanup(u); }
};
using CurlUrl = std::unique_ptr<CURLU, CurlUrlFree>;

/// A part of a parsed URL; nullopt when the URL has none.
[[nodiscard]] std::optional<std::string> url_part(CURLU* url, CURLUPart part, unsigned flags = 0);

/// The reason text of OpenSSL's last error ("invalid PEM data" when it has none); clears the error queue.
[[nodiscard]] std::string openssl_error_text();

/// The certificates (DER) of a PEM bundle in file order. Blocks of other kinds are skipped; a malformed block is an
/// error with the parser's text.
[[nodiscard]] std::expected<std::vector<Bytes>, std::string> pem_certificates(const Bytes& bundle);

/// The certificates written out again as one PEM text.
[[nodiscard]] std::string pem_text(const std::vector<Bytes>& certs);

}  // namespace tervik::control
