#include "client/update/release_keys.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "common/base64.hpp"
#include "common/hex.hpp"
#include "common/utf8.hpp"

namespace tervik::update {
namespace {

constexpr std::size_t kHexSignatureChars = 128;

std::string_view as_text(ByteSpan bytes) noexcept {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

bool all_hex(std::string_view text) noexcept {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); });
}

UpdateError bad_format(std::string detail) {
  return UpdateError{UpdateError::InvalidSignatureFormat{std::move(detail)}};
}

}  // namespace

std::expected<std::vector<VerifyingKey>, UpdateError> parse_release_public_keys(
    std::span<const std::string_view> key_texts) {
  std::vector<VerifyingKey> keys;
  for (const std::string_view text : key_texts) {
    const std::string_view trimmed = is_valid_utf8(text) ? trim_white_space(text) : text;
    auto key = parse_public_key_hex(trimmed);
    if (!key) return std::unexpected(UpdateError{UpdateError::InvalidPublicKey{key.error().text}});
    keys.push_back(*key);
  }
  if (keys.empty() || keys.size() > kMaxReleaseKeys) {
    return std::unexpected(UpdateError{
        UpdateError::InvalidPublicKey{fmt::format("expected 1 or 2 release public keys, got {}", keys.size())}});
  }
  return keys;
}

std::vector<std::string_view> compiled_release_key_texts() {
  return {compiled_release_public_key_hex()};
}

std::expected<Ed25519Signature, UpdateError> decode_signature_text(ByteSpan body) {
  Ed25519Signature sig{};
  // Exactly the signature's size is the signature itself, even when those bytes happen to be printable.
  if (body.size() == sig.size()) {
    std::copy(body.begin(), body.end(), sig.begin());
    return sig;
  }
  const std::string_view raw = as_text(body);
  if (!is_valid_utf8(raw)) return std::unexpected(bad_format("signature is neither 64 raw bytes nor UTF-8"));
  const std::string_view text = trim_white_space(raw);
  if (text.size() == kHexSignatureChars && all_hex(text)) {
    if (from_hex_into(text, sig)) return sig;
  } else {
    // Base64 with or without its padding: complete the padding and decode strictly.
    std::string padded(text);
    if (padded.size() % 4 != 0 && padded.find('=') == std::string::npos) padded.append(4 - padded.size() % 4, '=');
    if (auto bytes = base64_decode(padded); bytes && bytes->size() == sig.size()) {
      std::copy(bytes->begin(), bytes->end(), sig.begin());
      return sig;
    }
  }
  return std::unexpected(bad_format(fmt::format(
      "signature must be 64 bytes encoded in hex (128 chars) or base64 (86-88 chars), length={}", text.size())));
}

std::expected<void, UpdateError> verify_release_signature(std::span<const VerifyingKey> keys, ByteSpan message,
                                                          ByteSpan signature) {
  auto sig = decode_signature_text(signature);
  if (!sig) return std::unexpected(std::move(sig.error()));
  for (const VerifyingKey& key : keys) {
    if (key.verify(message, *sig)) return {};
  }
  return std::unexpected(UpdateError{UpdateError::SignatureVerificationFailed{}});
}

}  // namespace tervik::update
