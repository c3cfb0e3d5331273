// What is happening now: the live route state derived from the polled status, profiles, games and
// comparison; the 30-second chart series it feeds; the header's and mode badge's texts.
import {
  activeRelayId, formatMsOrZero, formatSigned, gameDisplayName, isFiniteNumber, popPlaceLabel, roundTo, viaText,
} from './format.js';

export const CHART_WINDOW_MS = 30_000;

export const sessionStats = (session) => session?.stats ?? session ?? {};

export function monitoredSession(status, selectedId) {
  const sessions = status?.sessions ?? [];
  return sessions.find((s) => s.connection_id === selectedId) ?? sessions[0] ?? null;
}

export function sessionPaths(session) {
  return sessionStats(session).multipath?.paths ?? [];
}

// The path whose figures stand for the session: the active one, unless another has a round-trip time.
function livePath(session) {
  const multipath = sessionStats(session).multipath;
  const paths = multipath?.paths ?? [];
  const active = paths.find((p) => p.path_id === multipath.active_path);
  if (active && isFiniteNumber(active.srtt_ms)) return active;
  return paths.find((p) => isFiniteNumber(p.srtt_ms)) ?? active ?? null;
}

export function sessionLiveMetrics(status, session) {
  if (!status?.connected || !session) return { rtt: null, jitter: null, loss: null };
  const stats = sessionStats(session);
  const path = livePath(session);
  const rtt = path?.srtt_ms ?? null;
  const jitter = stats.jitter_samples > 0 ? stats.jitter_us / 1000 : (path?.rttvar_ms ?? null);
  const probed = path && (path.probes_acked ?? 0) + (path.probes_lost ?? 0) > 0;
  return { rtt, jitter, loss: probed ? path.loss_rate * 100 : null };
}

const relaysOf = (profile) => profile?.diagnostics?.relays ?? [];

export function gainPct(direct, optimized) {
  if (!isFiniteNumber(direct) || direct <= 0 || !isFiniteNumber(optimized)) return null;
  const g = Math.round(((direct - optimized) / direct) * 1000) / 10;
  return g === 0 ? 0 : g;
}

export function liveRouteState({ status, session, profiles = [], games = [], comparison }) {
  const connected = Boolean(status?.connected);
  const runningGame = games.find((g) => g.pid !== null && g.pid !== undefined) ?? null;
  const enabled = profiles.filter((p) => p.enabled);
  const state = {
    activeAutoProfile: null,
    activeAutoRelay: null,
    liveTervikMs: null,
    liveDirectMs: null,
    liveDeltaMs: null,
    liveGainPct: null,
    activeRegion: null,
    runningGame,
    isRelaying: false,
    isActiveGameplay: false,
    runningGameProtectionDisabled: false,
    armedProfilesCount: 0,
    totalProfilesCount: profiles.length,
    armedPrimaryGameName: null,
    candidateRegions: [],
    candidateRegionCount: 0,
    chartSessionKey: null,
    liveMetrics: { rtt: null, jitter: null, loss: null },
  };
  if (!connected) return state;
  const monitored = session ?? null;
  state.armedProfilesCount = enabled.length;
  if (enabled.length === 1) state.armedPrimaryGameName = gameDisplayName(enabled[0].profile_id);

  const auto = enabled.find((p) => activeRelayId(p) !== null)
    ?? (runningGame ? enabled.find((p) => p.profile_id === runningGame.id) : null)
    ?? null;
  state.activeAutoProfile = auto;
  const relayId = activeRelayId(auto);
  state.isRelaying = relayId !== null;
  state.activeAutoRelay = state.isRelaying ? (relaysOf(auto).find((r) => r.relay_id === relayId) ?? null) : null;
  state.isActiveGameplay = Boolean(monitored) || state.isRelaying || Boolean(runningGame);
  state.runningGameProtectionDisabled = Boolean(runningGame) && !monitored && !state.isRelaying && !auto;

  const metrics = sessionLiveMetrics(status, monitored);
  state.liveMetrics = metrics;
  if (state.isActiveGameplay) {
    if (isFiniteNumber(metrics.rtt)) state.liveTervikMs = metrics.rtt;
    else if (isFiniteNumber(state.activeAutoRelay?.total_ms)) state.liveTervikMs = state.activeAutoRelay.total_ms;

    let source = auto;
    if (!source && monitored) {
      const name = String(monitored.game_name ?? '').toLowerCase();
      source = enabled.find((p) => isFiniteNumber(p.diagnostics?.direct_p50_ms)
        && (p.profile_id.toLowerCase() === name || gameDisplayName(p.profile_id).toLowerCase() === name)) ?? null;
    }
    if (isFiniteNumber(source?.diagnostics?.direct_p50_ms)) state.liveDirectMs = source.diagnostics.direct_p50_ms;
    else if (!state.runningGameProtectionDisabled && isFiniteNumber(comparison?.direct?.rtt_ms)) {
      state.liveDirectMs = comparison.direct.rtt_ms;
    }
  }
  if (state.liveTervikMs !== null && state.liveDirectMs !== null) {
    state.liveDeltaMs = state.liveTervikMs - state.liveDirectMs;
  }
  state.liveGainPct = gainPct(state.liveDirectMs, state.liveTervikMs);
  if (state.isRelaying) {
    state.activeRegion = popPlaceLabel(auto.effective?.pop ?? state.activeAutoRelay?.pop ?? null);
  }
  state.candidateRegions = [...new Set(relaysOf(auto).map((r) => popPlaceLabel(r.pop)))];
  state.candidateRegionCount = state.candidateRegions.length;
  if (state.isActiveGameplay) {
    if (monitored) state.chartSessionKey = monitored.connection_id;
    else if (auto) state.chartSessionKey = `auto:${auto.profile_id}`;
    else if (runningGame) state.chartSessionKey = `game:${runningGame.id}`;
  }
  return state;
}

export function chartSample(state, now) {
  if (!state.isActiveGameplay) return { time: now, optimized: null, direct: null, session: null };
  return { time: now, optimized: state.liveTervikMs, direct: state.liveDirectMs, session: state.chartSessionKey };
}

// The series after one more sample: a new match starts it over, and only the last 30 s are kept.
export function appendChartSample(series, sample, paused) {
  const last = series.length > 0 ? series[series.length - 1] : null;
  const sameMatch = last !== null && last.session === sample.session;
  if (paused) return last === null || sameMatch ? series : [];
  const next = sameMatch ? [...series, sample] : [sample];
  return next.filter((s) => sample.time - s.time <= CHART_WINDOW_MS);
}

const chartValues = (series) => series.flatMap((s) => [s.optimized, s.direct]).filter(isFiniteNumber);

export const hasChartData = (series) => chartValues(series).length > 0;

export function chartScaleTop(series) {
  const values = chartValues(series);
  const peak = values.length > 0 ? Math.max(...values) : 0;
  return Math.ceil(Math.max(24, 1.35 * peak) / 3) * 3;
}

export const CHART = { width: 880, height: 156, left: 38, right: 12, top: 12, bottom: 24 };
export const PLOT_WIDTH = CHART.width - CHART.left - CHART.right;
export const PLOT_HEIGHT = CHART.height - CHART.top - CHART.bottom;

export function chartX(time, reference) {
  const age = Math.min(Math.max(reference - time, 0), CHART_WINDOW_MS);
  return CHART.left + (1 - age / CHART_WINDOW_MS) * PLOT_WIDTH;
}

export function chartY(value, scaleTop) {
  return CHART.top + (1 - Math.max(0, value) / scaleTop) * PLOT_HEIGHT;
}

// The sample nearest to the pointer's time; the earlier one on a tie.
export function nearestSampleIndex(series, time) {
  let best = -1;
  for (let i = 0; i < series.length; i += 1) {
    if (best < 0 || Math.abs(series[i].time - time) < Math.abs(series[best].time - time)) best = i;
  }
  return best;
}

// Pieces of consecutive finite values of one line, as lists of samples.
export function linePieces(series, key) {
  const pieces = [];
  let piece = [];
  for (const s of series) {
    if (isFiniteNumber(s[key])) {
      piece.push(s);
    } else if (piece.length > 0) {
      pieces.push(piece);
      piece = [];
    }
  }
  if (piece.length > 0) pieces.push(piece);
  return pieces;
}

export const isAccelerating = (session, state) => Boolean(session) || state.isRelaying;

export function headerStatus({ status, session, state, profiles }) {
  if (!status) return { strong: 'Conectando…', small: 'Aguardando serviço' };
  if (!status.connected) return { strong: 'Desconectado', small: 'Serviço offline' };
  if (isAccelerating(session, state)) {
    return { strong: 'Acelerando', small: state.activeRegion ? viaText(state.activeRegion) : 'Rota otimizada em uso' };
  }
  return { strong: 'Conectado', small: profiles.some((p) => p.enabled) ? 'Proteção armada' : 'Proteção pausada' };
}

export function modeBadge({ status, session, state, profiles }) {
  const multipath = sessionStats(session).multipath;
  const tooltip = multipath?.mode === 'inhibited'
    ? 'Caminho único ativo automaticamente para manter a estabilidade.'
    : 'Seleção automática da melhor rota disponível para os jogos protegidos.';
  const badge = (strong, small) => ({ strong, small, tooltip });
  if (multipath?.mode === 'redundant') return badge('Multi-caminho', `Ativo · ${multipath.paths?.length ?? 0} caminhos`);
  if (multipath?.mode === 'inhibited') return badge('Caminho único', 'Ativo · caminho único');
  // Before the first status reply nothing is known yet: the badge says so, as the header does.
  if (!status) return badge('Conectando…', 'Aguardando serviço');
  if (!status.connected) return badge('Serviço offline', 'Desconectado');
  if (state.isRelaying) return badge('Rota otimizada', viaText(state.activeRegion));
  if (state.runningGameProtectionDisabled) return badge('Proteção pausada', 'Conexão direta');
  if (state.isActiveGameplay) return badge('Em partida', 'Monitorando rota');
  if (profiles.some((p) => p.enabled)) return badge('Proteção armada', 'Detecção automática');
  return badge('Proteção pausada', 'Em espera');
}

// The third card of the start screen while a match runs.
export function routeResultCard(state) {
  const delta = state.liveDeltaMs;
  if (delta !== null) {
    const gain = state.liveGainPct;
    const card = { title: 'Resultado da Rota', value: formatSigned(delta) };
    if (delta < -0.05) {
      return { ...card, footer: 'Ganho real vs. sua operadora', tone: 'green',
        badge: gain !== null && Math.abs(gain) >= 0.05 ? `↓ ${formatMsOrZero(Math.abs(gain))}% mais rápido` : 'Mais rápido' };
    }
    if (Math.abs(delta) <= 0.05) {
      return { ...card, footer: 'Mesma latência da conexão direta', tone: 'neutral', badge: 'Equivalente' };
    }
    return { ...card, footer: 'Acima da conexão direta no momento', tone: 'neutral',
      badge: gain === null || Math.abs(gain) < 0.05 ? 'Equivalente' : `+${Math.abs(roundTo(gain, 1)).toFixed(1)}%` };
  }
  return null;
}
