#include "client/update/installer_trust.hpp"

#include <algorithm>

#include "client/update/launch_scripts.hpp"
#include "common/ascii_case.hpp"
#include "common/utf8.hpp"

namespace tervik::update {
namespace {

}  // namespace

AuthenticodePolicy read_authenticode_policy(const Environment& env) {
  AuthenticodePolicy policy;
  if (const auto list = read_unicode_var(env, "TERVIK_AUTHENTICODE_THUMBPRINT")) {
    for (const std::string_view item : split_list_items(*list)) policy.thumbprints.push_back(ascii_lower(item));
  }
  bool required = false;
  if (const auto flag = read_unicode_var(env, "TERVIK_REQUIRE_AUTHENTICODE")) {
    const std::string v = ascii_lower(trim_white_space(*flag));
    required = v == "1" || v == "true" || v == "yes";
  }
  policy.required = required || !policy.thumbprints.empty();
  return policy;
}

std::expected<void, std::string> decide_authenticode(const AuthenticodePolicy& policy, SignatureOutcome outcome,
                                                     const std::optional<std::string>& thumbprint) {
  switch (outcome) {
    case SignatureOutcome::Unsigned:
      if (!policy.required) return {};
      return std::unexpected(std::string("Instalador Windows sem assinatura Authenticode válida"));
    case SignatureOutcome::Invalid:
      return std::unexpected(std::string("Assinatura Authenticode do instalador inválida ou adulterada"));
    case SignatureOutcome::Valid:
      break;
  }
  if (policy.thumbprints.empty()) return {};
  if (!thumbprint) return std::unexpected(std::string("Thumbprint do certificado Authenticode ausente"));
  const std::string print = ascii_lower(*thumbprint);
  if (std::find(policy.thumbprints.begin(), policy.thumbprints.end(), print) != policy.thumbprints.end()) return {};
  return std::unexpected("Certificado Authenticode não autorizado (thumbprint " + print + ")");
}

std::expected<void, std::string> check_authenticode(const std::filesystem::path& installer,
                                                    const AuthenticodePolicy& policy, InstallerTrust& trust) {
  const SignatureOutcome outcome = trust.outcome(installer);
  std::optional<std::string> print;
  if (outcome == SignatureOutcome::Valid && !policy.thumbprints.empty()) print = trust.thumbprint(installer);
  return decide_authenticode(policy, outcome, print);
}

std::string thumbprint_query_command(std::string_view installer_path) {
  return "(Get-AuthenticodeSignature -LiteralPath '" + quote_for_powershell(installer_path) +
         "').SignerCertificate.GetCertHashString('SHA256')";
}

}  // namespace tervik::update
