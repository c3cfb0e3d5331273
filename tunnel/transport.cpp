#include "tunnel/transport.hpp"

namespace tervik::tunnel {

std::expected<crypto::HandshakeInit, TransportError> start_handshake(const HandshakeInputs& in) {
  auto init =
      crypto::build_noise_handshake(in.static_private, in.relay_public, in.psk, in.connection_id, in.session_token);
  if (!init) return std::unexpected(TransportError{TransportError::Kind::Handshake, crypto::to_string(init.error())});
  return std::move(*init);
}

std::expected<crypto::TransportKeys, TransportError> finish_handshake(crypto::HandshakeInit init, ByteSpan reply) {
  auto done = crypto::read_noise_reply(std::move(init.state), reply);
  if (!done) return std::unexpected(TransportError{TransportError::Kind::Handshake, crypto::to_string(done.error())});
  auto keys = crypto::split_transport_keys(*done);
  if (!keys) return std::unexpected(TransportError{TransportError::Kind::Handshake, crypto::to_string(keys.error())});
  return std::move(*keys);
}

}  // namespace tervik::tunnel
