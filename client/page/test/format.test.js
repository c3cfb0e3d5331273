import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  formatAge, formatBytes, formatMs, formatMsOrZero, formatReduction, formatSigned, formatUptime, gameDisplayName,
  gameGenre, mediumLabel, optimizedVsDirectSentence, popInventory, popPlaceLabel, probeMethodLabel, profileTone,
  reasonLabel, relayLabel, relayVsDirectSentence, sanitizeError, viaText, deltaColor, DELTA_COLORS, activeRelayId,
  pathName, pathNumber,
} from '../src/format.js';

const cases = (rows, f) => {
  for (const [input, expected, why] of rows) assert.equal(f(...input), expected, why ?? JSON.stringify(input));
};

test('number forms', () => {
  cases([
    [[null], '—', 'missing'], [[Number.NaN], '—', 'not finite'], [[Infinity], '—'], [[-0.04], '0.0', 'negative zero'],
    [[12.345, 2], '12.35'], [[0.05], '0.1', 'half away from zero'], [[-0.05], '-0.1'], [[40], '40.0'],
  ], formatMs);
  cases([[[null], '0.0'], [[undefined, 2], '0.00'], [[Number.NaN], '0.0'], [[-0.04], '0.0'], [[7.26], '7.3']], formatMsOrZero);
  cases([
    [[-0.04], '0.0', 'rounds to zero: no sign'], [[2.26], '+2.3'], [[-8], '-8.0'], [[0], '0.0'], [[1.234, 2], '+1.23'],
  ], formatSigned);
  cases([
    [[12.34, '%'], '-12.3%', 'a reduction shows as a minus'], [[-4.56, ' ms'], '+4.6 ms'], [[0, '%'], '0.0%'],
    [[0.04, '%'], '0.0%', 'rounds to zero'], [[null, '%'], '0.0%'],
  ], formatReduction);
  cases([[[999_999], '1000.0 KB'], [[1_000_000], '1.00 MB'], [[0], '0.0 KB'], [[2_345_678], '2.35 MB'], [[1_500], '1.5 KB']],
    formatBytes);
  cases([[[97_389_000], '27:03:09', 'hours are not wrapped'], [[0], '00:00:00'], [[59_999], '00:00:59'], [[3_600_000], '01:00:00']],
    formatUptime);
});

test('age of a measurement', () => {
  const now = 1_700_000_000_000;
  cases([
    [[null, now], 'sem evidência'], [[now + 3_600_000, now], 'relógio incompatível', 'in the future'],
    [[now - 86_400_001, now], 'relógio incompatível', 'over a day'], [[now - 86_400_000, now], '1440 min', 'exactly a day'],
    [[now - 999, now], 'agora'], [[now - 1_000, now], '1 s'], [[now - 59_900, now], '59 s'], [[now - 61_000, now], '1 min'],
    [[Number.NaN, now], 'relógio incompatível'],
  ], formatAge);
});

test('names and places', () => {
  cases([[['cs2'], 'Counter-Strike 2'], [['valorant'], 'VALORANT']], gameDisplayName);
  cases([[['cs2'], 'TACTICAL / FPS'], [['dota2'], 'COMPETITIVE / ONLINE']], gameGenre);
  cases([
    [[{ city: ' São Paulo ', country_code: 'BR ' }], 'São Paulo, BR', 'trimmed'],
    [[{ city: 'Santiago', country_code: '' }], 'Santiago', 'city alone'], [[{ city: ' ', country_code: 'CL' }], 'CL'],
    [[{}], 'Rota otimizada'], [[null], 'Rota otimizada'],
  ], popPlaceLabel);
  cases([[[''], 'Via rota otimizada'], [[null], 'Via rota otimizada'], [['Rota otimizada'], 'Via rota otimizada'],
    [['São Paulo, BR'], 'Via São Paulo, BR']], (l) => viaText(l));
  assert.equal(viaText(popPlaceLabel({})), 'Via rota otimizada');
  const pop = { name: 'gru', city: 'São Paulo', country_code: 'BR', provider: 'p', is_on_net: true, ddos_protection: true,
    ix_peering: ['IX.br', 'PTT'] };
  cases([
    [[7, 'sa-east', pop], 'gru (São Paulo, BR)'], [[3, ' sa-east ', null], 'Relay 3 · sa-east'], [[3, '  ', null], 'Relay 3'],
    [[3, null, null], 'Relay 3'],
  ], relayLabel);
  assert.deepEqual(popInventory(pop, 'x'), ['São Paulo, BR', 'p', 'on-net', 'proteção DDoS declarada', 'peering: IX.br, PTT']);
  assert.deepEqual(popInventory({ ...pop, is_on_net: false, ddos_protection: false, ix_peering: [] }, null),
    ['São Paulo, BR', 'p', 'off-net']);
  assert.deepEqual(popInventory(null, 'sa-east'), ['sa-east']);
  assert.deepEqual(popInventory(null, null), []);
  cases([[['icmp_echo'], 'ICMP Echo'], [['tcp_syn'], 'TCP-SYN :443'], [['udp_echo'], 'UDP Echo'], [['quic'], 'quic'],
    [[null], '—']], probeMethodLabel);
  cases([[['ethernet'], 'Cabo (Ethernet)'], [['wi_fi'], 'Wi-Fi'], [['cellular_5g'], '5G / Celular'], [['other'], 'Rede']],
    mediumLabel);
});

test('profile tone and relay in use', () => {
  cases([
    [[{ effective: { mode: 'relay', relay_id: 7 } }], 'green'], [[{ effective: { mode: 'failsafe_direct' } }], 'amber'],
    [[{ effective: { mode: 'idle' } }], 'neutral'], [[{}], 'neutral'], [[null], 'neutral'],
  ], profileTone);
  cases([
    [[{ effective: { mode: 'relay', relay_id: 7 } }], 7], [[{ effective: { mode: 'relay', relay_id: null } }], null],
    [[{ effective: { mode: 'failsafe_direct', relay_id: 7 } }], null], [[null], null],
  ], activeRelayId);
});

test('reason labels in both spellings, unknown codes monitored', () => {
  cases([
    [['measured_gain'], 'Melhor rota selecionada'], [['MeasuredGain'], 'Melhor rota selecionada'],
    [['ColdCache'], 'Aguardando medição inicial'], [['relay_flow_unavailable'], 'Rota otimizada temporariamente indisponível'],
    [['killswitch'], 'Jogo bloqueado pelo kill-switch'], [['sem daemon'], 'Serviço offline'],
    [['service_offline'], 'Serviço offline'], [['automatic_routing_unavailable'], 'Roteamento automático indisponível neste sistema'],
    [['NoGameTraffic'], 'Monitorando conexão', 'only the snake form is listed'], [['toString'], 'Monitorando conexão'],
    [[null], 'Monitorando conexão'],
  ], reasonLabel);
});

test('measurement sentences need both values', () => {
  assert.equal(relayVsDirectSentence(32, 40), 'Medição: 32.0 ms via relay vs. 40.0 ms pela rota direta (Δ -8.0 ms).');
  assert.equal(optimizedVsDirectSentence(27, 25), 'Medição: 27.0 ms na rota otimizada vs. 25.0 ms na conexão direta (+2.0 ms).');
  assert.equal(relayVsDirectSentence(null, 40), null);
  assert.equal(optimizedVsDirectSentence(27, Number.NaN), null);
});

test('delta colours with the screen\'s threshold', () => {
  cases([
    [[-5, -3], DELTA_COLORS.good, 'a card: -5 is good'], [[-5, -8], DELTA_COLORS.better, 'the matrix: -5 is only better'],
    [[-8, -8], DELTA_COLORS.good, 'at the threshold'], [[0, -8], DELTA_COLORS.worse], [[null, -8], DELTA_COLORS.missing],
  ], deltaColor);
});

test('error sanitising', () => {
  const fb = 'fallback';
  cases([
    [['Error: Sessão recusada', fb], 'Sessão recusada', 'prefix dropped'], [['ERROR:   x', fb], 'x'], [['Error:', fb], fb, 'empty'],
    [['   ', fb], fb], [['falha em 10.0.0.1', fb], fb, 'IPv4'], [['relay 203.0.113.9:41100 caiu', fb], fb, 'IPv4 with a port'],
    [['versão 1.2.3 ok', fb], 'versão 1.2.3 ok', 'three groups are no address'],
    [['tervik-svc não responde', fb], fb], [['Control-Plane fora', fb], fb], [['controlplane fora', fb], fb],
    [['CONTROL PLANE fora', fb], fb], [['veja https://x.y/z', fb], fb], [['http://a', fb], fb],
    [['\\\\.\\pipe\\TervikIpc ocupado', fb], fb], [['/run/tervik/tervik.sock', fb], fb], [['C:\\ProgramData\\x', fb], fb],
    [['token em tervik.token', fb], fb], [['api.halvora.example recusou', fb], fb], [['rota AS123 lenta', fb], 'rota AS123 lenta'],
    [['rota AS1234 lenta', fb], fb], [['rota as123456 lenta', fb], fb], [['rota AS1234567 lenta', fb], 'rota AS1234567 lenta'],
    [['host VPS-01 caiu', fb], fb], [['host vps_2', fb], fb], [['xVPS-1', fb], 'xVPS-1', 'not at a word start'],
    [['Daemon recusou a operação (killswitch_active)', fb], 'Daemon recusou a operação (killswitch_active)'],
  ], sanitizeError);
});

test('path names count in 16 bits: the path after 65535 is path 0', () => {
  cases([[[0], 'Caminho principal'], [[1], 'Caminho 2'], [[65534], 'Caminho 65535'], [[65535], 'Caminho 0']], pathName);
  cases([[[0], 1], [[65535], 0]], pathNumber);
});
