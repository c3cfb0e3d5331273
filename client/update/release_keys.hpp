#pragma once
// Release manifests are signed with an Ed25519 key kept offline; the client carries one or two verifying keys
// (two only while the signer is being changed) and accepts a signature by any of them. The signature travels
// as a detached file in one of three forms: 64 raw bytes, 128 hexadecimal digits, or base64 (86 to 88 chars).
#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/update/error.hpp"
#include "common/bytes.hpp"
#include "crypto/verifying_key.hpp"

namespace tervik::update {

inline constexpr std::size_t kMaxReleaseKeys = 2;

/// The verifying keys in the order given, each trimmed of white space and read as 64 hexadecimal digits.
/// Errors: InvalidPublicKey with the key decoder's detail ("Odd number of digits", "Invalid character 'x' at
/// position n", "expected 32 bytes, got n", "signature error"), or "expected 1 or 2 release public keys, got n".
[[nodiscard]] std::expected<std::vector<VerifyingKey>, UpdateError> parse_release_public_keys(
    std::span<const std::string_view> key_texts);

/// The key set built into this client.
[[nodiscard]] std::vector<std::string_view> compiled_release_key_texts();

/// The 64 signature bytes of a detached signature body.
/// Errors: InvalidSignatureFormat "signature is neither 64 raw bytes nor UTF-8", or "signature must be 64 bytes
/// encoded in hex (128 chars) or base64 (86-88 chars), length=<bytes of the trimmed text>".
[[nodiscard]] std::expected<Ed25519Signature, UpdateError> decode_signature_text(ByteSpan body);

/// Strict Ed25519 over `message` exactly as received, trying the keys in order; the first that verifies wins.
/// Errors: those of decode_signature_text; SignatureVerificationFailed when no key verifies.
[[nodiscard]] std::expected<void, UpdateError> verify_release_signature(std::span<const VerifyingKey> keys,
                                                                        ByteSpan message, ByteSpan signature);

}  // namespace tervik::update
