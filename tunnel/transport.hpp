#pragma once
// Shared pieces of the port-443 fallback transports: their error value and the handshake inputs.
#include <chrono>
#include <cstdint>
#include <expected>
#include <string>

#include "common/bytes.hpp"
#include "crypto/noise_handshake.hpp"

namespace tervik::tunnel {

/// Errors of the fallback transports. `text` is the full fixed text, e.g. "MASQUE send error: {}".
struct TransportError {
  enum class Kind : std::uint8_t {
    Open,       // the transport could not be opened (WebSocket: the caller goes on with MASQUE)
    Send,       // a write failed
    Receive,    // a read failed
    Timeout,    // no usable reply before the handshake time-out (also: stream ended, other message)
    Handshake,  // message 1 could not be built, or the reply did not complete the handshake
  };
  Kind kind;
  std::string text;
};

/// What a fallback handshake needs; the views must outlive the call.
struct HandshakeInputs {
  ByteSpan static_private;
  ByteSpan relay_public;
  ByteSpan psk;
  std::uint64_t connection_id = 0;
  ByteSpan session_token;
};

/// Reads that fail this many times in a row mean the stream is gone, whatever the error says.
inline constexpr int kMaxConsecutiveReadErrors = 3;
/// Stream reads use chunks of this size.
inline constexpr std::size_t kStreamReadChunk = 4096;
/// Receive buffers of the session loop hold one frame of at most this size.
inline constexpr std::size_t kMaxReceiveFrame = 65'535;

}  // namespace tervik::tunnel

namespace tervik::tunnel {

/// A fresh message 1. Errors: Handshake with the frame error's text.
[[nodiscard]] std::expected<crypto::HandshakeInit, TransportError> start_handshake(const HandshakeInputs& inputs);
/// Reads the reply and splits. Errors: Handshake with the frame or crypto error's text.
[[nodiscard]] std::expected<crypto::TransportKeys, TransportError> finish_handshake(crypto::HandshakeInit init,
                                                                                    ByteSpan reply);

}  // namespace tervik::tunnel
