// The games screen: running games, the catalog with each game's protection, and sessions left behind.
import { html, raw } from '../html.js';
import { activeRelayId, formatBytes, formatUptime, gameGenre, gameMonogram } from '../format.js';
import { sessionStats } from '../live.js';
import { gameStatusBadge } from '../screen_rules.js';
import { badge } from './parts.js';

const hasPid = (g) => g.pid !== null && g.pid !== undefined;
const dis = (off) => (off ? raw('disabled') : '');

export function gamesView(s) {
  const connected = Boolean(s.status?.connected);
  const sessions = s.status?.sessions ?? [];
  const running = s.games.filter(hasPid);
  const sessionOf = (g) => (hasPid(g) ? sessions.find((x) => x.pid === g.pid) ?? null : null);
  const profileOf = (g) => s.profiles.find((p) => p.profile_id === g.id) ?? null;
  const ids = new Set(s.games.map((g) => g.id)).size;
  const search = s.search.toLowerCase();
  const shown = s.games.filter((g) => String(g.name).toLowerCase().includes(search));
  const orphans = sessions.filter((x) => !s.games.some((g) => hasPid(g) && g.pid === x.pid));

  const detected = running.length > 0
    ? running.map((g) => {
      const b = gameStatusBadge(g, sessionOf(g), profileOf(g), connected) ?? { tone: 'green', label: 'Em execução' };
      return html`<div class="detected-row"><strong>${g.name}</strong><small>PID ${g.pid}${g.runner ? ` · ${g.runner}` : ''}</small>${badge(b.tone, b.label)}</div>`;
    })
    : html`<p class="empty">${s.inShell ? 'Nenhum jogo suportado em execução. Abra um jogo e clique em Detectar jogos.' : 'Abra o aplicativo desktop para detectar os jogos em execução.'}</p>`;

  const cardOf = (g, index) => {
    const session = sessionOf(g);
    const profile = profileOf(g);
    const b = gameStatusBadge(g, session, profile, connected);
    const relaying = Boolean(profile?.enabled) && activeRelayId(profile) !== null;
    let line;
    if (hasPid(g)) line = `PID ${g.pid}${g.runner ? ` · ${g.runner}` : ''}`;
    else if (relaying) line = 'Partida detectada · rota automática ativa';
    else if (profile?.enabled) line = 'Proteção automática armada em segundo plano';
    else line = 'Aguardando o jogo iniciar';
    const stats = sessionStats(session);
    let buttons;
    if (profile?.automatic_flow_routing) {
      const label = s.changingProfile === profile.profile_id ? 'Atualizando…' : profile.enabled ? 'Proteção Automática: Ativada' : 'Ativar Proteção Automática';
      buttons = html`<button type="button" class="btn primary" data-act="toggle-profile" data-arg="${profile.profile_id}" ${dis(s.changingProfile !== null || !connected)}>${label}</button>
        ${session ? html`<button type="button" class="btn" data-act="toggle-session" data-arg="${index}" ${dis(s.busy || !connected)}>Encerrar sessão</button>` : ''}`;
    } else {
      buttons = html`<button type="button" class="btn primary" data-act="toggle-session" data-arg="${index}" ${dis(s.busy || !connected || (!session && !hasPid(g)))}>${session ? 'Encerrar sessão' : 'Acelerar processo'}</button>`;
    }
    return html`<article class="game-card" data-game="${g.id}"><div class="game-art"><span class="monogram">${gameMonogram(g.id)}</span><small>${gameGenre(g.id)}</small>${b ? badge(b.tone, b.label) : ''}</div>
      <div class="game-body"><h3>${g.name}</h3><p>${line}</p>${g.platform_note ? html`<p class="note">${g.platform_note}</p>` : ''}
      ${session ? html`<p class="session-line">${formatUptime(session.uptime_ms)} · TX ${formatBytes(stats.tx_bytes)} / RX ${formatBytes(stats.rx_bytes)}</p>` : ''}
      ${!session && profile?.enabled && (hasPid(g) || relaying) ? html`<p class="${relaying ? 'ok' : 'info'}">${relaying ? '⚡ Rota otimizada ativa' : '⚡ Proteção automática em monitoramento'}</p><p class="small">Partidas aceleradas automaticamente sem nenhuma configuração manual.</p>` : ''}
      <div class="game-actions">${buttons}</div>${!connected ? html`<p class="offline-note">Serviço desconectado</p>` : ''}</div></article>`;
  };

  return html`<div class="toolbar"><div><h2>Jogos detectados automaticamente ${badge('cyan', running.length)}</h2><p>Detecção automática de jogos em execução neste computador</p></div>
      <button type="button" class="btn" data-act="detect" ${dis(s.detecting)}>${s.detecting ? 'Buscando…' : 'Detectar jogos'}</button></div>
    <section class="panel detected">${detected}</section>
    <div class="toolbar"><div><h2>Seu catálogo</h2><p>${ids} ${ids === 1 ? 'título suportado' : 'títulos suportados'} · Proteção automática de rota por jogo.</p></div>
      <input type="search" id="game-search" data-input="search" placeholder="Buscar jogo…" aria-label="Buscar jogos" value="${s.search}"/></div>
    <div class="game-grid">${shown.map((g) => cardOf(g, s.games.indexOf(g)))}</div>
    ${shown.length === 0 ? html`<p class="empty">Nenhum jogo corresponde à busca.</p>` : ''}
    ${orphans.map((x) => html`<section class="panel orphan"><span>${x.game_name} · PID ${x.pid} · processo não detectado</span>
      <button type="button" class="btn" data-act="stop-orphan" data-arg="${x.connection_id}" ${dis(s.busy || !connected)}>Encerrar sessão</button></section>`)}`;
}
