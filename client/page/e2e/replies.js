// Service replies (one JSON line each) the scripted service plays.
export const pong = { type: 'pong', version: '3.0.1' };
export const capabilities = (automatic = true) => ({ type: 'route_capabilities', contract_version: 2, automatic_flow_routing: automatic });
export const interfaces = { type: 'physical_interfaces_status', interfaces: [
  { name: 'eth0', medium: 'ethernet', ipv4_addr: '192.168.0.2', is_up: true, is_default_gateway: true },
  { name: 'wwan0', medium: 'cellular_5g', ipv4_addr: null, is_up: true, is_default_gateway: false }] };

export const gru = { name: 'gru', city: 'São Paulo', country_code: 'BR', provider: 'Provedor A', is_on_net: true, ddos_protection: true };
export const scl = { name: 'scl', city: 'Santiago', country_code: 'CL', provider: 'Provedor B', is_on_net: false, ddos_protection: false };

export function profile(id, { enabled = true, effective, relays = [], direct = null, reason = 'measured_gain', mode = 'direct', ...rest } = {}) {
  return {
    profile_id: id, enabled, mode, reason, scope: null, observed_at_ms: null,
    diagnostics: { destination: '203.0.113.50:27015', probe_method: 'icmp_echo', direct_p50_ms: direct, relays },
    ...(effective ? { effective } : {}),
    ...rest,
  };
}

export const profiles = (...list) => ({ type: 'route_profiles', profiles: list });

export function path(id, { srtt = 30, state = 'up', acked = 10, lost = 0 } = {}) {
  return { path_id: id, state, interface_name: 'eth0', medium: 'ethernet', is_physical_up: true, tx_frames: 100, tx_bytes: 250000,
    tx_errors: 0, rx_frames: 90, rx_first: 90, rx_duplicates: 1, probes_sent: acked + lost, probes_acked: acked, probes_lost: lost,
    loss_rate: acked + lost > 0 ? lost / (acked + lost) : 0, srtt_ms: srtt, rttvar_ms: 2.5, min_rtt_ms: srtt - 2 };
}

export function session({ id = '000000000000002a', pid = 4242, srtt = 30, mode = 'inhibited', paths, secondary } = {}) {
  return {
    connection_id: id, pid, game_name: 'Counter-Strike 2', relay_addr: '198.51.100.7:41100',
    ...(secondary ? { secondary_relay_addr: secondary } : {}),
    state: 'active', interception_backend: 'nft_tproxy_ipv4', uptime_ms: 97_389_000,
    stats: { tx_packets: 123456, tx_bytes: 2_345_678, tx_wire_bytes: 2_600_000, tx_errors: 0, rx_packets: 120000, rx_bytes: 999_999,
      rx_wire_bytes: 1_100_000, rx_dropped: 0, rx_duplicates: 3, tx_redundant_copies: 0, delivery_dropped: 0, jitter_us: 1500,
      jitter_samples: 8, multipath: { mode, policy: 'lowest_latency_first', active_path: 0, mode_transitions: 0, failovers: 0,
        joint_loss_rate: 0, loss_correlation: 0, logical_uplink_bps: 0, wire_uplink_bps: 0, paths: paths ?? [path(0, { srtt })] } },
    transport: 'udp',
  };
}

export const status = (sessions = [], backend = 'nft_tproxy_ipv4') => ({ type: 'status', version: '3.0.1', interception_backend: backend, sessions });

export const relaying = profile('cs2', {
  mode: 'relay_7', direct: 40,
  effective: { mode: 'relay', relay_id: 7, pop: gru, since_ms: 1, reason: 'measured_gain' },
  relays: [
    { relay_id: 7, endpoint: '192.0.2.7:41100', pop: gru, first_leg_ms: 12, egress_ms: 20, total_ms: 32, delta_vs_direct_ms: -8, finalist: true },
    { relay_id: 3, endpoint: '192.0.2.3:41100', pop: scl, first_leg_ms: 30, egress_ms: 25, total_ms: 55, delta_vs_direct_ms: 15, finalist: false },
  ],
});

export const killswitched = profile('cs2', {
  reason: 'killswitch', effective: { mode: 'failsafe_direct', since_ms: 1, reason: 'killswitch' },
});

export const refusedByKillSwitch = { type: 'error', code: 'killswitch_active',
  message: "acceleration disabled by remote kill-switch for 'cs2': abuse" };
