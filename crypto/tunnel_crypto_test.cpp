#include "crypto/tunnel_crypto.hpp"

#include <gtest/gtest.h>

#include <string>

#include "common/hex.hpp"

namespace tervik::crypto {
namespace {

using namespace wire;

constexpr std::uint64_t kCid = 0x0123456789abcdefULL;

TransportKeys fixed_keys() {
  TransportKeys k;
  for (std::size_t i = 0; i < 32; ++i) {
    k.initiator_to_responder.data()[i] = static_cast<std::uint8_t>(i);
    k.responder_to_initiator.data()[i] = static_cast<std::uint8_t>(0x80 + i);
  }
  return k;
}

// The service's state and the relay's mirror of it.
struct Pair {
  TunnelCryptoState service = TunnelCryptoState::for_initiator(kCid, fixed_keys());
  TunnelCryptoState relay = TunnelCryptoState::for_responder(kCid, fixed_keys());
};

// A frame from the relay with any inner header bytes, sealed with the relay's cipher.
Bytes relay_frame(Pair& p, std::uint64_t counter, const std::array<std::uint8_t, 8>& inner, ByteSpan payload,
                  std::uint8_t epoch = 0, std::uint64_t cid = kCid) {
  Bytes f(payload.size() + kOverhead);
  store_be64(f.data(), cid);
  f[8] = epoch;
  store_be64(f.data() + 9, counter);
  std::copy(inner.begin(), inner.end(), f.begin() + 17);
  std::copy(payload.begin(), payload.end(), f.begin() + 25);
  EXPECT_TRUE(seal_transport_packet(p.relay.send, counter, {f.data(), 17}, {f.data() + 17, 8 + payload.size()},
                                    f.data() + f.size() - 16));
  return f;
}

std::array<std::uint8_t, 8> inner(std::uint8_t byte0, std::uint8_t flags, std::uint16_t len) {
  return {byte0, flags, 0, 0, 0, 0, static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len)};
}

TEST(TunnelFrame, DataFrameLayout) {
  Pair p;
  const Bytes payload(100, 0x42);
  auto frame = make_data_frame(p.service, 1, 0x09, payload);
  ASSERT_TRUE(frame);
  ASSERT_EQ(frame->size(), 141u);
  EXPECT_EQ(to_hex({frame->data(), 17}),
            "0123456789abcdef00"
            "0000000000000000");
  EXPECT_EQ(p.service.send_counter, 1u);

  // The first nonce is all zeros: decrypt by hand with the relay's receive key and that nonce.
  Bytes f = *frame;
  const AeadNonce zero_nonce{};
  EXPECT_EQ(p.relay.receive.nonce(0), zero_nonce);
  ASSERT_TRUE(p.relay.receive.aead.open(zero_nonce, {f.data(), 17}, {f.data() + 17, 108}, f.data() + 125));
  EXPECT_EQ(to_hex({f.data() + 17, 8}),
            "1009"
            "0001"
            "0000"
            "0064");
  EXPECT_EQ(Bytes(f.begin() + 25, f.begin() + 125), payload);

  // The next frame carries counter 1 and differs in the counter bytes.
  auto second = make_data_frame(p.service, 0, 0, payload);
  ASSERT_TRUE(second);
  EXPECT_EQ(to_hex({second->data() + 9, 8}), "0000000000000001");
}

TEST(TunnelFrame, RelayDirectionUsesPrefixOne) {
  Pair p;
  AeadNonce expected{};
  expected[3] = 1;
  expected[11] = 7;
  EXPECT_EQ(p.service.receive.nonce(7), expected);
  EXPECT_EQ(p.relay.send.nonce(7), expected);
}

TEST(TunnelFrame, FrameMakers) {
  Pair p;
  const std::array<std::uint8_t, 8> ping{1, 0, 0, 0, 0, 0, 0, 42};
  struct Row {
    std::expected<Bytes, CryptoError> frame;
    std::uint8_t kind;
    std::uint16_t path_id;
    Bytes payload;
  };
  Row rows[] = {
      {make_ping_frame(p.service, 1, ping), 1, 1, Bytes(ping.begin(), ping.end())},
      {make_pong_frame(p.service, 0, ping), 2, 0, Bytes(ping.begin(), ping.end())},
      {make_keepalive_frame(p.service, 1), 3, 1, {}},
      {make_close_frame(p.service), 6, 0, {}},
  };
  for (std::uint64_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(rows[i].frame);
    auto opened = check_inbound_header(p.relay, *rows[i].frame);
    ASSERT_TRUE(opened) << to_string(opened.error());
    EXPECT_EQ(opened->kind, rows[i].kind);
    EXPECT_EQ(opened->path_id, rows[i].path_id);
    EXPECT_EQ(opened->path_flags, 0);
    EXPECT_EQ(opened->counter, i);
    EXPECT_EQ(opened->payload, rows[i].payload);
  }
}

TEST(TunnelFrame, RoundTripBothDirectionsAndInPlace) {
  Pair p;
  const Bytes game(1200, 0x17);
  auto up = make_data_frame(p.service, 0, 0x08, game);
  ASSERT_TRUE(up);
  auto at_relay = check_inbound_header(p.relay, *up);
  ASSERT_TRUE(at_relay);
  EXPECT_EQ(at_relay->payload, game);
  EXPECT_EQ(at_relay->path_flags, 0x08);
  EXPECT_EQ(at_relay->version, 1);

  std::array<std::uint8_t, 2048> buf{};
  auto n = seal_frame_into(p.relay, {0, 0, 0, 0}, game, buf);
  ASSERT_TRUE(n);
  auto view = open_frame_in_place(p.service, {buf.data(), *n});
  ASSERT_TRUE(view) << to_string(view.error());
  EXPECT_EQ(Bytes(view->payload.begin(), view->payload.end()), game);
  EXPECT_EQ(view->payload.data(), buf.data() + 25);
}

TEST(TunnelFrame, ReceiveChecksInOrderWithTheirTexts) {
  Pair p;
  const Bytes payload(100, 1);
  struct Row {
    const char* what;
    Bytes datagram;
    std::string text;
  };
  Bytes corrupt_tag = relay_frame(p, 0, inner(0x10, 0, 100), payload);
  corrupt_tag.back() ^= 1;
  Bytes bad_cid_short(40, 0);
  store_be64(bad_cid_short.data(), 7);
  Bytes epoch1 = relay_frame(p, 0, inner(0x10, 0, 100), payload, 1);
  Bytes right_header_40(40, 0);
  store_be64(right_header_40.data(), kCid);
  const Row rows[] = {
      {"16 bytes", Bytes(16, 0), "frame too short: got 16 bytes, expected at least 17 bytes"},
      {"wrong connection id before length", bad_cid_short,
       "connection id mismatch: expected 0123456789abcdef, got 0000000000000007"},
      {"epoch 1", epoch1, "key epoch mismatch: expected 0, got 1"},
      {"40 bytes", right_header_40, "frame too short: got 40 bytes, expected at least 41 bytes"},
      {"altered tag", corrupt_tag,
       "cryptographic error: AEAD decryption failed or Poly1305 authentication tag invalid"},
      {"version 2", relay_frame(p, 0, inner(0x20, 0, 100), payload),
       "protocol error: unsupported protocol version: 2 (expected 1)"},
      {"version 0 beats a reserved nibble", relay_frame(p, 0, inner(0x08, 0xF0, 100), payload),
       "protocol error: unsupported protocol version: 0 (expected 1)"},
      {"kind nibble 8", relay_frame(p, 0, inner(0x18, 0, 100), payload),
       "protocol error: reserved flags bits are non-zero: 0x08"},
      {"path flags 0x1F", relay_frame(p, 0, inner(0x10, 0x1F, 100), payload),
       "protocol error: unknown packet type: 16"},
      {"payload_len one too many", relay_frame(p, 0, inner(0x10, 0, 101), payload),
       "payload length mismatch: header specifies 101 bytes, but frame only has 100 bytes"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    const ReplayWindow before = p.service.replay;
    auto opened = check_inbound_header(p.service, r.datagram);
    ASSERT_FALSE(opened);
    EXPECT_EQ(to_string(opened.error()), r.text);
    EXPECT_EQ(p.service.replay, before);
  }
}

TEST(TunnelFrame, AlteredTagLeavesWindowSoTheRealFrameStillPasses) {
  Pair p;
  const Bytes payload(10, 3);
  const Bytes good = relay_frame(p, 77, inner(0x10, 0, 10), payload);
  Bytes bad = good;
  bad[bad.size() - 1] ^= 0x80;
  auto e = check_inbound_header(p.service, bad);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().kind, FrameError::Kind::Crypto);
  EXPECT_EQ(e.error().crypto.kind, CryptoError::Kind::DecryptionFailed);
  EXPECT_FALSE(p.service.replay.initialized());
  auto ok = check_inbound_header(p.service, good);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->counter, 77u);
  // The same frame again is a replay, found before any decryption.
  auto again = check_inbound_header(p.service, good);
  ASSERT_FALSE(again);
  EXPECT_EQ(to_string(again.error()),
            "cryptographic error: packet replay detected: counter 77 has already been received");
}

TEST(TunnelFrame, ReplayCasesThroughFrames) {
  Pair p;
  auto frame = [&](std::uint64_t c) { return relay_frame(p, c, inner(0x10, 0, 0), {}); };
  ASSERT_TRUE(check_inbound_header(p.service, frame(5000)));
  ASSERT_TRUE(check_inbound_header(p.service, frame(2953)));
  EXPECT_EQ(to_string(check_inbound_header(p.service, frame(2953)).error()),
            "cryptographic error: packet replay detected: counter 2953 has already been received");
  EXPECT_EQ(to_string(check_inbound_header(p.service, frame(2952)).error()),
            "cryptographic error: packet too old: counter 2952 is behind replay window (max seen: 5000)");
}

TEST(TunnelFrame, UnnamedKindsPassAndAreHandedOver) {
  Pair p;
  for (std::uint8_t kind : {4, 5, 7}) {
    SCOPED_TRACE(kind);
    const Bytes payload(5, kind);
    auto opened = check_inbound_header(p.service, relay_frame(p, kind, inner(0x10 | kind, 0x0F, 5), payload));
    ASSERT_TRUE(opened) << to_string(opened.error());
    EXPECT_EQ(opened->kind, kind);
    EXPECT_EQ(opened->path_flags, 0x0F);
    EXPECT_EQ(opened->payload, payload);
  }
}

TEST(TunnelFrame, OpenDatagramSkipsSessionChecks) {
  Pair p;
  const Bytes f = relay_frame(p, 9, inner(0x13, 0, 0), {}, 3, 0xFFFF);
  auto opened = open_datagram(f, p.service.receive);
  ASSERT_TRUE(opened) << to_string(opened.error());
  EXPECT_EQ(opened->kind, 3);
  EXPECT_EQ(opened->key_epoch, 3);
  EXPECT_EQ(opened->connection_id, 0xFFFFu);
  EXPECT_EQ(to_string(open_datagram(Bytes(40, 0), p.service.receive).error()),
            "frame too short: got 40 bytes, expected at least 41 bytes");
}

TEST(TunnelFrame, OversizePayloadIsRefusedButConsumesTheCounter) {
  Pair p;
  const Bytes huge(kMaxPayload + 1, 0);
  auto f = make_data_frame(p.service, 0, 0, huge);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().kind, CryptoError::Kind::DecryptionFailed);
  EXPECT_EQ(p.service.send_counter, 1u);
  EXPECT_TRUE(make_data_frame(p.service, 0, 0, Bytes(kMaxPayload, 0)));
}

}  // namespace
}  // namespace tervik::crypto
