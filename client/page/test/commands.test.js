import { test } from 'node:test';
import assert from 'node:assert/strict';
import { bridgeKey, createCommands, offlineTelemetry } from '../src/commands.js';

// A fetch that answers from a table of (method, url) → reply and records every call.
function fakeFetch(routes) {
  const calls = [];
  const fetchImpl = async (url, init = {}) => {
    const method = init.method ?? 'GET';
    calls.push({ url, method, headers: init.headers ?? {}, body: init.body ? JSON.parse(init.body) : null });
    const reply = routes[`${method} ${url}`];
    if (reply === undefined) throw new TypeError('Failed to fetch');
    const body = typeof reply.body === 'string' ? reply.body : JSON.stringify(reply.body);
    return { ok: reply.status >= 200 && reply.status < 300, status: reply.status, statusText: reply.statusText ?? '',
      text: async () => body, json: async () => JSON.parse(body) };
  };
  return { fetchImpl, calls };
}

const shell = { location: { hash: '#key=abc123', protocol: 'http:' } };
const browser = { location: { hash: '', protocol: 'file:' }, __TERVIK_CONTROL_URL__: 'http://127.0.0.1:9' };

test('the mode comes from the bridge key in the address', () => {
  assert.equal(bridgeKey(shell), 'abc123');
  assert.equal(bridgeKey({ location: { hash: '#x=1&key=ff' } }), 'ff');
  assert.equal(bridgeKey(browser), null);
  assert.equal(createCommands({ win: shell, fetchImpl: async () => {} }).inShell, true);
  assert.equal(createCommands({ win: browser, fetchImpl: async () => {} }).inShell, false);
});

test('inside the shell a command carries the key and a failure carries the command\'s text', async () => {
  const { fetchImpl, calls } = fakeFetch({
    'POST /invoke/get_route_comparison': { status: 200, body: { mode: 'x' } },
    'POST /invoke/ping_daemon': { status: 400, body: 'Daemon recusou a operação (busy)' },
  });
  const c = createCommands({ win: shell, fetchImpl });
  assert.deepEqual(await c.routes(null), { mode: 'x' });
  assert.deepEqual(calls[0].body, { gameName: null });
  assert.equal(calls[0].headers['X-Tervik-Key'], 'abc123');
  await assert.rejects(c.ping(), { message: 'Daemon recusou a operação (busy)' });
});

test('preview values and preview failures', async () => {
  const c = createCommands({ win: browser, fetchImpl: async () => { throw new Error('no network in a preview test'); } });
  const status = await c.status();
  assert.equal(status.connected, false);
  assert.equal(status.error, 'Serviço desconectado • abra o aplicativo desktop com o serviço ativo.');
  assert.deepEqual((await c.routeProfiles()).map((p) => [p.profile_id, p.status_text]),
    [['cs2', 'Disponível apenas no aplicativo desktop']]);
  assert.equal((await c.routes('cs2')).hysteresis.state, 'Aguardando medições reais');
  assert.deepEqual(await c.physicalInterfaces(), []);
  await assert.rejects(c.ping(), { message: 'IPC disponível apenas no aplicativo desktop' });
  await assert.rejects(c.installUpdate(), { message: 'Atualização automática disponível apenas no aplicativo desktop' });
  assert.equal((await c.checkUpdate()).current_version, '3.0.1');
});

test('telemetry falls back to direct HTTPS, then to the offline record', async () => {
  const ok = fakeFetch({ 'GET http://127.0.0.1:9/v1/sla/status': { status: 200, body: { status: 'ok' } } });
  assert.deepEqual(await createCommands({ win: browser, fetchImpl: ok.fetchImpl }).networkTelemetry(), { status: 'ok' });
  const down = fakeFetch({ 'GET http://127.0.0.1:9/v1/sla/status': { status: 502, body: 'x' } });
  const offline = await createCommands({ win: browser, fetchImpl: down.fetchImpl, loadedAt: 5 }).networkTelemetry();
  assert.deepEqual(offline, offlineTelemetry(5));
  assert.equal(offline.verified_badge, 'Telemetria Indisponível');
});

test('privacy request: token, body and the failure detail', async () => {
  const url = 'POST http://127.0.0.1:9/v1/privacy/erasure';
  const rows = [
    [{ status: 404, body: { message: 'sem registros', error: 'e' } }, 'Erasure request failed with HTTP 404: sem registros'],
    [{ status: 400, body: { error: 'bad_identifier' } }, 'Erasure request failed with HTTP 400: bad_identifier'],
    [{ status: 409, body: { code: 1 } }, 'Erasure request failed with HTTP 409: {"code":1}'],
    [{ status: 500, body: 'boom' }, 'Erasure request failed with HTTP 500: boom'],
    [{ status: 503, body: '', statusText: 'Service Unavailable' }, 'Erasure request failed with HTTP 503: Service Unavailable'],
  ];
  for (const [reply, text] of rows) {
    const { fetchImpl } = fakeFetch({ [url]: reply });
    await assert.rejects(createCommands({ win: browser, fetchImpl }).privacyRequest('id-1', ''), { message: text });
  }
  const { fetchImpl, calls } = fakeFetch({ [url]: { status: 200, body: { records_purged: 2 } } });
  const c = createCommands({ win: browser, fetchImpl });
  assert.deepEqual(await c.privacyRequest('id-1', 'user_ui_request', 'tok'), { records_purged: 2 });
  assert.equal(calls[0].headers.Authorization, 'Bearer tok');
  assert.deepEqual(calls[0].body, { identifier: 'id-1', reason: 'user_ui_request' });
  await c.privacyRequest('id-2', '');
  assert.equal(calls[1].headers.Authorization, undefined, 'no token known: no header');
  assert.equal(calls[1].body.reason, 'user_request');
});

test('the last session token follows starts and stops', async () => {
  const run = async (startReply) => {
    const { fetchImpl } = fakeFetch({
      'POST /invoke/start_game_session': { status: 200, body: startReply },
      'POST /invoke/stop_game_session': { status: 200, body: { type: 'ok' } },
    });
    const c = createCommands({ win: shell, fetchImpl });
    await c.start(7, 'Counter-Strike 2');
    const afterStart = c.lastSessionToken();
    await c.stop('000000000000002a');
    return [afterStart, c.lastSessionToken()];
  };
  assert.deepEqual(await run({ connection_id: '000000000000002a' }), ['000000000000002a', null]);
  assert.deepEqual(await run({ connection_id: '000000000000002a', session_token: 'secret' }), ['secret', 'secret']);
});
