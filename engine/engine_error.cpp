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

}  // namespace tervik::engine
