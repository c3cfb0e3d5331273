// The page through tervik-ui's bridge against a scripted service.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { missing, openBrowser, screenshot, startFakeGame, text } from './harness.js';
import { withScene, writeSessionFile } from './scene.js';
import * as r from './replies.js';

const skip = missing().length > 0 ? `needs ${missing().join(', ')}` : false;
let browser;
before(async () => { if (!skip) browser = await openBrowser(); });
after(async () => { await browser?.close(); });

// n finished polls of a kind. On a paused clock the count cannot run past n on its own, and a selector wait
// (unlike a function wait, which polls on animation frames the paused clock holds back) always sees it.
const polls = (page, kind, n) => page.waitForSelector(`.app[data-${kind}-polls="${n}"]`);
// At least n finished polls, for scenes whose clock runs.
const pollsAtLeast = (page, kind, n) => page.waitForFunction(([k, least]) =>
  Number(document.querySelector('.app')?.dataset[`${k}Polls`] ?? 0) >= least, [kind, n]);
const nav = async (page, screen) => {
  await page.click(`.nav-item[data-nav=${screen}]`);
  await page.waitForSelector(`[data-screen=${screen}]`);
};

test('no service: connecting, then the offline banner, emptied profiles and the placeholder comparison', { skip }, async () => {
  await withScene(browser, { get_status: null, list_route_profiles: null, get_route_capabilities: null }, async ({ page, invoked }) => {
    await pollsAtLeast(page, 'status', 1);
    assert.equal(await text(page, '[data-testid=status-strong]'), 'Desconectado');
    assert.equal(await text(page, '[data-testid=status-small]'), 'Serviço offline');
    const banner = await text(page, '[data-testid=offline-banner]');
    assert.match(banner, /^Serviço desconectado · Nenhuma telemetria ou aceleração ativa enquanto o serviço estiver offline\.\s*Ver conexão$/);
    assert.equal(await text(page, '[data-testid=hero] h2'), 'Serviço em segundo plano offline.');
    assert.equal(await text(page, '[data-testid=mode-badge] strong'), 'Serviço offline');
    await screenshot(page, 'offline-dashboard');
    const asked = invoked.get_route_comparison ?? 0;
    await nav(page, 'routes');
    assert.equal(await page.locator('.profile-card').count(), 0, 'no profiles while the service is away');
    assert.match(await text(page, '.profile-grid'), /Serviço desconectado — conecte o serviço/);
    assert.equal(await text(page, '[data-testid=route-sentence]'), 'Aguardando medições pareadas');
    assert.equal(invoked.get_route_comparison ?? 0, asked, 'the placeholder comparison asks nothing');
    await screenshot(page, 'offline-routes');
    await page.click('[data-testid=offline-banner] button');
    await page.waitForSelector('[data-screen=settings]');
    assert.match(await text(page, '.screen'), /O serviço do Halvora não está respondendo no momento\./);
    await screenshot(page, 'offline-settings');
  }, { before: async ({ svc }) => svc.set({ get_status: null }) });
});

test('the header reads Conectando… until the first status reply', { skip }, async () => {
  const held = [];
  const hold = (page) => page.route('**/invoke/get_daemon_status', (route) => { held.push(route); });
  await withScene(browser, {}, async ({ page }) => {
    await page.waitForSelector('[data-testid=status-strong]');
    assert.equal(await page.locator('.app').getAttribute('data-status-polls'), '0');
    assert.equal(await text(page, '[data-testid=status-strong]'), 'Conectando…');
    assert.equal(await text(page, '[data-testid=status-small]'), 'Aguardando serviço');
    assert.equal(await text(page, '[data-testid=mode-badge] strong'), 'Conectando…', 'the badge is not offline yet either');
    assert.equal(await text(page, '[data-testid=mode-badge] small'), 'Aguardando serviço');
    assert.equal(await page.locator('[data-testid=offline-banner]').count(), 0, 'not offline before the service is known');
    await screenshot(page, 'connecting');
    for (const route of held) await route.continue();
    await page.unroute('**/invoke/get_daemon_status');
    await pollsAtLeast(page, 'status', 1);
    assert.equal(await text(page, '[data-testid=status-strong]'), 'Conectado');
    assert.equal(await text(page, '[data-testid=status-small]'), 'Proteção pausada');
  }, { setup: hold });
});

test('polling cadence: status by the chosen interval, profiles by screen, games every 10 s', { skip }, async () => {
  await withScene(browser, { list_route_profiles: r.profiles(r.profile('cs2')) }, async ({ page, invoked }) => {
    await polls(page, 'status', 1);
    await polls(page, 'profile', 1);
    const start = { ...invoked };
    for (let n = 2; n <= 5; n += 1) {
      await page.clock.runFor(1000);
      await polls(page, 'status', n);
      // A profile reply arms the next profile poll from the clock's time at its arrival: let it arrive before
      // the clock moves on, or the next one lands after the 4 s this scene runs.
      if (n % 2 === 1) await polls(page, 'profile', (n + 1) / 2);
    }
    assert.equal(invoked.get_daemon_status - start.get_daemon_status, 4, 'one status request per second');
    assert.equal(invoked.list_route_profiles - start.list_route_profiles, 2, 'profiles every 2 s on the start screen');

    await nav(page, 'settings');
    await polls(page, 'profile', 4);  // a change of screen asks at once
    const settled = { ...invoked };
    await page.selectOption('select[data-input=poll]', '5');
    await polls(page, 'status', 6);
    assert.equal(invoked.get_daemon_status - settled.get_daemon_status, 1, 'a new interval polls at once');
    await page.clock.runFor(4999);
    assert.equal(invoked.get_daemon_status - settled.get_daemon_status, 1, 'nothing before 5 s');
    await page.clock.runFor(1);
    await polls(page, 'status', 7);
    await polls(page, 'profile', 5);
    assert.equal(invoked.get_daemon_status - settled.get_daemon_status, 2, 'then once per 5 s');
    assert.equal(invoked.list_route_profiles - settled.list_route_profiles, 1, 'profiles every 5 s off the live screens');
    // The games poll runs every 10 s from the start; 9 s have passed.
    const games = page.waitForRequest('**/invoke/detect_games');
    await page.clock.runFor(1000);
    await games;
    assert.equal(invoked.detect_games - start.detect_games, 1, `games every 10 s ${JSON.stringify([start, invoked])}`);
  }, { fakeClock: true });
});

test('a session running: live cards, session card, paths, and the chart\'s scale and samples', { skip }, async () => {
  const running = r.session({ srtt: 30 });
  await withScene(browser, { get_status: r.status([running]), list_route_profiles: r.profiles(r.profile('cs2', { direct: 20 })) },
    async ({ page }) => {
      await polls(page, 'status', 1);
      await polls(page, 'profile', 1);
      await page.clock.runFor(1000);
      await polls(page, 'status', 2);
      assert.equal(await text(page, '[data-testid=status-strong]'), 'Acelerando');
      assert.equal(await text(page, '[data-testid=mode-badge] strong'), 'Caminho único');
      assert.match(await text(page, '.tervik-card'), /^Latência Tervik\s+Via rota otimizada\s+30\.0 ms\s+Tempo de resposta do túnel$/);
      assert.match(await text(page, '.direct-card'), /^Conexão Direta\s+Medido\s+20\.0 ms\s+Medição em tempo real até o servidor$/);
      assert.match(await text(page, '.result-card'), /^Resultado da Rota\s+\+50\.0%\s+\+10\.0 ms\s+Acima da conexão direta no momento$/);
      assert.match(await text(page, '[data-testid=session-card]'),
        /Jogo Protegido[\s\S]*Counter-Strike 2[\s\S]*Acelerando agora[\s\S]*PID 4242 · 27:03:09 · TX 2\.35 MB \/ RX 1000\.0 KB/);
      assert.equal(await page.locator('svg[data-chart]').getAttribute('data-scale'), '42', 'peak 30 ms gives a scale of 42');
      const labels = await page.locator('svg[data-chart] .grid-label').allTextContents();
      assert.deepEqual(labels, ['0', '14', '28', '42']);
      assert.deepEqual(await page.locator('svg[data-chart] .time-label').allTextContents(), ['−30s', '−20s', '−10s', 'agora']);
      await screenshot(page, 'session-dashboard');
      for (let n = 3; n <= 34; n += 1) {
        await page.clock.runFor(1000);
        await polls(page, 'status', n);
      }
      assert.equal(await page.locator('svg[data-chart]').getAttribute('data-samples'), '31', 'only the last 30 s are kept');
      assert.match(await text(page, '[data-testid=chart-readout]'), /Tervik 30\.0 ms\s*Direta 20\.0 ms/);
      await page.click('[data-act=chart-pause]');
      await page.clock.runFor(1000);
      await polls(page, 'status', 35);
      assert.equal(await text(page, '.chart-panel .panel-right .badge'), 'Pausado');
      assert.equal(await page.locator('svg[data-chart]').getAttribute('data-samples'), '31', 'paused: frozen');
      await nav(page, 'debug');
      assert.match(await text(page, '[data-testid=relay-chip]'), /^TÚNEL RELAY ATIVO \(Counter-Strike 2\)$/);
      assert.match(await text(page, '.screen'), /Backend de Interceptação\s*nft_tproxy_ipv4 \(Linux Kernel TPROXY\)/);
      await screenshot(page, 'session-debug');
    }, { fakeClock: true });
});

test('automatic routing with first and second legs, in Linux texts', { skip }, async () => {
  await withScene(browser, { list_route_profiles: r.profiles(r.relaying) }, async ({ page }) => {
    await pollsAtLeast(page, 'profile', 1);
    await pollsAtLeast(page, 'status', 1);
    assert.equal(await text(page, '[data-testid=status-small]'), 'Via São Paulo, BR');
    assert.equal(await text(page, '[data-testid=mode-badge] strong'), 'Rota otimizada');
    assert.match(await text(page, '.result-card'), /^Resultado da Rota\s+↓ 20\.0% mais rápido\s+-8\.0 ms\s+Ganho real vs\. sua operadora$/);
    await screenshot(page, 'routing-dashboard');
    await nav(page, 'routes');
    await page.waitForSelector('.route-table tbody tr');
    const rows = await page.locator('.route-table-panel tbody tr').evaluateAll((trs) =>
      trs.map((tr) => [...tr.querySelectorAll('td')].map((td) => td.textContent.trim())));
    assert.deepEqual(rows, [['São Paulo, BR', '32.0 ms', '-8.0 ms', 'Em uso'], ['Santiago, CL', '55.0 ms', '+15.0 ms', 'Disponível']]);
    assert.equal(await text(page, '[data-testid=gain-badge]'), '↓ 20.0%');
    assert.match(await text(page, '[data-testid=route-sentence]'),
      /^Jogo: Counter-Strike 2 • Medição: 32\.0 ms na rota otimizada vs\. 40\.0 ms na conexão direta \(-8\.0 ms\)\.$/);
    await screenshot(page, 'routing-routes');
    await nav(page, 'debug');
    await page.waitForSelector('.relay-card[data-relay="7"]');
    assert.equal(await text(page, '[data-testid=relay-chip]'), 'TÚNEL QUIC /2 ATIVO (Counter-Strike 2 · gru (São Paulo, BR))');
    const card = await text(page, '.relay-card[data-relay="7"]');
    assert.match(card, /Em uso[\s\S]*32\.0 ms[\s\S]*1º Trecho: 12\.0 ms[\s\S]*2º Trecho: 20\.0 ms[\s\S]*Δ vs Direto: -8\.0 ms/);
    assert.equal(await page.locator('.relay-card[data-relay="7"] .delta').evaluate((e) => e.style.color), 'rgb(16, 185, 129)');
    assert.match(await text(page, '[data-testid=proof-text]'), /do Linux via TPROXY \(nftables\)/);
    assert.match(await text(page, '.screen'), /Regras nftables Ativas no Kernel \(TPROXY\)[\s\S]*Auditado via sudo nft/);
    assert.match(await text(page, '.screen'), /Sockets do Jogo & Política de Roteamento \(ip rule\)/);
    assert.match(await text(page, '.screen'), /Túnel Automático QUIC \/2 Ativo/);
    assert.match(await text(page, '.diagnosis'), /^💡 Diagnóstico de roteamento: Via PoP gru \(São Paulo, BR\)\. Menor total medido: gru/);
    await screenshot(page, 'routing-debug');
    // A preference change sends only what changed and names it in the notice.
    await nav(page, 'routes');
    const sent = page.waitForRequest('**/invoke/set_route_preferences');
    await page.selectOption('select[data-pref=dual]', 'always');
    assert.deepEqual(JSON.parse((await sent).postData()),
      { profileId: 'cs2', exitScope: null, dualRoute: true, dualRouteMode: 'always', multiInternet: null });
  });
});

test('a kill switch: the game runs direct and a manual start is refused with the service\'s code', { skip }, async () => {
  let game;
  await withScene(browser, {
    get_route_capabilities: r.capabilities(false), list_route_profiles: r.profiles(r.killswitched),
    start_game_session: r.refusedByKillSwitch,
  }, async ({ page }) => {
    await pollsAtLeast(page, 'profile', 1);
    await nav(page, 'games');
    await page.waitForSelector('.game-card .game-art .badge');
    assert.equal(await text(page, '.game-card .game-art .badge'), 'Em execução · Direta');
    await page.click('.game-card [data-act=toggle-session]');
    await page.waitForSelector('[data-testid=notice][role=alert]');
    assert.match(await text(page, '[data-testid=notice]'), /^Daemon recusou a operação \(killswitch_active\)\s*×$/);
    await screenshot(page, 'killswitch-games');
    await nav(page, 'dashboard');
    assert.match(await text(page, '.tervik-card'), /Conexão direta[\s\S]*Jogo bloqueado pelo kill-switch/);
    assert.equal(await text(page, '[data-testid=mode-badge] strong'), 'Em partida');
    await screenshot(page, 'killswitch-dashboard');
  }, {
    before: async ({ dir }) => {
      writeSessionFile(dir);
      game = startFakeGame(dir);
    },
  }).finally(() => game?.stop());
});

test('the event log keeps the 40 newest, newest first', { skip }, async () => {
  await withScene(browser, {}, async ({ page }) => {
    await pollsAtLeast(page, 'status', 1);
    await nav(page, 'debug');
    for (let i = 1; i <= 42; i += 1) {
      const newest = await page.locator('[data-testid=event-log] li').first().evaluate((li) => Number(li.dataset.id ?? 0));
      await page.click('[data-act=debug-ping]');
      await page.waitForFunction((before) => {
        const li = document.querySelector('[data-testid=event-log] li');
        return Number(li?.dataset.id ?? 0) > before && li.textContent.includes('Ping IPC OK: daemon v3.0.1 operacional');
      }, newest);
    }
    const ids = await page.locator('[data-testid=event-log] li').evaluateAll((items) => items.map((li) => Number(li.dataset.id)));
    assert.equal(ids.length, 40);
    assert.deepEqual(ids, [...ids].sort((a, b) => b - a), 'newest first');
    assert.equal(ids[0] - ids[39], 39, 'the 40 newest, none skipped');
    assert.ok(!ids.includes(1), 'the oldest were pushed out');
    assert.match(await text(page, '[data-testid=event-log] li'), /INFO\s*Ping IPC OK: daemon v3\.0\.1 operacional/);
    await screenshot(page, 'event-log');
    await page.click('[data-act=clear-log]');
    assert.equal(await text(page, '[data-testid=event-log]'), 'Nenhum evento nesta janela.');
  });
});

test('the warning that the service is unreachable goes once the status reaches it again', { skip }, async () => {
  await withScene(browser, { get_status: null, ping: null }, async ({ page, svc }) => {
    await pollsAtLeast(page, 'status', 1);
    await page.click('[data-act=ping]');
    await page.waitForSelector('[data-testid=notice][role=alert]');
    assert.equal(await text(page, '[data-testid=notice] span'), 'Não foi possível conectar ao serviço em segundo plano.');
    await screenshot(page, 'offline-alert');
    svc.set({ get_status: r.status(), ping: r.pong });
    await page.waitForSelector('[data-testid=status-strong]:text-is("Conectado")');
    assert.equal(await page.locator('[data-testid=notice]').count(), 0, 'the alert is cleared with the recovery');
    assert.equal(await page.locator('[data-testid=offline-banner]').count(), 0);
    await screenshot(page, 'offline-alert-cleared');
  }, { before: async ({ svc }) => svc.set({ get_status: null, ping: null }) });
});

// At the window's own size (1100 x 680): the start screen keeps its footer in view and only the screen scrolls,
// and each route preference shows its whole chosen label.
test('at the window\'s size nothing is cut: the footer stays in view, the preference labels fit', { skip }, async () => {
  const two = r.profile('valorant', { direct: 35, dual_route_mode: 'adaptive', multi_internet: 'auto' });
  await withScene(browser, { list_route_profiles: r.profiles({ ...r.relaying, dual_route_mode: 'adaptive' }, two) },
    async ({ page }) => {
      await pollsAtLeast(page, 'profile', 1);
      await pollsAtLeast(page, 'status', 1);
      const fit = () => page.evaluate(() => {
        const footer = document.querySelector('.app-footer').getBoundingClientRect();
        return { footerBottom: footer.bottom, height: innerHeight, scroll: document.scrollingElement.scrollHeight };
      });
      for (const screen of ['dashboard', 'routes', 'games', 'settings', 'debug']) {
        await nav(page, screen);
        const f = await fit();
        assert.ok(f.footerBottom <= f.height, `${screen}: footer ends at ${f.footerBottom} in a ${f.height} px window`);
        assert.ok(f.scroll <= f.height, `${screen}: the page itself is ${f.scroll} px tall`);
      }
      await nav(page, 'dashboard');
      await screenshot(page, 'fit-dashboard');
      await nav(page, 'routes');
      const selects = await page.evaluate(() => [...document.querySelectorAll('.profile-card select')].map((sel) => {
        const probe = document.createElement('span');
        probe.style.cssText = `font: ${getComputedStyle(sel).font}; white-space: nowrap; position: absolute;`;
        probe.textContent = sel.options[sel.selectedIndex]?.text ?? '';
        document.body.append(probe);
        const need = probe.getBoundingClientRect().width;
        probe.remove();
        const box = sel.getBoundingClientRect();
        const card = sel.closest('.profile-card').getBoundingClientRect();
        const padding = parseFloat(getComputedStyle(sel).paddingLeft) + parseFloat(getComputedStyle(sel).paddingRight);
        return { label: probe.textContent, need, room: box.width - padding - 16, inside: box.right <= card.right + 0.5 };
      }));
      assert.ok(selects.some((s) => s.label === 'Adaptativa (Recomendado · baixa CPU)'), JSON.stringify(selects));
      for (const s of selects) {
        assert.ok(s.inside, `"${s.label}" leaves its card`);
        assert.ok(s.need <= s.room, `"${s.label}" needs ${s.need} px and has ${s.room}`);
      }
      await screenshot(page, 'fit-routes');
    });
});
