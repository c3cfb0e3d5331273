#include "quic/quic_error.hpp"

namespace tervik::quic {

QuicErrorClass classify(QuicErrorKind kind) noexcept {
  using K = QuicErrorKind;
  switch (kind) {
    case K::Declined:
    case K::GrantTooLarge:
    case K::WrongProtocol:
    case K::PinMismatch:
    case K::NoDatagrams:
    case K::PeerWithoutDatagrams:
    case K::CertificateRejected:
    case K::HandshakeFailed:
      return QuicErrorClass::Refused;
    case K::AdmissionTimeout:
    case K::RenewalTimeout:
    case K::StreamTooLong:
    case K::NotEstablished:
    case K::ConnectionDropped:
    case K::IdleTimeout:
    case K::HandshakeTimeout:
    case K::ConnectionClosed:
    case K::StreamClosed:
    case K::ClosedByPeer:
    case K::ClosedLocally:
    case K::StreamReset:
    case K::Transport:
    case K::Other:
      return QuicErrorClass::Lost;
    case K::MissingIdentity:
    case K::EmptyIdentity:
    case K::EmptyPeerCa:
    case K::TooManyProbes:
    case K::BeforeUnixEpoch:
    case K::ClockUnavailable:
    case K::PayloadTooLarge:
    case K::DatagramTooLarge:
    case K::StreamFinished:
    case K::OutOfMemory:
    case K::TlsConfigUnusable:
    case K::Tls:
    case K::File:
    case K::NoClientConfig:
    case K::NoServerCredentials:
    case K::SocketNotOpen:
    case K::Socket:
      return QuicErrorClass::Local;
    case K::Cancelled:
      return QuicErrorClass::Cancelled;
  }
  return QuicErrorClass::Lost;
}

std::optional<std::string_view> fixed_text(QuicErrorKind kind) noexcept {
  using K = QuicErrorKind;
  switch (kind) {
    case K::Declined:
      return texts::kDeclined;
    case K::GrantTooLarge:
      return texts::kGrantTooLarge;
    case K::AdmissionTimeout:
      return texts::kAdmissionTimeout;
    case K::RenewalTimeout:
      return texts::kRenewalTimeout;
    case K::WrongProtocol:
      return texts::kWrongProtocol;
    case K::PinMismatch:
      return texts::kPinMismatch;
    case K::NoDatagrams:
      return texts::kNoDatagrams;
    case K::MissingIdentity:
      return texts::kMissingIdentity;
    case K::EmptyIdentity:
      return texts::kEmptyIdentity;
    case K::EmptyPeerCa:
      return texts::kEmptyPeerCa;
    case K::TooManyProbes:
      return texts::kTooManyProbes;
    case K::StreamTooLong:
      return texts::kStreamTooLong;
    case K::BeforeUnixEpoch:
      return texts::kBeforeUnixEpoch;
    case K::ClockUnavailable:
      return texts::kClockUnavailable;
    case K::PayloadTooLarge:
      return texts::kPayloadTooLarge;
    case K::DatagramTooLarge:
      return texts::kDatagramTooLarge;
    case K::PeerWithoutDatagrams:
      return texts::kPeerWithoutDatagrams;
    case K::NotEstablished:
      return texts::kNotEstablished;
    case K::StreamFinished:
      return texts::kStreamFinished;
    case K::OutOfMemory:
      return texts::kOutOfMemory;
    case K::TlsConfigUnusable:
      return texts::kTlsConfigUnusable;
    case K::ConnectionDropped:
      return texts::kConnectionDropped;
    case K::IdleTimeout:
      return texts::kIdleTimeout;
    case K::HandshakeTimeout:
      return texts::kHandshakeTimeout;
    case K::ConnectionClosed:
      return texts::kConnectionClosed;
    case K::StreamClosed:
      return texts::kStreamClosed;
    case K::NoClientConfig:
      return texts::kNoClientConfig;
    case K::NoServerCredentials:
      return texts::kNoServerCredentials;
    case K::SocketNotOpen:
      return texts::kSocketNotOpen;
    case K::Cancelled:
    case K::ClosedByPeer:
    case K::ClosedLocally:
    case K::HandshakeFailed:
    case K::CertificateRejected:
    case K::StreamReset:
    case K::Tls:
    case K::Transport:
    case K::File:
    case K::Socket:
    case K::Other:
      return std::nullopt;
  }
  return std::nullopt;
}

QuicError QuicError::of(QuicErrorKind k) {
  return QuicError{k, std::string(fixed_text(k).value_or(std::string_view{}))};
}

QuicError QuicError::of(std::string_view text) {
  for (auto k = static_cast<std::uint8_t>(QuicErrorKind::Declined);
       k < static_cast<std::uint8_t>(QuicErrorKind::Cancelled); ++k) {
    const auto kind = static_cast<QuicErrorKind>(k);
    if (fixed_text(kind) == text) return QuicError{kind, std::string(text)};
  }
  return QuicError{QuicErrorKind::Other, std::string(text)};
}

}  // namespace tervik::quic
