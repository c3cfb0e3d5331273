#pragma once
// The engine's one error type: its own refusals (conflicts, unknown sessions, a relay that never answered,
// requests it cannot carry out) and the lower layers' errors carried as they were raised, so that whoever
// reports them chooses the text. The IPC server turns it into a reply in one place.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <system_error>
#include <variant>

#include "common/socket_address.hpp"
#include "crypto/crypto_error.hpp"
#include "intercept/intercept_error.hpp"
#include "ipc/error.hpp"

namespace tervik::engine {

class EngineError {
 public:
  enum class Kind : std::uint8_t {
    Io,                     // the socket's error code
    Tunnel,                 // the frame error of the handshake
    Crypto,                 // the handshake's key split
    Intercept,              // attaching the process or starting its capture
    SessionAlreadyActive,   // number: the connection id
    PidAlreadyAccelerated,  // number: the pid
    SessionNotFound,        // number: the connection id
    HandshakeTimeout,       // relay, attempts
    InvalidRequest,         // text
    Config,                 // text
  };

  [[nodiscard]] static EngineError io(std::error_code ec) { return {Kind::Io, ec}; }
  [[nodiscard]] static EngineError tunnel(crypto::FrameError e) { return {Kind::Tunnel, std::move(e)}; }
  [[nodiscard]] static EngineError crypto(crypto::CryptoError e) { return {Kind::Crypto, std::move(e)}; }
  [[nodiscard]] static EngineError intercept(intercept::InterceptError e) { return {Kind::Intercept, std::move(e)}; }
  [[nodiscard]] static EngineError session_already_active(std::uint64_t id) {
    return with_number(Kind::SessionAlreadyActive, id);
  }
  [[nodiscard]] static EngineError pid_already_accelerated(std::uint32_t pid) {
    return with_number(Kind::PidAlreadyAccelerated, pid);
  }
  [[nodiscard]] static EngineError session_not_found(std::uint64_t id) {
    return with_number(Kind::SessionNotFound, id);
  }
  [[nodiscard]] static EngineError handshake_timeout(const SocketAddress& relay, std::uint32_t attempts) {
    EngineError e{Kind::HandshakeTimeout, std::monostate{}};
    e.relay_ = relay;
    e.number_ = attempts;
    return e;
  }
  [[nodiscard]] static EngineError invalid_request(std::string text) { return {Kind::InvalidRequest, std::move(text)}; }
  [[nodiscard]] static EngineError config(std::string text) { return {Kind::Config, std::move(text)}; }
  /// A start refused because the engine is stopping (nobody reads it: the IPC has stopped first).
  [[nodiscard]] static EngineError stopping() { return io(std::make_error_code(std::errc::operation_canceled)); }

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  // The payload of the kind (see the list of kinds); asking for another kind's payload is a bug.
  [[nodiscard]] const std::error_code& io_error() const { return get<std::error_code>(); }
  [[nodiscard]] const crypto::FrameError& frame_error() const { return get<crypto::FrameError>(); }
  [[nodiscard]] const crypto::CryptoError& crypto_error() const { return get<crypto::CryptoError>(); }
  [[nodiscard]] const intercept::InterceptError& intercept_error() const { return get<intercept::InterceptError>(); }
  [[nodiscard]] const std::string& text() const { return get<std::string>(); }
  /// The connection id, the pid, or the attempts of a HandshakeTimeout.
  [[nodiscard]] std::uint64_t number() const noexcept { return number_; }
  [[nodiscard]] const SocketAddress& relay() const noexcept { return relay_; }

  /// The debug form: the kind's name with its payload, a carried error in its own debug form, e.g.
  /// "Tunnel(ConnectionIdMismatch { expected: 1, actual: 2 })".
  [[nodiscard]] std::string debug() const;

 private:
  using Payload = std::variant<std::monostate, std::error_code, crypto::FrameError, crypto::CryptoError,
                               intercept::InterceptError, std::string>;
  EngineError(Kind k, Payload p) : kind_(k), payload_(std::move(p)) {}
  static EngineError with_number(Kind k, std::uint64_t n) {
    EngineError e{k, std::monostate{}};
    e.number_ = n;
    return e;
  }
  template <class T>
  [[nodiscard]] const T& get() const {
    const T* p = std::get_if<T>(&payload_);
    if (p == nullptr) std::abort();
    return *p;
  }

  Kind kind_;
  Payload payload_;
  std::uint64_t number_ = 0;
  SocketAddress relay_;
};

/// The error as the service reports it, with its reply code and texts: every kind keeps its code and message.
[[nodiscard]] ipc::ServiceError to_service_error(const EngineError& e);

}  // namespace tervik::engine
