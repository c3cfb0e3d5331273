// The page's state, its polls and the actions the screens start. Every change asks for a redraw.
import { offlineStatus, offlineTelemetry, placeholderComparison, BUILTIN_GAMES } from './commands.js';
import { errorText, gameDisplayName, sanitizeError } from './format.js';
import { appendChartSample, chartSample, liveRouteState, monitoredSession } from './live.js';
import { privacyErrorText } from './screen_rules.js';

export const SCREENS = ['dashboard', 'games', 'routes', 'settings', 'debug'];
const LOG_LIMIT = 40;
const GAMES_PERIOD_MS = 10_000;
const COMPARISON_PERIOD_MS = 2_500;
const UPDATE_FIRST_MS = 1_500;
const UPDATE_PERIOD_MS = 900_000;
const FAST_PROFILE_SCREENS = ['dashboard', 'routes', 'debug'];
const SERVICE_UNREACHABLE = 'Não foi possível conectar ao serviço em segundo plano.';

export function createApp(commands, { onChange = () => {}, now = () => Date.now() } = {}) {
  const s = {
    screen: 'dashboard', status: null, games: BUILTIN_GAMES.map((g) => ({ ...g })),
    comparison: placeholderComparison(null), chart: [], log: [], notice: null, busy: false, detecting: false,
    refresh: 0, selectedSession: '', comparisonGame: '', search: '', chartPaused: false, pollSeconds: 1,
    debugInfo: null, profiles: [], interfaces: [], debugProfile: '', changingProfile: null, updateInfo: null,
    checkingUpdate: false, installing: false, bannerDismissed: false, updateChip: null, debugLoading: false,
    inspect: null, statusPolls: 0, profilePolls: 0,
    telemetry: offlineTelemetry(now()), telemetryLoading: false, privacyInput: '', privacySending: false,
    privacyReply: null, privacyError: null, loadedAt: now(), inShell: commands.inShell,
  };
  let logId = 0;
  let lastStatusKey = null;
  // Whether the comparison and profile polls run as for a reachable service; an unknown status counts as one.
  let askingService = true;
  const timers = { status: null, comparison: null, profiles: null, games: null, update: null };
  const marks = { status: 0, comparison: 0, profiles: 0 };
  const changed = () => onChange(s);

  function log(message, error = false) {
    logId += 1;
    const time = new Date(now()).toLocaleTimeString('pt-BR');
    s.log = [{ id: logId, time, message, error }, ...s.log].slice(0, LOG_LIMIT);
    changed();
  }
  function notify(text, error = false) {
    s.notice = { text, error };
    log(text, error);
  }
  const session = () => (s.status?.connected ? monitoredSession(s.status, s.selectedSession) : null);
  const live = () => liveRouteState({ status: s.status, session: session(), profiles: s.profiles, games: s.games,
    comparison: s.comparison });
  const statusKnownOffline = () => s.status !== null && !s.status.connected;

  // ---- status ----
  async function pollStatus() {
    const mark = ++marks.status;
    clearTimeout(timers.status);
    try {
      const status = await commands.status();
      if (mark !== marks.status) return;
      s.status = status;
      const key = `${status.connected}:${status.error ?? ''}`;
      if (key !== lastStatusKey) {
        if (status.connected) log(`GetStatus OK • daemon ${status.version} • ${status.interception_backend}`);
        else log(status.error || 'Daemon indisponível', true);
        lastStatusKey = key;
      }
      if (status.connected) s.chart = appendChartSample(s.chart, chartSample(live(), now()), s.chartPaused);
      else s.chart = [];
      if (s.screen === 'debug') fetchDebug();
    } catch (e) {
      if (mark !== marks.status) return;
      const message = `Falha ao consultar IPC: ${errorText(e)}`;
      s.status = offlineStatus(message);
      s.chart = [];
      if (message !== lastStatusKey) log(message, true);
      lastStatusKey = message;
    }
    connectedMaybeChanged();
    timers.status = setTimeout(pollStatus, s.pollSeconds * 1000);
    s.statusPolls += 1;
    changed();
  }

  function connectedMaybeChanged() {
    const reachable = !statusKnownOffline();
    if (reachable === askingService) return;
    askingService = reachable;
    // The warning that the service could not be reached is over once the status reaches it again.
    if (reachable && s.notice?.error && s.notice.text === SERVICE_UNREACHABLE) s.notice = null;
    restartComparison();
    restartProfiles();
  }

  // ---- games ----
  async function pollGames(silent = false) {
    try {
      s.games = await commands.games();
    } catch (e) {
      if (!silent) log(`Detecção: ${errorText(e)}`, true);
    }
    changed();
  }

  // ---- comparison ----
  function restartComparison() {
    const mark = ++marks.comparison;
    clearTimeout(timers.comparison);
    if (statusKnownOffline()) {
      s.comparison = placeholderComparison(s.comparisonGame || null);
      changed();
      return;
    }
    const ask = async () => {
      try {
        const reply = await commands.routes(s.comparisonGame || null);
        if (mark !== marks.comparison) return;
        s.comparison = reply;
      } catch (e) {
        if (mark !== marks.comparison) return;
        log(`Rotas: ${errorText(e)}`, true);
        s.notice = { text: sanitizeError('', 'Não foi possível atualizar o comparativo de rotas no momento.'), error: true };
      }
      changed();
      if (mark === marks.comparison && s.screen === 'routes') timers.comparison = setTimeout(ask, COMPARISON_PERIOD_MS);
    };
    ask();
  }

  // ---- profiles and interfaces ----
  function restartProfiles() {
    const mark = ++marks.profiles;
    clearTimeout(timers.profiles);
    if (commands.inShell && statusKnownOffline()) {
      s.profiles = [];
      changed();
      return;
    }
    const ask = async () => {
      const [profiles, interfaces] = await Promise.allSettled([commands.routeProfiles(), commands.physicalInterfaces()]);
      if (mark !== marks.profiles) return;
      if (profiles.status === 'fulfilled') s.profiles = profiles.value;
      else if (commands.inShell) s.profiles = [];
      if (interfaces.status === 'fulfilled') s.interfaces = interfaces.value;
      else if (commands.inShell) s.interfaces = [];
      const period = FAST_PROFILE_SCREENS.includes(s.screen) ? 2_000 : 5_000;
      timers.profiles = setTimeout(ask, period);
      s.profilePolls += 1;
      changed();
    };
    ask();
  }

  // ---- updates ----
  async function pollUpdate() {
    try {
      const info = await commands.checkUpdate();
      s.updateInfo = info;
      if (info.update_available) {
        s.updateChip = { tone: 'cyan', text: `Nova versão disponível (v${info.latest_version})` };
        log(`Nova versão v${info.latest_version} disponível para atualização.`);
      }
      changed();
    } catch {
      // A failed background check says nothing.
    }
  }

  async function fetchDebug() {
    s.debugLoading = true;
    changed();
    try {
      s.debugInfo = await commands.debugInfo();
    } catch (e) {
      console.warn('get_debug_system_info falhou', e);
    }
    s.debugLoading = false;
    changed();
  }

  function bumpRefresh() {
    s.refresh += 1;
    pollStatus();
    restartProfiles();
  }

  const actions = {
    navigate(screen) {
      if (!SCREENS.includes(screen) || screen === s.screen) return;
      s.screen = screen;
      if (screen === 'games') pollGames(true);
      if (screen === 'debug') fetchDebug();
      restartComparison();
      restartProfiles();
      changed();
    },
    dismissNotice() {
      s.notice = null;
      changed();
    },
    async ping() {
      if (s.busy) return;
      s.busy = true;
      changed();
      try {
        const version = await commands.ping();
        log(`Ping IPC OK • daemon v${version}`);
        s.notice = { text: 'Conexão com o serviço verificada com sucesso.', error: false };
      } catch (e) {
        notify(SERVICE_UNREACHABLE, true);
        log(`Ping IPC falhou: ${errorText(e)}`, true);
      }
      s.busy = false;
      bumpRefresh();
    },
    async debugPing() {
      try {
        const version = await commands.ping();
        notify(`Ping IPC OK: daemon v${version} operacional`);
      } catch (e) {
        notify(`Ping falhou: ${errorText(e)}`, true);
      }
    },
    async checkUpdate() {
      if (s.checkingUpdate || s.installing) return;
      s.checkingUpdate = true;
      s.updateChip = null;
      changed();
      try {
        const info = await commands.checkUpdate();
        s.updateInfo = info;
        if (info.update_available) {
          s.updateChip = { tone: 'cyan', text: `Nova versão disponível (v${info.latest_version})` };
          notify(`Nova versão disponível: v${info.latest_version} (atual: v${info.current_version}).`);
        } else {
          s.updateChip = { tone: 'green', text: 'Atualizado' };
          notify(`Você já está na versão mais recente (v${info.current_version}).`);
        }
      } catch (e) {
        s.updateChip = { tone: 'amber', text: 'Falha ao verificar' };
        log(`Atualizações: ${errorText(e)}`, true);
        s.notice = { text: sanitizeError(errorText(e), 'Não foi possível verificar atualizações no momento.'), error: true };
      }
      s.checkingUpdate = false;
      changed();
    },
    async installUpdate() {
      if (s.installing) return;
      s.installing = true;
      notify('Baixando instalador via HTTPS e verificando integridade SHA-256…');
      try {
        const reply = await commands.installUpdate();
        s.notice = { text: String(reply), error: false };
      } catch (e) {
        log(`Falha na atualização: ${errorText(e)}`, true);
        s.notice = { text: sanitizeError(errorText(e), 'Não foi possível iniciar a atualização no momento.'), error: true };
        s.installing = false;
      }
      changed();
    },
    dismissBanner() {
      s.bannerDismissed = true;
      changed();
    },
    setPollSeconds(seconds) {
      if (![1, 2, 5].includes(seconds) || seconds === s.pollSeconds) return;
      s.pollSeconds = seconds;
      pollStatus();
    },
    async detectGames() {
      s.detecting = true;
      changed();
      try {
        s.games = await commands.games();
        notify(`${s.games.filter((g) => g.pid !== null && g.pid !== undefined).length} processo(s) de jogo detectado(s)`);
      } catch (e) {
        log(`Detecção: ${errorText(e)}`, true);
        s.notice = { text: sanitizeError(errorText(e), 'Não foi possível detectar os jogos em execução.'), error: true };
      }
      s.detecting = false;
      changed();
    },
    async toggleSession(game, existing) {
      if (s.busy || !s.status?.connected || (!existing && (game.pid === null || game.pid === undefined))) return;
      s.busy = true;
      changed();
      try {
        if (existing) {
          await commands.stop(existing.connection_id);
          notify(`Sessão de ${game.name} encerrada`);
        } else {
          const reply = await commands.start(game.pid, game.name);
          if (reply?.connection_id) {
            s.selectedSession = reply.connection_id;
            s.chart = [];
          }
          notify(`Aceleração de ${game.name} ativada`);
        }
      } catch (e) {
        log(`Sessão ${game.name}: ${errorText(e)}`, true);
        s.notice = { text: sanitizeError(errorText(e), `Não foi possível alterar a aceleração de ${game.name}.`), error: true };
      }
      s.busy = false;
      bumpRefresh();
    },
    async toggleProfile(profile) {
      if (!profile?.automatic_flow_routing || s.changingProfile !== null) return;
      const name = gameDisplayName(profile.profile_id);
      s.changingProfile = profile.profile_id;
      changed();
      try {
        const reply = await commands.setRouteProfile(profile.profile_id, !profile.enabled);
        s.profiles = s.profiles.map((p) => (p.profile_id === reply.profile_id ? reply : p));
        notify(`Roteamento automático de ${name} ${reply.enabled ? 'habilitado' : 'desligado'}`);
      } catch (e) {
        log(`Perfil ${name}: ${errorText(e)}`, true);
        s.notice = { text: `Perfil ${name}: ${sanitizeError(errorText(e),
          'Não foi possível alterar a rota automática. Verifique se o serviço está ativo.')}`, error: true };
      }
      s.changingProfile = null;
      changed();
    },
    async setPreferences(profile, prefs, what) {
      if (s.changingProfile !== null) return;
      const name = gameDisplayName(profile.profile_id);
      s.changingProfile = profile.profile_id;
      changed();
      try {
        const reply = await commands.setRoutePreferences(profile.profile_id, prefs);
        s.profiles = s.profiles.map((p) => (p.profile_id === reply.profile_id ? reply : p));
        if (what === 'dual') {
          const mode = reply.dual_route_mode ?? (reply.dual_route === false ? 'off' : 'adaptive');
          const text = mode === 'adaptive' ? 'adaptativa (baixa CPU)' : mode === 'always' ? 'sempre ligada (0 perda)'
            : 'desligada (Hot Standby)';
          notify(`Rota dupla ${text} para ${name}`);
        } else if (what === 'multi') {
          notify(reply.multi_internet === 'off' ? `Multi-Internet desativado para ${name}`
            : `Multi-Internet atualizado para ${name}`);
        } else {
          notify(`Escopo de saída de ${name} atualizado`);
        }
      } catch (e) {
        log(`Preferências ${name}: ${errorText(e)}`, true);
        s.notice = { text: `Preferências ${name}: ${sanitizeError(errorText(e),
          'Não foi possível salvar as preferências de rota.')}`, error: true };
      }
      s.changingProfile = null;
      changed();
    },
    selectSession(id) {
      s.selectedSession = id;
      s.chart = [];
      changed();
    },
    setComparisonGame(name) {
      s.comparisonGame = name;
      restartComparison();
      changed();
    },
    setSearch(text) {
      s.search = text;
      changed();
    },
    toggleChartPause() {
      s.chartPaused = !s.chartPaused;
      changed();
    },
    inspect(index) {
      s.inspect = index;
      changed();
    },
    refreshDebug: () => fetchDebug(),
    chooseDebugProfile(id) {
      s.debugProfile = id;
      changed();
    },
    clearLog() {
      s.log = [];
      changed();
    },
    async loadTelemetry() {
      s.telemetryLoading = true;
      changed();
      s.telemetry = await commands.networkTelemetry();
      s.telemetryLoading = false;
      changed();
    },
    setPrivacyInput(text) {
      s.privacyInput = text;
      changed();
    },
    async requestErasure() {
      const identifier = s.privacyInput.trim();
      if (identifier === '' || s.privacySending) return;
      s.privacySending = true;
      s.privacyError = null;
      changed();
      try {
        s.privacyReply = await commands.privacyRequest(identifier, 'user_ui_request');
        s.privacyInput = '';
      } catch (e) {
        s.privacyError = privacyErrorText(errorText(e));
        s.privacyReply = null;
      }
      s.privacySending = false;
      changed();
    },
  };

  function start() {
    pollStatus();
    pollGames();
    timers.games = setInterval(() => pollGames(), GAMES_PERIOD_MS);
    restartComparison();
    restartProfiles();
    if (commands.inShell) {
      timers.update = setTimeout(() => {
        pollUpdate();
        timers.update = setInterval(pollUpdate, UPDATE_PERIOD_MS);
      }, UPDATE_FIRST_MS);
    }
  }

  return { state: s, actions, start, session, live };
}
