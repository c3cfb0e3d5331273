import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  appendChartSample, chartScaleTop, chartX, chartY, headerStatus, liveRouteState, modeBadge, nearestSampleIndex,
  routeResultCard, sessionLiveMetrics, linePieces, gainPct,
} from '../src/live.js';
import { comparison, connected, pop, profile, relay, session } from './fixtures.js';

const running = { pid: 99, id: 'cs2', name: 'Counter-Strike 2', runner: null, platform_note: null };
const idleGame = { ...running, pid: null };

test('live metrics take the active path, else one with a round-trip time', () => {
  const paths = [
    { path_id: 0, srtt_ms: null, rttvar_ms: 4, probes_acked: 0, probes_lost: 0, loss_rate: 0.5 },
    { path_id: 1, srtt_ms: 21, rttvar_ms: 2, probes_acked: 9, probes_lost: 1, loss_rate: 0.1 },
  ];
  const s = session('a', { paths });
  assert.deepEqual(sessionLiveMetrics(connected([s]), s), { rtt: 21, jitter: 2, loss: 10 });
  const withJitter = session('a', { paths, jitterUs: 3500, jitterSamples: 4 });
  assert.equal(sessionLiveMetrics(connected([withJitter]), withJitter).jitter, 3.5);
  const unprobed = session('a', { srtt: 12 });
  assert.deepEqual(sessionLiveMetrics(connected([unprobed]), unprobed), { rtt: 12, jitter: 1.5, loss: null });
  assert.deepEqual(sessionLiveMetrics({ connected: false }, s), { rtt: null, jitter: null, loss: null });
});

test('live route state of the usual pictures', () => {
  const relaying = profile('cs2', { effective: { mode: 'relay', relay_id: 7, pop: pop('gru', 'São Paulo', 'BR') }, direct: 40,
    relays: [relay(7, 32, { pop: pop('gru', 'São Paulo', 'BR') }), relay(3, 50, { pop: pop('scl', 'Santiago', 'CL') }),
      relay(4, 55, { pop: pop('gru2', 'São Paulo', 'BR') })] });
  const st = liveRouteState({ status: connected(), session: null, profiles: [relaying], games: [idleGame],
    comparison: comparison(60) });
  assert.equal(st.isRelaying, true);
  assert.equal(st.liveTervikMs, 32, 'the relay in use gives the optimized value');
  assert.equal(st.liveDirectMs, 40, 'the profile\'s direct value wins over the comparison');
  assert.equal(st.liveDeltaMs, -8);
  assert.equal(st.liveGainPct, 20);
  assert.equal(st.activeRegion, 'São Paulo, BR');
  assert.deepEqual(st.candidateRegions, ['São Paulo, BR', 'Santiago, CL']);
  assert.equal(st.chartSessionKey, 'auto:cs2');

  const disabled = profile('cs2', { enabled: false, direct: 40 });
  const paused = liveRouteState({ status: connected(), session: null, profiles: [disabled], games: [running],
    comparison: comparison(60) });
  assert.equal(paused.runningGameProtectionDisabled, true);
  assert.equal(paused.liveDirectMs, null, 'no direct value from the comparison while protection is off');
  assert.equal(paused.chartSessionKey, 'game:cs2');

  const manual = session('00000000000000aa', { srtt: 25 });
  const st2 = liveRouteState({ status: connected([manual]), session: manual, profiles: [profile('cs2', { direct: 30 })],
    games: [idleGame], comparison: comparison(60) });
  assert.equal(st2.liveTervikMs, 25);
  assert.equal(st2.liveDirectMs, 30, 'the session\'s game names its profile');
  assert.equal(st2.chartSessionKey, '00000000000000aa');

  const offline = liveRouteState({ status: { connected: false }, session: null, profiles: [relaying, disabled],
    games: [running], comparison: comparison(60) });
  assert.equal(offline.runningGame, running);
  assert.equal(offline.totalProfilesCount, 2);
  assert.equal(offline.isRelaying, false);
  assert.equal(offline.armedProfilesCount, 0);
});

test('gain and route result', () => {
  assert.equal(gainPct(0, 10), null, 'a direct value of 0 gives no gain');
  const rows = [
    [40, 32, { value: '-8.0', badge: '↓ 20.0% mais rápido', tone: 'green' }],
    [40, 40.04, { value: '0.0', badge: 'Equivalente', tone: 'neutral' }],
    [25, 27, { value: '+2.0', badge: '+8.0%', tone: 'neutral' }],
    [0, 5, { value: '+5.0', badge: 'Equivalente', tone: 'neutral' }],
  ];
  for (const [direct, optimized, expected] of rows) {
    const card = routeResultCard({ liveDeltaMs: optimized - direct, liveGainPct: gainPct(direct, optimized) });
    assert.deepEqual({ value: card.value, badge: card.badge, tone: card.tone }, expected, `${direct}/${optimized}`);
  }
  assert.equal(routeResultCard({ liveDeltaMs: null, liveGainPct: null }), null);
});

test('chart series: matches, pause and the 30 s window', () => {
  const at = (time, session, optimized = 20) => ({ time, optimized, direct: 30, session });
  let series = [at(0, 'a'), at(1000, 'a')];
  series = appendChartSample(series, at(2000, 'auto:cs2'), false);
  assert.deepEqual(series.map((s) => s.time), [2000], 'a new match restarts the series');
  series = appendChartSample(series, at(3000, 'auto:cs2'), true);
  assert.deepEqual(series.map((s) => s.time), [2000], 'paused: frozen');
  assert.deepEqual(appendChartSample(series, at(4000, 'b'), true), [], 'paused and a new match: emptied');
  series = [at(0, 'a'), at(1, 'a'), at(29_000, 'a')];
  series = appendChartSample(series, at(30_000, 'a'), false);
  assert.deepEqual(series.map((s) => s.time), [0, 1, 29_000, 30_000], 'exactly 30 s old stays');
  series = appendChartSample(series, at(30_001, 'a'), false);
  assert.deepEqual(series.map((s) => s.time), [1, 29_000, 30_000, 30_001]);
});

test('chart scale and geometry', () => {
  const peak = (v) => [{ time: 0, optimized: v, direct: null }];
  assert.equal(chartScaleTop(peak(10)), 24);
  assert.equal(chartScaleTop(peak(30)), 42);
  assert.equal(chartScaleTop([]), 24);
  assert.equal(chartScaleTop([{ time: 0, optimized: null, direct: 100 }]), 135);
  assert.equal(chartX(1000, 1000), 868, 'now at the right margin');
  assert.equal(chartX(-40_000, 0), 38, 'older than 30 s clamps left');
  assert.equal(chartY(0, 24), 132);
  assert.equal(chartY(24, 24), 12);
  assert.equal(chartY(-5, 24), 132);
  const series = [0, 1000, 2000].map((time) => ({ time }));
  assert.equal(nearestSampleIndex(series, 1500), 1, 'the earlier one on a tie');
  assert.equal(nearestSampleIndex(series, 1600), 2);
  const pieces = linePieces([{ o: 1 }, { o: null }, { o: 2 }, { o: 3 }].map((x) => ({ optimized: x.o })), 'optimized');
  assert.deepEqual(pieces.map((p) => p.length), [1, 2], 'a missing value breaks the line');
});

test('header and mode badge texts', () => {
  const base = { profiles: [], state: liveRouteState({ status: connected(), profiles: [], games: [] }) };
  assert.deepEqual(headerStatus({ ...base, status: null }), { strong: 'Conectando…', small: 'Aguardando serviço' });
  const connecting = modeBadge({ ...base, status: null });
  assert.deepEqual([connecting.strong, connecting.small], ['Conectando…', 'Aguardando serviço'],
    'the mode badge shows the connecting state the header shows');
  assert.deepEqual(headerStatus({ ...base, status: { connected: false } }), { strong: 'Desconectado', small: 'Serviço offline' });
  assert.deepEqual(headerStatus({ ...base, status: connected() }), { strong: 'Conectado', small: 'Proteção pausada' });
  const armed = [profile('cs2')];
  assert.deepEqual(modeBadge({ ...base, status: connected(), profiles: armed }).strong, 'Proteção armada');
  const redundant = session('a');
  redundant.stats.multipath = { mode: 'redundant', active_path: 0, paths: [{}, {}] };
  assert.deepEqual(modeBadge({ ...base, status: connected([redundant]), session: redundant }).small, 'Ativo · 2 caminhos');
  const inhibited = session('b');
  const badge = modeBadge({ ...base, status: connected([inhibited]), session: inhibited });
  assert.equal(badge.strong, 'Caminho único');
  assert.equal(badge.tooltip, 'Caminho único ativo automaticamente para manter a estabilidade.');
  assert.equal(modeBadge({ ...base, status: { connected: false } }).strong, 'Serviço offline');
});
