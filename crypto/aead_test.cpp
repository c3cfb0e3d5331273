// Both ChaCha20-Poly1305 implementations against the published vector, against each other, and over a
// plaintext in two pieces split anywhere (a piece may start inside a cipher block).
#include "crypto/aead.hpp"

#include <gtest/gtest.h>

#include <string>

#include "common/hex.hpp"

namespace tervik::crypto {
namespace {

template <class T>
class Aead : public ::testing::Test {};
using Implementations = ::testing::Types<OpensslChaChaPoly, SodiumChaChaPoly>;
TYPED_TEST_SUITE(Aead, Implementations);

AeadKey test_key() {
  AeadKey key;
  for (std::size_t i = 0; i < 32; ++i) key.data()[i] = static_cast<std::uint8_t>(0x80 + i);
  return key;
}

Bytes pattern(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7);
  return b;
}

TYPED_TEST(Aead, Rfc8439AeadVector) {
  AeadKey key;
  for (std::size_t i = 0; i < 32; ++i) key.data()[i] = static_cast<std::uint8_t>(0x80 + i);
  TypeParam aead(key);
  const AeadNonce nonce{0x07, 0, 0, 0, 0x40, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47};
  const Bytes ad = *from_hex("50515253c0c1c2c3c4c5c6c7");
  const std::string text =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen "
      "would be it.";
  Bytes buf(text.begin(), text.end());
  std::array<std::uint8_t, 16> tag{};
  // Twice, to show a reused context gives the same answer.
  for (int round = 0; round < 2; ++round) {
    Bytes work = buf;
    ASSERT_TRUE(aead.seal(nonce, ad, work, tag.data()));
    EXPECT_EQ(to_hex(tag), "1ae10b594f09e26a7e902ecbd0600691");
    EXPECT_EQ(to_hex({work.data(), 16}), "d31a8d34648e60db7b86afbc53ef7ec2");
    ASSERT_TRUE(aead.open(nonce, ad, work, tag.data()));
    EXPECT_EQ(work, buf);
  }
  Bytes work = buf;
  ASSERT_TRUE(aead.seal(nonce, ad, work, tag.data()));
  tag[0] ^= 1;
  EXPECT_FALSE(aead.open(nonce, ad, work, tag.data()));
}

TYPED_TEST(Aead, PiecesSplitAnywhereSealAndOpenAsOne) {
  TypeParam aead(test_key());
  const AeadNonce nonce{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  const Bytes ad = pattern(17, 3);
  const Bytes plain = pattern(150, 9);
  Bytes whole = plain;
  std::array<std::uint8_t, 16> whole_tag{};
  ASSERT_TRUE(aead.seal(nonce, ad, whole, whole_tag.data()));
  for (const std::size_t split : {0, 1, 8, 63, 64, 65, 128, 149, 150}) {
    SCOPED_TRACE(split);
    // The outputs live apart from each other and from the inputs.
    const ByteSpan in1(plain.data(), split), in2(plain.data() + split, plain.size() - split);
    Bytes out1(split), out2(plain.size() - split);
    std::array<std::uint8_t, 16> tag{};
    ASSERT_TRUE(aead.seal_to(nonce, ad, in1, out1.data(), in2, out2.data(), tag.data()));
    Bytes joined = out1;
    joined.insert(joined.end(), out2.begin(), out2.end());
    EXPECT_EQ(joined, whole);
    EXPECT_EQ(tag, whole_tag);

    Bytes back1(split), back2(plain.size() - split);
    ASSERT_TRUE(aead.open_to(nonce, ad, out1, back1.data(), out2, back2.data(), tag.data()));
    Bytes back = back1;
    back.insert(back.end(), back2.begin(), back2.end());
    EXPECT_EQ(back, plain);

    Bytes& later = out2.empty() ? out1 : out2;
    later.back() ^= 0x80;
    EXPECT_FALSE(aead.open_to(nonce, ad, out1, back1.data(), out2, back2.data(), tag.data()));
  }
}

TYPED_TEST(Aead, UnkeyedOrMovedFromRefusesWork) {
  const AeadNonce nonce{};
  Bytes buf(32, 1);
  std::array<std::uint8_t, 16> tag{};
  TypeParam unkeyed;
  EXPECT_FALSE(unkeyed.keyed());
  EXPECT_FALSE(unkeyed.seal(nonce, {}, buf, tag.data()));
  TypeParam keyed(test_key());
  TypeParam taken(std::move(keyed));
  EXPECT_TRUE(taken.seal(nonce, {}, buf, tag.data()));
  EXPECT_FALSE(keyed.keyed());  // NOLINT(bugprone-use-after-move): the moved-from state is the point
  EXPECT_FALSE(keyed.open(nonce, {}, buf, tag.data()));
  EXPECT_TRUE(taken.open(nonce, {}, buf, tag.data()));
}

TEST(AeadInterop, EachOpensWhatTheOtherSealed) {
  OpensslChaChaPoly openssl(test_key());
  SodiumChaChaPoly sodium(test_key());
  for (const std::size_t n : {0, 1, 64, 200, 1200}) {
    SCOPED_TRACE(n);
    AeadNonce nonce{};
    nonce[11] = static_cast<std::uint8_t>(n);
    const Bytes ad = pattern(n % 23, 5), plain = pattern(n, 1);
    std::array<std::uint8_t, 16> t1{}, t2{};
    Bytes a = plain, b = plain;
    ASSERT_TRUE(openssl.seal(nonce, ad, a, t1.data()));
    ASSERT_TRUE(sodium.seal(nonce, ad, b, t2.data()));
    EXPECT_EQ(a, b);
    EXPECT_EQ(t1, t2);
    ASSERT_TRUE(sodium.open(nonce, ad, a, t1.data()));
    ASSERT_TRUE(openssl.open(nonce, ad, b, t2.data()));
    EXPECT_EQ(a, plain);
    EXPECT_EQ(b, plain);
  }
}

}  // namespace
}  // namespace tervik::crypto
