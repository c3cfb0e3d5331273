// Records shaped as the page receives them.
export const pop = (name, city, country) => ({ name, city, country_code: country, provider: 'p', is_on_net: true,
  ddos_protection: false });

export function relay(id, total, extra = {}) {
  return { relay_id: id, endpoint: `192.0.2.${id}:41100`, total_ms: total, finalist: false, ...extra };
}

export function profile(id, { enabled = true, effective = null, direct = null, relays = [], ...rest } = {}) {
  return { profile_id: id, enabled, mode: 'direct', reason: 'measured_gain', scope: null, observed_at_ms: null,
    diagnostics: { direct_p50_ms: direct, relays }, effective, status_text: 'Conexão direta', automatic_flow_routing: true,
    ...rest };
}

export function session(id, { pid = 4242, game = 'cs2', srtt = null, jitterUs = 0, jitterSamples = 0, paths } = {}) {
  const onePath = { path_id: 0, state: 'up', srtt_ms: srtt, rttvar_ms: 1.5, probes_acked: 0, probes_lost: 0, loss_rate: 0,
    tx_bytes: 0 };
  return { connection_id: id, pid, game_name: game, relay_addr: '198.51.100.1:41100', interception_backend: 'windivert',
    uptime_ms: 1000, stats: { tx_bytes: 0, rx_bytes: 0, jitter_us: jitterUs, jitter_samples: jitterSamples,
      multipath: { mode: 'inhibited', active_path: 0, paths: paths ?? [onePath] } } };
}

export const connected = (sessions = []) => ({ connected: true, version: '3.0.1', interception_backend: 'windivert',
  sessions, error: null });

export const comparison = (direct, optimized = null) => ({ direct: { rtt_ms: direct }, optimized: { rtt_ms: optimized },
  gain_pct: null });
