#include "crypto/crypto_error.hpp"

#include <gtest/gtest.h>

namespace tervik::crypto {
namespace {

// The debug form names the variant and its fields, and leaves the display text (which the IPC replies carry)
// as it was.
TEST(CryptoErrors, DebugFormsAndTexts) {
  struct Row {
    FrameError error;
    const char* debug;
    const char* text;
  };
  const Row rows[] = {
      {FrameError::frame_too_short(3, 17), "FrameTooShort { actual: 3, min: 17 }",
       "frame too short: got 3 bytes, expected at least 17 bytes"},
      {FrameError::payload_length_mismatch(40, 12), "PayloadLengthMismatch { specified: 40, available: 12 }",
       "payload length mismatch: header specifies 40 bytes, but frame only has 12 bytes"},
      {FrameError::connection_id_mismatch(0x1f, 0x20), "ConnectionIdMismatch { expected: 31, actual: 32 }",
       "connection id mismatch: expected 000000000000001f, got 0000000000000020"},
      {FrameError::key_epoch_mismatch(1, 2), "KeyEpochMismatch { expected: 1, actual: 2 }",
       "key epoch mismatch: expected 1, got 2"},
      {FrameError::malformed_capsule("length \"9\" past end"), R"(MalformedCapsule("length \"9\" past end"))",
       "malformed capsule: length \"9\" past end"},
      {FrameError::from_protocol(ProtocolError{ProtocolError::UnsupportedVersion{3}}),
       "Protocol(UnsupportedVersion(3))", "protocol error: unsupported protocol version: 3 (expected 1)"},
      {FrameError::from_crypto(CryptoError::decryption_failed()), "Crypto(DecryptionFailed)",
       "cryptographic error: AEAD decryption failed or Poly1305 authentication tag invalid"},
      {FrameError::from_crypto(CryptoError::replay_too_old(2952, 5000)),
       "Crypto(ReplayTooOld { counter: 2952, max_counter: 5000 })",
       "cryptographic error: packet too old: counter 2952 is behind replay window (max seen: 5000)"},
      {FrameError::from_crypto(CryptoError::replay_duplicate(7)), "Crypto(ReplayDuplicate { counter: 7 })",
       "cryptographic error: packet replay detected: counter 7 has already been received"},
      {FrameError::from_crypto(CryptoError::noise("bad tag")), R"(Crypto(Noise("bad tag")))",
       "cryptographic error: noise protocol error: bad tag"},
      {FrameError::from_crypto(CryptoError::invalid_key_length(32, 31)),
       "Crypto(InvalidKeyLength { expected: 32, actual: 31 })",
       "cryptographic error: invalid key length: expected 32 bytes, got 31"},
      {FrameError::from_crypto(CryptoError::handshake_incomplete()), "Crypto(HandshakeIncomplete)",
       "cryptographic error: handshake not completed: session is not in transport state"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.debug);
    EXPECT_EQ(debug(row.error), row.debug);
    EXPECT_EQ(to_string(row.error), row.text);
  }
}

}  // namespace
}  // namespace tervik::crypto
