#pragma once
// The error value of the relay QUIC helpers: an opaque text. Callers log or convert it and never branch on it.
#include <string>
#include <string_view>

namespace tervik::quic {

struct QuicError {
  std::string text;

  [[nodiscard]] static QuicError of(std::string_view t) { return QuicError{std::string(t)}; }
  friend bool operator==(const QuicError&, const QuicError&) = default;
};

/// Fixed texts this layer reports itself.
namespace texts {
inline constexpr std::string_view kDeclined = "relay declined the session";
inline constexpr std::string_view kGrantTooLarge = "session grant too large";
inline constexpr std::string_view kAdmissionTimeout = "QUIC session admission timeout";
inline constexpr std::string_view kRenewalTimeout = "session renewal timeout";
inline constexpr std::string_view kWrongProtocol = "relay does not speak tervik-game-dgram/2";
inline constexpr std::string_view kPinMismatch = "relay certificate pin mismatch";
inline constexpr std::string_view kNoDatagrams = "datagrams unavailable";
inline constexpr std::string_view kMissingIdentity = "missing mTLS identity";
inline constexpr std::string_view kEmptyIdentity = "empty mTLS identity";
inline constexpr std::string_view kEmptyPeerCa = "empty peer CA";
inline constexpr std::string_view kTooManyProbes = "too many outstanding probes";
inline constexpr std::string_view kStreamTooLong = "stream reply exceeds the read limit";
inline constexpr std::string_view kBeforeUnixEpoch = "system time before the Unix epoch";
}  // namespace texts

}  // namespace tervik::quic
