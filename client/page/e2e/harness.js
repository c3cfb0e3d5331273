// What the end-to-end tests start: the scripted or the real service, tervik-ui serving its bridge, and
// Debian's chromium through playwright-core. Everything listens on loopback or Unix sockets in a temp folder.
import { spawn } from 'node:child_process';
import { copyFileSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';

const WAIT_MS = 60_000;  // a guard against a hang only: every wait ends on an event

export const paths = {
  ui: process.env.TERVIK_UI_PATH,
  svc: process.env.TERVIK_SVC_PATH,
  scripted: process.env.TERVIK_SCRIPTED_SVC_PATH,
  page: process.env.TERVIK_PAGE_DIR,
  shots: process.env.TERVIK_PAGE_SHOTS ?? join(tmpdir(), 'tervik-page-shots'),
  chromium: process.env.TERVIK_CHROMIUM ?? '/usr/bin/chromium',
};

export const missing = () => [['tervik-ui', paths.ui], ['tervik-svc', paths.svc], ['the scripted service', paths.scripted],
  ['chromium', paths.chromium]].filter(([, p]) => !p || !existsSync(p)).map(([name]) => name);

export const tempDir = () => mkdtempSync('/tmp/tvk-page-');

// A child whose output is kept, with a wait for a line.
export function startProgram(program, args, env, name, dir) {
  const child = spawn(program, args, { env: { PATH: process.env.PATH, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
  const out = { stdout: '', stderr: '' };
  child.stdout.on('data', (d) => { out.stdout += d; });
  child.stderr.on('data', (d) => { out.stderr += d; });
  const waitFor = (stream, text) => new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`${name}: no "${text}" in ${stream}:\n${out[stream]}`)), WAIT_MS);
    const check = () => {
      if (out[stream].includes(text)) {
        clearTimeout(timer);
        resolve();
      }
    };
    child[stream].on('data', check);
    child.on('exit', () => {
      clearTimeout(timer);
      if (!out[stream].includes(text)) reject(new Error(`${name} ended:\n${out.stderr}`));
    });
    check();
  });
  const stop = () => new Promise((resolve) => {
    if (child.exitCode !== null || child.signalCode !== null) return resolve();
    child.on('exit', () => resolve());
    child.kill('SIGTERM');
  });
  return { child, out, waitFor, stop, dir };
}

// The scripted service: replies by request type from files in its folder.
export async function startScriptedService(dir, replies) {
  const script = join(dir, 'script');
  mkdirSync(script, { recursive: true });
  const svc = startProgram(paths.scripted, [join(dir, 's.sock'), script], {}, 'scripted service', dir);
  const set = (more) => {
    for (const [type, reply] of Object.entries(more)) {
      const file = join(script, `${type}.json`);
      if (reply === null) rmSync(file, { force: true });
      else writeFileSync(file, typeof reply === 'string' ? reply : JSON.stringify(reply));
    }
  };
  set(replies);
  await svc.waitFor('stdout', 'scripted service ready');
  const requests = () => {
    const log = join(script, 'requests.log');
    return existsSync(log) ? readFileSync(log, 'utf8').split('\n').filter(Boolean) : [];
  };
  return { ...svc, socket: join(dir, 's.sock'), set, requests };
}

export function startRealService(dir) {
  const socket = join(dir, 'svc.sock');
  const svc = startProgram(paths.svc, [], {
    ProgramData: dir, TERVIK_IPC_SOCKET: socket, TERVIK_GAME_CAPTURE: 'none', TERVIK_DATAPATH_BACKEND: 'windivert',
    TERVIK_CONTROL_URL: 'http://127.0.0.1:1', TERVIK_CATALOG_ORIGIN: 'https://127.0.0.1:1/',
  }, 'tervik-svc', dir);
  return { ...svc, socket, ready: svc.waitFor('stderr', 'tervik-svc ready') };
}

// tervik-ui with its bridge on loopback; resolves with the page's address (with this launch's key).
export async function startUi(dir, env) {
  const urlFile = join(dir, 'ui.url');
  const ui = startProgram(paths.ui, ['--no-window'], {
    TERVIK_UI_BRIDGE_FILE: urlFile, TERVIK_UI_SERVICE_START: '/bin/false', HOME: dir, ...env,
  }, 'tervik-ui', dir);
  await ui.waitFor('stderr', 'tervik-ui bridge ready');
  return { ...ui, url: readFileSync(urlFile, 'utf8').trim() };
}

// A process that detection takes for a native cs2: a copy of sleep inside a Steam library.
export function startFakeGame(dir) {
  const bin = join(dir, 'library', 'steamapps', 'common', 'Counter-Strike Global Offensive', 'game', 'bin', 'linuxsteamrt64');
  mkdirSync(bin, { recursive: true });
  copyFileSync('/bin/sleep', join(bin, 'cs2'));
  const child = spawn(join(bin, 'cs2'), ['600'], { stdio: 'ignore' });
  return { pid: child.pid, stop: () => new Promise((resolve) => { child.on('exit', resolve); child.kill('SIGKILL'); }) };
}

export async function openBrowser() {
  return chromium.launch({ executablePath: paths.chromium, headless: true, args: ['--no-sandbox'] });
}

// A page that counts its bridge requests by command.
export async function openPage(browser, url, { fakeClock = false, setup } = {}) {
  const context = await browser.newContext({ viewport: { width: 1100, height: 680 }, locale: 'pt-BR' });
  const page = await context.newPage();
  page.setDefaultTimeout(WAIT_MS);
  const invoked = {};
  const errors = [];
  page.on('request', (r) => {
    const m = /\/invoke\/([a-z_]+)$/.exec(r.url());
    if (m) invoked[m[1]] = (invoked[m[1]] ?? 0) + 1;
  });
  page.on('pageerror', (e) => errors.push(e.message));
  if (fakeClock) {
    // Paused: the page's timers fire only when a test moves the clock.
    const start = new Date('2026-03-01T12:00:00Z');
    await page.clock.install({ time: start });
    // Fake time flows from the install on; pausing a minute ahead leaves room for any delay between the calls.
    await page.clock.pauseAt(new Date(start.getTime() + 60_000));
  }
  if (setup) await setup(page);
  await page.goto(url);
  return { page, invoked, errors, close: () => context.close() };
}

export async function screenshot(page, name) {
  mkdirSync(paths.shots, { recursive: true });
  await page.screenshot({ path: join(paths.shots, `${name}.png`), fullPage: true });
}

// Waits until the page has finished at least n status polls.
export const statusPollsAtLeast = (page, n) =>
  page.waitForFunction((least) => Number(document.querySelector('.app')?.dataset.statusPolls ?? 0) >= least, n);

export const text = async (page, selector) => (await page.locator(selector).first().innerText()).trim();
