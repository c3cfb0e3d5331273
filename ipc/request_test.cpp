#include <gtest/gtest.h>

#include <string>

#include "ipc/request.hpp"
#include "json/reader.hpp"

namespace tervik::ipc {
namespace {

const std::string kKey(64, 'a');
const std::string kPsk = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

std::expected<IpcRequest, json::JsonError> read_text(std::string_view text) {
  auto doc = json::parse_json(text);
  if (!doc) return std::unexpected(doc.error());
  return read_ipc_request(*doc);
}

IpcRequest full_start() {
  IpcRequest::StartGameSession s;
  s.game_addr = parse_socket_address("192.0.2.10:27015");
  s.game_local_port = 50000;
  s.pid = 4242;
  s.game_name = "cs2";
  s.connection_id = 255;
  s.relay_public_key = kKey;
  s.session_psk = SecretString(kPsk);
  s.relay_addr = parse_socket_address("203.0.113.7:41100");
  s.secondary_relay_addr = parse_socket_address("[2001:db8::2]:41100");
  s.fallback_relay_addr = parse_socket_address("203.0.113.9:443");
  s.session_token = SecretString("tok-123");
  s.client_private_key = SecretString(kPsk);
  return IpcRequest{s};
}

IpcRequest minimal_start() {
  IpcRequest::StartGameSession s;
  s.pid = 1234;
  s.game_name = "cs2";
  s.connection_id = 255;
  s.relay_public_key = kKey;
  s.session_psk = SecretString(kPsk);
  return IpcRequest{s};
}

IpcRequest preferences(bool all) {
  IpcRequest::SetRoutePreferences p;
  p.profile_id = "730";
  if (all) {
    p.exit_scope = ExitScope::region("EU");
    p.dual_route = false;
    p.dual_route_mode = DualRouteMode::Always;
    p.multi_internet = MultiInternetMode::interface("Wi-Fi");
  }
  return IpcRequest{p};
}

// Every kind in the client's written form; reading it back and writing again gives the same bytes.
TEST(IpcRequests, ClientWrittenFormsRoundTrip) {
  struct Row {
    IpcRequest request;
    std::string json;
  };
  const Row rows[] = {
      {minimal_start(),
       R"({"type":"start_game_session","pid":1234,"game_name":"cs2","connection_id":"00000000000000ff",)"
       R"("relay_public_key":")" +
           kKey + R"(","session_psk":")" + kPsk + R"(","session_token":""})"},
      {full_start(),
       R"({"type":"start_game_session","game_addr":"192.0.2.10:27015","game_local_port":50000,"pid":4242,)"
       R"("game_name":"cs2","connection_id":"00000000000000ff","relay_public_key":")" +
           kKey + R"(","session_psk":")" + kPsk +
           R"(","relay_addr":"203.0.113.7:41100","secondary_relay_addr":"[2001:db8::2]:41100",)"
           R"("fallback_relay_addr":"203.0.113.9:443","session_token":"tok-123","client_private_key":")" +
           kPsk + R"("})"},
      {IpcRequest{IpcRequest::StopGameSession{31}},
       R"({"type":"stop_game_session","connection_id":"000000000000001f"})"},
      {IpcRequest{IpcRequest::MigrateGameSession{31, 0, std::nullopt}},
       R"({"type":"migrate_game_session","connection_id":"000000000000001f","path_id":0})"},
      {IpcRequest{IpcRequest::MigrateGameSession{31, 1, parse_socket_address("0.0.0.0:0")}},
       R"({"type":"migrate_game_session","connection_id":"000000000000001f","path_id":1,"new_bind_addr":"0.0.0.0:0"})"},
      {IpcRequest{IpcRequest::GetRouteCapabilities{}}, R"({"type":"get_route_capabilities"})"},
      {IpcRequest{IpcRequest::ListRouteProfiles{}}, R"({"type":"list_route_profiles"})"},
      {IpcRequest{IpcRequest::SetRouteProfile{"730", true}},
       R"({"type":"set_route_profile","profile_id":"730","enabled":true})"},
      {preferences(false), R"({"type":"set_route_preferences","profile_id":"730"})"},
      {preferences(true), R"({"type":"set_route_preferences","profile_id":"730","exit_scope":{"region":"EU"},)"
                          R"("dual_route":false,"dual_route_mode":"always","multi_internet":{"interface":"Wi-Fi"}})"},
      {IpcRequest{IpcRequest::GetRouteProfile{"730"}}, R"({"type":"get_route_profile","profile_id":"730"})"},
      {IpcRequest{IpcRequest::GetStatus{}}, R"({"type":"get_status"})"},
      {IpcRequest{IpcRequest::GetDatapathStats{}}, R"({"type":"get_datapath_stats"})"},
      {IpcRequest{IpcRequest::GetSecurityEvents{}}, R"({"type":"get_security_events"})"},
      {IpcRequest{IpcRequest::ListPhysicalInterfaces{}}, R"({"type":"list_physical_interfaces"})"},
      {IpcRequest{IpcRequest::Ping{}}, R"({"type":"ping"})"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.json);
    EXPECT_EQ(write_ipc_request(r.request), r.json);
    auto back = read_text(r.json);
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(back->kind.index(), r.request.kind.index());
    EXPECT_EQ(write_ipc_request(*back), r.json);
  }
}

// The positional form: the tag, then the members in declared order.
TEST(IpcRequests, PositionalForms) {
  struct Row {
    std::string text;
    std::string as_object;  // "" when refused
    const char* error;
  };
  const Row rows[] = {
      {R"(["ping"])", R"({"type":"ping"})", ""},
      {R"(["stop_game_session","ff"])", R"({"type":"stop_game_session","connection_id":"00000000000000ff"})", ""},
      {R"(["migrate_game_session","1"])",
       R"({"type":"migrate_game_session","connection_id":"0000000000000001","path_id":0})", ""},
      {R"(["set_route_preferences","730",null,true])",
       R"({"type":"set_route_preferences","profile_id":"730","dual_route":true})", ""},
      {R"(["start_game_session",null,null,7,"g","a","k","p"])",
       R"({"type":"start_game_session","pid":7,"game_name":"g","connection_id":"000000000000000a","relay_public_key":"k",)"
       R"("session_psk":"p","session_token":""})",
       ""},
      {R"(["get_status",1])", "", "invalid length 1, expected 0 elements in sequence"},
      {R"(["stop_game_session"])", "",
       "invalid length 0, expected struct variant IpcRequest::StopGameSession with 1 element"},
      {R"(["stop_game_session","1","2"])", "", "invalid length 2, expected 1 element in sequence"},
      {R"(["set_route_profile","730"])", "",
       "invalid length 1, expected struct variant IpcRequest::SetRouteProfile with 2 elements"},
      {R"(["migrate_game_session","1",0,null,4])", "", "invalid length 4, expected 3 elements in sequence"},
      {R"(["start_game_session",null,null,7])", "",
       "invalid length 3, expected struct variant IpcRequest::StartGameSession with 12 elements"},
      {R"(["set_route_preferences"])", "",
       "invalid length 0, expected struct variant IpcRequest::SetRoutePreferences with 5 elements"},
      {R"(["get_route_profile"])", "",
       "invalid length 0, expected struct variant IpcRequest::GetRouteProfile with 1 element"},
      {R"([])", "", "missing field `type`"},
      {R"([7])", "", "invalid type: integer, expected variant identifier"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    auto got = read_text(r.text);
    if (r.as_object.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message, r.error);
    } else {
      ASSERT_TRUE(got) << got.error().to_string();
      EXPECT_EQ(write_ipc_request(*got), r.as_object);
    }
  }
}

TEST(IpcRequests, ReadingRulesAndRefusals) {
  const std::string start = R"("type":"start_game_session","pid":1,"game_name":"g","connection_id":"1",)"
                            R"("relay_public_key":"k","session_psk":"p")";
  const std::string tags =
      "one of `start_game_session`, `stop_game_session`, `migrate_game_session`, `get_route_capabilities`, "
      "`list_route_profiles`, `set_route_profile`, `set_route_preferences`, `get_route_profile`, `get_status`, "
      "`get_datapath_stats`, `get_security_events`, `list_physical_interfaces`, `ping`";
  struct Row {
    std::string text;
    std::string error;  // "" when read
  };
  const Row rows[] = {
      {R"({"type":"ping","extra":[1,{"a":null}]})", ""},
      {R"({"extra":true,"type":"ping"})", ""},
      {"{" + start + "}", ""},
      {"{" + start + R"(,"game_local_port":null,"relay_addr":null,"client_private_key":null})", ""},
      {"{" + start + R"(,"pid":0})", "duplicate field `pid` at line 1 column 119"},
      {R"({"game_name":"g"})", "missing field `type` at line 1 column 17"},
      {R"({"type":"ping","type":"ping"})", "duplicate field `type` at line 1 column 21"},
      {R"({"type":"Ping"})", "unknown variant `Ping`, expected " + tags + " at line 1 column 14"},
      {R"({"type":"pong"})", "unknown variant `pong`, expected " + tags + " at line 1 column 14"},
      {R"({"type":5})", "invalid type: integer, expected variant identifier at line 1 column 9"},
      {R"("ping")", "invalid type: string, expected internally tagged enum IpcRequest at line 1 column 6"},
      {R"({"type":"start_game_session","game_name":"g"})", "missing field `pid` at line 1 column 45"},
      {R"({"type":"stop_game_session"})", "missing field `connection_id` at line 1 column 28"},
      {"{" + start + R"(,"session_token":null})", "invalid type: null, expected a string at line 1 column 134"},
      {"{" + start + R"(,"game_local_port":70000})", "invalid value: 70000, expected u16 at line 1 column 137"},
      {"{" + start + R"(,"game_local_port":27015.0})",
       "invalid type: floating point, expected u16 at line 1 column 139"},
      {R"({"type":"start_game_session","pid":4294967296})", "invalid value: 4294967296, expected u32 at line 1 column 45"},
      {R"({"type":"stop_game_session","connection_id":255})",
       "invalid type: integer, expected a string at line 1 column 47"},
      {R"({"type":"stop_game_session","connection_id":"0X1F"})", "invalid digit found in string at line 1 column 50"},
      {R"({"type":"stop_game_session","connection_id":""})",
       "connection_id must be 1..=16 hex digits at line 1 column 46"},
      {R"({"type":"migrate_game_session","connection_id":"1","path_id":null})",
       "invalid type: null, expected u16 at line 1 column 65"},
      {R"({"type":"migrate_game_session","connection_id":"1","new_bind_addr":"1.2.3.4"})",
       "invalid socket address syntax at line 1 column 76"},
      {R"({"type":"migrate_game_session","connection_id":"1","new_bind_addr":80})",
       "invalid type: integer, expected socket address at line 1 column 69"},
      {R"({"type":"set_route_preferences","profile_id":"730","exit_scope":"continent"})",
       "invalid type: unit variant, expected newtype variant at line 1 column 75"},
      {R"({"type":"set_route_preferences","profile_id":"730","exit_scope":{"auto":null,"region":"x"}})",
       "invalid value: map, expected map with a single key at line 1 column 90"},
      {R"({"type":"set_route_preferences","profile_id":"730","dual_route_mode":"Adaptive"})",
       "unknown variant `Adaptive`, expected one of `off`, `adaptive`, `always` at line 1 column 79"},
      {R"({"type":"set_route_preferences","profile_id":"730","multi_internet":5})",
       "invalid type: integer, expected string or map at line 1 column 69"},
      {R"({"type":"set_route_profile","profile_id":"730","enabled":"yes"})",
       "invalid type: string, expected a boolean at line 1 column 62"},
      {R"({"type":"get_route_profile","profile_id":null})",
       "invalid type: null, expected a string at line 1 column 45"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    auto got = read_text(r.text);
    if (r.error.empty()) {
      EXPECT_TRUE(got) << got.error().to_string();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().to_string(), r.error);
    }
  }
}

TEST(IpcRequests, AbsentAndNullMembers) {
  auto start = read_text(R"({"type":"start_game_session","pid":0,"game_name":"g","connection_id":"ff",)"
                         R"("relay_public_key":"k","session_psk":"p","game_local_port":null})");
  ASSERT_TRUE(start);
  const auto& s = std::get<IpcRequest::StartGameSession>(start->kind);
  EXPECT_EQ(s.pid, 0u);
  EXPECT_FALSE(s.game_local_port);
  EXPECT_TRUE(s.session_token.empty());
  EXPECT_FALSE(s.client_private_key);
  EXPECT_EQ(s.connection_id, 255u);

  auto migrate = read_text(R"({"type":"migrate_game_session","connection_id":"1"})");
  ASSERT_TRUE(migrate);
  EXPECT_EQ(std::get<IpcRequest::MigrateGameSession>(migrate->kind).path_id, 0u);

  auto prefs = read_text(R"({"profile_id":"730","type":"set_route_preferences","exit_scope":{"auto":null}})");
  ASSERT_TRUE(prefs);
  const auto& p = std::get<IpcRequest::SetRoutePreferences>(prefs->kind);
  EXPECT_EQ(p.exit_scope, ExitScope::automatic());
  EXPECT_FALSE(p.dual_route);
  EXPECT_FALSE(p.dual_route_mode);
  EXPECT_FALSE(p.multi_internet);
}

TEST(IpcEnvelopes, FormsAndRefusals) {
  struct Row {
    std::string text;
    std::string error;
  };
  const Row rows[] = {
      {R"({"token":"t","request":{"type":"ping"}})", ""},
      {R"( {"request":{"type":"ping"},"x":1,"token":"t"}  )", ""},
      {R"(["t",{"type":"ping"}])", ""},
      {R"(["t",["ping"]])", ""},
      {R"({"token":"t","token":"u","request":{"type":"ping"}})", "duplicate field `token` at line 1 column 20"},
      {R"({"request":{"type":"ping"}})", "missing field `token` at line 1 column 27"},
      {R"({"token":"t"})", "missing field `request` at line 1 column 13"},
      {R"(["t"])", "invalid length 1, expected struct IpcEnvelope with 2 elements at line 1 column 5"},
      {R"(["t",{"type":"ping"},3])", "invalid length 3, expected 2 elements in sequence at line 1 column 23"},
      {R"("t")", "invalid type: string, expected struct IpcEnvelope at line 1 column 3"},
      {R"(null)", "invalid type: null, expected struct IpcEnvelope at line 1 column 4"},
      {R"({"token":"t","request":{"type":"ping"}} x)", "trailing characters at line 1 column 41"},
      {R"({"token":"t","request":{"type":"nope"}})",
       "unknown variant `nope`, expected one of `start_game_session`, "
       "`stop_game_session`, `migrate_game_session`, `get_route_capabilities`, `list_route_profiles`, "
       "`set_route_profile`, `set_route_preferences`, `get_route_profile`, `get_status`, `get_datapath_stats`, "
       "`get_security_events`, `list_physical_interfaces`, `ping` at line 1 column 37"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    auto got = read_ipc_envelope(r.text);
    if (r.error.empty()) {
      ASSERT_TRUE(got) << got.error().to_string();
      EXPECT_EQ(got->token.expose(), "t");
      EXPECT_EQ(ipc_request_tag(got->request), "ping");
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().to_string(), r.error);
    }
  }
  EXPECT_EQ(write_ipc_envelope("t\"", IpcRequest{IpcRequest::Ping{}}), R"({"token":"t\"","request":{"type":"ping"}})");
}

// A secret sent with the wrong type never comes back in the error text.
TEST(IpcEnvelopes, ErrorsNeverEchoValues) {
  const std::string secret_number = "98765432109876543210";
  const std::string texts[] = {
      R"({"token":)" + secret_number + R"(,"request":{"type":"ping"}})",
      R"({"token":"t","request":{"type":"start_game_session","pid":1,"game_name":"g","connection_id":"1",)"
      R"("relay_public_key":"k","session_psk":)" +
          secret_number + "}}",
      R"({"token":"t","request":{"type":"start_game_session","session_token":{"v":")" + secret_number + R"("}}})",
  };
  for (const auto& t : texts) {
    SCOPED_TRACE(t);
    auto got = read_ipc_envelope(t);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message.find("98765"), std::string::npos) << got.error().message;
  }
  // An integer member is no secret: out of range, even beyond 64 bits, it is named by its value.
  auto path = read_ipc_envelope(R"({"token":"t","request":{"type":"migrate_game_session","connection_id":"1",)"
                                R"("path_id":)" +
                                secret_number + "}}");
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().message, "invalid value: " + secret_number + ", expected u16");
}

// Number forms of the integer members: one beyond 64 bits, or -0, is an integer out of range, not a float.
TEST(IpcRequests, IntegersBeyond64BitsAndMinusZeroAreOutOfRange) {
  struct Row {
    const char* pid;
    const char* error;
  };
  const Row rows[] = {
      {"18446744073709551616", "invalid value: 18446744073709551616, expected u32"},
      {"-0", "invalid value: -0, expected u32"},
      {"-1", "invalid value: -1, expected u32"},
      {"4294967296", "invalid value: 4294967296, expected u32"},
      {"1.0", "invalid type: floating point, expected u32"},
      {"-0.0", "invalid type: floating point, expected u32"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.pid);
    auto got = read_ipc_envelope(std::string(R"({"token":"t","request":{"type":"start_game_session","pid":)") + r.pid +
                                 R"(,"game_name":"g","connection_id":"1","relay_public_key":"k","session_psk":"s"}})");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, r.error);
  }
}

TEST(IpcRequests, PrintedFormsHideSecrets) {
  IpcRequest start = full_start();
  const std::string printed = debug_string(start);
  EXPECT_EQ(printed,
            "StartGameSession { game_addr: Some(192.0.2.10:27015), game_local_port: Some(50000), pid: 4242, "
            "game_name: \"cs2\", connection_id: ConnectionId(255), relay_public_key: \"" +
                kKey +
                "\", session_psk: [REDACTED], relay_addr: Some(203.0.113.7:41100), "
                "secondary_relay_addr: Some([2001:db8::2]:41100), fallback_relay_addr: Some(203.0.113.9:443), "
                "session_token: [REDACTED], client_private_key: Some([REDACTED]) }");
  EXPECT_EQ(printed.find(kPsk), std::string::npos);
  EXPECT_EQ(printed.find("tok-123"), std::string::npos);

  const std::string minimal = debug_string(minimal_start());
  EXPECT_NE(minimal.find("session_token: [REDACTED], client_private_key: None }"), std::string::npos);

  EXPECT_EQ(debug_string(IpcRequest{IpcRequest::Ping{}}), "Ping");
  EXPECT_EQ(debug_string(IpcRequest{IpcRequest::GetStatus{}}), "GetStatus");
  EXPECT_EQ(debug_string(preferences(false)),
            "SetRoutePreferences { profile_id: \"730\", exit_scope: None, dual_route: None, dual_route_mode: None, "
            "multi_internet: None }");
  EXPECT_EQ(debug_string(preferences(true)),
            "SetRoutePreferences { profile_id: \"730\", exit_scope: Some(Region(\"EU\")), dual_route: Some(false), "
            "dual_route_mode: Some(Always), multi_internet: Some(Interface(\"Wi-Fi\")) }");
  EXPECT_EQ(debug_string(IpcRequest{IpcRequest::MigrateGameSession{31, 1, std::nullopt}}, true),
            "MigrateGameSession {\n"
            "    connection_id: ConnectionId(\n"
            "        31,\n"
            "    ),\n"
            "    path_id: 1,\n"
            "    new_bind_addr: None,\n"
            "}");
}

}  // namespace
}  // namespace tervik::ipc
