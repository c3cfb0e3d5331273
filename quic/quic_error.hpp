#pragma once
// The error value of the relay QUIC helpers: a kind that callers branch on (through classify), and the
// English text that logs and replies show. A kind either has one fixed text, or carries the text of what
// failed underneath it (the TLS or QUIC library, a file, the peer's close reason).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tervik::quic {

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
inline constexpr std::string_view kClockUnavailable = "system time unavailable";
inline constexpr std::string_view kPayloadTooLarge = "datagram payload too large";
inline constexpr std::string_view kDatagramTooLarge = "datagram too large";
inline constexpr std::string_view kPeerWithoutDatagrams = "datagrams not supported by peer";
inline constexpr std::string_view kNotEstablished = "connection not established";
inline constexpr std::string_view kStreamFinished = "stream already finished";
inline constexpr std::string_view kOutOfMemory = "out of memory";
inline constexpr std::string_view kTlsConfigUnusable = "TLS configuration unusable for QUIC";
inline constexpr std::string_view kConnectionDropped = "connection dropped";
inline constexpr std::string_view kIdleTimeout = "connection idle timeout";
inline constexpr std::string_view kHandshakeTimeout = "handshake timeout";
inline constexpr std::string_view kConnectionClosed = "connection closed";
inline constexpr std::string_view kStreamClosed = "stream closed";
inline constexpr std::string_view kNoClientConfig = "no client configuration";
inline constexpr std::string_view kNoServerCredentials = "server credentials missing";
inline constexpr std::string_view kSocketNotOpen = "socket is not open";
}  // namespace texts

enum class QuicErrorKind : std::uint8_t {
  // Fixed texts (texts::k<Kind>); they come first, before Cancelled.
  Declined,
  GrantTooLarge,
  AdmissionTimeout,
  RenewalTimeout,
  WrongProtocol,
  PinMismatch,
  NoDatagrams,
  MissingIdentity,
  EmptyIdentity,
  EmptyPeerCa,
  TooManyProbes,
  StreamTooLong,
  BeforeUnixEpoch,
  ClockUnavailable,
  PayloadTooLarge,
  DatagramTooLarge,
  PeerWithoutDatagrams,
  NotEstablished,
  StreamFinished,
  OutOfMemory,
  TlsConfigUnusable,
  ConnectionDropped,
  IdleTimeout,
  HandshakeTimeout,
  ConnectionClosed,
  StreamClosed,
  NoClientConfig,
  NoServerCredentials,
  SocketNotOpen,
  // Texts made where the error arises.
  Cancelled,            // "<operation> cancelled"
  ClosedByPeer,         // "closed by peer: ..."
  ClosedLocally,        // "closed locally: <reason>"
  HandshakeFailed,      // "TLS handshake failed: <alert>"
  CertificateRejected,  // "peer certificate rejected...", "relay certificate does not name <ip>"
  StreamReset,          // "stream reset (code <n>)"
  Tls,                  // the TLS library's text
  Transport,            // the QUIC library's text ("QUIC error: ..." when it closed the connection)
  File,                 // "cannot open <path>: ...", "no certificate in <path>", ...
  Socket,               // the system's text for a failed socket operation
  Other,                // a text from outside this layer (test doubles)
};

/// What a caller does about an error.
enum class QuicErrorClass : std::uint8_t {
  Refused,    // the relay answered and said no, or is not the relay we want: try another relay
  Lost,       // the connection failed, timed out or ended: the session is gone; retry later
  Local,      // our own settings, files or input are unusable: a retry gives the same answer
  Cancelled,  // the caller cancelled the operation: nothing to report
};

[[nodiscard]] QuicErrorClass classify(QuicErrorKind kind) noexcept;

/// The fixed text of a kind; nullopt for the kinds whose text is made where the error arises.
[[nodiscard]] std::optional<std::string_view> fixed_text(QuicErrorKind kind) noexcept;

struct QuicError {
  QuicErrorKind kind = QuicErrorKind::Other;
  /// The English text, exactly as logs and replies show it.
  std::string text;

  /// A kind with a fixed text.
  [[nodiscard]] static QuicError of(QuicErrorKind k);
  /// A kind whose text is made where it arises.
  [[nodiscard]] static QuicError with(QuicErrorKind k, std::string text) { return QuicError{k, std::move(text)}; }
  /// The error a text stands for: a fixed text gives its kind, any other text is Other. For test doubles
  /// that speak in texts; this layer names its kinds.
  [[nodiscard]] static QuicError of(std::string_view text);

  [[nodiscard]] QuicErrorClass error_class() const noexcept { return classify(kind); }
  friend bool operator==(const QuicError&, const QuicError&) = default;
};

}  // namespace tervik::quic
