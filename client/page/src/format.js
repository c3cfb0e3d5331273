// How the page writes numbers, names, reasons and errors. Pure functions: the screens only call them.

export const DASH = '—';

export const TONES = {
  neutral: { text: '#a1b0c5', background: '#172131', border: '#29364a' },
  cyan: { text: '#52dcee', background: '#103442', border: '#1b4e60' },
  green: { text: '#5bdeb2', background: '#12332e', border: '#1a4b40' },
  violet: { text: '#bba4e9', background: '#251c3b', border: '#3d2f57' },
  amber: { text: '#dfbb75', background: '#342b1c', border: '#55432c' },
};

export const STATUS_DOT = { off: '#7c899b', on: '#34d399' };

export const DELTA_COLORS = { missing: '#94a3b8', good: '#10b981', better: '#38bdf8', worse: '#f59e0b' };

export const isFiniteNumber = (v) => typeof v === 'number' && Number.isFinite(v);

// Half away from zero, so 0.05 and -0.05 round the same way in both directions.
export function roundTo(value, decimals = 1) {
  const scale = 10 ** decimals;
  const r = Math.sign(value) * Math.round(Math.abs(value) * scale) / scale;
  return r === 0 ? 0 : r;
}

const fixed = (value, decimals) => roundTo(value, decimals).toFixed(decimals);

export function formatMs(value, decimals = 1) {
  return isFiniteNumber(value) ? fixed(value, decimals) : DASH;
}

export function formatMsOrZero(value, decimals = 1) {
  return fixed(isFiniteNumber(value) ? value : 0, decimals);
}

export function formatSigned(value, decimals = 1) {
  if (!isFiniteNumber(value)) return DASH;
  const r = roundTo(value, decimals);
  if (r === 0) return (0).toFixed(decimals);
  return r > 0 ? `+${r.toFixed(decimals)}` : r.toFixed(decimals);
}

// A reduction is good news, so it is written as a minus.
export function formatReduction(value, unit, decimals = 1) {
  const r = roundTo(isFiniteNumber(value) ? value : 0, decimals);
  if (r === 0) return (0).toFixed(decimals) + unit;
  return (r > 0 ? '-' : '+') + Math.abs(r).toFixed(decimals) + unit;
}

export function formatBytes(bytes) {
  const b = isFiniteNumber(bytes) ? bytes : 0;
  if (b >= 1_000_000) return `${(b / 1_000_000).toFixed(2)} MB`;
  return `${(b / 1_000).toFixed(1)} KB`;
}

const two = (n) => String(n).padStart(2, '0');

export function formatUptime(ms) {
  const total = Math.floor((isFiniteNumber(ms) ? Math.max(ms, 0) : 0) / 1000);
  const hours = Math.floor(total / 3600);
  const minutes = Math.floor((total % 3600) / 60);
  return `${two(hours)}:${two(minutes)}:${two(total % 60)}`;
}

const DAY_MS = 86_400_000;

export function formatAge(unixMs, now = Date.now()) {
  if (unixMs === null || unixMs === undefined) return 'sem evidência';
  const age = now - unixMs;
  if (!Number.isFinite(age) || age < 0 || age > DAY_MS) return 'relógio incompatível';
  if (age < 1000) return 'agora';
  if (age < 60_000) return `${Math.floor(age / 1000)} s`;
  return `${Math.floor(age / 60_000)} min`;
}

const BUILTIN_NAMES = { cs2: 'Counter-Strike 2' };

export function gameDisplayName(id) {
  const key = String(id ?? '');
  return BUILTIN_NAMES[key] ?? key.toUpperCase();
}

export function gameMonogram(id) {
  return String(id ?? '').toUpperCase();
}

export function gameGenre(id) {
  return id === 'cs2' ? 'TACTICAL / FPS' : 'COMPETITIVE / ONLINE';
}

const trimmed = (v) => (typeof v === 'string' ? v.trim() : '');

export function popPlaceLabel(pop) {
  const city = trimmed(pop?.city);
  const country = trimmed(pop?.country_code);
  if (city && country) return `${city}, ${country}`;
  return city || country || 'Rota otimizada';
}

export function viaText(label) {
  if (!label || label === 'Rota otimizada') return 'Via rota otimizada';
  return `Via ${label}`;
}

export function relayLabel(id, region, pop) {
  if (pop) return `${pop.name} (${trimmed(pop.city)}, ${trimmed(pop.country_code)})`;
  if (trimmed(region)) return `Relay ${id} · ${trimmed(region)}`;
  return `Relay ${id}`;
}

export function popInventory(pop, region) {
  if (!pop) return trimmed(region) ? [trimmed(region)] : [];
  const items = [`${trimmed(pop.city)}, ${trimmed(pop.country_code)}`, pop.provider, pop.is_on_net ? 'on-net' : 'off-net'];
  if (pop.ddos_protection === true) items.push('proteção DDoS declarada');
  if (Array.isArray(pop.ix_peering) && pop.ix_peering.length > 0) items.push(`peering: ${pop.ix_peering.join(', ')}`);
  return items;
}

export function popInventoryText(pop, region) {
  const items = popInventory(pop, region);
  return items.length > 0 ? items.join(' · ') : DASH;
}

export function profileTone(profile) {
  const mode = profile?.effective?.mode;
  if (mode === 'relay') return 'green';
  if (mode === 'failsafe_direct') return 'amber';
  return 'neutral';
}

export function activeRelayId(profile) {
  const effective = profile?.effective;
  if (effective?.mode === 'relay' && effective.relay_id !== null && effective.relay_id !== undefined) {
    return effective.relay_id;
  }
  return null;
}

const PROBE_METHODS = { icmp_echo: 'ICMP Echo', tcp_syn: 'TCP-SYN :443', udp_echo: 'UDP Echo' };

// Path numbers are 16-bit, the way the service counts them: the one after 65535 is 0.
export const pathNumber = (id) => (id + 1) & 0xffff;
export const pathName = (id) => (id === 0 ? 'Caminho principal' : `Caminho ${pathNumber(id)}`);

export function probeMethodLabel(code) {
  if (code === null || code === undefined) return DASH;
  return PROBE_METHODS[code] ?? code;
}

const MEDIUMS = { ethernet: 'Cabo (Ethernet)', wi_fi: 'Wi-Fi', cellular_5g: '5G / Celular' };

export function mediumLabel(medium) {
  return MEDIUMS[medium] ?? 'Rede';
}

const REASONS = {
  measured_gain: 'Melhor rota selecionada',
  MeasuredGain: 'Melhor rota selecionada',
  direct_best: 'Conexão direta mais rápida',
  DirectBest: 'Conexão direta mais rápida',
  insufficient_gain: 'Ganho insuficiente',
  InsufficientGain: 'Ganho insuficiente',
  cold_cache: 'Aguardando medição inicial',
  ColdCache: 'Aguardando medição inicial',
  no_eligible_relay: 'Nenhuma rota disponível',
  NoEligibleRelay: 'Nenhuma rota disponível',
  relay_flow_unavailable: 'Rota otimizada temporariamente indisponível',
  expired_evidence: 'Medição expirada',
  ExpiredEvidence: 'Medição expirada',
  incomparable_evidence: 'Medição indisponível',
  IncomparableEvidence: 'Medição indisponível',
  unknown_destination: 'Destino desconhecido',
  UnknownDestination: 'Destino desconhecido',
  control_unavailable: 'Serviço de rotas indisponível',
  ControlUnavailable: 'Serviço de rotas indisponível',
  no_game_traffic: 'Aguardando tráfego do jogo',
  profile_disabled: 'Perfil desligado',
  excluded_port: 'Tráfego excluído pelo perfil',
  killswitch: 'Jogo bloqueado pelo kill-switch',
  automatic_routing_unavailable: 'Roteamento automático indisponível neste sistema',
  service_offline: 'Serviço offline',
  'sem daemon': 'Serviço offline',
};

export function reasonLabel(code) {
  return (typeof code === 'string' && Object.hasOwn(REASONS, code) && REASONS[code]) || 'Monitorando conexão';
}

export const isColdCache = (reason) => reason === 'cold_cache' || reason === 'ColdCache';

export function relayVsDirectSentence(relay, direct) {
  if (!isFiniteNumber(relay) || !isFiniteNumber(direct)) return null;
  return `Medição: ${formatMsOrZero(relay)} ms via relay vs. ${formatMsOrZero(direct)} ms pela rota direta ` +
    `(Δ ${formatSigned(relay - direct)} ms).`;
}

export function optimizedVsDirectSentence(optimized, direct) {
  if (!isFiniteNumber(optimized) || !isFiniteNumber(direct)) return null;
  return `Medição: ${formatMsOrZero(optimized)} ms na rota otimizada vs. ${formatMsOrZero(direct)} ms na ` +
    `conexão direta (${formatSigned(optimized - direct)} ms).`;
}

// Relay minus direct: at or below `goodAt` (a negative number) is green, any other gain blue.
export function deltaColor(delta, goodAt) {
  if (!isFiniteNumber(delta)) return DELTA_COLORS.missing;
  if (delta <= goodAt) return DELTA_COLORS.good;
  if (delta < 0) return DELTA_COLORS.better;
  return DELTA_COLORS.worse;
}

const INTERNAL_DETAIL =
  /\\\\\.\\pipe\\|\/run\/tervik\/|programdata|tervik\.token|tervik-svc|https?:\/\/|control(?:-| )?plane|halvora\.|\bAS\d{4,6}\b|\bVPS[-_]/i;
const IPV4 = /\b\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}\b/;

// A notice never shows where the service lives or how the network is built; such texts give way to the
// action's own fallback.
export function sanitizeError(text, fallback) {
  const rest = String(text ?? '').replace(/^\s*error:\s*/i, '').trim();
  if (rest === '' || INTERNAL_DETAIL.test(rest) || IPV4.test(rest)) return fallback;
  return rest;
}

export function errorText(error) {
  if (error instanceof Error) return error.message;
  return String(error);
}
