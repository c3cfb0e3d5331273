#include "crypto/verifying_key.hpp"

#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

#include "common/hex.hpp"

namespace tervik {
namespace {

// RFC 8032 section 7.1, test 1: public key and the signature of the empty message.
constexpr std::string_view kRfcKey = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
constexpr std::string_view kRfcSignature =
    "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe2465"
    "5141438e7a100b";

std::string little_endian_y(std::uint8_t low, std::uint8_t top) {
  std::string hex = fmt::format("{:02x}", low);
  hex.append(60, '0');
  return hex + fmt::format("{:02x}", top);
}

TEST(VerifyingKey, ParsesKeyTexts) {
  std::string upper(kRfcKey);
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Row {
    std::string text;
    std::string error;  // empty: accepted
  };
  const std::string p_encoded = "ed" + std::string(60, 'f') + "7f";  // y = 2^255 - 19, not below the prime
  const Row rows[] = {
      {std::string(kRfcKey), ""},
      {upper, ""},
      {std::string(compiled_release_public_key_hex()), ""},
      {little_endian_y(3, 0), ""},  // y = 3 has a root
      {little_endian_y(1, 0), ""},  // the identity: a point (of small order; signatures under it never verify)
      {little_endian_y(2, 0), "Invalid public key format: signature error"},     // no x for y = 2
      {little_endian_y(1, 0x80), "Invalid public key format: signature error"},  // x = 0 with the sign bit set
      {p_encoded, "Invalid public key format: signature error"},
      {std::string(kRfcKey.substr(0, 62)), "Invalid public key format: expected 32 bytes, got 31"},
      {std::string(kRfcKey) + "00", "Invalid public key format: expected 32 bytes, got 33"},
      {"", "Invalid public key format: expected 32 bytes, got 0"},
      {std::string(kRfcKey.substr(0, 63)), "Invalid public key format: Odd number of digits"},
      {"z" + std::string(kRfcKey.substr(1)), "Invalid public key format: Invalid character 'z' at position 0"},
      {std::string(kRfcKey.substr(0, 10)) + "g" + std::string(kRfcKey.substr(11)),
       "Invalid public key format: Invalid character 'g' at position 10"},
      // no trimming, no prefix
      {" " + std::string(kRfcKey.substr(0, 63)), "Invalid public key format: Invalid character ' ' at position 0"},
      {"0x" + std::string(kRfcKey.substr(0, 62)), "Invalid public key format: Invalid character 'x' at position 1"},
      {std::string(kRfcKey.substr(0, 62)) + "\t\n",
       "Invalid public key format: Invalid character '\\t' at position 62"},
      {std::string(kRfcKey.substr(0, 62)) + "\xc3\xa9",
       "Invalid public key format: Invalid character '\xc3\xa9' at position 62"},
      {std::string(kRfcKey.substr(0, 62)) + "'a", "Invalid public key format: Invalid character '\\'' at position 62"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    const auto key = parse_public_key_hex(r.text);
    if (r.error.empty()) {
      ASSERT_TRUE(key) << key.error().to_string();
      EXPECT_EQ(to_hex(key->bytes()), to_hex(*from_hex(r.text)));
    } else {
      ASSERT_FALSE(key);
      EXPECT_EQ(key.error().to_string(), r.error);
    }
  }
}

TEST(VerifyingKey, BytesAndVerification) {
  const auto bytes = *from_hex(kRfcKey);
  const auto key = verifying_key_from_bytes(bytes);
  ASSERT_TRUE(key);
  Ed25519Signature sig{};
  ASSERT_TRUE(from_hex_into(kRfcSignature, sig));
  EXPECT_TRUE(key->verify({}, sig));
  sig[63] ^= 0x01;
  EXPECT_FALSE(key->verify({}, sig));

  EXPECT_EQ(verifying_key_from_bytes(ByteSpan(bytes).first(31)).error().text, "expected 32 bytes, got 31");
  EXPECT_EQ(compiled_release_public_key(), *parse_public_key_hex(compiled_release_public_key_hex()));
}

}  // namespace
}  // namespace tervik
