#pragma once
// Errors of packet protection and of the checks a received tunnel frame must pass, with their fixed texts.
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "crypto/packet_header.hpp"

namespace tervik::crypto {

/// Errors of packet protection and of the handshake.
struct CryptoError {
  enum class Kind : std::uint8_t {
    ReplayDuplicate,      // counter
    ReplayTooOld,         // counter, max_counter
    Noise,                // text
    DecryptionFailed,     //
    InvalidKeyLength,     // expected, actual
    HandshakeIncomplete,  //
  };
  Kind kind = Kind::DecryptionFailed;
  std::uint64_t counter = 0;
  std::uint64_t max_counter = 0;
  std::size_t expected = 0;
  std::size_t actual = 0;
  std::string text;

  static CryptoError replay_duplicate(std::uint64_t c) { return {Kind::ReplayDuplicate, c, 0, 0, 0, {}}; }
  static CryptoError replay_too_old(std::uint64_t c, std::uint64_t max) {
    return {Kind::ReplayTooOld, c, max, 0, 0, {}};
  }
  static CryptoError noise(std::string t) { return {Kind::Noise, 0, 0, 0, 0, std::move(t)}; }
  static CryptoError decryption_failed() { return {Kind::DecryptionFailed, 0, 0, 0, 0, {}}; }
  static CryptoError invalid_key_length(std::size_t expected, std::size_t actual) {
    return {Kind::InvalidKeyLength, 0, 0, expected, actual, {}};
  }
  static CryptoError handshake_incomplete() { return {Kind::HandshakeIncomplete, 0, 0, 0, 0, {}}; }

  friend bool operator==(const CryptoError&, const CryptoError&) = default;
};

/// Errors of the checks on a received frame (and of capsule streams, which carry frames).
struct FrameError {
  enum class Kind : std::uint8_t {
    Protocol,               // protocol: an error of the 8-byte inner header
    Crypto,                 // crypto
    FrameTooShort,          // actual, min
    PayloadLengthMismatch,  // specified, available
    ConnectionIdMismatch,   // expected, actual
    KeyEpochMismatch,       // expected, actual
    MalformedCapsule,       // text
  };
  Kind kind = Kind::FrameTooShort;
  ProtocolError protocol{};
  CryptoError crypto{};
  std::uint64_t a = 0;  // actual / specified / expected, per kind (see the accessors)
  std::uint64_t b = 0;  // min / available / actual
  std::string text;

  static FrameError from_protocol(ProtocolError e) { return {Kind::Protocol, std::move(e), {}, 0, 0, {}}; }
  static FrameError from_crypto(CryptoError e) { return {Kind::Crypto, {}, std::move(e), 0, 0, {}}; }
  static FrameError frame_too_short(std::size_t actual, std::size_t min) {
    return {Kind::FrameTooShort, {}, {}, actual, min, {}};
  }
  static FrameError payload_length_mismatch(std::size_t specified, std::size_t available) {
    return {Kind::PayloadLengthMismatch, {}, {}, specified, available, {}};
  }
  static FrameError connection_id_mismatch(std::uint64_t expected, std::uint64_t actual) {
    return {Kind::ConnectionIdMismatch, {}, {}, expected, actual, {}};
  }
  static FrameError key_epoch_mismatch(std::uint8_t expected, std::uint8_t actual) {
    return {Kind::KeyEpochMismatch, {}, {}, expected, actual, {}};
  }
  static FrameError malformed_capsule(std::string t) { return {Kind::MalformedCapsule, {}, {}, 0, 0, std::move(t)}; }
};

/// The fixed texts, e.g. "packet too old: counter 2952 is behind replay window (max seen: 5000)".
[[nodiscard]] std::string to_string(const CryptoError& e);
[[nodiscard]] std::string to_string(const FrameError& e);

/// The debug forms: the variant name with its fields, e.g. "ReplayTooOld { counter: 2952, max_counter: 5000 }"
/// and "Crypto(DecryptionFailed)".
[[nodiscard]] std::string debug(const CryptoError& e);
[[nodiscard]] std::string debug(const FrameError& e);

}  // namespace tervik::crypto
