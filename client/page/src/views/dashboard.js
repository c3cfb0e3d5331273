// The start screen: live telemetry while a match runs, the protection summary otherwise.
import { html } from '../html.js';
import {
  formatAge, formatBytes, formatMs, formatUptime, gameDisplayName, isColdCache, isFiniteNumber, pathName, pathNumber,
  profileTone, reasonLabel, viaText,
} from '../format.js';
import { routeResultCard, sessionPaths, sessionStats } from '../live.js';
import { chartView } from './chart.js';
import { badge, card, panel, row, statusDot } from './parts.js';

function chartPanel(s, idle) {
  const noDirect = !s.chart.some((x) => isFiniteNumber(x.direct));
  const right = idle ? badge('neutral', 'Em espera') : html`<button type="button" class="btn small" data-act="chart-pause">${s.chartPaused ? 'Retomar gráfico' : 'Pausar gráfico'}</button>${badge('neutral', s.chartPaused ? 'Pausado' : '30 segundos')}`;
  return panel('Latência da conexão', right, html`<div class="legend"><span class="legend-tervik">Tervik</span><span class="legend-direct">Rota direta${noDirect ? ' · sem dados' : ''}</span></div>
    ${chartView(idle ? [] : s.chart, s.inspect, Date.now())}`, 'chart-panel');
}

function liveCards(s, session, st) {
  const auto = st.activeAutoProfile;
  const failsafe = auto?.effective?.mode === 'failsafe_direct';
  const m = st.liveMetrics;
  let tBadge;
  if (st.isRelaying) tBadge = badge('green', viaText(st.activeRegion));
  else if (session && isFiniteNumber(m.rtt)) tBadge = badge('green', 'Via rota otimizada');
  else if (st.runningGameProtectionDisabled) tBadge = badge('neutral', 'Proteção desligada');
  else if (failsafe && !isColdCache(auto.effective.reason)) tBadge = badge('amber', 'Conexão direta');
  else tBadge = badge('cyan', 'Medindo rota');
  let tFoot;
  if (st.isRelaying) tFoot = 'Rota otimizada em tempo real';
  else if (st.runningGameProtectionDisabled) tFoot = 'Ative a proteção automática na aba Jogos';
  else if (failsafe || auto?.effective?.mode === 'idle') tFoot = reasonLabel(auto.effective.reason);
  else if (session && isFiniteNumber(m.rtt)) tFoot = 'Tempo de resposta do túnel';
  else tFoot = 'Aguardando medição da rota';
  const result = routeResultCard(st);
  let third;
  if (result) third = card(result.title, result.value, ' ms', badge(result.tone, result.badge), result.footer, 'result-card');
  else if (isFiniteNumber(m.jitter)) third = card('Jitter', formatMs(m.jitter, 2), ' ms', badge('cyan', 'Medido'), `${Math.round(m.jitter * 1000)} μs · variação entre pacotes`);
  else third = card('Resultado da Rota', '—', '', badge('neutral', st.runningGameProtectionDisabled ? 'Proteção desligada' : 'Aguardando medição'), 'Comparativo disponível com medição pareada', 'result-card');
  return html`<div class="cards">
    ${card('Latência Tervik', formatMs(st.liveTervikMs), ' ms', tBadge, tFoot, 'tervik-card')}
    ${card('Conexão Direta', formatMs(st.liveDirectMs), ' ms', badge(st.liveDirectMs !== null ? 'cyan' : 'neutral', st.liveDirectMs !== null ? 'Medido' : 'Sem amostra'), 'Medição em tempo real até o servidor', 'direct-card')}
    ${third}</div>`;
}

function sessionCard(s, session, st) {
  const auto = st.activeAutoProfile;
  const name = session?.game_name ?? st.runningGame?.name ?? (auto ? gameDisplayName(auto.profile_id) : 'Partida ativa');
  const accelerating = st.isRelaying || Boolean(session);
  let small;
  if (session) {
    const stats = sessionStats(session);
    small = `PID ${session.pid} · ${formatUptime(session.uptime_ms)} · TX ${formatBytes(stats.tx_bytes)} / RX ${formatBytes(stats.rx_bytes)}`;
  } else if (st.isRelaying) small = `Rota automática ativa${st.runningGame ? ` · PID ${st.runningGame.pid}` : ''}`;
  else if (auto?.enabled) small = reasonLabel(auto.effective?.reason ?? auto.reason);
  else small = 'Proteção automática desligada';
  return html`<div class="session-card" data-testid="session-card"><span class="label">${st.runningGameProtectionDisabled ? 'Jogo em Execução' : 'Jogo Protegido'}</span>
    <strong>${name}</strong>${accelerating ? badge('green', 'Acelerando agora') : badge('cyan', 'Em execução')}<small>${small}</small></div>`;
}

function lowerLeft(s, session, st) {
  const paths = sessionPaths(session);
  if (paths.length > 0) {
    const mp = sessionStats(session).multipath;
    const shown = session.secondary_relay_addr ? paths : paths.filter((p) => p.path_id === 0);
    return panel('Seus caminhos', badge('violet', mp.mode === 'redundant' ? 'Rota dupla' : 'Caminho único'), html`${shown.map((p) => {
      const probed = (p.probes_acked ?? 0) + (p.probes_lost ?? 0) > 0;
      return html`<div class="path-row"><span class="path-no">${String(pathNumber(p.path_id)).padStart(2, '0')}</span>
        <span>${pathName(p.path_id)}</span>${p.state === 'up' ? badge('green', 'Ativo') : badge('neutral', 'Inativo')}
        <small>${p.path_id === 0 ? 'Rota primária' : 'Rota secundária'} · TX ${formatBytes(p.tx_bytes)}</small>
        <span>${formatMs(p.srtt_ms)} ms</span><span>${probed ? formatMs(p.loss_rate * 100) : '—'}% perda de sondas</span></div>`;
    })}`);
  }
  const auto = st.activeAutoProfile;
  const failsafe = auto?.effective?.mode === 'failsafe_direct';
  let b;
  if (st.isRelaying) b = badge('green', viaText(st.activeRegion));
  else if (st.runningGameProtectionDisabled) b = badge('neutral', 'Desativada');
  else if (failsafe) b = badge('amber', 'Conexão direta');
  else b = badge('cyan', 'Monitorando');
  const region = st.activeRegion ?? (st.runningGameProtectionDisabled || failsafe ? 'Sua operadora (direta)' : 'Seleção automática');
  const values = st.liveTervikMs !== null || st.liveDirectMs !== null ? `${formatMs(st.liveTervikMs)} ms vs. ${formatMs(st.liveDirectMs)} ms` : '—';
  const candidates = st.candidateRegionCount > 0
    ? `${st.candidateRegionCount} ${st.candidateRegionCount === 1 ? 'região avaliada' : 'regiões avaliadas'}`
    : (st.runningGameProtectionDisabled ? 'Proteção desligada' : 'Aguardando sondas');
  return panel('Rota ativa', b, html`${row('Região em uso', region)}${row('Latência otimizada vs. direta', values)}${row('Regiões candidatas', candidates)}
    ${auto ? row('Última medição', formatAge(auto.observed_at_ms)) : ''}`);
}

const autoCard = html`<div class="auto-card"><span class="label">ROTEAMENTO AUTOMÁTICO</span><strong>Melhor rota selecionada continuamente.</strong>
  <p>Acompanhamos sua latência direta e a rota otimizada em tempo real, mantendo a partida sempre pelo caminho mais vantajoso.</p>
  <button type="button" class="btn" data-nav="routes">Ver comparativo de rotas</button></div>`;

function activeLayout(s, session, st) {
  const sessions = s.status?.sessions ?? [];
  return html`<div class="live-head"><span class="label">${statusDot(true)} TELEMETRIA AO VIVO</span><small>Atualização a cada ${s.pollSeconds}s</small></div>
    ${liveCards(s, session, st)}${sessionCard(s, session, st)}${chartPanel(s, false)}
    <div class="lower">${lowerLeft(s, session, st)}${autoCard}</div>
    ${session ? html`<div class="session-select"><label>Sessão monitorada <select data-input="session">${sessions.map((x) => html`<option value="${x.connection_id}" ${x.connection_id === session.connection_id ? html`selected` : ''}>${x.game_name} · PID ${x.pid}</option>`)}</select></label>${badge('green', 'Sessão ativa')}</div>` : ''}`;
}

function idleLayout(s, st) {
  const connected = Boolean(s.status?.connected);
  const armed = connected && s.profiles.some((p) => p.enabled);
  const kind = !connected ? 'offline' : armed ? 'armed' : 'paused';
  const headline = { armed: st.armedPrimaryGameName ? `Tudo pronto. Basta abrir o ${st.armedPrimaryGameName}.` : 'Tudo pronto para sua próxima partida.',
    paused: 'Proteção automática pausada.', offline: 'Serviço em segundo plano offline.' }[kind];
  const text = { armed: 'O Halvora detecta o jogo automaticamente em segundo plano e ativa a melhor rota sem nenhuma configuração manual.',
    paused: 'Ative a proteção automática de um jogo para o Halvora selecionar a melhor rota automaticamente.',
    offline: 'Inicie o serviço local ou verifique o status na aba Configurações para habilitar a proteção automática.' }[kind];
  const heroBadge = { armed: badge('green', 'Proteção Armada'), paused: badge('amber', 'Proteção Pausada'), offline: badge('amber', 'Serviço Offline') }[kind];
  const gameIds = new Set(s.games.map((g) => g.id)).size;
  const armedCount = s.profiles.filter((p) => p.enabled).length;
  const modeText = connected && armed ? 'Proteção automática' : connected ? 'Pausado' : 'Indisponível';
  return html`<section class="hero hero-${kind}" data-testid="hero"><div class="hero-top">${heroBadge}</div><h2>${headline}</h2><p>${text}</p>
      <div class="hero-actions"><button type="button" class="btn primary" data-nav="games">Ver jogos</button><button type="button" class="btn" data-nav="routes">Comparar rotas</button></div>
      <div class="chips"><span class="chip">Serviço: ${connected ? 'Online' : 'Offline'}</span><span class="chip">Jogos armados: ${armedCount}/${Math.max(s.profiles.length, gameIds)}</span><span class="chip">Modo: ${modeText}</span></div></section>
    ${chartPanel(s, true)}
    ${s.profiles.length > 0 ? html`<section class="strip"><div class="strip-head"><strong>Proteção Automática de Jogos</strong>${badge(armedCount > 0 ? 'green' : 'neutral', `${armedCount}/${s.profiles.length} ativos`)}
      <button type="button" class="btn small" data-nav="routes">Gerenciar perfis</button></div>
      <div class="pills">${s.profiles.map((p) => html`<span class="profile-pill">${gameDisplayName(p.profile_id)} ${p.enabled ? badge(profileTone(p), p.status_text) : badge('neutral', 'Desligado')}</span>`)}</div></section>` : ''}`;
}

export function dashboardView(s, session, st) {
  return st.isActiveGameplay ? activeLayout(s, session, st) : idleLayout(s, st);
}

