#include "client/update/https_url.hpp"

#include "common/utf8.hpp"
#include "control/pem_and_url.hpp"

namespace tervik::update {

std::expected<HttpsUrl, std::string> check_https_url(std::string_view text, std::string_view label) {
  const std::string trimmed(is_valid_utf8(text) ? trim_white_space(text) : text);
  control::CurlUrl url(curl_url());
  if (!url) return std::unexpected(std::string(label) + " inválida: out of memory");
  // No scheme is guessed: a text without one is not an absolute address.
  const CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, trimmed.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return std::unexpected(std::string(label) + " inválida: " + curl_url_strerror(rc));
  const auto scheme = control::url_part(url.get(), CURLUPART_SCHEME);
  const auto host = control::url_part(url.get(), CURLUPART_HOST);
  const auto user = control::url_part(url.get(), CURLUPART_USER);
  const auto password = control::url_part(url.get(), CURLUPART_PASSWORD);
  const bool plain_https = scheme == "https" && host && !host->empty() && (!user || user->empty()) && !password;
  if (!plain_https) return std::unexpected(std::string(label) + " exige HTTPS válido sem credenciais");
  auto normalised = control::url_part(url.get(), CURLUPART_URL);
  if (!normalised) return std::unexpected(std::string(label) + " inválida: out of memory");
  return HttpsUrl{std::move(*normalised), control::url_part(url.get(), CURLUPART_PATH).value_or("/")};
}

}  // namespace tervik::update
