#include "client/route_labels.hpp"

#include <gtest/gtest.h>

namespace tervik::client {
namespace {

ipc::EffectiveRoute route(ipc::EffectiveRouteMode mode, std::string reason,
                          std::optional<ipc::PopDisplay> pop = std::nullopt) {
  ipc::EffectiveRoute r;
  r.mode = mode;
  r.reason = std::move(reason);
  r.pop = std::move(pop);
  return r;
}
ipc::PopDisplay pop(std::string city, std::string cc) {
  ipc::PopDisplay p;
  p.city = std::move(city);
  p.country_code = std::move(cc);
  return p;
}

TEST(RouteLabels, ReasonCodesAreExactAndUnknownOnesMonitor) {
  const std::pair<const char*, const char*> rows[] = {
      {"cold_cache", "aguardando medição inicial"},
      {"ColdCache", "aguardando medição inicial"},
      {"sem daemon", "serviço desconectado"},
      {"service_offline", "serviço desconectado"},
      {"killswitch", "jogo bloqueado pelo kill-switch"},
      {"KILLSWITCH", "monitorando conexão"},
      {" killswitch", "monitorando conexão"},
      {"", "monitorando conexão"},
      {"RelayFlowUnavailable", "monitorando conexão"},
  };
  for (const auto& [reason, label] : rows) {
    SCOPED_TRACE(reason);
    EXPECT_EQ(route_reason_label(reason), label);
  }
}

TEST(RouteLabels, StatusTextPerMode) {
  struct Row {
    const char* why;
    std::optional<ipc::EffectiveRoute> route;
    std::string text;
  };
  const Row rows[] = {
      {"no route", std::nullopt, "Estado indisponível (serviço desatualizado)"},
      {"relay without pop", route(ipc::EffectiveRouteMode::Relay, "measured_gain"), "Via rota otimizada"},
      {"relay, blank pop", route(ipc::EffectiveRouteMode::Relay, "", pop(" \t", "\u00a0")), "Via rota otimizada"},
      {"relay, country only", route(ipc::EffectiveRouteMode::Relay, "", pop("   ", "BR")), "Via BR"},
      {"relay, city only", route(ipc::EffectiveRouteMode::Relay, "", pop(" São Paulo ", "")), "Via São Paulo"},
      {"relay, both", route(ipc::EffectiveRouteMode::Relay, "", pop("Miami", "US")), "Via Miami, US"},
      {"failsafe", route(ipc::EffectiveRouteMode::FailsafeDirect, "expired_evidence"),
       "Conexão direta (medição expirada)"},
      {"failsafe unknown", route(ipc::EffectiveRouteMode::FailsafeDirect, "x"), "Conexão direta (monitorando conexão)"},
      {"excluded", route(ipc::EffectiveRouteMode::DirectExcluded, "no_game_traffic"),
       "Conexão direta (tráfego excluído pelo perfil)"},
      {"idle", route(ipc::EffectiveRouteMode::Idle, "profile_disabled"), "Perfil desligado"},
      {"idle unknown", route(ipc::EffectiveRouteMode::Idle, "?"), "Monitorando conexão"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    EXPECT_EQ(route_status_text(r.route), r.text);
  }
  EXPECT_EQ(describe_optimized_route(std::nullopt), "Rota otimizada");
}

}  // namespace
}  // namespace tervik::client
