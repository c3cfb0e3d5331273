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
            "Tabela de rotas ativa (rota padrão operacional).");
}

TEST(DebugInfo, CaptureDescriptionNamesWhatRuns) {
  EXPECT_TRUE(capture_description("nft_tproxy_ipv4").starts_with("nftables TPROXY"));
  EXPECT_EQ(capture_description("windivert_flow_correlator").find("WinDivert 2.2"), std::string::npos);
  EXPECT_EQ(capture_description("Indisponível"), "Captura: serviço indisponível");
}

}  // namespace
}  // namespace tervik::client
