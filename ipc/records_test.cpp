#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "ipc/datapath_stats.hpp"
#include "ipc/interfaces.hpp"
#include "ipc/route_profile.hpp"
#include "ipc/session_stats.hpp"
#include "json/reader.hpp"

namespace tervik::ipc {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

template <class T>
std::expected<T, json::JsonError> decode(std::string_view text) {
  return json::decode_json<T>(text);
}

std::size_t member_count(const std::string& json) {
  auto doc = json::parse_json(json);
  return doc ? doc->members().size() : 0;
}

const char kZeroStats[] = R"({"tx_packets":0,"tx_bytes":0,"tx_wire_bytes":0,"tx_errors":0,"rx_packets":0,"rx_bytes":0,)"
                          R"("rx_wire_bytes":0,"rx_dropped":0,"delivery_dropped":0,"jitter_us":0,"jitter_samples":0})";

PathStatsSnapshot fresh_path(std::uint16_t id) {
  PathStatsSnapshot p;
  p.path_id = id;
  p.state = PathState::Up;
  p.interface_name = "eth0";
  p.medium = InterfaceMedium::Ethernet;
  return p;
}

TEST(SessionStatsRecords, WriterColumns) {
  SessionStatus s;
  s.connection_id = 1;
  s.pid = 10;
  s.game_name = "cs2";
  s.relay_addr = *parse_socket_address("198.51.100.1:41100");
  s.interception_backend = "wfp_v3";
  const std::string without_second = json::to_json(s);
  EXPECT_EQ(member_count(without_second), 9u);
  EXPECT_NE(without_second.find(R"("connection_id":"0000000000000001")"), std::string::npos);
  EXPECT_EQ(member_count(json::to_json(s.stats)), 13u);

  s.secondary_relay_addr = parse_socket_address("198.51.100.2:41100");
  MultipathSnapshot mp;
  mp.mode = MultipathMode::Inhibited;
  mp.inhibit_reason = InhibitReason::CorrelatedLoss;
  mp.paths = {fresh_path(0), fresh_path(1)};
  mp.paths[1].srtt_ms = kInf;
  mp.paths[1].min_rtt_ms = 12.5;
  s.stats.multipath = mp;
  s.stats.jitter_us = 3.0;
  const std::string full = json::to_json(s);
  EXPECT_EQ(member_count(full), 10u);
  EXPECT_NE(full.find(R"("jitter_us":3.0,"jitter_samples":0,"multipath":{"mode":"inhibited",)"
                      R"("policy":"lowest_latency_first","inhibit_reason":"correlated_loss","active_path":0,)"
                      R"("mode_transitions":0,"failovers":0,"joint_loss_rate":0.0,"loss_correlation":0.0,)"),
            std::string::npos)
      << full;
  EXPECT_NE(full.find(R"("path_id":1,"state":"up","interface_name":"eth0","medium":"ethernet",)"
                      R"("is_physical_up":true,"tx_frames":0,"tx_bytes":0,"tx_errors":0,"rx_frames":0,"rx_first":0,)"
                      R"("rx_duplicates":0,"probes_sent":0,"probes_acked":0,"probes_lost":0,"loss_rate":0.0,)"
                      R"("srtt_ms":null,"rttvar_ms":null,"min_rtt_ms":12.5})"),
            std::string::npos)
      << full;

  auto back = decode<SessionStatus>(full);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(back->secondary_relay_addr, s.secondary_relay_addr);
  ASSERT_TRUE(back->stats.multipath);
  EXPECT_FALSE(back->stats.multipath->paths[1].srtt_ms);  // not finite: written null, read back absent
  EXPECT_EQ(back->stats.multipath->paths[1].min_rtt_ms, 12.5);

  // A required figure that is not finite is written null, which a reader refuses; producers keep them finite.
  s.stats.jitter_us = std::numeric_limits<double>::quiet_NaN();
  const std::string nan_json = json::to_json(s.stats);
  EXPECT_NE(nan_json.find(R"("jitter_us":null)"), std::string::npos);
  EXPECT_EQ(decode<StatsSnapshot>(nan_json).error().message, "invalid type: null, expected f64");
}

TEST(SessionStatsRecords, ReaderColumns) {
  const std::string base = std::string(R"({"connection_id":"1","pid":1,"game_name":"g","relay_addr":"1.2.3.4:5",)") +
                           R"("interception_backend":"wfp_v3","uptime_ms":0,"stats":)" + kZeroStats;
  auto s = decode<SessionStatus>(base + R"(,"state":"active"})");
  ASSERT_TRUE(s) << s.error().to_string();
  EXPECT_EQ(s->transport, "udp");
  EXPECT_EQ(s->connection_id, 1u);
  EXPECT_EQ(s->stats.rx_duplicates, 0u);

  struct Row {
    std::string text;
    const char* error;
  };
  const Row session_rows[] = {
      {base + R"(,"state":"closed","transport":null})", "invalid type: null, expected a string"},
      {base + R"(,"state":"closed","secondary_relay_addr":null})", nullptr},
      {base + "}", "missing field `state`"},
      {base + R"(,"state":{"draining":null}})", nullptr},
      {base + R"(,"state":{"draining":{}}})", nullptr},
      {base + R"(,"state":"Draining"})", "unknown variant `Draining`, expected one of `active`, `draining`, `closed`"},
      {base + R"(,"state":1})", "invalid type: integer, expected string or map"},
      {base + R"(,"state":{"draining":1}})", "invalid type: integer, expected unit variant"},
      {R"({"pid":1})", "missing field `connection_id`"},
  };
  for (const auto& r : session_rows) {
    SCOPED_TRACE(r.text);
    auto got = decode<SessionStatus>(r.text);
    if (r.error == nullptr) {
      EXPECT_TRUE(got) << got.error().to_string();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message, r.error);
    }
  }

  auto stats = decode<StatsSnapshot>(kZeroStats);
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->jitter_us, 0.0);
  auto stats3 = decode<StatsSnapshot>(
      std::string(kZeroStats).replace(std::string(kZeroStats).find("\"jitter_us\":0"), 13, "\"jitter_us\":3"));
  ASSERT_TRUE(stats3);
  EXPECT_EQ(stats3->jitter_us, 3.0);
  EXPECT_EQ(decode<StatsSnapshot>(R"({"tx_packets":0,"tx_bytes":0,"tx_wire_bytes":0,"tx_errors":0,"rx_packets":0,)"
                                  R"("rx_bytes":0,"rx_wire_bytes":0,"rx_dropped":0,"delivery_dropped":0,)"
                                  R"("jitter_samples":0})")
                .error()
                .message,
            "missing field `jitter_us`");
  std::string with_null_mp = kZeroStats;
  with_null_mp.insert(with_null_mp.size() - 1, R"(,"multipath":null)");
  auto mp_null = decode<StatsSnapshot>(with_null_mp);
  ASSERT_TRUE(mp_null);
  EXPECT_FALSE(mp_null->multipath);

  auto mp = decode<MultipathSnapshot>(R"({"mode":"redundant","active_path":1,"mode_transitions":2,"failovers":3,)"
                                      R"("joint_loss_rate":0,"loss_correlation":0,"logical_uplink_bps":1,)"
                                      R"("wire_uplink_bps":2,"paths":[],"inhibit_reason":null})");
  ASSERT_TRUE(mp) << mp.error().to_string();
  EXPECT_EQ(mp->policy, MultipathPolicy::LowestLatencyFirst);
  EXPECT_FALSE(mp->inhibit_reason);

  auto path = decode<PathStatsSnapshot>(R"({"path_id":0,"state":"down","tx_frames":0,"tx_bytes":0,"tx_errors":0,)"
                                        R"("rx_frames":0,"rx_first":0,"rx_duplicates":0,"probes_sent":0,)"
                                        R"("probes_acked":0,"probes_lost":0,"loss_rate":0})");
  ASSERT_TRUE(path) << path.error().to_string();
  EXPECT_EQ(path->interface_name, "");
  EXPECT_EQ(path->medium, InterfaceMedium::Other);
  EXPECT_TRUE(path->is_physical_up);
  EXPECT_FALSE(path->srtt_ms);
}

TEST(SessionStatsRecords, PrintedForms) {
  StatsSnapshot s;
  s.tx_packets = 5;
  s.jitter_us = 1.5;
  EXPECT_EQ(debug_string(s),
            "StatsSnapshot { tx_packets: 5, tx_bytes: 0, tx_wire_bytes: 0, tx_errors: 0, rx_packets: 0, rx_bytes: 0, "
            "rx_wire_bytes: 0, rx_dropped: 0, rx_duplicates: 0, tx_redundant_copies: 0, delivery_dropped: 0, "
            "jitter_us: 1.5, jitter_samples: 0, multipath: None }");
  EXPECT_EQ(debug_string(MultipathMode::Inhibited), "Inhibited");
  EXPECT_EQ(debug_string(MultipathPolicy::HotStandbyZeroRtt), "HotStandbyZeroRtt");
  EXPECT_EQ(debug_string(InterfaceMedium::Cellular5G), "Cellular5G");
  PathStatsSnapshot p = fresh_path(1);
  p.srtt_ms = 20.0;
  const std::string printed = debug_string(p);
  EXPECT_NE(printed.find("PathStatsSnapshot { path_id: 1, state: Up, interface_name: \"eth0\", medium: Ethernet,"),
            std::string::npos);
  EXPECT_NE(printed.find("srtt_ms: Some(20.0), rttvar_ms: None, min_rtt_ms: None }"), std::string::npos);
  EXPECT_EQ(debug_string(std::vector<double>{1e16, 1e-7, 0.1}), "[1e16, 1e-7, 0.1]");
}

TEST(DatapathRecords, DerivedValues) {
  EXPECT_EQ(datapath_avg_batch(7, 3), 2.33);
  EXPECT_EQ(datapath_avg_batch(2, 3), 0.67);
  EXPECT_EQ(datapath_avg_batch(5, 0), 0.0);
  EXPECT_EQ(json::json_f64(datapath_avg_batch(0, 0)), "0.0");
  EXPECT_EQ(datapath_sticky_direct_flows(5, 5), 0u);
  EXPECT_EQ(datapath_sticky_direct_flows(5, 3), 2u);
  EXPECT_EQ(datapath_sticky_direct_flows(3, 5), 0u);
  EXPECT_EQ(latency_ns_to_us(12'345), 12.3);
  EXPECT_EQ(latency_ns_to_us(12'350), 12.4);  // half away from zero
  DatapathStats d;
  d.flows = 5;
  d.overlay_flows = 3;
  d.packets = 7;
  d.batches = 3;
  d.fixed_egress_drops = 1;
  d.reinject_errors = 2;
  d.reply_queue_full = 3;
  d.reply_inject_errors = 4;
  d.gates = 9;
  fill_derived(d);
  EXPECT_EQ(d.gates, 0u);
  EXPECT_EQ(d.sticky_direct_flows, 2u);
  EXPECT_EQ(d.drops_total, 10u);
  EXPECT_EQ(d.avg_batch, 2.33);
}

TEST(DatapathRecords, WrittenAndRead) {
  DatapathStats d;
  d.pid = 7;
  d.latency = LatencySummary{3, 12.0, 20.5, 30.0, 31.2};
  const std::string json = json::to_json(d);
  EXPECT_EQ(member_count(json), 25u);
  EXPECT_NE(json.find(R"("avg_batch":0.0,)"), std::string::npos);
  EXPECT_NE(
      json.find(R"("latency":{"count":3,"p50_us":12.0,"p90_us":20.5,"p99_us":30.0,"max_us":31.2},)"
                R"("stages":{"capture_to_wake":{"count":0,"p50_us":0.0,"p90_us":0.0,"p99_us":0.0,"max_us":0.0},)"),
      std::string::npos);
  auto back = decode<DatapathStats>(json);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, d);

  // Readers fill the defaulted members.
  const std::string lean =
      R"({"pid":1,"uptime_ms":2,"ports":3,"flows":4,"overlay_flows":1,"packets":5,"batches":1,"avg_batch":5,)"
      R"("overlay_packets":1,"direct_packets":4,"fixed_egress_drops":0,"reinject_errors":0,"replies_injected":0,)"
      R"("reply_batches":0,"reply_queue_full":0,"reply_inject_errors":0,"handle_swaps":0,"network_handles":1,)"
      R"("drops_total":0,"latency":{"count":0,"p50_us":0,"p90_us":0,"p99_us":12,"max_us":0}})";
  auto l = decode<DatapathStats>(lean);
  ASSERT_TRUE(l) << l.error().to_string();
  EXPECT_EQ(l->gates, 0u);
  EXPECT_EQ(l->sticky_direct_flows, 0u);
  EXPECT_EQ(l->overlay_bytes, 0u);
  EXPECT_EQ(l->stages, DatapathStages{});
  EXPECT_EQ(l->latency.p99_us, 12.0);

  EXPECT_EQ(decode<LatencySummary>(R"({"count":0,"p50_us":null,"p90_us":0,"p99_us":0,"max_us":0})").error().message,
            "invalid type: null, expected f64");
  auto stages = decode<DatapathStages>(R"({"capture_to_wake":{"count":0,"p50_us":0,"p90_us":0,"p99_us":0,"max_us":0},)"
                                       R"("wake_to_batch":{"count":0,"p50_us":0,"p90_us":0,"p99_us":0,"max_us":0},)"
                                       R"("batch_to_routed":{"count":0,"p50_us":0,"p90_us":0,"p99_us":0,"max_us":0},)"
                                       R"("routed_to_sent":{"count":1,"p50_us":0,"p90_us":0,"p99_us":0,"max_us":0}})");
  ASSERT_TRUE(stages) << stages.error().to_string();
  EXPECT_EQ(stages->wake_to_routed, LatencySummary{});

  CaptureStats c;
  c.games = 2;
  std::string cj = json::to_json(c);
  EXPECT_EQ(member_count(cj), 17u);
  ASSERT_TRUE(decode<CaptureStats>(cj));
  cj.replace(cj.find(R"("games":2,)"), 10, "");
  EXPECT_EQ(decode<CaptureStats>(cj).error().message, "missing field `games`");
}

PopDisplay pop() {
  return PopDisplay{"GRU1", "Sao Paulo", "BR", "ExampleHost", true, false, {}};
}

TEST(RouteProfileRecords, WriterColumns) {
  RouteProfileSummary s;
  s.profile_id = "730";
  s.mode = "relay_12";
  s.reason = "relay_selected";
  s.effective = EffectiveRoute{EffectiveRouteMode::Relay, 12, std::nullopt, std::nullopt, 5, "relay_selected"};
  const std::string json = json::to_json(s);
  EXPECT_EQ(member_count(json), 12u);  // diagnostics absent
  EXPECT_NE(json.find(R"("scope":null,"observed_at_ms":null,"effective":{"mode":"relay","relay_id":12,)"
                      R"("since_ms":5,"reason":"relay_selected"},"exit_scope":"auto")"),
            std::string::npos)
      << json;

  RelayRouteDiagnostic relay{12, "203.0.113.7:41100", std::string("BR"), pop(), 3.5, std::nullopt, kInf, -2.0, true};
  RouteProfileDiagnostics diag;
  diag.relays = {relay};
  const std::string dj = json::to_json(diag);
  EXPECT_EQ(dj, R"({"relays":[{"relay_id":12,"endpoint":"203.0.113.7:41100","region":"BR","pop":{"name":"GRU1",)"
                R"("city":"Sao Paulo","country_code":"BR","provider":"ExampleHost","is_on_net":true,)"
                R"("ddos_protection":false},"first_leg_ms":3.5,"total_ms":null,"delta_vs_direct_ms":-2.0,)"
                R"("finalist":true}]})");
  auto back = decode<RouteProfileDiagnostics>(dj);
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->relays[0].total_ms);  // not finite: written null, read back absent
  EXPECT_EQ(json::to_json(RouteProfileDiagnostics{}), "{}");
  auto empty = decode<RouteProfileDiagnostics>("{}");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->relays.empty());

  V4RoutingTelemetry t;
  t.routing_table_prefixes = 9;
  EXPECT_EQ(json::to_json(t), R"({"routing_table_prefixes":9,"dest_exit_decisions":0,"egress_ref_flows":0,)"
                              R"("sdr_promotions":0,"sdr_ping_evictions":0})");
  PopDisplay with_ix = pop();
  with_ix.ix_peering = {"IX.br"};
  EXPECT_NE(json::to_json(with_ix).find(R"("ix_peering":["IX.br"])"), std::string::npos);
}

TEST(RouteProfileRecords, ReaderColumns) {
  const std::string head = R"({"profile_id":"730","enabled":true,"mode":"direct","reason":"cold_cache")";
  struct Row {
    std::string text;
    const char* error;
  };
  const Row rows[] = {
      {head + "}", nullptr},
      {head + R"(,"scope":null,"observed_at_ms":null,"unknown":[1]})", nullptr},
      {head + R"(,"exit_scope":null})", "invalid type: null, expected string or map"},
      {head + R"(,"dual_route":null})", "invalid type: null, expected a boolean"},
      {head + R"(,"dual_route_mode":null})", "invalid type: null, expected string or map"},
      {head + R"(,"multi_internet":null})", "invalid type: null, expected string or map"},
      {head + R"(,"sticky_direct_flows":null})", "invalid type: null, expected u64"},
      {R"({"profile_id":"730","enabled":true,"mode":"direct"})", "missing field `reason`"},
      {head + R"(,"effective":{"mode":"direct","since_ms":1,"reason":"r"}})",
       "unknown variant `direct`, expected one of `relay`, `failsafe_direct`, `direct_excluded`, `idle`"},
      {head + R"(,"effective":{"mode":"idle","reason":"r"}})", "missing field `since_ms`"},
      {head + R"(,"effective":{"mode":"relay","since_ms":1,"reason":"r","x":1,"pop":{"name":"a","city":"b",)"
              R"("country_code":"c","provider":"d","is_on_net":true,"ddos_protection":true}}})",
       nullptr},
      {head + R"(,"effective":{"mode":"relay","since_ms":1,"reason":"r","pop":{"name":"a","city":"b",)"
              R"("country_code":"c","provider":"d","is_on_net":true,"ddos_protection":true,"x":1}}})",
       "unknown field `x`, expected one of `name`, `city`, `country_code`, `provider`, `is_on_net`, "
       "`ddos_protection`, `ix_peering`"},
      {head + R"(,"effective":{"mode":"relay","since_ms":1,"reason":"r","pop":{"name":"a","city":"b",)"
              R"("country_code":"c","provider":"d","is_on_net":true}}})",
       "missing field `ddos_protection`"},
      {head + R"(,"diagnostics":{"relays":[{"relay_id":1}]}})", "missing field `endpoint`"},
      {head + R"(,"diagnostics":{"relays":[{"endpoint":"e","extra":true,"relay_id":1}]}})", nullptr},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    auto got = decode<RouteProfileSummary>(r.text);
    if (r.error == nullptr) {
      EXPECT_TRUE(got) << got.error().to_string();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message, r.error);
    }
  }
  auto defaults = decode<RouteProfileSummary>(head + "}");
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->exit_scope, ExitScope::automatic());
  EXPECT_TRUE(defaults->dual_route);
  EXPECT_EQ(defaults->dual_route_mode, DualRouteMode::Adaptive);
  EXPECT_EQ(defaults->multi_internet, MultiInternetMode::off());
  EXPECT_EQ(defaults->sticky_direct_flows, 0u);
  auto pop_only = decode<PopDisplay>(R"({"name":"a","city":"b","country_code":"c","provider":"d","is_on_net":true,)"
                                     R"("ddos_protection":true})");
  ASSERT_TRUE(pop_only);
  EXPECT_TRUE(pop_only->ix_peering.empty());
}

TEST(RouteProfileRecords, EffectiveRouteEqualityIgnoresSince) {
  EffectiveRoute a{EffectiveRouteMode::Relay, 12, std::string("BR"), pop(), 1000, "relay_selected"};
  EffectiveRoute b = a;
  b.since_ms = 5000;
  EXPECT_EQ(a, b);
  b.pop->city = "Rio";
  EXPECT_NE(a, b);
  EffectiveRoute c = a;
  c.relay_id.reset();
  EXPECT_NE(a, c);
}

TEST(InterfaceRecords, WrittenAndRead) {
  PhysicalInterfaceStatus unused{"Wi-Fi", InterfaceMedium::WiFi, std::nullopt, true,
                                 false,   std::nullopt,          std::nullopt, std::nullopt};
  EXPECT_EQ(json::to_json(unused), R"({"name":"Wi-Fi","medium":"wi_fi","ipv4_addr":null,"is_up":true,)"
                                   R"("is_default_gateway":false})");
  auto back = decode<PhysicalInterfaceStatus>(json::to_json(unused));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, unused);
  PhysicalInterfaceStatus busy = unused;
  busy.rtt_ms = kInf;
  EXPECT_NE(json::to_json(busy).find(R"("rtt_ms":null)"), std::string::npos);
  EXPECT_FALSE(decode<PhysicalInterfaceStatus>(json::to_json(busy))->rtt_ms);

  const std::string head = R"({"name":"x","medium":"ethernet","is_up":true,"is_default_gateway":true)";
  struct Row {
    std::string text;
    const char* error;
  };
  const Row rows[] = {
      {head + R"(,"ipv4_addr":"10.0.0.1","active_role":"whatever"})", nullptr},
      {head + R"(,"ipv4_addr":"10.0.0.256"})", "invalid IP address syntax"},
      {head + R"(,"ipv4_addr":"10.0.0"})", "invalid IP address syntax"},
      {head + R"(,"ipv4_addr":"10.0.0.1.2"})", "invalid IP address syntax"},
      {head + R"(,"ipv4_addr":"::1"})", "invalid IP address syntax"},
      {R"({"name":"x","medium":"wifi","is_up":true,"is_default_gateway":true})",
       "unknown variant `wifi`, expected one of `ethernet`, `wi_fi`, `cellular_5g`, `other`"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    auto got = decode<PhysicalInterfaceStatus>(r.text);
    if (r.error == nullptr) {
      EXPECT_TRUE(got) << got.error().to_string();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message, r.error);
    }
  }

  auto mi = decode<MultiInternetStatus>(R"({"primary_interface":"eth0","primary_medium":"ethernet","active":false,)"
                                        R"("failover_active":false})");
  ASSERT_TRUE(mi);
  EXPECT_FALSE(mi->secondary_interface);
  EXPECT_FALSE(mi->secondary_medium);
  EXPECT_FALSE(mi->detail);
  EXPECT_EQ(decode<MultiInternetStatus>(R"({"primary_interface":"eth0","primary_medium":"ethernet",)"
                                        R"("failover_active":false})")
                .error()
                .message,
            "missing field `active`");

  SafetyEvent e{1700000000000, "killswitch_bypass",         "730",        "Counter-Strike 2",
                4242,          "reverted_to_native_bypass", "maintenance"};
  const std::string ej = json::to_json(e);
  EXPECT_EQ(ej, R"({"timestamp_ms":1700000000000,"event_type":"killswitch_bypass","game_id":"730",)"
                R"("game_name":"Counter-Strike 2","pid":4242,"action":"reverted_to_native_bypass",)"
                R"("reason":"maintenance"})");
  EXPECT_EQ(*decode<SafetyEvent>(ej), e);
  std::string big_pid = ej;
  big_pid.replace(big_pid.find("4242"), 4, "4294967296");
  EXPECT_EQ(decode<SafetyEvent>(big_pid).error().message, "invalid value: 4294967296, expected u32");
  std::string no_reason = ej;
  no_reason.replace(no_reason.find(R"(,"reason")"), std::string(R"(,"reason":"maintenance")").size(), "");
  EXPECT_EQ(decode<SafetyEvent>(no_reason).error().message, "missing field `reason`");
}

}  // namespace
}  // namespace tervik::ipc
