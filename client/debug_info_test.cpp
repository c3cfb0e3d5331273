#include "client/debug_info.hpp"

#include <gtest/gtest.h>

namespace tervik::client {
namespace {

TEST(DebugInfo, VerdictWithOneDecimalAndItsSign) {
  EXPECT_EQ(route_verdict(42.0, 50.0), "Medição: 42.0 ms via relay vs. 50.0 ms pela rota direta (Δ -8.0 ms).");
  EXPECT_EQ(route_verdict(55.0, 50.0), "Medição: 55.0 ms via relay vs. 50.0 ms pela rota direta (Δ +5.0 ms).");
  EXPECT_EQ(route_verdict(50.0, 50.0), "Medição: 50.0 ms via relay vs. 50.0 ms pela rota direta (Δ 0.0 ms).");
  EXPECT_EQ(route_verdict(std::nullopt, 50.0), std::nullopt);
  EXPECT_EQ(route_verdict(42.0, std::nullopt), std::nullopt);
}

TEST(DebugInfo, PingTimesAreAveragedFromEveryReplyForm) {
  struct Row {
    const char* output;
    std::optional<double> mean;
  };
  const Row rows[] = {
      {"64 bytes from 192.0.2.1: icmp_seq=1 ttl=57 time=10.0 ms\n64 bytes: time=20.0 ms\n", 15.0},
      {"Resposta de 192.0.2.1: bytes=32 tempo<1ms TTL=57", 1.0},
      {"Reply from 192.0.2.1: bytes=32 time=7ms TTL=57", 7.0},
      {"2 packets transmitted, 0 received, 100% packet loss", std::nullopt},
      {"time=abc ms", std::nullopt},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.output);
    EXPECT_EQ(mean_ping_ms(r.output), r.mean);
  }
}

TEST(DebugInfo, DefaultRouteLinesFromIpRoute) {
  EXPECT_EQ(default_route_lines("default via 192.0.2.1 dev eth0 proto dhcp metric 100\n"
                                "192.0.2.0/24 dev eth0 proto kernel scope link src 192.0.2.10\n"
                                "10.0.0.0/8 via 192.0.2.254 dev eth0\n"),
            "default via 192.0.2.1 dev eth0 proto dhcp metric 100\n10.0.0.0/8 via 192.0.2.254 dev eth0");
  EXPECT_EQ(default_route_lines("192.0.2.0/24 dev eth0 scope link\n"),
            "Tabela de Rotas do Linux ativa (Default Gateway operacional).");
}

TEST(DebugInfo, CaptureDescriptionNamesWhatRuns) {
  EXPECT_TRUE(capture_description("nft_tproxy_ipv4").starts_with("nftables TPROXY"));
  EXPECT_EQ(capture_description("windivert_flow_correlator").find("WinDivert 2.2"), std::string::npos);
  EXPECT_EQ(capture_description("Indisponível"), "Captura: serviço indisponível");
}

// The service's word on the game's server wins: a profile whose diagnostics name a destination, even an empty
// one, or only a probe target, suppresses the socket-based target and the ping, also without a direct p50.
TEST(DebugInfo, AProfilesDestinationSuppressesTheSocketTargetAndThePing) {
  const std::vector<std::string> sockets = {"Counter-Strike 2: UDP 192.0.2.10:27005 *:* 4242"};
  ipc::RouteProfileDiagnostics named;
  named.destination = "203.0.113.7:27015";
  ipc::RouteProfileDiagnostics empty;
  empty.destination = "";
  ipc::RouteProfileDiagnostics probe_only;
  probe_only.probe_target = "203.0.113.9:443";
  const ipc::RouteProfileDiagnostics silent;
  struct Row {
    const char* why;
    const ipc::RouteProfileDiagnostics* diagnostics;
    std::optional<std::string> target, ping;
  };
  const Row rows[] = {
      {"destination", &named, "203.0.113.7:27015", std::nullopt},
      {"empty destination", &empty, "", std::nullopt},
      {"probe target only", &probe_only, "203.0.113.9:443", std::nullopt},
      {"diagnostics without either", &silent, "192.0.2.10:27005", "192.0.2.10"},
      {"no profile", nullptr, "192.0.2.10:27005", "192.0.2.10"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    const DebugTarget got = choose_debug_target(r.diagnostics, sockets);
    EXPECT_EQ(got.target, r.target);
    EXPECT_EQ(got.ping_host, r.ping);
  }
}

TEST(DebugInfo, SocketTargetSkipsLocalWildcardAndNonIpv4Fields) {
  struct Row {
    std::vector<std::string> lines;
    std::optional<std::string> want;
  };
  const Row rows[] = {
      {{"G: UDP 0.0.0.0:27005 *:* 42"}, std::nullopt},
      {{"G: UDP 127.0.0.1:27005 *:* 42"}, std::nullopt},
      {{"G: UDP [::]:27005 *:* 42", "G: UDP 198.51.100.4:5000 *:* 42"}, "198.51.100.4:5000"},
      {{"G: UDP 198.51.100.4: *:* 42"}, std::nullopt},
      {{"G: UDP host.example:27015 *:* 42"}, std::nullopt},
      {{"no prefix 0.0.0.0:1 198.51.100.5:27015"}, "198.51.100.5:27015"},
      {{"Nenhum socket UDP ativo de jogo detectado via /proc/net/udp."}, std::nullopt},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.lines.front());
    EXPECT_EQ(socket_target(r.lines), r.want);
  }
}

}  // namespace
}  // namespace tervik::client
