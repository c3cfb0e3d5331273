#include <gtest/gtest.h>

#include <string>

#include "ipc/response.hpp"

namespace tervik::ipc {
namespace {

StatsSnapshot zero_stats() {
  return {};
}

SessionStatus session(std::uint64_t id) {
  SessionStatus s;
  s.connection_id = id;
  s.pid = 4242;
  s.game_name = "cs2";
  s.relay_addr = *parse_socket_address("203.0.113.7:41100");
  s.state = SessionState::Active;
  s.interception_backend = "wfp_v3";
  s.uptime_ms = 1500;
  return s;
}

RouteProfileSummary loaded_profile() {
  RouteProfileSummary p;
  p.profile_id = "730";
  p.enabled = true;
  p.mode = "direct";
  p.reason = "cold_cache";
  p.effective =
      EffectiveRoute{EffectiveRouteMode::Idle, std::nullopt, std::nullopt, std::nullopt, 1000, "no_game_traffic"};
  return p;
}

const char kZeroStats[] =
    R"({"tx_packets":0,"tx_bytes":0,"tx_wire_bytes":0,"tx_errors":0,"rx_packets":0,"rx_bytes":0,)"
    R"("rx_wire_bytes":0,"rx_dropped":0,"rx_duplicates":0,"tx_redundant_copies":0,"delivery_dropped":0,)"
    R"("jitter_us":0.0,"jitter_samples":0})";

TEST(IpcReplies, EveryKindWrittenByteExact) {
  IpcResponse::Ok started{"session started", format_connection_id(255), SecretString("0123abcd"), std::nullopt};
  IpcResponse::Ok stopped{"session stopped", format_connection_id(255), std::nullopt, zero_stats()};
  IpcResponse::Status status{"3.0.1", "wfp_v3", {}, {}, std::string(64, 'e')};
  IpcResponse::Status status_busy{"3.0.1", "windivert_flow_correlator", {session(1)}, {"730", "570"}, std::nullopt};
  IpcResponse::DatapathStats no_datapath{};
  IpcResponse::KillSwitchTriggered ks{"730", "Counter-Strike 2", "anti-cheat", 4242, "reverted_to_native_bypass"};
  IpcResponse::SecurityEvents events{};
  PhysicalInterfaceStatus eth{"Ethernet",   InterfaceMedium::Ethernet, Ipv4Octets{192, 168, 1, 20}, true, true, 7,
                              std::nullopt, std::string("active")};
  IpcResponse::PhysicalInterfacesStatus ifs{{eth}};
  const std::string session_json =
      R"({"connection_id":"0000000000000001","pid":4242,"game_name":"cs2","relay_addr":"203.0.113.7:41100",)"
      R"("state":"active","interception_backend":"wfp_v3","uptime_ms":1500,"stats":)" +
      std::string(kZeroStats) + R"(,"transport":"udp"})";
  const std::string profile_members =
      R"("profile_id":"730","enabled":true,"mode":"direct","reason":"cold_cache","scope":null,)"
      R"("observed_at_ms":null,"effective":{"mode":"idle","since_ms":1000,"reason":"no_game_traffic"},)"
      R"("exit_scope":"auto","dual_route":true,"dual_route_mode":"adaptive","multi_internet":"off",)"
      R"("sticky_direct_flows":0)";

  struct Row {
    IpcResponse reply;
    std::string json;
  };
  const Row rows[] = {
      {pong_reply(), R"({"type":"pong","version":"3.0.1"})"},
      {IpcResponse{IpcResponse::RouteCapabilities{2, false}},
       R"({"type":"route_capabilities","contract_version":2,"automatic_flow_routing":false})"},
      {IpcResponse{started},
       R"({"type":"ok","message":"session started","connection_id":"00000000000000ff","session_token":"0123abcd"})"},
      {IpcResponse{stopped}, R"({"type":"ok","message":"session stopped","connection_id":"00000000000000ff","stats":)" +
                                 std::string(kZeroStats) + "}"},
      {IpcResponse{IpcResponse::Ok{"migrated to 0.0.0.0:5000", format_connection_id(2), std::nullopt, std::nullopt}},
       R"({"type":"ok","message":"migrated to 0.0.0.0:5000","connection_id":"0000000000000002"})"},
      {IpcResponse{status}, R"({"type":"status","version":"3.0.1","interception_backend":"wfp_v3","sessions":[],)"
                            R"("client_public_key":")" +
                                std::string(64, 'e') + R"("})"},
      {IpcResponse{status_busy}, R"({"type":"status","version":"3.0.1","interception_backend":)"
                                 R"("windivert_flow_correlator","sessions":[)" +
                                     session_json + R"(],"active_killswitches":["730","570"]})"},
      {IpcResponse{IpcResponse::RouteProfile{loaded_profile()}}, R"({"type":"route_profile",)" + profile_members + "}"},
      {IpcResponse{IpcResponse::RouteProfiles{{loaded_profile()}}},
       R"({"type":"route_profiles","profiles":[{)" + profile_members + "}]}"},
      {IpcResponse{no_datapath}, R"({"type":"datapath_stats","sessions":[],"capture":null})"},
      {IpcResponse{ifs}, R"({"type":"physical_interfaces_status","interfaces":[{"name":"Ethernet","medium":"ethernet",)"
                         R"("ipv4_addr":"192.168.1.20","is_up":true,"is_default_gateway":true,"if_index":7,)"
                         R"("active_role":"active"}]})"},
      {IpcResponse{ks}, R"({"type":"kill_switch_triggered","game_id":"730","game_name":"Counter-Strike 2",)"
                        R"("reason":"anti-cheat","pid":4242,"action":"reverted_to_native_bypass"})"},
      {IpcResponse{events}, R"({"type":"security_events","events":[]})"},
      {error_reply(ServiceError::session_not_found(31)),
       R"({"type":"error","code":"session_not_found","message":"session 000000000000001f not found"})"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.json);
    const std::string encoded = encode_ipc_response(r.reply);
    EXPECT_EQ(encoded, r.json);
    auto back = read_ipc_response(encoded);
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(back->kind.index(), r.reply.kind.index());
    EXPECT_EQ(encode_ipc_response(*back), r.json);
  }
  EXPECT_EQ(encode_ipc_response(pong_reply()).size(), 33u);
}

TEST(IpcReplies, DecodingRules) {
  struct Row {
    std::string text;
    std::string error;  // "" when decoded
  };
  const Row rows[] = {
      {R"({"client_public_key":"ab","x":{"y":[1]},"sessions":[],"interception_backend":"wfp_v3",)"
       R"("version":"3.0.1","type":"status"})",
       ""},
      {R"(  {"type":"pong","version":"3.0.1"})", ""},
      {R"(["pong","3.0.1"])", ""},
      {R"({"type":"datapath_stats","sessions":[]})", ""},
      {R"({"type":"datapath_stats","sessions":[],"capture":null})", ""},
      {R"({"type":"route_capabilities","contract_version":65535,"automatic_flow_routing":true})", ""},
      {R"({"type":"error","code":"unauthorized","message":"m"})", ""},
      {R"({"version":"3.0.1"})", "missing field `type`"},
      {R"({"type":"pong","type":"pong","version":"3.0.1"})", "duplicate field `type`"},
      {R"({"type":"Pong","version":"3.0.1"})",
       "unknown variant `Pong`, expected one of `ok`, `status`, `route_profile`, `route_profiles`, "
       "`route_capabilities`, `datapath_stats`, `pong`, `physical_interfaces_status`, `kill_switch_triggered`, "
       "`security_events`, `error`"},
      {R"({"type":1})", "invalid type: integer, expected variant identifier"},
      {R"({"type":"pong"})", "missing field `version`"},
      {R"({"type":"pong","version":"3.0.1","version":"3"})", "duplicate field `version`"},
      {R"({"type":"status","version":"3.0.1","interception_backend":"x","sessions":[],"active_killswitches":null})",
       "invalid type: null, expected a sequence"},
      {R"({"type":"route_capabilities","contract_version":65536,"automatic_flow_routing":true})",
       "invalid value: 65536, expected u16"},
      {R"({"type":"route_capabilities","contract_version":-1,"automatic_flow_routing":true})",
       "invalid value: -1, expected u16"},
      {R"({"type":"route_capabilities","contract_version":2.0,"automatic_flow_routing":true})",
       "invalid type: floating point, expected u16"},
      {R"({"type":"kill_switch_triggered","game_id":"1","game_name":"g","reason":"r","pid":4294967296,"action":"a"})",
       "invalid value: 4294967296, expected u32"},
      {R"({"type":"route_profile","profile_id":"730","enabled":true,"mode":"direct"})", "missing field `reason`"},
      {R"("pong")", "invalid type: string, expected internally tagged enum IpcResponse"},
      {std::string(200, '[') + std::string(200, ']'), "recursion limit exceeded"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    auto got = read_ipc_response(r.text);
    if (r.error.empty()) {
      EXPECT_TRUE(got) << got.error().to_string();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message, r.error);
    }
  }
}

TEST(IpcReplies, AbsentMembersAndDefaults) {
  auto status = read_ipc_response(R"({"type":"status","version":"3.0.1","interception_backend":"x","sessions":[]})");
  ASSERT_TRUE(status);
  const auto& s = std::get<IpcResponse::Status>(status->kind);
  EXPECT_TRUE(s.active_killswitches.empty());
  EXPECT_FALSE(s.client_public_key);

  auto dp = read_ipc_response(R"({"type":"datapath_stats","sessions":[],"capture":null})");
  ASSERT_TRUE(dp);
  EXPECT_FALSE(std::get<IpcResponse::DatapathStats>(dp->kind).capture);

  auto ok = read_ipc_response(R"({"type":"ok","message":"m","session_token":null,"stats":null})");
  ASSERT_TRUE(ok);
  const auto& o = std::get<IpcResponse::Ok>(ok->kind);
  EXPECT_FALSE(o.session_token);
  EXPECT_FALSE(o.stats);
  EXPECT_FALSE(o.connection_id);

  auto profile = read_ipc_response(R"({"type":"route_profile","profile_id":"730","enabled":false,"mode":"direct",)"
                                   R"("reason":"profile_disabled"})");
  ASSERT_TRUE(profile);
  const auto& p = std::get<IpcResponse::RouteProfile>(profile->kind).summary;
  EXPECT_EQ(p.exit_scope, ExitScope::automatic());
  EXPECT_TRUE(p.dual_route);
  EXPECT_EQ(p.dual_route_mode, DualRouteMode::Adaptive);
  EXPECT_EQ(p.multi_internet, MultiInternetMode::off());
}

}  // namespace
}  // namespace tervik::ipc
