#include "client/update/updater.hpp"

#include <cstdlib>

#include "client/update/private_file.hpp"
#include "client/update/release_keys.hpp"
#include "client/update/version.hpp"
#include "common/ascii_case.hpp"
#include "common/sha256.hpp"
#include "common/utf8.hpp"
#include "control/https_client.hpp"
#include "json/describe.hpp"

namespace tervik::json {

template <>
struct JsonRecord<update::AppUpdateInfo> : JsonWriteOnlyRecordDefaults {};

}  // namespace tervik::json

namespace tervik::update {
namespace {

namespace asio = boost::asio;
using control::HttpsErrorKind;

constexpr std::string_view kInstallerSuccessTail = " verificada (SHA-256 OK). Instalando agora\u2026";

ByteSpan bytes_of(std::string_view s) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string trimmed_lower(std::string_view text) {
  return ascii_lower(is_valid_utf8(text) ? trim_white_space(text) : text);
}

// The Portuguese texts of one kind of download; each is followed by the HTTPS client's description.
struct FetchTexts {
  std::string_view request;    // no reply (connection, TLS, time limit)
  std::string_view status;     // 400 to 599
  std::string_view body;       // the body broke off
  std::string_view too_large;  // a whole text
  std::string_view declared;   // a whole text; the installer only
};

constexpr FetchTexts kManifestTexts{
    "Não foi possível consultar atualizações: ", "Servidor de atualizações retornou erro: ",
    "Falha ao ler manifesto de atualização: ", "Manifesto de atualização excedeu o tamanho máximo permitido", ""};
constexpr FetchTexts kSignatureTexts{
    "Não foi possível baixar assinatura do manifesto (.sig): ",
    "Assinatura do manifesto (.sig) ausente ou indisponível: ", "Falha ao ler assinatura do manifesto: ",
    "Assinatura do manifesto excedeu o tamanho máximo permitido", ""};
constexpr FetchTexts kInstallerTexts{
    "Falha ao baixar instalador: ", "Download do instalador falhou: ", "Conexão interrompida durante download: ",
    "Instalador excedeu o limite máximo permitido", "Tamanho informado do instalador é inválido"};

asio::awaitable<std::expected<std::string, std::string>> fetch(control::HttpsClient& client, const HttpsUrl& url,
                                                               std::size_t cap, const FetchTexts& texts) {
  control::HttpsRequest request;
  request.method = "GET";
  request.url = url.text;
  request.reply_cap = cap;
  request.user_agent = std::string(kUpdaterUserAgent);
  request.check_declared_length = !texts.declared.empty();
  auto reply = co_await client.send(std::move(request));
  if (reply) co_return std::move(reply->body);
  const control::HttpsError& e = reply.error();
  switch (e.kind) {
    case HttpsErrorKind::Status:
      co_return std::unexpected(std::string(texts.status) + e.text);
    case HttpsErrorKind::ReplyTooLarge:
      co_return std::unexpected(std::string(texts.too_large));
    case HttpsErrorKind::DeclaredLength:
      co_return std::unexpected(std::string(texts.declared));
    case HttpsErrorKind::Timeout:
    case HttpsErrorKind::Transport:
      if (e.during_body) co_return std::unexpected(std::string(texts.body) + e.text);
      break;
    case HttpsErrorKind::Setup:
      break;
  }
  co_return std::unexpected(std::string(texts.request) + e.text);
}

std::expected<std::shared_ptr<control::HttpsClient>, std::string> build_update_http_client(
    const UpdaterConfig& config, std::chrono::milliseconds limit) {
  control::HttpsSettings settings;
  settings.roots_pem = config.roots_pem;
  settings.public_roots = config.public_roots;
  settings.total_time = limit;
  settings.worker_threads = 1;
  auto client = control::HttpsClient::create(std::move(settings));
  if (!client) return std::unexpected("Falha ao inicializar cliente HTTPS: " + client.error());
  return client;
}

template <class T>
std::expected<T, std::string> fail(std::string text) {
  return std::unexpected(std::move(text));
}

}  // namespace

std::string app_update_info_json(const AppUpdateInfo& info) {
  json::JsonWriter w;
  json::write_record(w, info);
  return w.take();
}

std::expected<HttpsUrl, std::string> resolve_manifest_url(const Environment& env,
                                                          const std::optional<std::string>& argument,
                                                          std::string_view builtin) {
  constexpr std::string_view kLabel = "URL do manifesto de atualização";
  if (argument && is_valid_utf8(*argument) && !trim_white_space(*argument).empty())
    return check_https_url(*argument, kLabel);
  if (const auto set = read_set_var(env, "TERVIK_UPDATE_MANIFEST_URL")) return check_https_url(*set, kLabel);
  return check_https_url(builtin, kLabel);
}

AppUpdateInfo is_newer_version(std::string_view own_version, const ReleaseManifest& m) {
  return AppUpdateInfo{std::string(own_version),
                       m.version,
                       compare_versions(own_version, m.version),
                       m.installer_url,
                       ascii_lower(m.sha256),
                       m.size_bytes,
                       m.released_at,
                       m.notes};
}

std::expected<void, std::string> verify_downloaded_installer(ByteSpan installer, std::string_view manifest_sha256,
                                                             std::uint64_t max_bytes) {
  if (installer.empty() || installer.size() > max_bytes)
    return std::unexpected(std::string("Arquivo baixado com tamanho inválido"));
  const std::string expected = trimmed_lower(manifest_sha256);
  const std::string actual = sha256_hex(installer);
  if (actual != expected)
    return std::unexpected("Falha de integridade SHA-256: esperado " + expected + ", recebido " + actual);
  return {};
}

std::string installer_file_name(std::string_view version, std::string_view installer_path) {
  std::string part;
  for (const char ch : version) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c & 0xC0) == 0x80) continue;  // the rest of a character already written as "_"
    const bool keep =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    part += keep ? ch : '_';
  }
  const std::string path = ascii_lower(installer_path);
  if (path.ends_with(".tar.gz") || path.ends_with(".tgz")) return "Halvora-" + part + ".tar.gz";
  if (path.ends_with(".deb")) return "halvora_" + part + "_amd64.deb";
  if (path.ends_with(".appimage")) return "Halvora-" + part + ".AppImage";
  return "Halvora-Setup-" + part + ".exe";
}

Updater::Updater(UpdaterConfig config, BlockingExecutor& blocking, std::shared_ptr<InstallerTrust> trust)
    : config_(std::move(config)), blocking_(blocking), trust_(std::move(trust)) {}

asio::awaitable<std::expected<ReleaseManifest, std::string>> Updater::fetch_signed_manifest(
    const Environment& env, std::optional<std::string> manifest_url) {
  auto url = resolve_manifest_url(env, manifest_url, config_.builtin_manifest_url);
  if (!url) co_return fail<ReleaseManifest>(std::move(url.error()));
  // After the query, when there is one: the signature is the manifest's own address with ".sig" appended.
  auto sig_url = check_https_url(url->text + ".sig", "URL da assinatura do manifesto");
  if (!sig_url) co_return fail<ReleaseManifest>(std::move(sig_url.error()));
  auto client = build_update_http_client(config_, config_.manifest_time);
  if (!client) co_return fail<ReleaseManifest>(std::move(client.error()));
  auto manifest = co_await fetch(**client, *url, kMaxManifestBytes, kManifestTexts);
  if (!manifest) co_return fail<ReleaseManifest>(std::move(manifest.error()));
  auto signature = co_await fetch(**client, *sig_url, kMaxSignatureBytes, kSignatureTexts);
  if (!signature) co_return fail<ReleaseManifest>(std::move(signature.error()));

  std::vector<std::string_view> key_texts(config_.release_keys.begin(), config_.release_keys.end());
  if (key_texts.empty()) key_texts = compiled_release_key_texts();
  auto keys = parse_release_public_keys(key_texts);
  if (!keys) co_return fail<ReleaseManifest>("compiled RELEASE_PUBLIC_KEYS_HEX must be valid");
  co_return parse_signed_manifest(bytes_of(*manifest), bytes_of(*signature), *keys);
}

asio::awaitable<std::expected<AppUpdateInfo, std::string>> Updater::check(const Environment& env,
                                                                          std::optional<std::string> manifest_url) {
  auto manifest = co_await fetch_signed_manifest(env, std::move(manifest_url));
  if (!manifest) co_return fail<AppUpdateInfo>(std::move(manifest.error()));
  co_return is_newer_version(config_.own_version, *manifest);
}

asio::awaitable<std::expected<Installed, std::string>> Updater::install(const Environment& env,
                                                                        std::optional<std::string> manifest_url) {
  auto manifest = co_await fetch_signed_manifest(env, std::move(manifest_url));
  if (!manifest) co_return fail<Installed>(std::move(manifest.error()));
  if (!compare_versions(config_.own_version, manifest->version))
    co_return fail<Installed>("Você já está na versão mais recente (v" + config_.own_version + ")");

  auto url = check_https_url(manifest->installer_url, "URL do instalador");
  if (!url) co_return fail<Installed>(std::move(url.error()));
  auto client = build_update_http_client(config_, config_.installer_time);
  if (!client) co_return fail<Installed>(std::move(client.error()));
  auto body = co_await fetch(**client, *url, config_.max_installer, kInstallerTexts);
  client->reset();
  if (!body) co_return fail<Installed>(std::move(body.error()));
  if (auto ok = verify_downloaded_installer(bytes_of(*body), manifest->sha256, config_.max_installer); !ok)
    co_return fail<Installed>(std::move(ok.error()));

  const std::string name = installer_file_name(manifest->version, url->path);
  const std::filesystem::path root =
      config_.temp_root.empty() ? temp_folder(read_unicode_var(env, "TMPDIR").value_or("").c_str()) : config_.temp_root;
  const bool executable = name.ends_with(".AppImage");
  std::expected<PrivateInstaller, std::string> written = std::unexpected(std::string("background task failed"));
  try {
    written = co_await blocking_.run_blocking(
        [&] { return write_private_installer(root, name, bytes_of(*body), executable); });
  } catch (...) {
    written = std::unexpected(std::string("background task failed"));
  }
  body->clear();
  if (!written) co_return fail<Installed>("Falha ao gravar instalador verificado: " + written.error());

  const AuthenticodePolicy policy = read_authenticode_policy(env);
  if (auto ok = check_authenticode(written->path, policy, *trust_); !ok) {
    try {
      co_await blocking_.run_blocking([&] { remove_private_installer(*written); });
    } catch (...) {
    }
    co_return fail<Installed>(std::move(ok.error()));
  }

  // What the launcher will open must be the file written and checked above.
  const std::string expected = trimmed_lower(manifest->sha256);
  auto target = hash_launch_target(*written);
  if (!target) co_return fail<Installed>("Falha ao gravar instalador verificado: " + target.error());
  if (!target->same_file || target->sha256 != expected)
    co_return fail<Installed>("Falha de integridade SHA-256: esperado " + expected + ", recebido " + target->sha256);

  LaunchConfig launch = config_.launch;
  if (launch.search_path.empty()) launch.search_path = read_unicode_var(env, "PATH").value_or("");
  std::expected<Launched, std::string> launched = std::unexpected(std::string());
  try {
    const std::string path = written->path.string();
    launched = co_await blocking_.run_blocking([&] { return launch_installer(launch, path); });
  } catch (...) {
    co_return fail<Installed>("Falha ao executar o iniciador da atualização");
  }
  if (!launched) co_return fail<Installed>(std::move(launched.error()));
  co_return Installed{"Atualização v" + manifest->version + std::string(kInstallerSuccessTail), written->path,
                      *launched};
}

}  // namespace tervik::update
