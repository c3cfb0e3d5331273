#pragma once
// The one rule every update address passes: plain HTTPS to a host, with no credentials in it. The parsed
// address's normalised text is what is fetched afterwards, never the text as given.
#include <expected>
#include <string>
#include <string_view>

namespace tervik::update {

struct HttpsUrl {
  std::string text;  // normalised, absolute
  std::string path;  // without query or fragment
};

/// Trims `text` and parses it as an absolute URL.
/// Errors (Portuguese, shown to the user): label + " inválida: " + the parser's description; label + " exige HTTPS
/// válido sem credenciais" for another scheme, no host, a user name or a password.
[[nodiscard]] std::expected<HttpsUrl, std::string> check_https_url(std::string_view text, std::string_view label);

}  // namespace tervik::update
