#include "engine/engine_error.hpp"

#include <fmt/format.h>

namespace tervik::engine {

std::string EngineError::debug() const {
  switch (kind_) {
    case Kind::Io:
      return fmt::format("Io(Os {{ code: {}, message: {:?} }})", io_error().value(), io_error().message());
    case Kind::Tunnel:
      return fmt::format("Tunnel({})", crypto::debug(frame_error()));
    case Kind::Crypto:
      return fmt::format("Crypto({})", crypto::debug(crypto_error()));
    case Kind::Intercept:
      return fmt::format("Intercept({})", intercept_error().debug());
    case Kind::SessionAlreadyActive:
      return fmt::format("SessionAlreadyActive({})", number_);
    case Kind::PidAlreadyAccelerated:
      return fmt::format("PidAlreadyAccelerated({})", number_);
    case Kind::SessionNotFound:
      return fmt::format("SessionNotFound({})", number_);
    case Kind::HandshakeTimeout:
      return fmt::format("HandshakeTimeout {{ relay: {}, attempts: {} }}", to_string(relay_), number_);
    case Kind::InvalidRequest:
      return fmt::format("InvalidRequest({:?})", text());
    case Kind::Config:
      return fmt::format("Config({:?})", text());
  }
  return {};
}

ipc::ServiceError to_service_error(const EngineError& e) {
  using K = EngineError::Kind;
  switch (e.kind()) {
    case K::Io:
      return ipc::ServiceError::io(e.io_error());
    case K::Tunnel:
      return ipc::ServiceError::tunnel(
          ipc::CarriedError{crypto::to_string(e.frame_error()), crypto::debug(e.frame_error())});
    case K::Crypto:
      return ipc::ServiceError::crypto(
          ipc::CarriedError{crypto::to_string(e.crypto_error()), crypto::debug(e.crypto_error())});
    case K::Intercept:
      return ipc::ServiceError::intercept(
          ipc::CarriedError{e.intercept_error().message(), e.intercept_error().debug()});
    case K::SessionAlreadyActive:
      return ipc::ServiceError::session_already_active(e.number());
    case K::PidAlreadyAccelerated:
      return ipc::ServiceError::pid_already_accelerated(static_cast<std::uint32_t>(e.number()));
    case K::SessionNotFound:
      return ipc::ServiceError::session_not_found(e.number());
    case K::HandshakeTimeout:
      return ipc::ServiceError::handshake_timeout(e.relay(), static_cast<std::uint32_t>(e.number()));
    case K::InvalidRequest:
      return ipc::ServiceError::invalid_request(e.text());
    case K::Config:
      return ipc::ServiceError::config(e.text());
  }
  return ipc::ServiceError::io(std::make_error_code(std::errc::invalid_argument));  // not reached: every kind is above
}

}  // namespace tervik::engine
