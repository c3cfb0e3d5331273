// The page opened as a plain file in a browser, and through tervik-ui against the real service.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';
import {
  missing, openBrowser, openPage, paths, screenshot, startRealService, startUi, statusPollsAtLeast, tempDir, text,
} from './harness.js';

const skip = missing().length > 0 ? `needs ${missing().join(', ')}` : false;
let browser;
before(async () => { if (!skip) browser = await openBrowser(); });
after(async () => { await browser?.close(); });

test('browser preview: preview values, its texts and the build\'s version', { skip: skip || (!paths.page && 'needs the built page') },
  async () => {
    const index = join(paths.page, 'index.html');
    assert.ok(existsSync(index));
    // The network panel's direct request stays on loopback.
    const setup = (page) => page.addInitScript(() => { window.__TERVIK_CONTROL_URL__ = 'http://127.0.0.1:1'; });
    const { page, errors, close } = await openPage(browser, pathToFileURL(index).href, { setup });
    try {
      await statusPollsAtLeast(page, 1);
      assert.equal(await text(page, '[data-testid=version-badge]'), `v${process.env.TERVIK_PAGE_VERSION ?? '3.0.1'} Multi-Jogo`);
      assert.match(await text(page, '[data-testid=offline-banner]'), /estiver offline\. Prévia no navegador\./);
      assert.equal(await text(page, '[data-testid=status-strong]'), 'Desconectado');
      await screenshot(page, 'preview-dashboard');
      await page.click('[data-act=ping]');
      await page.waitForSelector('[data-testid=notice][role=alert]');
      assert.match(await text(page, '[data-testid=notice]'), /^Não foi possível conectar ao serviço em segundo plano\./);
      await page.click('.nav-item[data-nav=debug]');
      await page.waitForSelector('[data-testid=event-log] li.warn');
      const log = await page.locator('[data-testid=event-log] li .msg').allInnerTexts();
      assert.equal(log[0], 'Ping IPC falhou: IPC disponível apenas no aplicativo desktop');
      assert.equal(log[1], 'Não foi possível conectar ao serviço em segundo plano.');
      assert.equal(log.at(-1), 'Serviço desconectado • abra o aplicativo desktop com o serviço ativo.');
      assert.match(await text(page, '[data-testid=rules]'), /Carregando regras nftables do kernel\.\.\./);
      await page.click('.nav-item[data-nav=games]');
      assert.match(await text(page, '.detected'), /Abra o aplicativo desktop para detectar os jogos em execução\./);
      await page.click('.nav-item[data-nav=settings]');
      await page.waitForSelector('[data-testid=network-pill]');
      assert.equal(await text(page, '[data-testid=network-pill]'), 'Telemetria Indisponível');
      assert.equal(await text(page, '[data-testid=app-version]'), `v${process.env.TERVIK_PAGE_VERSION ?? '3.0.1'}`);
      await screenshot(page, 'preview-settings');
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });

test('the real service: connected, logged once, Windows texts for its WinDivert capture', { skip }, async () => {
  const dir = tempDir();
  const svc = startRealService(dir);
  let ui;
  let view;
  try {
    await svc.ready;
    ui = await startUi(dir, { TERVIK_IPC_SOCKET: svc.socket, ProgramData: dir, TERVIK_CONTROL_URL: 'http://127.0.0.1:1',
      TERVIK_UI_SESSION_FILE: join(dir, 'session.json') });
    view = await openPage(browser, ui.url);
    const { page } = view;
    await statusPollsAtLeast(page, 3);
    assert.equal(await text(page, '[data-testid=status-strong]'), 'Conectado');
    assert.equal(await page.locator('[data-testid=offline-banner]').count(), 0);
    await page.click('.nav-item[data-nav=debug]');
    await page.waitForSelector('[data-testid=event-log] li');
    const log = await page.locator('[data-testid=event-log] li .msg').allInnerTexts();
    const statusLines = log.filter((m) => m.startsWith('GetStatus OK • daemon 3.0.1 • '));
    assert.equal(statusLines.length, 1, 'the same state is logged once');
    assert.match(await text(page, '[data-testid=proof-text]'), /do Windows via WinDivert \/ WFP/);
    assert.match(await text(page, '.screen'), /Driver de Rede no Kernel Windows \(WinDivert \/ WFP\)[\s\S]*Auditado via WinDivert Driver/);
    assert.match(await text(page, '.screen'), /Versão do serviço \(daemon\)\s*3\.0\.1/);
    await screenshot(page, 'real-debug');
    await page.click('.nav-item[data-nav=routes]');
    await page.waitForSelector('.profile-card');
    await screenshot(page, 'real-routes');
    assert.deepEqual(view.errors, []);
  } finally {
    await view?.close();
    await ui?.stop();
    await svc.stop();
    rmSync(dir, { recursive: true, force: true });
  }
});
