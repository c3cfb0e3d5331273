// The routes screen: per-profile automatic routing and preferences, the measured regions, and the direct
// route against the optimized one.
import { html, raw } from '../html.js';
import {
  DASH, deltaColor, formatAge, formatMs, formatMsOrZero, formatSigned, gameDisplayName, mediumLabel,
  optimizedVsDirectSentence, profileTone, reasonLabel, viaText,
} from '../format.js';
import { sessionPaths, sessionStats } from '../live.js';
import {
  DUAL_ROUTE_OPTIONS, comparisonValues, dualRouteValue, exitScopeOptions, focusProfile, focusRelay, gainBadge,
  multiInternetOptions, multiInternetValue, routeTableRows,
} from '../screen_rules.js';
import { BUILTIN_GAMES } from '../commands.js';
import { badge, options, panel, row } from './parts.js';

const DUAL_TEXTS = {
  adaptive: 'Rota dupla adaptativa: 1 rota quando estável (baixa CPU), duplicação automática ao detectar perda ou jitter.',
  always: 'Rota dupla sempre ligada: duplicação simultânea na 2ª conexão (0 perda).',
  off: 'Rota dupla desligada: contingência automática em ~500–800 ms economizando CPU e dados móveis.',
};

function multiStatus(profile) {
  if (multiInternetValue(profile.multi_internet) === 'off') return '';
  const m = profile.diagnostics?.multi_internet;
  if (m?.failover_active) return html`<p class="mi amber">Contingência ativa via ${mediumLabel(m.primary_medium)} (${m.primary_interface})</p>`;
  if (m?.active && m.secondary_interface) return html`<p class="mi green">Ativo: ${mediumLabel(m.primary_medium)} + ${mediumLabel(m.secondary_medium)} (${m.secondary_interface})</p>`;
  if (m?.detail === 'secondary_connect_failed') return html`<p class="mi">Falha na 2ª interface (usando rota principal)</p>`;
  return html`<p class="mi grey">Aguardando 2ª interface com internet (ex.: celular 4G/5G)</p>`;
}

function profileCard(s, p) {
  const name = gameDisplayName(p.profile_id);
  const off = !s.status?.connected || s.changingProfile !== null;
  const dis = off ? raw('disabled') : '';
  const scope = exitScopeOptions(p);
  const multi = multiInternetOptions(p, s.interfaces, mediumLabel);
  const dual = dualRouteValue(p);
  return html`<article class="profile-card" data-profile="${p.profile_id}"><header><strong>${name}</strong>${p.enabled ? badge(profileTone(p), 'Ativado') : badge('neutral', 'Desligado')}</header>
    ${row('Rota atual', p.status_text)}${row('Avaliação', reasonLabel(p.reason))}
    ${row('Conexão direta', p.diagnostics?.direct_p50_ms != null ? `${formatMs(p.diagnostics.direct_p50_ms)} ms` : DASH)}
    ${row('Última atualização', formatAge(p.observed_at_ms))}
    <label class="field">Escopo de saída<select data-pref="scope" data-arg="${p.profile_id}" aria-label="Escopo de saída para ${name}" ${dis}>${options(scope.options, scope.selected)}</select></label>
    <label class="field">Rota dupla<select data-pref="dual" data-arg="${p.profile_id}" aria-label="Rota dupla para ${name}" ${dis}>${options(DUAL_ROUTE_OPTIONS, dual)}</select></label>
    <label class="field">Multi-Internet (backup 4G/5G)<select data-pref="multi" data-arg="${p.profile_id}" aria-label="Multi-Internet para ${name}" ${dis}>${options(multi.options, multi.selected)}</select></label>
    ${multiStatus(p)}<p class="small">${DUAL_TEXTS[dual] ?? DUAL_TEXTS.adaptive}</p>
    ${p.effective?.mode === 'relay' && p.sticky_direct_flows > 0 ? html`<p class="mi amber" role="status">Rota recuperada; ${p.sticky_direct_flows} fluxo(s) ativo(s) seguem diretos até reconectar.</p>` : ''}
    ${p.automatic_flow_routing
    ? html`<button type="button" class="btn primary" data-act="toggle-profile" data-arg="${p.profile_id}" ${dis}>${p.enabled ? `Desligar ${name}` : `Habilitar ${name}`}</button>`
    : html`<button type="button" class="btn" disabled>Automático indisponível neste cliente</button>`}</article>`;
}

function routeTable(s) {
  const chosen = s.comparisonGame.toLowerCase();
  const measured = s.profiles.filter((p) => (p.diagnostics?.relays ?? []).length > 0
    && (!chosen || p.profile_id.toLowerCase() === chosen || gameDisplayName(p.profile_id).toLowerCase() === chosen));
  const right = measured.length > 0 ? badge('cyan', `${measured.length} jogo(s) medido(s)`) : badge('neutral', 'Aguardando medição');
  const body = measured.length === 0
    ? html`<p class="empty">O serviço monitora continuamente as rotas disponíveis. Assim que as medições forem concluídas, o comparativo aparecerá aqui.</p>`
    : measured.map((p) => html`<div class="route-group"><div class="route-group-head"><strong>${gameDisplayName(p.profile_id)}</strong>${badge(profileTone(p), p.status_text)}
      <span>Conexão direta: ${formatMs(p.diagnostics?.direct_p50_ms)}</span></div>
      <table class="route-table"><thead><tr><th>Região da Rota</th><th>Latência Estimada</th><th>vs. Direta</th><th>Status</th></tr></thead><tbody>
      ${routeTableRows(p).map((r) => html`<tr class="${r.inUse ? 'in-use' : ''}"><td>${r.label}</td><td>${r.total !== null ? `${formatMsOrZero(r.total)} ms` : DASH}</td>
        <td style="color:${deltaColor(r.delta, -8)}">${r.delta !== null ? `${formatSigned(r.delta)} ms` : DASH}</td>
        <td>${r.inUse ? badge('green', 'Em uso') : r.recommended ? badge('cyan', 'Recomendada') : badge('neutral', 'Disponível')}</td></tr>`)}
      </tbody></table></div>`);
  return panel('Comparativo de Rotas Disponíveis', right, body, 'route-table-panel');
}

export function routesView(s, session, st) {
  const connected = Boolean(s.status?.connected);
  const focus = focusProfile(s.profiles, s.comparisonGame);
  const relay = focusRelay(focus);
  const v = comparisonValues(focus, relay, s.comparison);
  const gain = gainBadge(v.gain);
  const sentence = optimizedVsDirectSentence(v.optimized, v.direct);
  const enabledCount = s.profiles.filter((p) => p.enabled).length;
  let toolbarBadge;
  if (session) toolbarBadge = badge('green', `Sessão Ativa (${session.game_name})`);
  else if (st.isRelaying) toolbarBadge = badge('green', `Rota Ativa (${st.runningGame?.name ?? gameDisplayName(st.activeAutoProfile.profile_id)})`);
  else toolbarBadge = badge('cyan', 'Monitoramento de Rotas');
  const mp = sessionStats(session).multipath;
  const tunnel = mp ? (mp.mode === 'redundant' ? `Multi-caminho (${sessionPaths(session).length})` : 'Caminho único') : 'Criptografado';
  const gameLabel = session?.game_name ?? (s.comparisonGame || null) ?? (focus ? gameDisplayName(focus.profile_id) : null);
  const c = s.comparison ?? {};
  return html`<div class="toolbar"><div><h2>Antes & depois · Comparativo de Rotas ${toolbarBadge}</h2><p>Comparativo de latência real entre sua conexão direta e a rota otimizada pelo Halvora.</p></div>
      <label class="field">Jogo da comparação<select data-input="comparison-game" aria-label="Jogo da comparação"><option value="">Todos os jogos</option>${BUILTIN_GAMES.map((g) => html`<option value="${g.name}" ${s.comparisonGame === g.name ? raw('selected') : ''}>${g.name}</option>`)}</select></label></div>
    ${panel('Roteamento Automático por Jogo', badge(enabledCount > 0 ? 'green' : 'neutral', `${enabledCount}/${s.profiles.length} perfis ativos`), html`
      <div class="profile-grid">${s.profiles.length > 0 ? s.profiles.map((p) => profileCard(s, p))
    : html`<p class="empty">${connected ? 'Nenhum perfil automático disponível no momento.' : 'Serviço desconectado — conecte o serviço para gerenciar os perfis de roteamento automático.'}</p>`}</div>
      <p class="small">O Halvora analisa continuamente a latência da sua conexão e escolhe automaticamente a melhor rota disponível para o jogo.</p>`)}
    ${routeTable(s)}
    <div class="flow"><div class="node"><strong>Você</strong><small>Sua conexão</small></div><div class="node"><strong>Túnel</strong><small>${tunnel}</small></div>
      <div class="node"><strong>Rota otimizada</strong><small>${v.place ?? (focus?.enabled ? 'Seleção automática' : 'Desligada')}</small></div>
      <div class="node"><strong>Servidor do jogo</strong><small>${gameLabel ?? 'Partida online'}</small></div></div>
    <div class="compare">
      <div class="compare-card"><span class="label">CONEXÃO DIRETA · SUA OPERADORA</span><h3>Conexão direta</h3><div class="card-value" data-testid="compare-direct">${formatMs(v.direct)}<small>ms</small></div>
        <p>Medição em tempo real até o servidor do jogo</p>${row('Jitter', c.direct?.jitter_ms != null ? `${formatMs(c.direct.jitter_ms)} ms` : DASH)}
        ${row('Perda de pacotes', c.direct?.loss_pct != null ? `${formatMs(c.direct.loss_pct)}%` : DASH)}${row('Caminho', 'Internet pública padrão')}</div>
      <div class="compare-card optimized"><span class="label">ROTA OTIMIZADA · HALVORA</span><h3>Conexão acelerada</h3><div class="card-value" data-testid="compare-optimized">${formatMs(v.optimized)}<small>ms</small>
        ${gain ? html`<span data-testid="gain-badge">${badge(gain.tone, `${gain.down ? '↓ ' : ''}${gain.label}`)}</span>` : ''}</div>
        <p>Túnel criptografado pela melhor rota disponível</p>${row('Jitter', c.optimized?.jitter_ms != null ? `${formatMs(c.optimized.jitter_ms)} ms` : DASH)}
        ${row('Perda de sondas', c.optimized?.loss_pct != null ? `${formatMs(c.optimized.loss_pct, 2)}%` : DASH)}
        ${row('Rota atual', v.place ? viaText(v.place) : (focus?.status_text ?? c.mode ?? DASH))}</div></div>
    ${panel('Estado atual da rota', badge(profileTone(focus), focus?.status_text ?? c.hysteresis?.state ?? DASH), html`<p class="small">Mostra o caminho efetivamente utilizado pelos pacotes do jogo neste momento. Quando a conexão direta estiver mais rápida ou a proteção estiver desligada, o tráfego segue normalmente pela sua operadora.</p>
      <p data-testid="route-sentence">${sentence ? `Jogo: ${session?.game_name ?? (s.comparisonGame || null) ?? (focus ? gameDisplayName(focus.profile_id) : 'Aguardando medição')} • ${sentence}` : 'Aguardando medições pareadas'}</p>`)}`;
}
