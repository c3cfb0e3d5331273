#include "crypto/noise_handshake.hpp"

#include <gtest/gtest.h>

#include <string>

#include "common/hex.hpp"
#include "crypto/aead.hpp"
#include "crypto/keypair.hpp"

namespace tervik::crypto {
namespace {

Bytes hex(std::string_view s) {
  auto b = from_hex(s);
  EXPECT_TRUE(b.has_value()) << s;
  return b.value_or(Bytes{});
}
Secret<32> secret(std::string_view s) {
  Secret<32> k;
  EXPECT_TRUE(from_hex_into(s, k.span()));
  return k;
}

// Published known-answer vector for Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s (the cacophony vector set as
// shipped with the snow test suite). Messages 3 to 6 are transport messages under the split keys.
struct Vector {
  const char* prologue = "4a6f686e2047616c74";
  const char* psk = "54686973206973206d7920417573747269616e20706572737065637469766521";
  const char* init_static = "e61ef9919cde45dd5f82166404bd08e38bceb5dfdfded0a34c8df7ed542214d1";
  const char* init_ephemeral = "893e28b9dc6ca8d611ab664754b8ceb7bac5117349a4439a6b0569da977c464a";
  const char* init_remote_static = "31e0303fd6418d2f8c0e78b91f22e8caed0fbe48656dcf4767e4834f701b8f62";
  const char* resp_static = "4a3acbfdb163dec651dfa3194dece676d437029c62a408b4c5ea9114246e4893";
  const char* resp_ephemeral = "bbdb4cdbd309f1a1f2e1456967fe288cadd6f712d65dc7b7793d5e63da6b375b";
  const char* handshake_hash = "f5191b875290abcd41347ac3622d9679688a7e980229cb937ef748336cfde0e5";
  struct Message {
    const char* payload;
    const char* ciphertext;
  };
  Message messages[6] = {
      {"4c756477696720766f6e204d69736573",
       "ca35def5ae56cec33dc2036731ab14896bc4c75dbb07a61f879f8e3afa4c7944001e21de9f98ddd8e2ad57527207feb56253c9c94a9e"
       "496782ecfcb2a75fbcaf1b52948cc48daefe660c62119ab5000980c84831215f2441eba616548e832985464cf17e51ee93109008399a"
       "21f7e13f"},
      {"4d757272617920526f746862617264",
       "95ebc60d2b1fa672c1f46a8aa265ef51bfe38e7ccb39ec5be34069f144808843cb765f2caef0751b8f007572dab0322217755c0632f3"
       "65717edbf34d33e87a"},
      {"462e20412e20486179656b", "8153ca9833bc3c1b91a7e66e5f4d4f5b59bf9e64c2f20d15f0bba7"},
      {"4361726c204d656e676572", "07af0c9c86e1b4e80f36b04ff7688d51141af3debd0332f0a705ef"},
      {"4a65616e2d426170746973746520536179", "6ab1467c0448cc78394494abaaf23afce0e234315d6e2624dcbfa8a21c1c4d073d"},
      {"457567656e2042f6686d20766f6e2042617765726b",
       "dfc346c0d2296ae6cf1acf6f12b8456a1dba228cf8d8b774aacf1c47fc53aa80ebc7a4c292"},
  };
};

// Noise transport encryption (nonce: 4 zero bytes, counter little-endian; empty associated data).
Bytes noise_transport_encrypt(const Secret<32>& key, std::uint64_t n, ByteSpan plain) {
  ChaChaPoly aead(AeadKey(key.bytes()));
  AeadNonce nonce{};
  store_le64(nonce.data() + 4, n);
  Bytes out(plain.size() + kAeadTag);
  EXPECT_TRUE(aead.seal_to(nonce, {}, plain, out.data(), out.data() + plain.size()));
  return out;
}

TEST(NoiseHandshake, MatchesPublishedVector) {
  const Vector v;
  const Bytes prologue = hex(v.prologue);
  const Secret<32> init_static = secret(v.init_static), resp_static = secret(v.resp_static);
  ASSERT_EQ(to_hex(derive_public_key(resp_static).public_key()), v.init_remote_static);

  auto init = NoiseHandshake::initiator(init_static.span(), hex(v.init_remote_static), hex(v.psk), prologue);
  auto resp = NoiseHandshake::responder(resp_static.span(), prologue);
  ASSERT_TRUE(init && resp);
  init->set_ephemeral_for_test(secret(v.init_ephemeral));
  resp->set_ephemeral_for_test(secret(v.resp_ephemeral));

  std::array<std::uint8_t, 1024> msg{}, payload{};
  // -> e, es, s, ss
  auto n = init->write_message(hex(v.messages[0].payload), msg);
  ASSERT_TRUE(n) << to_string(n.error());
  EXPECT_EQ(to_hex({msg.data(), *n}), v.messages[0].ciphertext);
  auto p = resp->read_message({msg.data(), *n}, payload);
  ASSERT_TRUE(p) << to_string(p.error());
  EXPECT_EQ(to_hex({payload.data(), *p}), v.messages[0].payload);
  EXPECT_EQ(resp->remote_static(), derive_public_key(init_static).public_key());
  // <- e, ee, se, psk
  ASSERT_TRUE(resp->set_psk(hex(v.psk)));
  n = resp->write_message(hex(v.messages[1].payload), msg);
  ASSERT_TRUE(n) << to_string(n.error());
  EXPECT_EQ(to_hex({msg.data(), *n}), v.messages[1].ciphertext);
  p = init->read_message({msg.data(), *n}, payload);
  ASSERT_TRUE(p) << to_string(p.error());
  EXPECT_EQ(to_hex({payload.data(), *p}), v.messages[1].payload);

  // The set's "handshake_hash" is the final h of the handshake; both sides reach it.
  EXPECT_EQ(to_hex(init->handshake_hash()), v.handshake_hash);
  EXPECT_EQ(to_hex(resp->handshake_hash()), v.handshake_hash);

  auto ik = split_transport_keys(*init);
  auto rk = split_transport_keys(*resp);
  ASSERT_TRUE(ik && rk);
  EXPECT_EQ(ik->initiator_to_responder, rk->initiator_to_responder);
  EXPECT_EQ(ik->responder_to_initiator, rk->responder_to_initiator);
  // Transport messages alternate initiator, responder, initiator, responder.
  for (int i = 2; i < 6; ++i) {
    SCOPED_TRACE(i);
    const bool from_initiator = i % 2 == 0;
    const Secret<32>& key = from_initiator ? ik->initiator_to_responder : ik->responder_to_initiator;
    EXPECT_EQ(to_hex(noise_transport_encrypt(key, static_cast<std::uint64_t>((i - 2) / 2), hex(v.messages[i].payload))),
              v.messages[i].ciphertext);
  }
}

struct Parties {
  Secret<32> client = Secret<32>::random(), relay = Secret<32>::random(), psk = Secret<32>::random();
  PublicKey relay_public = derive_public_key(relay).public_key();
};

TEST(NoiseHandshake, MessageOneCarriesConnectionIdAndToken) {
  const Parties p;
  struct Row {
    std::size_t token_len;
    std::size_t message_len;
  };
  for (const Row row : {Row{0, 104}, Row{16, 120}}) {
    SCOPED_TRACE(row.token_len);
    const Bytes token(row.token_len, 0xAB);
    auto init = build_noise_handshake(p.client.span(), p.relay_public, p.psk.span(), 1, token);
    ASSERT_TRUE(init) << to_string(init.error());
    EXPECT_EQ(init->message.size(), row.message_len);
    EXPECT_EQ(init->connection_id, 1u);

    auto resp = NoiseHandshake::responder(p.relay.span());
    ASSERT_TRUE(resp);
    std::array<std::uint8_t, 1024> payload{};
    auto n = resp->read_message(init->message, payload);
    ASSERT_TRUE(n);
    Bytes expected = hex("0000000000000001");
    expected.insert(expected.end(), token.begin(), token.end());
    EXPECT_EQ(Bytes(payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(*n)), expected);
  }
}

TEST(NoiseHandshake, FullExchangeAgreesAndReplyIs48Bytes) {
  const Parties p;
  auto init = build_noise_handshake(p.client.span(), p.relay_public, p.psk.span(), 7, {});
  ASSERT_TRUE(init);
  // Splitting before the reply fails.
  auto early = split_transport_keys(init->state);
  ASSERT_FALSE(early);
  EXPECT_EQ(to_string(early.error()), "handshake not completed: session is not in transport state");

  auto resp = NoiseHandshake::responder(p.relay.span());
  std::array<std::uint8_t, 1024> buf{}, reply{};
  ASSERT_TRUE(resp->read_message(init->message, buf));
  ASSERT_TRUE(resp->set_psk(p.psk.span()));
  auto n = resp->write_message({}, reply);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 48u);
  auto done = read_noise_reply(std::move(init->state), {reply.data(), *n});
  ASSERT_TRUE(done) << to_string(done.error());
  auto ik = split_transport_keys(*done);
  auto rk = split_transport_keys(*resp);
  ASSERT_TRUE(ik && rk);
  EXPECT_EQ(ik->initiator_to_responder, rk->initiator_to_responder);
  EXPECT_EQ(ik->responder_to_initiator, rk->responder_to_initiator);
  EXPECT_FALSE(ik->initiator_to_responder == ik->responder_to_initiator);
}

TEST(NoiseHandshake, FreshEphemeralEveryMessageOne) {
  const Parties p;
  auto a = build_noise_handshake(p.client.span(), p.relay_public, p.psk.span(), 1, {});
  auto b = build_noise_handshake(p.client.span(), p.relay_public, p.psk.span(), 1, {});
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->message, b->message);
}

TEST(NoiseHandshake, ReplyUnderAnotherPskFailsAndGivesNoKeys) {
  const Parties p;
  auto init = build_noise_handshake(p.client.span(), p.relay_public, p.psk.span(), 1, {});
  auto resp = NoiseHandshake::responder(p.relay.span());
  std::array<std::uint8_t, 1024> buf{}, reply{};
  ASSERT_TRUE(resp->read_message(init->message, buf));
  ASSERT_TRUE(resp->set_psk(Secret<32>::random().span()));
  auto n = resp->write_message({}, reply);
  ASSERT_TRUE(n);
  auto done = read_noise_reply(std::move(init->state), {reply.data(), *n});
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().kind, FrameError::Kind::Crypto);
  EXPECT_EQ(done.error().crypto.kind, CryptoError::Kind::Noise);
  EXPECT_TRUE(to_string(done.error()).starts_with("cryptographic error: noise protocol error: "))
      << to_string(done.error());
}

TEST(NoiseHandshake, MalformedRepliesFail) {
  const Parties p;
  for (std::size_t len : {0u, 47u, 49u, 2000u}) {
    SCOPED_TRACE(len);
    auto init = build_noise_handshake(p.client.span(), p.relay_public, p.psk.span(), 1, {});
    const Bytes reply(len, 0x5A);
    EXPECT_FALSE(read_noise_reply(std::move(init->state), reply));
  }
}

TEST(NoiseHandshake, KeyLengthErrorsInArgumentOrder) {
  const Bytes k32(32, 1), k31(31, 1), k33(33, 1);
  struct Row {
    Bytes priv, relay, psk;
    std::size_t reported;
    const char* text;
  };
  const Row rows[] = {
      {k32, k31, k32, 31, "invalid key length: expected 32 bytes, got 31"},
      {k33, k32, k31, 33, "invalid key length: expected 32 bytes, got 33"},  // private key reported first
      {k32, k32, Bytes{}, 0, "invalid key length: expected 32 bytes, got 0"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    auto e = build_noise_initiator(r.priv, r.relay, r.psk);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error(), CryptoError::invalid_key_length(32, r.reported));
    EXPECT_EQ(to_string(e.error()), r.text);
    auto m = build_noise_handshake(r.priv, r.relay, r.psk, 1, {});
    ASSERT_FALSE(m);
    EXPECT_EQ(to_string(m.error()), std::string("cryptographic error: ") + r.text);
  }
}

TEST(NoiseHandshake, TokenTooLongForOneMessageFails) {
  const Parties p;
  auto m = build_noise_handshake(p.client.span(), p.relay_public, p.psk.span(), 1, Bytes(1024 - 104 + 1, 0));
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().crypto.kind, CryptoError::Kind::Noise);
  EXPECT_TRUE(build_noise_handshake(p.client.span(), p.relay_public, p.psk.span(), 1, Bytes(1024 - 104, 0)));
}

TEST(NoiseHandshake, LowOrderRelayKeyIsRefused) {
  const Parties p;
  const Bytes zero_point(32, 0);
  auto m = build_noise_handshake(p.client.span(), zero_point, p.psk.span(), 1, {});
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().crypto.kind, CryptoError::Kind::Noise);
}

}  // namespace
}  // namespace tervik::crypto
