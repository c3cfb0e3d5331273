#include "crypto/keypair.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "common/hex.hpp"

namespace tervik::crypto {
namespace {

std::array<std::uint8_t, 32> key_from_hex(std::string_view hex) {
  std::array<std::uint8_t, 32> out{};
  EXPECT_TRUE(from_hex_into(hex, out)) << hex;
  return out;
}

std::string decimal_list(const std::array<std::uint8_t, 32>& bytes) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0) out += ", ";
    out += std::to_string(bytes[i]);
  }
  return out;
}

TEST(Keypair, DerivesRfc7748PublicKeys) {
  struct Row {
    const char* who;
    const char* private_hex;
    const char* public_hex;
  };
  const Row rows[] = {
      {"alice", "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a",
       "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"},
      {"bob", "5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb",
       "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.who);
    const Keypair pair = derive_public_key(key_from_hex(r.private_hex));
    EXPECT_EQ(to_hex(pair.public_key()), r.public_hex);
    EXPECT_EQ(to_hex(pair.private_key().span()), r.private_hex);
  }
}

TEST(Keypair, KeepsPrivateKeyUnclampedButDerivesFromClampedScalar) {
  std::array<std::uint8_t, 32> raw;
  raw.fill(0xff);
  std::array<std::uint8_t, 32> clamped = raw;
  clamped[0] &= 248;
  clamped[31] &= 127;
  clamped[31] |= 64;
  const Keypair from_raw = derive_public_key(raw);
  const Keypair from_clamped = derive_public_key(clamped);
  EXPECT_EQ(from_raw.private_key().bytes(), raw);
  EXPECT_EQ(from_raw.public_key(), from_clamped.public_key());
  EXPECT_FALSE(from_raw == from_clamped);
}

TEST(Keypair, GeneratesFreshConsistentPairs) {
  auto a = generate_static_keypair();
  auto b = generate_static_keypair();
  ASSERT_TRUE(a.has_value()) << a.error();
  ASSERT_TRUE(b.has_value()) << b.error();
  EXPECT_NE(a->public_key(), b->public_key());
  EXPECT_EQ(derive_public_key(a->private_key()), *a);
}

TEST(Keypair, PrintedFormNeverShowsPrivateHalf) {
  const auto priv = key_from_hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const Keypair pair = derive_public_key(priv);
  const std::string text = debug_string(pair);
  EXPECT_EQ(text, "Keypair { public: [" + decimal_list(pair.public_key()) + "], private: \"[REDACTED]\" }");
  EXPECT_EQ(fmt::format("{}", pair), text);
  std::ostringstream os;
  os << pair;
  EXPECT_EQ(os.str(), text);
  EXPECT_EQ(text.find(decimal_list(priv)), std::string::npos);
  EXPECT_EQ(text.find(to_hex(priv)), std::string::npos);
}

TEST(Keypair, WipeZeroesAllSixtyFourBytes) {
  Keypair pair = derive_public_key(key_from_hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb"));
  pair.wipe_key_material();
  EXPECT_EQ(pair.public_key(), PublicKey{});
  EXPECT_EQ(pair.private_key().bytes(), PublicKey{});
}

}  // namespace
}  // namespace tervik::crypto
