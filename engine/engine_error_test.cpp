#include "engine/engine_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace tervik::engine {
namespace {

// The engine's own printed form: its kind around the carried error's own debug form.
TEST(EngineErrors, DebugForms) {
  struct Row {
    EngineError error;
    const char* debug;
  };
  const Row rows[] = {
      {EngineError::io(std::error_code(ECONNREFUSED, std::generic_category())),
       R"(Io(Os { code: 111, message: "Connection refused" }))"},
      {EngineError::tunnel(crypto::FrameError::frame_too_short(3, 17)), "Tunnel(FrameTooShort { actual: 3, min: 17 })"},
      {EngineError::crypto(crypto::CryptoError::invalid_key_length(32, 0)),
       "Crypto(InvalidKeyLength { expected: 32, actual: 0 })"},
      {EngineError::intercept(intercept::InterceptError::cgroup(7, "gone")),
       R"(Intercept(Cgroup { pid: 7, reason: "gone" }))"},
      {EngineError::session_not_found(0x1f), "SessionNotFound(31)"},
      {EngineError::handshake_timeout(SocketAddress::v4({127, 0, 0, 1}, 9), 2),
       "HandshakeTimeout { relay: 127.0.0.1:9, attempts: 2 }"},
      {EngineError::invalid_request("secondary path not configured"),
       R"(InvalidRequest("secondary path not configured"))"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.debug);
    EXPECT_EQ(row.error.debug(), row.debug);
  }
}

}  // namespace
}  // namespace tervik::engine
