// The page's one way to the native side: each operation invokes its command through the loopback bridge
// (inside the desktop client), or stands in for it with a preview value (a plain browser).
export const BUILTIN_GAMES = [{ pid: null, id: 'cs2', name: 'Counter-Strike 2', runner: null, platform_note: null }];
// The build's hosts (TERVIK_BUILTIN_CONTROL_URL, TERVIK_BUILTIN_UPDATE_URL), put in by the bundler; an unbundled
// page (the unit tests) has none and reaches no host by default.
/* global __BUILTIN_CONTROL_URL__, __BUILTIN_UPDATE_URL__ */
export const DEFAULT_CONTROL_URL = typeof __BUILTIN_CONTROL_URL__ === 'string' ? __BUILTIN_CONTROL_URL__ : '';
const UPDATE_SERVER = typeof __BUILTIN_UPDATE_URL__ === 'string' ? __BUILTIN_UPDATE_URL__ : '';
const PREVIEW_INSTALLER = `${UPDATE_SERVER}/Halvora-Setup.exe`;
const IPC_ONLY = 'IPC disponível apenas no aplicativo desktop';

export const OFFLINE_STATUS_ERROR = 'Serviço desconectado • abra o aplicativo desktop com o serviço ativo.';

export function offlineStatus(error = OFFLINE_STATUS_ERROR) {
  return {
    connected: false, version: null, interception_backend: 'Indisponível', sessions: [],
    endpoint: '/run/tervik/tervik.sock', token_source: 'Disponível apenas no aplicativo desktop', error,
  };
}

export function placeholderComparison(game) {
  return {
    game_name: game ?? null,
    direct: { rtt_ms: null, jitter_ms: null, loss_pct: null },
    optimized: { rtt_ms: null, jitter_ms: null, loss_pct: null },
    mode: 'Sem medição', gain_pct: null,
    hysteresis: { state: 'Aguardando medições reais', min_gain_ms: 8, required_samples: 5, sustained_samples: 0 },
    paths: [],
  };
}

export function placeholderProfile(id) {
  return {
    profile_id: id, enabled: false, mode: 'direct', reason: 'service_offline', scope: null, observed_at_ms: null,
    contract_version: 2, automatic_flow_routing: false, effective: null,
    status_text: 'Disponível apenas no aplicativo desktop',
  };
}

export function offlineTelemetry(loadedAt) {
  return {
    status: 'offline', as_number: '', sla_contract_target: 0.999, on_net_uptime_ratio: 0, on_net_uptime_percentage: 0,
    p50_latency_reduction_pct: 0, p95_latency_reduction_pct: 0, p50_latency_reduction_ms: 0,
    p95_latency_reduction_ms: 0, packet_loss_delta_pct: 0, direct_packet_loss_pct: 0, accelerated_packet_loss_pct: 0,
    insufficient_samples: false, active_pops_count: 0, total_pops_count: 0, pops: [],
    verified_badge: 'Telemetria Indisponível', timestamp_ms: loadedAt,
  };
}

export const PLACEHOLDER_DEBUG = {
  nft_rules: '', ip_rules: '', game_sockets: [],
  relay_status_text: 'Daemon desconectado (disponível apenas no aplicativo desktop)',
  target_server: null, direct_ping_ms: null, client_to_relay_ms: null, relay_to_server_ms: null, total_relay_ms: null,
  route_verdict: null,
};

// The bridge's key comes in the page address's fragment, which a browser never sends anywhere.
export function bridgeKey(win = globalThis.window) {
  const fromHash = /(?:^#|&)key=([0-9a-f]+)/.exec(win?.location?.hash ?? '');
  return fromHash?.[1] ?? win?.__TERVIK_BRIDGE_KEY__ ?? null;
}

export function createCommands({ win = globalThis.window, fetchImpl = globalThis.fetch?.bind(globalThis),
  loadedAt = Date.now(), onInvoke = () => {} } = {}) {
  const key = bridgeKey(win);
  const inShell = key !== null && /^https?:$/.test(win?.location?.protocol ?? '');
  const controlBase = () => (win && Object.hasOwn(win, '__TERVIK_CONTROL_URL__')
    ? String(win.__TERVIK_CONTROL_URL__) : DEFAULT_CONTROL_URL);
  let lastSessionToken = null;

  async function invoke(command, args = {}) {
    onInvoke(command);
    const reply = await fetchImpl(`/invoke/${command}`, {
      method: 'POST', headers: { 'Content-Type': 'application/json', 'X-Tervik-Key': key }, body: JSON.stringify(args),
    });
    const text = await reply.text();
    if (!reply.ok) throw new Error(text);
    return JSON.parse(text);
  }
  const fail = (text) => Promise.reject(new Error(text));
  const either = (command, args, preview) => (inShell ? invoke(command, args) : preview());

  async function networkTelemetry() {
    if (inShell) {
      try {
        return await invoke('get_sla_status', {});
      } catch (e) {
        console.warn('get_sla_status falhou; tentando HTTPS direto', e);
      }
    }
    try {
      const reply = await fetchImpl(`${controlBase()}/v1/sla/status`);
      if (reply.ok) return await reply.json();
    } catch {
      // Falls through to the offline record.
    }
    return offlineTelemetry(loadedAt);
  }

  async function privacyRequest(identifier, reason, token) {
    let useToken = token ?? lastSessionToken;
    if (inShell && !useToken) {
      try {
        useToken = (await invoke('get_daemon_status', {})).sessions?.[0]?.connection_id ?? null;
      } catch {
        // No session to name: the request goes without a token.
      }
    }
    if (inShell) {
      try {
        return await invoke('request_privacy_erasure', { identifier, reason, token: useToken });
      } catch (e) {
        console.warn('request_privacy_erasure falhou; tentando HTTPS direto', e);
      }
    }
    const headers = { 'Content-Type': 'application/json' };
    if (useToken) headers.Authorization = `Bearer ${useToken}`;
    const reply = await fetchImpl(`${controlBase()}/v1/privacy/erasure`, {
      method: 'POST', headers, body: JSON.stringify({ identifier, reason: reason || 'user_request' }),
    });
    const body = await reply.text();
    let json = null;
    try {
      json = JSON.parse(body);
    } catch {
      json = null;
    }
    if (reply.ok) return json;
    const detail = json !== null
      ? (json.message ?? json.error ?? JSON.stringify(json))
      : (body || reply.statusText);
    throw new Error(`Erasure request failed with HTTP ${reply.status}: ${detail}`);
  }

  return {
    inShell,
    status: () => either('get_daemon_status', {}, async () => offlineStatus()),
    games: () => either('detect_games', {}, async () => BUILTIN_GAMES.map((g) => ({ ...g }))),
    routes: (game) => either('get_route_comparison', { gameName: game ?? null }, async () => placeholderComparison(game ?? null)),
    routeProfile: (id = 'cs2') => either('get_route_profile', { profileId: id }, async () => placeholderProfile(id)),
    routeProfiles: () => either('list_route_profiles', {}, async () => [placeholderProfile('cs2')]),
    checkUpdate: () => either('check_app_update', { manifestUrl: null }, async () => ({
      current_version: '3.0.1', latest_version: '3.0.1', update_available: false, installer_url: PREVIEW_INSTALLER,
      sha256: '', notes: null, published_at: null, size_bytes: null, signature: null,
    })),
    installUpdate: () => either('install_app_update', { manifestUrl: null },
      () => fail('Atualização automática disponível apenas no aplicativo desktop')),
    setRouteProfile: (id, enabled) => either('set_route_profile', { profileId: id, enabled }, () => fail(IPC_ONLY)),
    setRoutePreferences: (id, prefs) => either('set_route_preferences', {
      profileId: id, exitScope: prefs.exitScope ?? null, dualRoute: prefs.dualRoute ?? null,
      dualRouteMode: prefs.dualRouteMode ?? null, multiInternet: prefs.multiInternet ?? null,
    }, () => fail(IPC_ONLY)),
    physicalInterfaces: () => either('list_physical_interfaces', {}, async () => []),
    async start(pid, name) {
      const reply = await invoke('start_game_session', { pid, gameName: name });
      if (reply?.connection_id) lastSessionToken = reply.connection_id;
      if (reply?.session_token) lastSessionToken = reply.session_token;
      return reply;
    },
    async stop(connectionId) {
      const reply = await invoke('stop_game_session', { connectionId });
      if (lastSessionToken === connectionId) lastSessionToken = null;
      return reply;
    },
    ping: () => either('ping_daemon', {}, () => fail(IPC_ONLY)),
    networkTelemetry,
    privacyRequest,
    debugInfo: () => either('get_debug_system_info', {}, async () => ({ ...PLACEHOLDER_DEBUG })),
    lastSessionToken: () => lastSessionToken,
  };
}
