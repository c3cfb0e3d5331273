import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  comparisonValues, diagnosisLine, exitScopeArgument, exitScopeOptions, exitScopeValue, focusProfile, focusRelay,
  gainBadge, gameStatusBadge, multiInternetArgument, multiInternetOptions, networkFigures, networkState, privacyErrorText,
  PRIVACY_GENERIC, relayChip, routeTableRows, windowsMarker, dualRouteValue, dualRouteArguments,
} from '../src/screen_rules.js';
import { mediumLabel } from '../src/format.js';
import { pop, profile, relay, session } from './fixtures.js';

const game = (pid) => ({ pid, id: 'cs2', name: 'Counter-Strike 2', runner: null, platform_note: null });
const gru = pop('gru', 'São Paulo', 'BR');

test('game status badge, first rule that holds', () => {
  const relaying = profile('cs2', { effective: { mode: 'relay', relay_id: 7, pop: gru } });
  const failsafe = (reason) => profile('cs2', { effective: { mode: 'failsafe_direct', reason } });
  const rows = [
    [game(10), null, relaying, false, { tone: 'cyan', label: 'Em execução' }, 'offline with a pid'],
    [game(null), null, relaying, false, null, 'offline without a pid'],
    [game(10), session('a'), relaying, true, { tone: 'green', label: 'Ativo' }, 'a session'],
    [game(null), null, relaying, true, { tone: 'green', label: 'Acelerando · Via São Paulo, BR' }, 'relaying'],
    [game(10), null, failsafe('direct_best'), true, { tone: 'amber', label: 'Em execução · Direta' }, 'failsafe'],
    [game(10), null, failsafe('ColdCache'), true, { tone: 'cyan', label: 'Em execução · Medindo' }, 'cold cache measures'],
    [game(10), null, profile('cs2', { effective: { mode: 'direct_excluded' } }), true, { tone: 'amber', label: 'Em execução · Direta' }],
    [game(10), null, profile('cs2', { enabled: false }), true, { tone: 'cyan', label: 'Em execução' }, 'running, disabled'],
    [game(null), null, profile('cs2'), true, { tone: 'green', label: 'Proteção armada' }],
    [game(null), null, profile('cs2', { enabled: false }), true, { tone: 'neutral', label: 'Desativada' }],
    [game(null), null, null, true, null, 'no profile'],
  ];
  for (const [g, s, p, c, expected, why] of rows) assert.deepEqual(gameStatusBadge(g, s, p, c), expected, why);
});

test('exit scope between select values and arguments', () => {
  for (const [scope, value] of [[null, 'auto'], ['auto', 'auto'], [{ continent: 'SA' }, 'continent:SA'],
    [{ region: 'MX' }, 'region:MX'], [{ fixed_pop: 7 }, 'fixed_pop:7']]) assert.equal(exitScopeValue(scope), value);
  const rows = [
    ['continent:EU', { continent: 'EU' }], ['continent: ', 'auto'], ['region:BR', { region: 'BR' }],
    ['fixed_pop:7', { fixed_pop: 7 }], ['fixed_pop:0', 'auto'], ['fixed_pop:1.5', 'auto'], ['fixed_pop:-2', 'auto'],
    ['auto', 'auto'], ['nonsense', 'auto'],
  ];
  for (const [value, arg] of rows) assert.deepEqual(exitScopeArgument(value), arg, value);
  const mx = exitScopeOptions(profile('cs2', { exit_scope: { region: 'MX' }, relays: [relay(7, 30, { pop: gru }), relay(9, 40)] }));
  assert.equal(mx.selected, 'region:MX');
  assert.deepEqual(mx.options.slice(8).map((o) => [o.value, o.label]), [
    ['fixed_pop:7', 'PoP fixo: gru'], ['fixed_pop:9', 'PoP fixo: Relay #9'], ['region:MX', 'Região: MX']]);
  assert.equal(exitScopeOptions(profile('cs2', { exit_scope: { fixed_pop: 12 } })).options.at(-1).label, 'PoP fixo: Relay #12');
});

test('dual route and multi-internet encodings', () => {
  assert.equal(dualRouteValue({ dual_route: false }), 'off');
  assert.equal(dualRouteValue({ dual_route: true }), 'adaptive');
  assert.equal(dualRouteValue({ dual_route: false, dual_route_mode: 'always' }), 'always');
  assert.deepEqual(dualRouteArguments('off'), { dualRouteMode: 'off', dualRoute: false });
  assert.deepEqual(dualRouteArguments('always'), { dualRouteMode: 'always', dualRoute: true });
  assert.deepEqual(multiInternetArgument('interface:wlan0'), { interface: 'wlan0' });
  assert.equal(multiInternetArgument(`interface:${'e'.repeat(128)}`).interface.length, 128);
  assert.equal(multiInternetArgument(`interface:${'e'.repeat(129)}`), 'off', '129 characters');
  assert.equal(multiInternetArgument('interface:  '), 'off');
  assert.equal(multiInternetArgument('auto'), 'auto');
  const interfaces = [
    { name: 'eth0', medium: 'ethernet', is_up: true, is_default_gateway: true },
    { name: 'wlan0', medium: 'wi_fi', is_up: true, is_default_gateway: false },
    { name: 'wwan0', medium: 'cellular_5g', is_up: false, is_default_gateway: false },
  ];
  const { options, selected } = multiInternetOptions({ multi_internet: { interface: 'usb0' } }, interfaces, mediumLabel);
  assert.equal(selected, 'interface:usb0');
  assert.deepEqual(options.slice(2).map((o) => o.label),
    ['eth0 · Cabo (Ethernet)', 'wlan0 · Wi-Fi (sem gateway)', 'wwan0 · 5G / Celular (inativa)', 'usb0 (desconectada)']);
});

test('routes: focus, comparison values and gain badge', () => {
  const a = profile('cs2', { enabled: false, relays: [relay(1, 20)] });
  const b = profile('dota2', { relays: [relay(2, 35), relay(3, 30), relay(4, 30)], direct: 40 });
  assert.equal(focusProfile([a, b], ''), b, 'the first enabled one with relays');
  assert.equal(focusProfile([a, b], 'Counter-Strike 2'), a, 'the chosen game by display name');
  assert.equal(focusRelay(b).relay_id, 3, 'the fastest; the first on a tie');
  const inUse = profile('x', { effective: { mode: 'relay', relay_id: 2 }, relays: [relay(2, 35), relay(3, 30)] });
  assert.equal(focusRelay(inUse).relay_id, 2);
  assert.equal(focusRelay(profile('y', { relays: [relay(5, null), relay(6, null)] })).relay_id, 5);
  assert.equal(focusRelay(profile('z')), null);
  const v = comparisonValues(b, focusRelay(b), { direct: { rtt_ms: 99 }, optimized: { rtt_ms: 99 }, gain_pct: 1 });
  assert.deepEqual(v, { direct: 40, optimized: 30, gain: 25, place: null });
  assert.equal(comparisonValues(null, null, { direct: { rtt_ms: null }, optimized: { rtt_ms: 3 }, gain_pct: 7 }).gain, 7);
  assert.deepEqual(gainBadge(0), { tone: 'neutral', label: '0.0%', down: false }, '25 vs 25');
  assert.deepEqual(gainBadge(-8), { tone: 'neutral', label: '+8.0%', down: false }, '25 vs 27');
  assert.deepEqual(gainBadge(20), { tone: 'green', label: '20.0%', down: true });
  assert.equal(gainBadge(null), null);
});

test('route table keeps the relay in use per place, then orders by total', () => {
  const p = profile('cs2', { effective: { mode: 'relay', relay_id: 1 }, relays: [
    relay(1, 50, { pop: gru }), relay(2, 30, { pop: gru, finalist: true }), relay(3, 40, { pop: pop('scl', 'Santiago', 'CL') }),
    relay(4, null, { pop: pop('eze', 'Buenos Aires', 'AR') }), relay(5, 35, { pop: pop('eze2', 'Buenos Aires', 'AR') })] });
  assert.deepEqual(routeTableRows(p).map((r) => [r.label, r.total, r.inUse]), [
    ['São Paulo, BR', 50, true], ['Buenos Aires, AR', 35, false], ['Santiago, CL', 40, false]]);
});

test('relay chip, first rule that holds', () => {
  const games = [game(null)];
  const relaying = profile('cs2', { effective: { mode: 'relay', relay_id: 7, pop: gru } });
  const rows = [
    [{ session: null, profiles: [relaying], games, connected: false }, 'offline', 'SERVIÇO OFFLINE · SEM CONEXÃO'],
    [{ session: session('a'), profiles: [relaying], games, connected: true }, 'quic_relay_active',
      'TÚNEL QUIC /2 ATIVO (Counter-Strike 2 · gru (São Paulo, BR))'],
    [{ session: session('a'), profiles: [profile('cs2', { effective: { mode: 'failsafe_direct' } })], games, connected: true },
      'legacy_relay_active', 'TÚNEL RELAY ATIVO (cs2)'],
    [{ session: null, profiles: [profile('cs2', { effective: null, mode: 'direct' })], games: [game(5)], connected: true },
      'failsafe_direct', 'MODO DIRETO (FAILSAFE · Counter-Strike 2)'],
    [{ session: null, profiles: [profile('dota2', { effective: { mode: 'direct_excluded' } })], games, connected: true },
      'failsafe_direct', 'MODO DIRETO (FAILSAFE · DOTA2)'],
    [{ session: null, profiles: [profile('cs2', { enabled: false })], games: [game(5)], connected: true },
      'disabled_direct', 'MODO DIRETO (PERFIL DESLIGADO · Counter-Strike 2)'],
    [{ session: null, profiles: [profile('cs2', { effective: { mode: 'idle' } })], games, connected: true },
      'armed_idle', 'ARMADO · AGUARDANDO TRÁFEGO DO JOGO'],
    [{ session: null, profiles: [profile('cs2', { enabled: false })], games, connected: true },
      'inactive', 'DESATIVADO · NENHUM PERFIL ARMADO'],
  ];
  for (const [input, kind, label] of rows) {
    const chip = relayChip(input);
    assert.deepEqual([chip.kind, chip.label], [kind, label]);
  }
});

test('Windows marker and the diagnosis line', () => {
  assert.equal(windowsMarker({ interception_backend: 'nft_tproxy_ipv4' }, null, { nft_rules: 'table inet tervik' }), false);
  assert.equal(windowsMarker({ interception_backend: 'wfp_v3' }, null, null), true);
  assert.equal(windowsMarker({ interception_backend: 'x' }, null, { nft_rules: 'WinDivert filter' }), true);
  const p = profile('cs2', { effective: { mode: 'relay', relay_id: 7, pop: gru }, relays: [relay(7, 32, { pop: gru }), relay(3, 30)] });
  assert.equal(diagnosisLine(p, 40), 'Via PoP gru (São Paulo, BR). Menor total medido: Relay 3 (192.0.2.3:41100). '
    + 'Medição: 30.0 ms via relay vs. 40.0 ms pela rota direta (Δ -10.0 ms).');
  assert.equal(diagnosisLine(null, 40), 'Sem perfil de rota. Aguardando medição de pré-aquecimento dos relays...');
  assert.equal(diagnosisLine(profile('cs2', { relays: [relay(1, null)] }), null), 'Conexão direta. Aguardando medição direta p50...');
  assert.equal(diagnosisLine(profile('cs2', { relays: [relay(1, null)] }), 20), 'Conexão direta. Sem dados suficientes de relay.');
});

test('network state and figures', () => {
  assert.equal(networkState({ status: 'offline', active_pops_count: 3, total_pops_count: 3 }), 'unavailable');
  assert.equal(networkState({ status: 'ok', active_pops_count: 3, total_pops_count: 3 }), 'operational');
  assert.equal(networkState({ status: 'ok', active_pops_count: 0, total_pops_count: 0 }), 'calibrating');
  assert.equal(networkState({ status: 'ok', active_pops_count: 2, total_pops_count: 3 }), 'calibrating');
  const f = networkFigures({ active_pops_count: 2, total_pops_count: 3, on_net_uptime_percentage: 140, p50_latency_reduction_pct: 20,
    p95_latency_reduction_pct: 10, packet_loss_delta_pct: -3, pops: [
      { current_latency_p50_ms: 0, current_latency_p95_ms: null, packet_loss_pct: -1 },
      { current_latency_p50_ms: 20, current_latency_p95_ms: 40, packet_loss_pct: 0.5 },
      { current_latency_p50_ms: 30, current_latency_p95_ms: 60, packet_loss_pct: 1 }] });
  assert.deepEqual(f, { mesh: '67% operacional', response: '25.0 ms / 50.0 ms', loss: '0.75%',
    bars: { availability: 100, p50: 40, p95: 18, loss: 3 } });
  assert.deepEqual(networkFigures({ total_pops_count: 0, pops: [] }).mesh, '—');
});

test('privacy request failures', () => {
  for (const text of ['Failed to fetch', 'connect ECONNREFUSED', 'Erasure request failed with HTTP 503: {"message":"ok"}',
    'HTTP  404', 'Timeout', 'NetworkError when attempting']) assert.equal(privacyErrorText(text), PRIVACY_GENERIC, text);
  assert.equal(privacyErrorText('Identificador desconhecido'), 'Identificador desconhecido');
  assert.equal(privacyErrorText('falhou em 10.1.2.3'), PRIVACY_GENERIC);
});
