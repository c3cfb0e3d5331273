// The page's entry: builds the command layer and the state, draws on every change and routes the user's
// clicks, keys and inputs to the actions.
import { createApp, SCREENS } from './app.js';
import { createCommands } from './commands.js';
import { frameView } from './views/frame.js';
import { dashboardView } from './views/dashboard.js';
import { gamesView } from './views/games.js';
import { routesView } from './views/routes.js';
import { settingsView } from './views/settings.js';
import { debugView } from './views/debug.js';
import { nearestSampleIndex } from './live.js';
import { morph } from './morph.js';
import { plotFraction, pointerTime } from './views/chart.js';
import { exitScopeArgument, dualRouteArguments, multiInternetArgument } from './screen_rules.js';

const root = document.getElementById('root');
const commands = createCommands();
let scheduled = false;
const app = createApp(commands, { onChange: () => schedule() });
const s = app.state;
let telemetryAsked = false;

const SCREEN_VIEWS = { dashboard: dashboardView, games: gamesView, routes: routesView, settings: settingsView, debug: debugView };

function draw() {
  scheduled = false;
  const session = app.session();
  const state = app.live();
  morph(root, String(frameView(s, session, state, SCREEN_VIEWS[s.screen](s, session, state))));
  if (s.screen === 'settings' && !telemetryAsked) {
    telemetryAsked = true;
    app.actions.loadTelemetry();
  }
  if (s.screen !== 'settings') telemetryAsked = false;
}

function schedule() {
  if (scheduled) return;
  scheduled = true;
  queueMicrotask(draw);
}

const profileById = (id) => s.profiles.find((p) => p.profile_id === id);

root.addEventListener('click', (event) => {
  const nav = event.target.closest('[data-nav]');
  if (nav) {
    app.actions.navigate(nav.dataset.nav);
    return;
  }
  const el = event.target.closest('[data-act]');
  if (!el || el.disabled) return;
  const arg = el.dataset.arg;
  const a = app.actions;
  switch (el.dataset.act) {
    case 'ping': a.ping(); break;
    case 'dismiss-notice': a.dismissNotice(); break;
    case 'install-update': a.installUpdate(); break;
    case 'dismiss-banner': a.dismissBanner(); break;
    case 'check-update': a.checkUpdate(); break;
    case 'detect': a.detectGames(); break;
    case 'toggle-profile': a.toggleProfile(profileById(arg)); break;
    case 'toggle-session': {
      const game = s.games[Number(arg)];
      a.toggleSession(game, (s.status?.sessions ?? []).find((x) => game.pid !== null && x.pid === game.pid) ?? null);
      break;
    }
    case 'stop-orphan': {
      const x = (s.status?.sessions ?? []).find((y) => y.connection_id === arg);
      if (x) a.toggleSession({ id: x.game_name, name: x.game_name, pid: x.pid }, x);
      break;
    }
    case 'chart-pause': a.toggleChartPause(); break;
    case 'debug-refresh': a.refreshDebug(); break;
    case 'debug-ping': a.debugPing(); break;
    case 'debug-profile': a.chooseDebugProfile(arg); break;
    case 'clear-log': a.clearLog(); break;
    case 'telemetry': a.loadTelemetry(); break;
    case 'erase': a.requestErasure(); break;
    default: break;
  }
});

root.addEventListener('input', (event) => {
  const el = event.target;
  if (el.dataset.input === 'search') app.actions.setSearch(el.value);
  else if (el.dataset.input === 'privacy') app.actions.setPrivacyInput(el.value);
  else if (el.dataset.input === 'inspect') app.actions.inspect(Number(el.value));
});

root.addEventListener('change', (event) => {
  const el = event.target;
  const a = app.actions;
  if (el.dataset.input === 'poll') a.setPollSeconds(Number(el.value));
  else if (el.dataset.input === 'session') a.selectSession(el.value);
  else if (el.dataset.input === 'comparison-game') a.setComparisonGame(el.value);
  else if (el.dataset.pref) {
    const profile = profileById(el.dataset.arg);
    if (!profile) return;
    if (el.dataset.pref === 'scope') a.setPreferences(profile, { exitScope: exitScopeArgument(el.value) }, 'scope');
    if (el.dataset.pref === 'dual') a.setPreferences(profile, dualRouteArguments(el.value), 'dual');
    if (el.dataset.pref === 'multi') a.setPreferences(profile, { multiInternet: multiInternetArgument(el.value) }, 'multi');
  }
});

root.addEventListener('pointermove', (event) => {
  const svg = event.target.closest('svg[data-chart]');
  if (!svg || s.chart.length === 0) return;
  const time = pointerTime(s.chart, plotFraction(event.clientX, svg.getBoundingClientRect()), Date.now());
  const index = nearestSampleIndex(s.chart, time);
  if (index !== s.inspect) app.actions.inspect(index);
});
root.addEventListener('pointerout', (event) => {
  if (event.target.closest('svg[data-chart]') && !event.relatedTarget?.closest?.('svg[data-chart]')) app.actions.inspect(null);
});

// Keys on the navigation rail move between its items.
root.addEventListener('keydown', (event) => {
  const item = event.target.closest?.('[data-nav]');
  if (!item || !item.classList.contains('nav-item')) return;
  const i = SCREENS.indexOf(item.dataset.nav);
  const next = { ArrowDown: (i + 1) % SCREENS.length, ArrowUp: (i + SCREENS.length - 1) % SCREENS.length, Home: 0,
    End: SCREENS.length - 1 }[event.key];
  if (next === undefined) return;
  event.preventDefault();
  app.actions.navigate(SCREENS[next]);
  draw();
  root.querySelector(`.nav-item[data-nav="${SCREENS[next]}"]`)?.focus();
});

// A desktop window, not a browser: no context menu, reload, print, source, zoom, middle click or drops.
const BLOCKED_CTRL = new Set(['r', 'p', 's', 'u', 'o', '=', '-', '+', '0']);
const BLOCKED_CTRL_SHIFT = new Set(['i', 'j', 'c']);
window.addEventListener('contextmenu', (e) => e.preventDefault());
window.addEventListener('keydown', (e) => {
  const k = e.key.toLowerCase();
  if (e.key === 'F5' || e.key === 'F12' || (e.ctrlKey && e.shiftKey && BLOCKED_CTRL_SHIFT.has(k))
    || (e.ctrlKey && BLOCKED_CTRL.has(k))) e.preventDefault();
}, true);
window.addEventListener('wheel', (e) => { if (e.ctrlKey) e.preventDefault(); }, { passive: false });
window.addEventListener('auxclick', (e) => { if (e.button === 1) e.preventDefault(); });
window.addEventListener('mousedown', (e) => { if (e.button === 1) e.preventDefault(); });
window.addEventListener('dragstart', (e) => e.preventDefault());
window.addEventListener('dragover', (e) => e.preventDefault());
window.addEventListener('drop', (e) => e.preventDefault());

draw();
app.start();
