#include "client/page_assets.hpp"

namespace tervik::client {
namespace {

constexpr std::string_view kIndex = R"(<!doctype html>
<html lang="pt-BR"><head><meta charset="utf-8"><title>Halvora</title>
<style>body{background:#080D19;color:#E5E7EB;font-family:sans-serif;margin:2rem}h1{color:#22D3EE}</style>
</head><body><h1>Halvora</h1><p id="status">Conectando…</p><script src="/assets/app.js"></script></body></html>
)";

constexpr std::string_view kApp = R"(// Placeholder page: asks the native side for the service status.
(function () {
  var key = (location.hash.match(/key=([0-9a-f]+)/) || [])[1] || window.__TERVIK_BRIDGE_KEY__ || '';
  var base = window.__TERVIK_CONTROL_URL__ || '';
  fetch(base + '/invoke/get_daemon_status', {method: 'POST', headers: {'X-Tervik-Key': key,
        'Content-Type': 'application/json'}, body: '{}'})
    .then(function (r) { return r.json(); })
    .then(function (s) {
      document.getElementById('status').textContent = s.connected
          ? 'Serviço conectado (' + s.interception_backend + ', versão ' + s.version + ')'
          : 'Serviço desconectado: ' + s.error;
    })
    .catch(function (e) { document.getElementById('status').textContent = 'Falha: ' + e; });
})();
)";

}  // namespace

PageAsset find_page_asset(std::string_view target) noexcept {
  const auto cut = target.find_first_of("?#");
  if (cut != std::string_view::npos) target = target.substr(0, cut);
  if (target == "/assets/app.js") return {"text/javascript; charset=utf-8", kApp};
  return {"text/html; charset=utf-8", kIndex};
}

}  // namespace tervik::client
