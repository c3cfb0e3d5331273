#include "client/page_forms.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "json/reader.hpp"

namespace tervik::client {
namespace {

ipc::SessionStatus session(std::uint64_t id) {
  ipc::SessionStatus s;
  s.connection_id = id;
  s.pid = 10;
  s.game_name = "g";
  s.relay_addr = SocketAddress::v4({10, 0, 0, 1}, 4000);
  s.interception_backend = "windivert_flow_correlator";
  return s;
}

TEST(PageForms, DaemonStatusConnectedAndNot) {
  IpcTarget target;
  target.endpoints = {"/run/tervik/tervik.sock"};
  target.token_source = "/var/lib/halvora/tervik.token";

  ipc::IpcResponse::Status st;
  st.version = "3.0.1";
  st.interception_backend = "windivert_flow_correlator";
  st.sessions = {session(1)};
  st.active_killswitches = {"cs2"};
  IpcCallResult ok = CallOk<ipc::IpcResponse>{ipc::IpcResponse{st}, "/run/tervik/tervik.sock"};
  const std::string connected = daemon_status_json(target, ok);
  EXPECT_TRUE(connected.starts_with(
      R"({"connected":true,"version":"3.0.1","interception_backend":"windivert_flow_correlator","sessions":[{"connection_id":"0000000000000001",)"))
      << connected;
  EXPECT_TRUE(connected.ends_with(
      R"("endpoint":"/run/tervik/tervik.sock","token_source":"/var/lib/halvora/tervik.token","error":null,"client_public_key":null})"))
      << connected;
  EXPECT_EQ(connected.find("cs2"), std::string::npos) << "kill switches are not passed to the page";

  IpcCallResult down =
      std::unexpected(IpcClientError::unavailable(std::make_error_code(std::errc::no_such_file_or_directory)));
  EXPECT_EQ(
      daemon_status_json(target, down),
      R"({"connected":false,"version":null,"interception_backend":"Indisponível","sessions":[],)"
      R"("endpoint":"/run/tervik/tervik.sock","token_source":"/var/lib/halvora/tervik.token",)"
      R"x("error":"Daemon indisponível ou sem permissão de acesso (No such file or directory)","client_public_key":null})x");

  IpcCallResult other = CallOk<ipc::IpcResponse>{ipc::IpcResponse{ipc::IpcResponse::Pong{"3.0.1"}}, "/s"};
  EXPECT_NE(daemon_status_json(target, other).find(R"("error":"Resposta inesperada ao consultar status")"),
            std::string::npos);
}

TEST(PageForms, PingAnswersTheVersionText) {
  EXPECT_EQ(ping_daemon_json(ipc::IpcResponse{ipc::IpcResponse::Pong{"3.0.1"}}), "\"3.0.1\"");
  EXPECT_EQ(ping_daemon_json(ipc::IpcResponse{ipc::IpcResponse::Error{"x", "y"}}), std::nullopt);
}

TEST(PageForms, RouteProfileSummaryAddsMembersAndAlwaysWritesEffective) {
  RouteProfilePage page;
  page.summary.profile_id = "cs2";
  page.summary.mode = "direct";
  page.summary.reason = "no_game_traffic";
  page.contract_version = 2;
  page.automatic_flow_routing = true;
  page.status_text = "Aguardando tráfego";
  json::JsonWriter w;
  write_route_profile_summary(w, page);
  EXPECT_EQ(w.str(),
            R"({"profile_id":"cs2","enabled":false,"mode":"direct","reason":"no_game_traffic","scope":null,)"
            R"("observed_at_ms":null,"contract_version":2,"automatic_flow_routing":true,"effective":null,)"
            R"("status_text":"Aguardando tráfego","exit_scope":"auto","dual_route":true,"dual_route_mode":"adaptive",)"
            R"("multi_internet":"off","sticky_direct_flows":0})");
}

TEST(PageForms, RecordsAsTheServiceWritesThem) {
  domain::PathStatsSnapshot p;
  p.srtt_ms = std::numeric_limits<double>::quiet_NaN();
  json::JsonWriter w;
  write_path_stats(w, {p});
  EXPECT_NE(w.str().find(R"("srtt_ms":null)"), std::string::npos) << w.str();

  ipc::PhysicalInterfaceStatus eth;
  eth.name = "eth0";
  json::JsonWriter wi;
  write_physical_interfaces(wi, {eth});
  EXPECT_NE(wi.str().find(R"("ipv4_addr":null)"), std::string::npos) << wi.str();
  EXPECT_EQ(wi.str().find("if_index"), std::string::npos);
}

TEST(PageForms, ComparisonPaths) {
  // From the first session's multipath paths.
  ipc::SessionStatus s = session(1);
  domain::MultipathSnapshot mp;
  domain::PathStatsSnapshot p0, p1;
  p0.path_id = 0;
  p0.srtt_ms = 12.34;
  p0.loss_rate = 0.0125;
  p0.probes_acked = 79;
  p0.probes_lost = 1;
  p1.path_id = 1;
  domain::PathStatsSnapshot last;
  last.path_id = 65535;
  mp.paths = {p0, p1, last};
  s.stats.multipath = mp;
  auto paths = comparison_paths({s}, std::nullopt);
  ASSERT_EQ(paths.size(), 3u);
  EXPECT_EQ(paths[2].name, "Caminho 0") << "path numbers are 16-bit";
  EXPECT_EQ(paths[2].id, 65535);
  EXPECT_EQ(paths[0].name, "Caminho principal");
  EXPECT_EQ(paths[0].rtt_ms, 12.3);
  EXPECT_EQ(paths[0].loss_pct, 1.3);
  EXPECT_EQ(paths[1].name, "Caminho 2");
  EXPECT_EQ(paths[1].rtt_ms, std::nullopt);
  EXPECT_EQ(paths[1].loss_pct, std::nullopt) << "no probe outcome yet";

  // From the profile's relay diagnostics.
  ipc::RouteProfileSummary profile;
  ipc::RouteProfileDiagnostics d;
  ipc::RelayRouteDiagnostic a, b, c;
  a.relay_id = 7;
  a.total_ms = 12.34;
  a.first_leg_ms = 5;
  a.pop = ipc::PopDisplay{"n", " São Paulo ", " BR ", "p"};
  b.relay_id = 70000;
  b.first_leg_ms = 5.05;
  b.pop = ipc::PopDisplay{"n", "", "DE", "p"};
  c.relay_id = 9;
  d.relays = {a, b, c};
  profile.diagnostics = d;
  paths = comparison_paths({}, profile);
  ASSERT_EQ(paths.size(), 3u);
  EXPECT_EQ(paths[0].id, 7);
  EXPECT_EQ(paths[0].name, "São Paulo, BR");
  EXPECT_EQ(paths[0].rtt_ms, 12.3);
  EXPECT_EQ(paths[1].id, 0) << "relay ids beyond 16 bits show as 0";
  EXPECT_EQ(paths[1].name, "DE");
  EXPECT_EQ(paths[1].rtt_ms, 5.1);
  EXPECT_EQ(paths[2].name, "Rota otimizada");
  EXPECT_EQ(paths[2].rtt_ms, std::nullopt);
  EXPECT_TRUE(comparison_paths({}, std::nullopt).empty());
}

TEST(PageForms, RouteComparisonForm) {
  RouteComparison c;
  c.direct.rtt_ms = 30.0;
  c.optimized.rtt_ms = std::numeric_limits<double>::infinity();
  c.mode = "direto";
  c.hysteresis.state = "Aguardando medições reais";
  c.paths = {{1, "Caminho principal", "", 12.3, std::nullopt, std::nullopt}};
  EXPECT_EQ(
      route_comparison_json(c),
      R"({"game_name":null,"direct":{"rtt_ms":30.0,"jitter_ms":null,"loss_pct":null},)"
      R"("optimized":{"rtt_ms":null,"jitter_ms":null,"loss_pct":null},"mode":"direto","gain_pct":null,)"
      R"("hysteresis":{"state":"Aguardando medições reais","min_gain_ms":8.0,"required_samples":5,"sustained_samples":0},)"
      R"("paths":[{"id":1,"name":"Caminho principal","network":"","rtt_ms":12.3,"loss_pct":null,"rate_mbps":null}]})");
  EXPECT_EQ(round_one_decimal(0.25), 0.3);
  EXPECT_EQ(round_one_decimal(-0.25), -0.3);
}

// Every member present: numbers as numbers, NaN as null, paths in order.
TEST(PageForms, RouteComparisonFormWithEveryMember) {
  RouteComparison c;
  c.game_name = "cs2";
  c.direct = {40.5, 2.0, 0.5};
  c.optimized = {20.0, std::numeric_limits<double>::quiet_NaN(), 0.0};
  c.mode = "otimizado";
  c.gain_pct = 50.6;
  c.hysteresis = {"Estável", 10.0, 3, 3};
  c.paths = {{0, "Caminho principal", "Wi-Fi", 20.0, 0.0, 95.5}, {1, "Caminho 2", "5G", 25.5, 1.5, 30.0}};
  EXPECT_EQ(route_comparison_json(c),
            R"({"game_name":"cs2","direct":{"rtt_ms":40.5,"jitter_ms":2.0,"loss_pct":0.5},)"
            R"("optimized":{"rtt_ms":20.0,"jitter_ms":null,"loss_pct":0.0},"mode":"otimizado","gain_pct":50.6,)"
            R"("hysteresis":{"state":"Estável","min_gain_ms":10.0,"required_samples":3,"sustained_samples":3},)"
            R"("paths":[{"id":0,"name":"Caminho principal","network":"Wi-Fi","rtt_ms":20.0,"loss_pct":0.0,)"
            R"("rate_mbps":95.5},{"id":1,"name":"Caminho 2","network":"5G","rtt_ms":25.5,"loss_pct":1.5,)"
            R"("rate_mbps":30.0}]})");
}

TEST(PageForms, ValuesReadBackFromThePage) {
  EXPECT_EQ(read_connection_id(" 0x0x1F "), 31u);
  EXPECT_EQ(read_connection_id("0x"), std::unexpected(std::string("connection_id must be 1..=16 hex digits")));
  EXPECT_EQ(read_connection_id(std::string(17, 'a')),
            std::unexpected(std::string("connection_id must be 1..=16 hex digits")));

  auto value = [](const char* json) { return *json::parse_json(json); };
  EXPECT_EQ(read_multi_internet_mode(value(R"("auto")")), ipc::MultiInternetMode::automatic());
  EXPECT_EQ(read_multi_internet_mode(value(R"({"interface":"Wi-Fi"})")), ipc::MultiInternetMode::interface("Wi-Fi"));
  for (const char* bad : {R"("other")", R"({"off":1})", R"({"interface":null})"}) {
    SCOPED_TRACE(bad);
    auto r = read_multi_internet_mode(value(bad));
    ASSERT_FALSE(r.has_value());
    if (std::string_view(bad) == R"("other")") {
      EXPECT_NE(r.error().find("`off`, `auto`, `interface`"), std::string::npos) << r.error();
    }
  }
  EXPECT_EQ(decode_dual_route_mode(value(R"("always")")), domain::DualRouteMode::Always);
  EXPECT_FALSE(decode_dual_route_mode(value(R"("Always")")).has_value());
}

}  // namespace
}  // namespace tervik::client
