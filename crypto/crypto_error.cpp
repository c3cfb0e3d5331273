#include "crypto/crypto_error.hpp"

#include <fmt/format.h>

namespace tervik::crypto {

std::string to_string(const CryptoError& e) {
  using K = CryptoError::Kind;
  switch (e.kind) {
    case K::ReplayDuplicate:
      return fmt::format("packet replay detected: counter {} has already been received", e.counter);
    case K::ReplayTooOld:
      return fmt::format("packet too old: counter {} is behind replay window (max seen: {})", e.counter, e.max_counter);
    case K::Noise:
      return fmt::format("noise protocol error: {}", e.text);
    case K::DecryptionFailed:
      return "AEAD decryption failed or Poly1305 authentication tag invalid";
    case K::InvalidKeyLength:
      return fmt::format("invalid key length: expected {} bytes, got {}", e.expected, e.actual);
    case K::HandshakeIncomplete:
      return "handshake not completed: session is not in transport state";
  }
  return {};
}

std::string to_string(const FrameError& e) {
  using K = FrameError::Kind;
  switch (e.kind) {
    case K::Protocol:
      return fmt::format("protocol error: {}", e.protocol.text());
    case K::Crypto:
      return fmt::format("cryptographic error: {}", to_string(e.crypto));
    case K::FrameTooShort:
      return fmt::format("frame too short: got {} bytes, expected at least {} bytes", e.a, e.b);
    case K::PayloadLengthMismatch:
      return fmt::format("payload length mismatch: header specifies {} bytes, but frame only has {} bytes", e.a, e.b);
    case K::ConnectionIdMismatch:
      return fmt::format("connection id mismatch: expected {:016x}, got {:016x}", e.a, e.b);
    case K::KeyEpochMismatch:
      return fmt::format("key epoch mismatch: expected {}, got {}", e.a, e.b);
    case K::MalformedCapsule:
      return fmt::format("malformed capsule: {}", e.text);
  }
  return {};
}

std::string debug(const CryptoError& e) {
  using K = CryptoError::Kind;
  switch (e.kind) {
    case K::ReplayDuplicate:
      return fmt::format("ReplayDuplicate {{ counter: {} }}", e.counter);
    case K::ReplayTooOld:
      return fmt::format("ReplayTooOld {{ counter: {}, max_counter: {} }}", e.counter, e.max_counter);
    case K::Noise:
      return fmt::format("Noise({:?})", e.text);
    case K::DecryptionFailed:
      return "DecryptionFailed";
    case K::InvalidKeyLength:
      return fmt::format("InvalidKeyLength {{ expected: {}, actual: {} }}", e.expected, e.actual);
    case K::HandshakeIncomplete:
      return "HandshakeIncomplete";
  }
  return {};
}

std::string debug(const FrameError& e) {
  using K = FrameError::Kind;
  switch (e.kind) {
    case K::Protocol:
      return fmt::format("Protocol({})", e.protocol.debug());
    case K::Crypto:
      return fmt::format("Crypto({})", debug(e.crypto));
    case K::FrameTooShort:
      return fmt::format("FrameTooShort {{ actual: {}, min: {} }}", e.a, e.b);
    case K::PayloadLengthMismatch:
      return fmt::format("PayloadLengthMismatch {{ specified: {}, available: {} }}", e.a, e.b);
    case K::ConnectionIdMismatch:
      return fmt::format("ConnectionIdMismatch {{ expected: {}, actual: {} }}", e.a, e.b);
    case K::KeyEpochMismatch:
      return fmt::format("KeyEpochMismatch {{ expected: {}, actual: {} }}", e.a, e.b);
    case K::MalformedCapsule:
      return fmt::format("MalformedCapsule({:?})", e.text);
  }
  return {};
}

}  // namespace tervik::crypto
