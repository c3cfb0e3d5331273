#include "client/update/manifest.hpp"

#include "client/update/https_url.hpp"
#include "client/update/release_keys.hpp"
#include "common/utf8.hpp"
#include "json/describe.hpp"
#include "json/reader.hpp"

namespace tervik::json {

template <>
struct JsonRecord<update::ReleaseManifest> : JsonRecordDefaults {
  static constexpr std::string_view expecting = "struct ReleaseManifest";
};

}  // namespace tervik::json

namespace tervik::update {
namespace {

// Second names read as the member they stand for, so giving both is the reader's duplicate-field error.
void rename_second_names(json::JsonValue& doc) {
  if (doc.kind() != json::JsonKind::Object) return;
  for (json::JsonMember& m : doc.members()) {
    if (m.key == "url") {
      m.key = "installer_url";
    } else if (m.key == "size") {
      m.key = "size_bytes";
    }
  }
}

bool is_hex_digit(char c) noexcept {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

std::expected<ReleaseManifest, std::string> parse_signed_manifest(ByteSpan manifest, ByteSpan signature,
                                                                  std::span<const VerifyingKey> keys) {
  if (manifest.empty() || manifest.size() > kMaxManifestBytes)
    return std::unexpected(std::string("Manifesto de atualização com tamanho inválido"));
  if (auto ok = verify_release_signature(keys, manifest, signature); !ok)
    return std::unexpected("Assinatura Ed25519 do manifesto inválida: " + ok.error().to_string());
  return read_release_manifest(std::string_view(reinterpret_cast<const char*>(manifest.data()), manifest.size()));
}

std::expected<ReleaseManifest, std::string> read_release_manifest(std::string_view text) {
  auto doc = json::parse_json(text);
  if (!doc) return std::unexpected("Manifesto de atualização inválido: " + doc.error().to_string());
  rename_second_names(*doc);
  ReleaseManifest out;
  if (auto st = json::read_record(*doc, out); !st)
    return std::unexpected("Manifesto de atualização inválido: " + st.error().to_string());
  if (auto ok = validate_release_manifest(out); !ok) return std::unexpected(std::move(ok.error()));
  return out;
}

std::expected<void, std::string> validate_release_manifest(const ReleaseManifest& m) {
  const std::string_view version = trim_white_space(m.version);
  if (version.empty() || m.version.size() > kMaxVersionBytes)
    return std::unexpected(std::string("Versão do manifesto inválida"));
  if (auto url = check_https_url(m.installer_url, "URL do instalador"); !url)
    return std::unexpected(std::move(url.error()));
  const std::string_view digest = trim_white_space(m.sha256);
  bool digest_ok = digest.size() == 64;
  for (const char c : digest) digest_ok = digest_ok && is_hex_digit(c);
  if (!digest_ok) return std::unexpected(std::string("SHA-256 do manifesto inválido"));
  if (m.size_bytes && (*m.size_bytes == 0 || *m.size_bytes > kMaxInstallerBytes))
    return std::unexpected(std::string("Tamanho do instalador fora do limite permitido"));
  return {};
}

}  // namespace tervik::update
