#include "client/route_labels.hpp"

#include <array>
#include <utility>

#include "common/utf8.hpp"

namespace tervik::client {
namespace {

using namespace std::string_view_literals;

constexpr std::string_view kMonitoring = "monitorando conexão";

constexpr std::array kReasonLabels = {
    std::pair{"cold_cache"sv, "aguardando medição inicial"sv},
    std::pair{"ColdCache"sv, "aguardando medição inicial"sv},
    std::pair{"direct_best"sv, "conexão direta mais rápida"sv},
    std::pair{"DirectBest"sv, "conexão direta mais rápida"sv},
    std::pair{"measured_gain"sv, "ganho medido"sv},
    std::pair{"MeasuredGain"sv, "ganho medido"sv},
    std::pair{"insufficient_gain"sv, "ganho insuficiente"sv},
    std::pair{"InsufficientGain"sv, "ganho insuficiente"sv},
    std::pair{"no_eligible_relay"sv, "nenhuma rota otimizada disponível"sv},
    std::pair{"NoEligibleRelay"sv, "nenhuma rota otimizada disponível"sv},
    std::pair{"expired_evidence"sv, "medição expirada"sv},
    std::pair{"ExpiredEvidence"sv, "medição expirada"sv},
    std::pair{"incomparable_evidence"sv, "medições incomparáveis"sv},
    std::pair{"IncomparableEvidence"sv, "medições incomparáveis"sv},
    std::pair{"unknown_destination"sv, "destino desconhecido"sv},
    std::pair{"UnknownDestination"sv, "destino desconhecido"sv},
    std::pair{"control_unavailable"sv, "serviço de rotas indisponível"sv},
    std::pair{"ControlUnavailable"sv, "serviço de rotas indisponível"sv},
    std::pair{"relay_flow_unavailable"sv, "rota otimizada temporariamente indisponível"sv},
    std::pair{"no_game_traffic"sv, "aguardando tráfego do jogo"sv},
    std::pair{"profile_disabled"sv, "perfil desligado"sv},
    std::pair{"excluded_port"sv, "tráfego excluído pelo perfil"sv},
    std::pair{"killswitch"sv, "jogo bloqueado pelo kill-switch"sv},
    std::pair{"automatic_routing_unavailable"sv, "roteamento automático indisponível neste sistema"sv},
    std::pair{"service_offline"sv, "serviço desconectado"sv},
    std::pair{"sem daemon"sv, "serviço desconectado"sv},
};

}  // namespace

std::string_view route_reason_label(std::string_view reason) noexcept {
  for (const auto& [code, label] : kReasonLabels) {
    if (code == reason) return label;
  }
  return kMonitoring;
}

std::string describe_optimized_route(const std::optional<ipc::PopDisplay>& pop) {
  if (!pop) return "Rota otimizada";
  // Texts from the service are valid UTF-8 (the JSON reader refuses anything else).
  const std::string_view city = trim_white_space(pop->city);
  const std::string_view country = trim_white_space(pop->country_code);
  if (!city.empty() && !country.empty()) return std::string(city) + ", " + std::string(country);
  if (!city.empty()) return std::string(city);
  if (!country.empty()) return std::string(country);
  return "Rota otimizada";
}

std::string route_status_text(const std::optional<ipc::EffectiveRoute>& route) {
  if (!route) return "Estado indisponível (serviço desatualizado)";
  switch (route->mode) {
    case ipc::EffectiveRouteMode::Relay:
      if (!route->pop ||
          (trim_white_space(route->pop->city).empty() && trim_white_space(route->pop->country_code).empty())) {
        return "Via rota otimizada";
      }
      return "Via " + describe_optimized_route(route->pop);
    case ipc::EffectiveRouteMode::FailsafeDirect:
      return "Conexão direta (" + std::string(route_reason_label(route->reason)) + ")";
    case ipc::EffectiveRouteMode::DirectExcluded:
      return "Conexão direta (tráfego excluído pelo perfil)";
    case ipc::EffectiveRouteMode::Idle: {
      std::string label(route_reason_label(route->reason));
      // Only a one-byte first character is raised; a multi-byte one is left as it is.
      if (!label.empty() && label[0] >= 'a' && label[0] <= 'z') label[0] = static_cast<char>(label[0] - 'a' + 'A');
      return label;
    }
  }
  return std::string(kMonitoring);
}

}  // namespace tervik::client
