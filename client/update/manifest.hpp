#pragma once
// The release manifest: a small JSON document published with a detached Ed25519 signature over its exact
// bytes. Reading one checks, in this order, the body's size, the signature, the JSON, then the fields, and
// turns every failure into the one Portuguese text the page shows.
#include <boost/describe/class.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/bytes.hpp"
#include "crypto/verifying_key.hpp"

namespace tervik::update {

inline constexpr std::size_t kMaxManifestBytes = 65'536;
inline constexpr std::size_t kMaxSignatureBytes = 512;
inline constexpr std::uint64_t kMaxInstallerBytes = 134'217'728;  // 128 MiB
inline constexpr std::size_t kMaxVersionBytes = 32;

struct ReleaseManifest {
  std::string version;
  std::optional<std::string> released_at;
  std::string installer_url;  // also read under "url"
  std::string sha256;
  std::optional<std::uint64_t> size_bytes;  // also read under "size"
  std::optional<std::string> min_supported;
  std::optional<std::string> tarball_url;
  std::optional<std::string> tarball_sha256;
  std::optional<std::string> notes;
};
BOOST_DESCRIBE_STRUCT(ReleaseManifest, (),
                      (version, released_at, installer_url, sha256, size_bytes, min_supported, tarball_url,
                       tarball_sha256, notes))

/// Checks the body's size (1 to kMaxManifestBytes), the signature over the body as received, reads the JSON
/// (keys by name, unknown keys ignored, a key and its second name count as one field), then
/// validate_release_manifest. Errors: "Manifesto de atualização com tamanho inválido"; "Assinatura Ed25519 do
/// manifesto inválida: " + the UpdateError text; "Manifesto de atualização inválido: " + the JSON reader's
/// description; the texts of validate_release_manifest.
[[nodiscard]] std::expected<ReleaseManifest, std::string> parse_signed_manifest(ByteSpan manifest, ByteSpan signature,
                                                                                std::span<const VerifyingKey> keys);

/// The JSON and field part of parse_signed_manifest, for a body whose signature has been checked.
/// Errors: "Manifesto de atualização inválido: " + the JSON reader's description; validate_release_manifest's.
[[nodiscard]] std::expected<ReleaseManifest, std::string> read_release_manifest(std::string_view text);

/// Field limits, first failure wins: "Versão do manifesto inválida" (blank, or over 32 bytes as written); the
/// installer address's check_https_url texts with "URL do instalador"; "SHA-256 do manifesto inválido" (not 64
/// hexadecimal digits after trimming); "Tamanho do instalador fora do limite permitido" (size_bytes outside 1 to
/// kMaxInstallerBytes).
[[nodiscard]] std::expected<void, std::string> validate_release_manifest(const ReleaseManifest& manifest);

}  // namespace tervik::update
