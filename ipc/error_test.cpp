#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "ipc/error.hpp"
#include "ipc/response.hpp"

namespace tervik::ipc {
namespace {

TEST(ServiceErrors, CodesAndMessages) {
  const SocketAddress relay = *parse_socket_address("203.0.113.7:41100");
  const json::JsonError json_error("missing field `token`", json::JsonPos{1, 20});
  struct Row {
    ServiceError error;
    const char* code;
    const char* message;
  };
  const Row rows[] = {
      {ServiceError::io(std::error_code(ENOENT, std::generic_category())), "io",
       "I/O error: No such file or directory (os error 2)"},
      {ServiceError::tunnel({"frame too short", "FrameTooShort { actual: 3, min: 17 }"}), "tunnel",
       "tunnel error: frame too short"},
      {ServiceError::crypto({"decryption failed", "DecryptionFailed"}), "crypto",
       "cryptographic error: decryption failed"},
      {ServiceError::intercept({"process 7 not found", "ProcessNotFound(7)"}), "intercept",
       "interception error: process 7 not found"},
      {ServiceError::json(json_error), "invalid_json",
       "JSON (de)serialization error: missing field `token` at line 1 column 20"},
      {ServiceError::session_already_active(31), "session_already_active",
       "session 000000000000001f is already active"},
      {ServiceError::pid_already_accelerated(4242), "pid_already_accelerated",
       "process 4242 is already being accelerated"},
      {ServiceError::session_not_found(31), "session_not_found", "session 000000000000001f not found"},
      {ServiceError::handshake_timeout(relay, 3), "handshake_timeout",
       "handshake with relay 203.0.113.7:41100 timed out after 3 attempt(s)"},
      {ServiceError::payload_too_large(70000, 65466), "payload_too_large",
       "game payload of 70000 bytes exceeds the RTP/1 maximum of 65466 bytes"},
      {ServiceError::no_relay_endpoint(), "no_relay_endpoint",
       "no relay endpoint provided and no default relay configured"},
      {ServiceError::peer_rejected(1000), "peer_rejected",
       "IPC peer rejected: uid 1000 is neither the service uid nor root"},
      {ServiceError::unauthorized(), "unauthorized", "IPC authentication failed: invalid session token"},
      {ServiceError::frame_too_large(65536), "frame_too_large", "IPC frame exceeds the maximum of 65536 bytes"},
      {ServiceError::invalid_request("expected 64 hex characters, got 10"), "invalid_request",
       "invalid IPC request: expected 64 hex characters, got 10"},
      {ServiceError::config("IPC auth token is empty"), "config", "configuration error: IPC auth token is empty"},
      {ServiceError::update({"signature verification failed", "SignatureVerificationFailed"}), "update_error",
       "binary update error: signature verification failed"},
      {ServiceError::unsupported("named pipes"), "unsupported",
       "operation not supported on this platform: named pipes"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.code);
    EXPECT_EQ(r.error.code(), r.code);
    EXPECT_EQ(format_service_error(r.error), r.message);
    const IpcResponse reply = error_reply(r.error);
    EXPECT_EQ(encode_ipc_response(reply),
              std::string(R"({"type":"error","code":")") + r.code + R"(","message":")" + r.message + "\"}");
  }
}

TEST(ServiceErrors, KillSwitchReplyCarriesItsOwnCode) {
  EXPECT_EQ(encode_ipc_response(killswitch_active_reply("cs2", "anti-cheat update")),
            R"({"type":"error","code":"killswitch_active","message":"acceleration disabled by remote )"
            R"(kill-switch for 'cs2': anti-cheat update"})");
}

TEST(ServiceErrors, PrintedFormsAndCauses) {
  const SocketAddress relay = *parse_socket_address("[2001:db8::1]:443");
  struct Row {
    ServiceError error;
    const char* printed;
  };
  const Row rows[] = {
      {ServiceError::frame_too_large(65536), "FrameTooLarge { max: 65536 }"},
      {ServiceError::unauthorized(), "Unauthorized"},
      {ServiceError::no_relay_endpoint(), "NoRelayEndpoint"},
      {ServiceError::session_not_found(31), "SessionNotFound(31)"},
      {ServiceError::handshake_timeout(relay, 3), "HandshakeTimeout { relay: [2001:db8::1]:443, attempts: 3 }"},
      {ServiceError::payload_too_large(1, 2), "PayloadTooLarge { len: 1, max: 2 }"},
      {ServiceError::peer_rejected(7), "PeerRejected { uid: 7 }"},
      {ServiceError::invalid_request("bad \"x\""), R"(InvalidRequest("bad \"x\""))"},
      {ServiceError::json(json::JsonError("trailing characters", json::JsonPos{1, 4})),
       R"(Json(Error("trailing characters", line: 1, column: 4)))"},
      {ServiceError::tunnel({"t", "FrameTooShort { actual: 3, min: 17 }"}),
       "Tunnel(FrameTooShort { actual: 3, min: 17 })"},
      {ServiceError::io(std::error_code(ENOENT, std::generic_category())),
       R"(Io(Os { code: 2, message: "No such file or directory" }))"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(debug_string(r.error), r.printed);
  }
  EXPECT_EQ(service_exit_text(ServiceError::frame_too_large(65536)), "Error: FrameTooLarge { max: 65536 }\n");
  EXPECT_EQ(debug_string(ServiceError::frame_too_large(65536), true), "FrameTooLarge {\n    max: 65536,\n}");

  EXPECT_EQ(ServiceError::json(json::JsonError("x", json::JsonPos{2, 3})).cause(), "x at line 2 column 3");
  EXPECT_EQ(ServiceError::crypto({"decryption failed", "DecryptionFailed"}).cause(), "decryption failed");
  EXPECT_FALSE(ServiceError::unauthorized().cause());
  EXPECT_FALSE(ServiceError::invalid_request("x").cause());
}

}  // namespace
}  // namespace tervik::ipc
