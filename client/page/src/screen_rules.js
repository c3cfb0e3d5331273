// Decisions of the games, routes, relay debug and settings screens, kept apart from their drawing.
import {
  activeRelayId, formatMsOrZero, gameDisplayName, isColdCache, isFiniteNumber, popPlaceLabel, relayLabel,
  relayVsDirectSentence, roundTo, sanitizeError, viaText,
} from './format.js';
import { gainPct } from './live.js';

const hasPid = (game) => game?.pid !== null && game?.pid !== undefined;
const relaysOf = (profile) => profile?.diagnostics?.relays ?? [];
const DIRECT_MODES = ['failsafe_direct', 'direct_excluded', 'direct'];

// ---- games ----

export function gameStatusBadge(game, session, profile, connected) {
  if (!connected) return hasPid(game) ? { tone: 'cyan', label: 'Em execução' } : null;
  if (session) return { tone: 'green', label: 'Ativo' };
  const enabled = Boolean(profile?.enabled);
  const relayId = activeRelayId(profile);
  if (enabled && relayId !== null) {
    const relay = relaysOf(profile).find((r) => r.relay_id === relayId);
    return { tone: 'green', label: `Acelerando · ${viaText(popPlaceLabel(profile.effective?.pop ?? relay?.pop ?? null))}` };
  }
  const mode = profile?.effective?.mode;
  if (hasPid(game) && enabled) {
    const direct = (mode === 'failsafe_direct' && !isColdCache(profile.effective?.reason)) || mode === 'direct_excluded';
    return direct ? { tone: 'amber', label: 'Em execução · Direta' } : { tone: 'cyan', label: 'Em execução · Medindo' };
  }
  if (hasPid(game)) return { tone: 'cyan', label: 'Em execução' };
  if (enabled) return { tone: 'green', label: 'Proteção armada' };
  if (profile) return { tone: 'neutral', label: 'Desativada' };
  return null;
}

// ---- routes: preference encodings ----

export const FIXED_EXIT_SCOPES = [
  ['auto', 'Automático (por destino)'],
  ['continent:SA', 'Continente: América do Sul (SA)'],
  ['continent:NA', 'Continente: América do Norte (NA)'],
  ['continent:EU', 'Continente: Europa (EU)'],
  ['region:BR', 'Região: Brasil (BR)'],
  ['region:CL', 'Região: Chile (CL)'],
  ['region:AR', 'Região: Argentina (AR)'],
  ['region:US', 'Região: Estados Unidos (US)'],
];

export function exitScopeValue(scope) {
  if (scope === null || scope === undefined || scope === 'auto') return 'auto';
  if (typeof scope === 'object' && scope.continent !== undefined) return `continent:${scope.continent}`;
  if (typeof scope === 'object' && scope.region !== undefined) return `region:${scope.region}`;
  return `fixed_pop:${scope?.fixed_pop}`;
}

export function exitScopeArgument(value) {
  const v = String(value ?? '');
  if (v.startsWith('continent:') && v.slice(10).trim() !== '') return { continent: v.slice(10) };
  if (v.startsWith('region:') && v.slice(7).trim() !== '') return { region: v.slice(7) };
  if (v.startsWith('fixed_pop:') && /^\d+$/.test(v.slice(10)) && Number(v.slice(10)) > 0) {
    return { fixed_pop: Number(v.slice(10)) };
  }
  return 'auto';
}

export function exitScopeOptions(profile) {
  const options = FIXED_EXIT_SCOPES.map(([value, label]) => ({ value, label }));
  for (const r of relaysOf(profile)) {
    options.push({ value: `fixed_pop:${r.relay_id}`, label: `PoP fixo: ${r.pop?.name || `Relay #${r.relay_id}`}` });
  }
  const current = exitScopeValue(profile?.exit_scope);
  if (!options.some((o) => o.value === current)) {
    const [kind, rest] = [current.slice(0, current.indexOf(':')), current.slice(current.indexOf(':') + 1)];
    const label = kind === 'continent' ? `Continente: ${rest}` : kind === 'region' ? `Região: ${rest}` : `PoP fixo: Relay #${rest}`;
    options.push({ value: current, label });
  }
  return { options, selected: current };
}

export const DUAL_ROUTE_OPTIONS = [
  { value: 'adaptive', label: 'Adaptativa (Recomendado · baixa CPU)' },
  { value: 'always', label: 'Sempre ligada (0 perda)' },
  { value: 'off', label: 'Desligada (Hot Standby)' },
];

export function dualRouteValue(profile) {
  if (profile?.dual_route_mode) return profile.dual_route_mode;
  return profile?.dual_route === false ? 'off' : 'adaptive';
}

export const dualRouteArguments = (value) => ({ dualRouteMode: value, dualRoute: value !== 'off' });

export function multiInternetValue(mode) {
  if (mode === null || mode === undefined || mode === 'off') return 'off';
  if (mode === 'auto') return 'auto';
  if (typeof mode === 'object' && typeof mode.interface === 'string') return `interface:${mode.interface}`;
  return 'off';
}

export function multiInternetArgument(value) {
  const v = String(value ?? '');
  if (v === 'auto') return 'auto';
  if (v.startsWith('interface:')) {
    const name = v.slice(10).trim();
    if (name.length >= 1 && name.length <= 128) return { interface: name };
  }
  return 'off';
}

export function multiInternetOptions(profile, interfaces, mediumLabel) {
  const options = [
    { value: 'off', label: 'Desligado (1 interface)' },
    { value: 'auto', label: 'Automático (ex.: Cabo + 4G/5G)' },
  ];
  for (const i of interfaces) {
    const note = !i.is_up ? ' (inativa)' : i.is_default_gateway ? '' : ' (sem gateway)';
    options.push({ value: `interface:${i.name}`, label: `${i.name} · ${mediumLabel(i.medium)}${note}` });
  }
  const selected = multiInternetValue(profile?.multi_internet);
  if (!options.some((o) => o.value === selected)) {
    options.push({ value: selected, label: `${selected.slice(10)} (desconectada)` });
  }
  return { options, selected };
}

// ---- routes: focus and comparison ----

export function focusProfile(profiles, chosenGame) {
  if (chosenGame) {
    const name = chosenGame.toLowerCase();
    return profiles.find((p) => p.profile_id.toLowerCase() === name || gameDisplayName(p.profile_id).toLowerCase() === name) ?? null;
  }
  return profiles.find((p) => p.enabled && relaysOf(p).length > 0) ?? profiles.find((p) => p.enabled) ?? null;
}

export function focusRelay(profile) {
  const relays = relaysOf(profile);
  if (relays.length === 0) return null;
  const active = activeRelayId(profile);
  const inUse = active !== null ? relays.find((r) => r.relay_id === active) : undefined;
  if (inUse) return inUse;
  let best = null;
  for (const r of relays) {
    if (isFiniteNumber(r.total_ms) && (best === null || r.total_ms < best.total_ms)) best = r;
  }
  return best ?? relays[0];
}

export function comparisonValues(profile, relay, comparison) {
  const direct = profile?.diagnostics?.direct_p50_ms ?? comparison?.direct?.rtt_ms ?? null;
  const optimized = relay?.total_ms ?? comparison?.optimized?.rtt_ms ?? null;
  const gain = gainPct(direct, optimized) ?? comparison?.gain_pct ?? null;
  let place = null;
  if (activeRelayId(profile) !== null) place = popPlaceLabel(profile.effective?.pop ?? relay?.pop ?? null);
  return { direct, optimized, gain, place };
}

export function gainBadge(gain) {
  if (!isFiniteNumber(gain)) return null;
  const r = roundTo(gain, 1);
  if (r === 0) return { tone: 'neutral', label: '0.0%', down: false };
  if (r > 0) return { tone: 'green', label: `${r.toFixed(1)}%`, down: true };
  return { tone: 'neutral', label: `+${Math.abs(r).toFixed(1)}%`, down: false };
}

// One row per place: the relay in use wins its place, then the fastest.
export function routeTableRows(profile) {
  const active = activeRelayId(profile);
  const groups = new Map();
  const total = (e) => (isFiniteNumber(e.total) ? e.total : Infinity);
  for (const r of relaysOf(profile)) {
    const entry = {
      label: popPlaceLabel(r.pop), total: r.total_ms ?? null, delta: r.delta_vs_direct_ms ?? null,
      inUse: active !== null && r.relay_id === active, recommended: Boolean(r.finalist),
    };
    const kept = groups.get(entry.label);
    if (!kept || (entry.inUse && !kept.inUse) || (!kept.inUse && total(entry) < total(kept))) groups.set(entry.label, entry);
  }
  return [...groups.values()].sort((a, b) => (b.inUse - a.inUse) || (total(a) - total(b)) || 0);
}

// ---- relay debug ----

export function windowsMarker(status, session, debugInfo) {
  const backend = (v) => /windivert|wfp/i.test(String(v ?? ''));
  return backend(status?.interception_backend) || backend(session?.interception_backend)
    || String(debugInfo?.nft_rules ?? '').includes('WinDivert');
}

const gameNameFor = (games, id) => games.find((g) => g.id === id)?.name ?? gameDisplayName(id);

export function relayChip({ session, profiles, games, connected }) {
  const chip = (kind, tone, label, pulsing = false) => ({ kind, tone, label, pulsing });
  if (!connected) return chip('offline', 'amber', 'SERVIÇO OFFLINE · SEM CONEXÃO');
  const relaying = profiles.find((p) => p.enabled && activeRelayId(p) !== null);
  if (relaying) {
    const id = activeRelayId(relaying);
    const relay = relaysOf(relaying).find((r) => r.relay_id === id);
    const label = relayLabel(id, relaying.effective?.region ?? relay?.region, relaying.effective?.pop ?? relay?.pop ?? null);
    return chip('quic_relay_active', 'green', `TÚNEL QUIC /2 ATIVO (${gameNameFor(games, relaying.profile_id)} · ${label})`, true);
  }
  if (session) return chip('legacy_relay_active', 'green', `TÚNEL RELAY ATIVO (${session.game_name})`, true);
  const profileOf = (id) => profiles.find((p) => p.profile_id === id);
  const directMode = (p) => DIRECT_MODES.includes(p.effective?.mode) || (!p.effective && p.mode === 'direct');
  for (const g of games.filter(hasPid)) {
    const p = profileOf(g.id);
    if (p?.enabled && directMode(p)) return chip('failsafe_direct', 'amber', `MODO DIRETO (FAILSAFE · ${g.name})`);
  }
  const failsafe = profiles.find((p) => p.enabled && DIRECT_MODES.includes(p.effective?.mode));
  if (failsafe) return chip('failsafe_direct', 'amber', `MODO DIRETO (FAILSAFE · ${gameNameFor(games, failsafe.profile_id)})`);
  const disabled = games.filter(hasPid).find((g) => profileOf(g.id) && !profileOf(g.id).enabled);
  if (disabled) return chip('disabled_direct', 'amber', `MODO DIRETO (PERFIL DESLIGADO · ${disabled.name})`);
  if (profiles.some((p) => p.enabled)) return chip('armed_idle', 'cyan', 'ARMADO · AGUARDANDO TRÁFEGO DO JOGO');
  return chip('inactive', 'neutral', 'DESATIVADO · NENHUM PERFIL ARMADO');
}

export function profileInView(profiles, chosenId) {
  const chosen = profiles.find((p) => p.profile_id === chosenId);
  if (chosen) return chosen;
  return profiles.find((p) => p.enabled && relaysOf(p).length > 0) ?? profiles.find((p) => relaysOf(p).length > 0)
    ?? profiles[0] ?? null;
}

export function candidateValues(profile, debugInfo) {
  const d = profile?.diagnostics;
  return {
    direct: d?.direct_p50_ms ?? debugInfo?.direct_ping_ms ?? null,
    target: d?.destination ?? d?.probe_target ?? debugInfo?.target_server ?? null,
  };
}

export function diagnosisLine(profile, direct) {
  const effective = profile?.effective;
  let prefix;
  if (effective?.mode === 'relay' && effective.relay_id !== null && effective.relay_id !== undefined) {
    const relay = relaysOf(profile).find((r) => r.relay_id === effective.relay_id);
    prefix = `Via PoP ${relayLabel(effective.relay_id, effective.region ?? relay?.region, effective.pop ?? relay?.pop ?? null)}`;
  } else {
    prefix = profile?.status_text || 'Sem perfil de rota';
  }
  const relays = relaysOf(profile);
  if (!isFiniteNumber(direct)) return `${prefix}. Aguardando medição direta p50...`;
  if (relays.length === 0) return `${prefix}. Aguardando medição de pré-aquecimento dos relays...`;
  const measured = relays.filter((r) => isFiniteNumber(r.total_ms));
  if (measured.length === 0) return `${prefix}. Sem dados suficientes de relay.`;
  const best = measured.reduce((a, b) => (b.total_ms < a.total_ms ? b : a));
  return `${prefix}. Menor total medido: ${relayLabel(best.relay_id, best.region, best.pop)} (${best.endpoint}). `
    + relayVsDirectSentence(best.total_ms, direct);
}

// ---- settings: network telemetry and privacy ----

export function networkState(telemetry) {
  if (telemetry?.status === 'offline') return 'unavailable';
  const active = telemetry?.active_pops_count ?? 0;
  if (active > 0 && active === telemetry?.total_pops_count) return 'operational';
  return 'calibrating';
}

const mean = (values) => values.reduce((a, b) => a + b, 0) / values.length;

export function networkFigures(telemetry) {
  const total = telemetry?.total_pops_count ?? 0;
  const pops = telemetry?.pops ?? [];
  const p50 = pops.map((p) => p.current_latency_p50_ms).filter((v) => isFiniteNumber(v) && v > 0);
  const p95 = pops.map((p) => p.current_latency_p95_ms).filter((v) => isFiniteNumber(v) && v > 0);
  const loss = pops.map((p) => p.packet_loss_pct).filter((v) => isFiniteNumber(v) && v >= 0);
  const clamp = (v) => Math.min(100, Math.max(0, isFiniteNumber(v) ? v : 0));
  return {
    mesh: total > 0 ? `${Math.round(((telemetry.active_pops_count ?? 0) / total) * 100)}% operacional` : '—',
    response: p50.length > 0
      ? `${formatMsOrZero(mean(p50))} ms` + (p95.length > 0 ? ` / ${formatMsOrZero(mean(p95))} ms` : '')
      : '—',
    loss: loss.length > 0 ? `${mean(loss).toFixed(2)}%` : '—',
    bars: {
      availability: clamp(telemetry?.on_net_uptime_percentage),
      p50: clamp((telemetry?.p50_latency_reduction_pct ?? 0) * 2),
      p95: clamp((telemetry?.p95_latency_reduction_pct ?? 0) * 1.8),
      loss: clamp(Math.abs(telemetry?.packet_loss_delta_pct ?? 0)),
    },
  };
}

export const PRIVACY_GENERIC =
  'Não foi possível concluir a solicitação de expurgo no momento. Tente novamente em instantes.';

export function privacyErrorText(text) {
  if (/fetch|ECONNREFUSED|HTTP\s*\d{3}|timeout|network/i.test(String(text ?? ''))) return PRIVACY_GENERIC;
  return sanitizeError(text, PRIVACY_GENERIC);
}
