#include "client/update/release_keys.hpp"

#include <gtest/gtest.h>

#include <cctype>

#include "client/update/signer_test.hpp"

namespace tervik::update {
namespace {

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string verify_text(std::span<const VerifyingKey> keys, std::string_view message, std::string_view signature) {
  auto r = verify_release_signature(keys, ReleaseSignerForTest::as_bytes(message),
                                    ReleaseSignerForTest::as_bytes(signature));
  return r ? std::string("ok") : r.error().to_string();
}

TEST(ReleaseSignature, AcceptsEachDetachedForm) {
  const ReleaseSignerForTest signer;
  const std::string message = R"({"version":"3.0.2"})";
  const std::string hex_keys[] = {signer.public_hex()};
  const std::vector<std::string_view> texts(std::begin(hex_keys), std::end(hex_keys));
  const auto keys = parse_release_public_keys(texts);
  ASSERT_TRUE(keys) << keys.error().to_string();

  const std::string b64 = signer.base64(message);
  ASSERT_EQ(b64.size(), 88u);
  ASSERT_TRUE(b64.ends_with("=="));
  struct Case {
    const char* why;
    std::string signature;
  };
  const Case cases[] = {
      {"raw bytes", signer.raw(message)},
      {"hex", signer.hex(message)},
      {"hex in upper case with a line end", upper(signer.hex(message)) + "\r\n"},
      {"base64 with padding", b64},
      {"base64 without padding", b64.substr(0, 86)},
      {"base64 with blanks around it", "  " + b64 + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(verify_text(*keys, message, c.signature), "ok");
  }
}

TEST(ReleaseSignature, RefusesMalformedForms) {
  const ReleaseSignerForTest signer;
  const std::string message = "manifest";
  const std::string key_hex = signer.public_hex();
  const std::vector<std::string_view> texts{key_hex};
  const auto keys = parse_release_public_keys(texts);
  ASSERT_TRUE(keys);
  const std::string length_text =
      "Invalid signature format: signature must be 64 bytes encoded in hex (128 chars) or base64 (86-88 chars), "
      "length=";
  std::string one_bad_hex = signer.hex(message);
  one_bad_hex[77] = 'g';
  std::string printable64(64, 'A');  // 64 bytes are the signature itself, even when they read as text
  struct Case {
    const char* why;
    std::string signature;
    std::string text;
  };
  const Case cases[] = {
      {"empty", "", length_text + "0"},
      {"one non-hex digit in 128", one_bad_hex, length_text + "128"},
      {"hex one digit short", signer.hex(message).substr(1), length_text + "127"},
      {"base64 of 65 bytes", base64_encode(ReleaseSignerForTest::as_bytes(signer.raw(message) + "x")),
       length_text + "88"},
      {"not UTF-8", std::string("\xff\xfe") + signer.hex(message),
       "Invalid signature format: signature is neither 64 raw bytes nor UTF-8"},
      {"64 printable bytes that sign nothing", printable64,
       "Signature verification failed: invalid signature or unauthorized key"},
      {"another message's signature", signer.raw("other"),
       "Signature verification failed: invalid signature or unauthorized key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(verify_text(*keys, message, c.signature), c.text);
  }
}

TEST(ReleaseSignature, TriesEveryKeyOfTheSet) {
  const ReleaseSignerForTest first, second, stranger;
  const std::string message = "m";
  const std::string a = first.public_hex(), b = second.public_hex();
  const std::vector<std::string_view> texts{a, b};
  const auto keys = parse_release_public_keys(texts);
  ASSERT_TRUE(keys);
  EXPECT_EQ(verify_text(*keys, message, first.raw(message)), "ok");
  EXPECT_EQ(verify_text(*keys, message, second.raw(message)), "ok");
  EXPECT_EQ(verify_text(*keys, message, stranger.raw(message)),
            "Signature verification failed: invalid signature or unauthorized key");
}

TEST(ReleaseKeys, ReadsOneOrTwoKeys) {
  const ReleaseSignerForTest signer;
  const std::string good = signer.public_hex();
  const std::string padded = " \t" + upper(good) + "\n";
  struct Case {
    const char* why;
    std::vector<std::string> keys;
    std::string text;  // empty: read
  };
  const Case cases[] = {
      {"one key, blanks and upper case", {padded}, ""},
      {"two keys", {good, good}, ""},
      {"none", {}, "Invalid public key format: expected 1 or 2 release public keys, got 0"},
      {"three", {good, good, good}, "Invalid public key format: expected 1 or 2 release public keys, got 3"},
      {"odd digits", {good.substr(1)}, "Invalid public key format: Odd number of digits"},
      {"bad character", {"zz" + good.substr(2)}, "Invalid public key format: Invalid character 'z' at position 0"},
      {"short", {good.substr(2)}, "Invalid public key format: expected 32 bytes, got 31"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const std::vector<std::string_view> texts(c.keys.begin(), c.keys.end());
    const auto keys = parse_release_public_keys(texts);
    EXPECT_EQ(keys ? std::string() : keys.error().to_string(), c.text);
  }
  const auto compiled = compiled_release_key_texts();
  EXPECT_TRUE(parse_release_public_keys(compiled));
}

}  // namespace
}  // namespace tervik::update
