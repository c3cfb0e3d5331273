// The frame around every screen: header, navigation rail, heading, banners, notice and footer.
import { html, raw } from '../html.js';
import { gameDisplayName } from '../format.js';
import { headerStatus, modeBadge } from '../live.js';
import { badge, statusDot } from './parts.js';

export const APP_VERSION = typeof __APP_VERSION__ === 'string' ? __APP_VERSION__ : '0.0.0';

const NAV = [['dashboard', 'Início'], ['games', 'Jogos'], ['routes', 'Rotas'], ['settings', 'Configurações']];
const HEADINGS = {
  dashboard: ['Início', 'Proteção automática e métricas medidas em tempo real.'],
  games: ['Jogos', 'Detecção local e proteção automática por jogo.'],
  routes: ['Rotas', 'Compare sua conexão direta com a rota otimizada.'],
  debug: ['Debug Relay (Live)', 'Inspeção técnica de túneis, relays, kernel e eventos internos.'],
  settings: ['Configurações', 'Serviço, atualizações, disponibilidade da rede e privacidade.'],
};

const BRAND_ICON = raw('<svg class="brand-icon" viewBox="0 0 32 32" aria-hidden="true"><rect width="32" height="32" rx="7" fill="#080d19"/>'
  + '<path d="M16 5 L26 16 H20 V27 H12 V16 H6 Z" fill="#22d3ee"/></svg>');

export const currentVersion = (s) => s.updateInfo?.current_version ?? APP_VERSION;

function navItem(s, id, label, extra) {
  const current = s.screen === id;
  return html`<button type="button" class="nav-item${current ? ' current' : ''}" data-nav="${id}" ${current ? raw('aria-current="page"') : ''}
    aria-label="${extra.aria ?? label}" title="${extra.aria ?? label}" tabindex="${current ? 0 : -1}">${label}${extra.dot ? raw('<span class="live-dot"></span>') : ''}${extra.badge ? html`<span class="nav-badge" title="Nova versão disponível">NOVO</span>` : ''}</button>`;
}

function header(s, session, state) {
  const top = headerStatus({ status: s.status, session, state, profiles: s.profiles });
  const latest = s.updateInfo?.latest_version;
  const updatable = Boolean(s.updateInfo?.update_available);
  return html`<header class="app-header">
    <div class="brand">${BRAND_ICON}<div><div class="brand-name"><span class="brand-a">Hal</span><span class="brand-b">vora</span></div>
      <div class="tagline">MENOS LATÊNCIA. MAIS JOGO.</div></div>
      <span class="version-badge" data-testid="version-badge">v${currentVersion(s)} Multi-Jogo</span>
      ${updatable ? html`<button type="button" class="update-badge" data-act="install-update" title="Atualização v${latest} disponível! Clique para instalar.">Atualização v${latest}</button>` : ''}
    </div>
    <div class="header-status">${statusDot(Boolean(s.status?.connected))}
      <div class="status-block"><strong data-testid="status-strong">${top.strong}</strong><small data-testid="status-small">${top.small}</small></div>
      <button type="button" class="icon-btn${s.busy ? ' spinning' : ''}" data-act="ping" title="Reconectar ao serviço" aria-label="Reconectar ao serviço">⟳ <span>Reconectar ao serviço</span></button>
    </div>
  </header>`;
}

function rail(s, session, state) {
  const active = state.runningGame || session || state.isRelaying;
  const gameName = state.runningGame?.name ?? session?.game_name
    ?? (state.activeAutoProfile ? gameDisplayName(state.activeAutoProfile.profile_id) : 'Jogo');
  const updatable = Boolean(s.updateInfo?.update_available);
  const extras = {
    games: active ? { aria: `Jogos (${gameName} em execução)`, dot: true } : {},
    settings: updatable ? { aria: 'Configurações (nova versão disponível)', badge: true } : {},
  };
  return html`<nav class="rail" aria-label="Navegação principal"><div role="group" aria-label="Seções">
    ${NAV.map(([id, label]) => navItem(s, id, label, extras[id] ?? {}))}
    <hr class="rail-divider"/><div class="rail-section">DEBUG</div>
    ${navItem(s, 'debug', 'Debug Relay', {})}
  </div></nav>`;
}

function banners(s) {
  const out = [];
  if (s.status !== null && !s.status.connected) {
    out.push(html`<div class="banner banner-offline" data-testid="offline-banner"><span>Serviço desconectado · Nenhuma telemetria ou aceleração ativa enquanto o serviço estiver offline.${s.inShell ? '' : ' Prévia no navegador.'}</span>
      <button type="button" class="btn" data-nav="settings">Ver conexão</button></div>`);
  }
  const info = s.updateInfo;
  if (info?.update_available && !s.bannerDismissed) {
    const size = info.size_bytes ? ` · ${(info.size_bytes / 1048576).toFixed(1)} MB` : '';
    out.push(html`<div class="banner banner-update"><span class="pill tone-cyan">ATUALIZAÇÃO DISPONÍVEL</span><strong>Halvora v${info.latest_version}</strong>
      <span>${info.notes || 'Atualização verificada via HTTPS + SHA-256 com reinício automático seguro.'}${size}</span>
      <button type="button" class="btn primary" data-act="install-update" ${s.installing ? raw('disabled') : ''}>${s.installing ? 'Baixando e instalando…' : 'Atualizar Agora (1 clique)'}</button>
      <button type="button" class="btn" data-act="dismiss-banner">Lembrar mais tarde</button></div>`);
  }
  if (s.notice) {
    out.push(html`<div class="notice${s.notice.error ? ' notice-error' : ''}" role="${s.notice.error ? 'alert' : 'status'}" data-testid="notice">
      <span>${s.notice.text}</span><button type="button" class="notice-close" data-act="dismiss-notice" aria-label="Fechar aviso">×</button></div>`);
  }
  return out;
}

export function frameView(s, session, state, screenHtml) {
  const [title, subtitle] = HEADINGS[s.screen];
  const mode = modeBadge({ status: s.status, session, state, profiles: s.profiles });
  const connected = Boolean(s.status?.connected);
  // The poll counters let a watcher know a poll has finished and scheduled the next one.
  return html`<div class="app" data-status-polls="${s.statusPolls}" data-profile-polls="${s.profilePolls}">${header(s, session, state)}
    <div class="body">${rail(s, session, state)}
      <main class="main"><div class="heading"><div><h1 data-testid="screen-title">${title}</h1><p>${subtitle}</p></div>
        <div class="mode-badge" title="${mode.tooltip}" data-testid="mode-badge"><strong>${mode.strong}</strong><small>${mode.small}</small></div></div>
        ${banners(s)}
        <div class="screen" data-screen="${s.screen}">${screenHtml}</div>
      </main>
    </div>
    <footer class="app-footer"><span>Conexão local segura</span><span>Halvora</span>
      <span>${statusDot(connected)} ${connected ? 'Serviço ativo' : 'Aguardando serviço'}</span><span>Desktop</span></footer>
  </div>`;
}

export { badge };
