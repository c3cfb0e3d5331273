#pragma once
// Whether a downloaded installer may run, by its code signature and an optional list of allowed signers. The
// policy comes from the environment at every check; the signature itself is asked of a seam, because only the
// Windows installer carries one: the Linux packages are honestly "unsigned", so a policy that requires a
// signature refuses them.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/env.hpp"

namespace tervik::update {

struct AuthenticodePolicy {
  std::vector<std::string> thumbprints;  // lower-case, in the order given; empty: any valid signer
  bool required = false;
  friend bool operator==(const AuthenticodePolicy&, const AuthenticodePolicy&) = default;
};

enum class SignatureOutcome : std::uint8_t { Valid, Unsigned, Invalid };

/// TERVIK_AUTHENTICODE_THUMBPRINT: split at ",", pieces trimmed, empty ones dropped, ASCII lower-cased.
/// TERVIK_REQUIRE_AUTHENTICODE: "1", "true" or "yes" after trimming and lower-casing. A thumbprint list always
/// makes a signature required. A variable that is not valid UTF-8 counts as unset.
[[nodiscard]] AuthenticodePolicy read_authenticode_policy(const Environment& env);

/// The decision table. Refusals: "Instalador Windows sem assinatura Authenticode válida", "Assinatura Authenticode
/// do instalador inválida ou adulterada", "Thumbprint do certificado Authenticode ausente", "Certificado
/// Authenticode não autorizado (thumbprint <thumbprint>)".
[[nodiscard]] std::expected<void, std::string> decide_authenticode(const AuthenticodePolicy& policy,
                                                                   SignatureOutcome outcome,
                                                                   const std::optional<std::string>& thumbprint);

/// Asks the platform about one installer file.
class InstallerTrust {
 public:
  virtual ~InstallerTrust() = default;
  [[nodiscard]] virtual SignatureOutcome outcome(const std::filesystem::path& installer) = 0;
  /// The signer certificate's SHA-256 thumbprint, trimmed and lower-cased; none when it cannot be had.
  [[nodiscard]] virtual std::optional<std::string> thumbprint(const std::filesystem::path& installer) = 0;
};

/// This platform: no installer format of ours carries a code signature that can be checked, so every file is
/// unsigned and no thumbprint is ever asked.
class UnsignedInstallerTrust final : public InstallerTrust {
 public:
  SignatureOutcome outcome(const std::filesystem::path&) override { return SignatureOutcome::Unsigned; }
  std::optional<std::string> thumbprint(const std::filesystem::path&) override { return std::nullopt; }
};

/// The outcome from `trust`, the thumbprint only for a valid signature under a thumbprint list, then the table.
[[nodiscard]] std::expected<void, std::string> check_authenticode(const std::filesystem::path& installer,
                                                                  const AuthenticodePolicy& policy,
                                                                  InstallerTrust& trust);

/// The PowerShell command text that asks the signer thumbprint of a Windows installer.
[[nodiscard]] std::string thumbprint_query_command(std::string_view installer_path);

}  // namespace tervik::update
