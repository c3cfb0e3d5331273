#include "client/session_commands.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace tervik::client {
namespace {

TEST(SessionCommands, ConnectionIdArgumentIsExactlySixteenHexDigits) {
  const auto upper = check_connection_id_arg("00C0FFEE0000002A");
  const auto lower = check_connection_id_arg("00c0ffee0000002a");
  ASSERT_TRUE(upper && lower);
  EXPECT_EQ(std::get<ipc::IpcRequest::StopGameSession>(upper->kind).connection_id, 0x00c0ffee0000002aULL);
  EXPECT_EQ(std::get<ipc::IpcRequest::StopGameSession>(lower->kind).connection_id, 0x00c0ffee0000002aULL);
  EXPECT_TRUE(check_connection_id_arg("0000000000000000").has_value()) << "zero reaches the service";
  for (const char* bad : {"000000000000002", "00000000000000002a", "0x0000000000002a", "+00000000000002a",
                          " 00000000000002a", "00000000000002g"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(check_connection_id_arg(bad).error(), "Connection-ID deve conter 16 dígitos hexadecimais");
  }
}

TEST(SessionCommands, CredentialFileChecksInOrder) {
  const std::string key(64, 'a');
  const auto file = [&](std::string cid, std::string k, std::string psk, std::string extra = "") {
    return fmt::format(R"({{"connection_id":"{}","relay_public_key":"{}","session_psk":"{}"{}}})", cid, k, psk, extra);
  };
  struct Row {
    const char* why;
    std::string json;
    std::uint32_t pid;
    std::string game;
    std::string error;  // empty: accepted
  };
  const Row rows[] = {
      {"good", file("2a", key, key), 7, "Counter-Strike 2", ""},
      {"not JSON", "{", 7, "g", "Arquivo de credenciais de sessão inválido"},
      {"missing psk", R"({"connection_id":"2a","relay_public_key":"x"})", 7, "g",
       "Arquivo de credenciais de sessão inválido"},
      {"pid 0", file("2a", key, key), 0, "g", "PID, jogo ou Connection-ID inválido"},
      {"blank name", file("2a", key, key), 7, " \t", "PID, jogo ou Connection-ID inválido"},
      {"129-byte name", file("2a", key, key), 7, std::string(129, 'n'), "PID, jogo ou Connection-ID inválido"},
      {"connection id 0", file("0", key, key), 7, "g", "PID, jogo ou Connection-ID inválido"},
      {"63-digit key", file("2a", key.substr(1), key), 7, "g", "Chave pública do relay inválida"},
      {"non-hex key", file("2a", std::string(63, 'a') + "z", key), 7, "g", "Chave pública do relay inválida"},
      {"bad psk", file("2a", key, key + "0"), 7, "g", "PSK de sessão inválida"},
      {"same two relays",
       file("2a", key, key, R"(,"relay_addr":"192.0.2.1:41100","secondary_relay_addr":"192.0.2.1:41100")"), 7, "g",
       "Os dois caminhos devem usar relays distintos"},
      {"one relay", file("2a", key, key, R"(,"relay_addr":"192.0.2.1:41100")"), 7, "g", ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    const auto built = build_start_session_request(r.json, r.pid, r.game);
    if (r.error.empty()) {
      ASSERT_TRUE(built.has_value()) << built.error();
      EXPECT_EQ(built->connection_id, 0x2au);
    } else {
      ASSERT_FALSE(built.has_value());
      EXPECT_EQ(built.error(), r.error);
    }
  }
}

}  // namespace
}  // namespace tervik::client
