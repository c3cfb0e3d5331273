#pragma once
// The update check and install behind the page's two update commands. A check finds the manifest address,
// fetches the manifest and its detached signature over HTTPS and answers what the verified manifest offers.
// An install then downloads the installer into memory, proves its size and digest, writes it into a fresh
// private folder, checks its signature policy, hashes again the file that will be launched, and starts it.
//
// Every download has the caps and time limits below; the HTTPS client follows no redirect and takes no address
// that is not https. Owns nothing between calls: each call builds its own HTTPS clients and nothing is cached.
#include <boost/asio/awaitable.hpp>
#include <boost/describe/class.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "builtin_hosts.hpp"
#include "client/update/https_url.hpp"
#include "client/update/installer_trust.hpp"
#include "client/update/launch.hpp"
#include "client/update/manifest.hpp"
#include "common/blocking_executor.hpp"
#include "common/env.hpp"

namespace tervik::update {

inline constexpr std::string_view kOwnVersion = "3.0.1";
inline constexpr std::string_view kUpdaterUserAgent = "Halvora-Updater/3.0.1";
/// The build's manifest address, on the update server of the build setting TERVIK_BUILTIN_UPDATE_URL;
/// TERVIK_UPDATE_MANIFEST_URL or the command's argument take its place.
inline constexpr std::string_view kBuiltInManifestUrl = TERVIK_BUILTIN_UPDATE_URL "/latest.json";

struct UpdaterConfig {
  std::string own_version{kOwnVersion};
  std::string builtin_manifest_url{kBuiltInManifestUrl};
  std::vector<std::string> release_keys;  // hexadecimal; empty: the keys built into the client
  std::string roots_pem;                  // trusted HTTPS roots of our own (PEM), besides the public ones
  bool public_roots = true;
  std::chrono::milliseconds manifest_time{10'000};  // the manifest and the signature, each
  std::chrono::milliseconds installer_time{120'000};
  std::uint64_t max_installer = kMaxInstallerBytes;
  std::filesystem::path temp_root;  // where the private folder is made; empty: TMPDIR, else /tmp
  LaunchConfig launch;              // an empty search_path: the PATH of the environment
};

/// The check's answer to the page.
struct AppUpdateInfo {
  std::string current_version;
  std::string latest_version;
  bool update_available = false;
  std::string installer_url;
  std::string sha256;  // lower-cased
  std::optional<std::uint64_t> size_bytes;
  std::optional<std::string> released_at;
  std::optional<std::string> notes;
};
BOOST_DESCRIBE_STRUCT(AppUpdateInfo, (),
                      (current_version, latest_version, update_available, installer_url, sha256, size_bytes,
                       released_at, notes))

/// Compact JSON, members in declaration order, absent values as null.
[[nodiscard]] std::string app_update_info_json(const AppUpdateInfo& info);

/// A started install.
struct Installed {
  std::string message;  // "Atualização v<version> verificada (SHA-256 OK). Instalando agora…"
  std::filesystem::path installer;
  Launched launched;
};

/// The argument when not blank, else TERVIK_UPDATE_MANIFEST_URL when set, else the built-in address; the first
/// that applies is final. Errors: check_https_url's texts with "URL do manifesto de atualização".
[[nodiscard]] std::expected<HttpsUrl, std::string> resolve_manifest_url(const Environment& env,
                                                                        const std::optional<std::string>& argument,
                                                                        std::string_view builtin);

/// The reply record: the manifest's fields, its sha256 lower-cased, and whether its version is newer.
[[nodiscard]] AppUpdateInfo is_newer_version(std::string_view own_version, const ReleaseManifest& manifest);

/// Errors: "Arquivo baixado com tamanho inválido" (0 or above max bytes); "Falha de integridade SHA-256: esperado
/// <manifest digest, trimmed and lower-cased>, recebido <computed>".
[[nodiscard]] std::expected<void, std::string> verify_downloaded_installer(
    ByteSpan installer, std::string_view manifest_sha256, std::uint64_t max_bytes = kMaxInstallerBytes);

/// The installer's file name from the manifest's version (anything but ASCII letters, digits, "-" and "." becomes
/// one "_") and the kind read from the address's path: .tar.gz/.tgz, .deb, .appimage, else the Windows setup.
[[nodiscard]] std::string installer_file_name(std::string_view version, std::string_view installer_path);

class Updater {
 public:
  /// `blocking` runs the file work and the launch; `trust` answers the installer's signature.
  Updater(UpdaterConfig config, BlockingExecutor& blocking, std::shared_ptr<InstallerTrust> trust);

  [[nodiscard]] const UpdaterConfig& config() const noexcept { return config_; }

  /// Errors: the address texts, "Falha ao inicializar cliente HTTPS: ...", the fetch texts of the manifest and its
  /// signature, and parse_signed_manifest's texts.
  [[nodiscard]] boost::asio::awaitable<std::expected<ReleaseManifest, std::string>> fetch_signed_manifest(
      const Environment& env, std::optional<std::string> manifest_url);

  /// fetch_signed_manifest, then the reply record, whether or not an update is available.
  [[nodiscard]] boost::asio::awaitable<std::expected<AppUpdateInfo, std::string>> check(
      const Environment& env, std::optional<std::string> manifest_url);

  /// The whole install up to the launch; the caller then ends the client. The first failure is the result, with
  /// the texts of check, "Você já está na versão mais recente (v<own>)", the installer's download, size and
  /// digest texts, "Falha ao gravar instalador verificado: ...", the signature policy's refusals (the file is
  /// deleted), "Falha ao executar o iniciador da atualização" and the launch texts (the file stays).
  [[nodiscard]] boost::asio::awaitable<std::expected<Installed, std::string>> install(
      const Environment& env, std::optional<std::string> manifest_url);

 private:
  UpdaterConfig config_;
  BlockingExecutor& blocking_;
  std::shared_ptr<InstallerTrust> trust_;
};

}  // namespace tervik::update
