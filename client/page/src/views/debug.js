// The relay debug screen: technical proof that the game's traffic takes a relay. Raw texts belong here.
import { html, raw } from '../html.js';
import {
  DASH, activeRelayId, deltaColor, formatBytes, formatMs, formatMsOrZero, formatSigned, formatUptime,
  gameDisplayName, popInventoryText, probeMethodLabel, profileTone, relayLabel,
} from '../format.js';
import { sessionPaths, sessionStats } from '../live.js';
import { candidateValues, diagnosisLine, profileInView, relayChip, windowsMarker } from '../screen_rules.js';
import { badge, panel, row } from './parts.js';

const relaysOf = (p) => p?.diagnostics?.relays ?? [];
const msOrDash = (v) => (v !== null && v !== undefined ? `${formatMs(v)} ms` : DASH);

function statusBadge(p, r) {
  if (activeRelayId(p) === r.relay_id) return badge('green', 'Em uso');
  return r.finalist ? badge('cyan', 'Finalista') : badge('neutral', 'Candidato');
}

function candidates(s) {
  const p = profileInView(s.profiles, s.debugProfile);
  const { direct, target } = candidateValues(p, s.debugInfo);
  const active = activeRelayId(p);
  return panel('Comparativo de Latência ao Vivo: Conexão Direta vs. Relays Candidatos',
    target ? badge('cyan', `Alvo: ${target}`) : badge('neutral', 'Detectando servidor de jogo...'), html`
    ${s.profiles.length > 1 ? html`<div class="profile-buttons">${s.profiles.map((x) => html`<button type="button" class="btn small${x === p ? ' chosen' : ''}" data-act="debug-profile" data-arg="${x.profile_id}">${gameDisplayName(x.profile_id)}${x.enabled ? ' (habilitado)' : ''}</button>`)}</div>` : ''}
    <div class="relay-cards"><div class="relay-card"><strong>Direto (Provedor)</strong>${badge('neutral', 'Sem Túnel')}<div class="card-value">${msOrDash(direct)}</div>
      <p class="small">Sua Casa ➔ Servidor diretamente pela rota pública da sua operadora.</p></div>
    ${relaysOf(p).map((r) => html`<div class="relay-card${active === r.relay_id ? ' in-use' : ''}" data-relay="${r.relay_id}"><strong>${relayLabel(r.relay_id, r.region, r.pop)}</strong><small>${r.endpoint}</small>${statusBadge(p, r)}
      <div class="card-value">${msOrDash(r.total_ms)}</div><p>1º Trecho: ${msOrDash(r.first_leg_ms)}</p><p>2º Trecho: ${msOrDash(r.egress_ms)}</p>
      <p class="delta" style="color:${deltaColor(r.delta_vs_direct_ms, -3)}">Δ vs Direto: ${formatSigned(r.delta_vs_direct_ms)} ms</p></div>`)}</div>
    <p class="diagnosis">💡 Diagnóstico de roteamento: ${diagnosisLine(p, direct)}</p>`);
}

function matrix(s) {
  const measured = s.profiles.filter((p) => relaysOf(p).length > 0);
  const right = measured.length > 0 ? badge('cyan', `${measured.length} perfil(is) medido(s)`) : badge('neutral', 'Aguardando pré-aquecimento');
  const body = measured.length === 0
    ? html`<p class="empty">O serviço executa o pré-aquecimento periodicamente. Assim que as sondas forem concluídas, as latências dos relays candidatos e da conexão direta aparecerão aqui.</p>`
    : measured.map((p) => html`<div class="route-group"><div class="route-group-head"><strong>${gameDisplayName(p.profile_id)}</strong>${badge(profileTone(p), p.status_text)}
      ${p.diagnostics?.probe_method ? badge('neutral', probeMethodLabel(p.diagnostics.probe_method)) : ''}
      <span>Ping Direto: ${msOrDash(p.diagnostics?.direct_p50_ms)}</span><span>Destino: ${p.diagnostics?.destination ?? p.diagnostics?.probe_target ?? DASH}</span></div>
      <table class="route-table matrix"><thead><tr><th>Ponto de Presença (PoP)</th><th>Endpoint</th><th>Inventário / Provedor</th><th>1º Trecho</th><th>2º Trecho</th><th>Total via PoP</th><th>vs. Direto</th><th>Status</th></tr></thead><tbody>
      ${relaysOf(p).map((r) => html`<tr class="${activeRelayId(p) === r.relay_id ? 'in-use' : ''}"><td>#${r.relay_id} · ${relayLabel(r.relay_id, r.region, r.pop)}</td><td>${r.endpoint}</td><td>${popInventoryText(r.pop, r.region)}</td>
        ${[r.first_leg_ms, r.egress_ms, r.total_ms].map((v) => html`<td>${v !== null && v !== undefined ? `${formatMsOrZero(v)} ms` : DASH}</td>`)}
        <td style="color:${deltaColor(r.delta_vs_direct_ms, -8)}">${formatSigned(r.delta_vs_direct_ms)} ms</td><td>${statusBadge(p, r)}</td></tr>`)}</tbody></table></div>`);
  return panel('Matriz Zero-Anchor ao Vivo — Ping Direto vs. Todos os Relays', right, body);
}

function sessionSection(s, session, st, windows) {
  if (session) {
    const stats = sessionStats(session);
    const p0 = sessionPaths(session).find((p) => p.path_id === 0) ?? null;
    const probes = p0 && (p0.probes_acked ?? 0) + (p0.probes_lost ?? 0) > 0;
    return html`<div class="cards four">
      <div class="card"><span class="card-title">Latência SRTT até Relay</span>${badge('cyan', 'Caminho primário')}<div class="card-value">${formatMs(p0?.srtt_ms)}<small>ms</small></div>
        <div class="card-foot">Min RTT: ${formatMs(p0?.min_rtt_ms)} ms • Jitter: ${formatMs((stats.jitter_us ?? 0) / 1000)} ms</div></div>
      <div class="card"><span class="card-title">Pacotes Enviados (TX)</span>${badge('violet', 'QUIC DATAGRAM /2')}<div class="card-value">${Number(stats.tx_packets ?? 0).toLocaleString('pt-BR')}<small>pkts</small></div>
        <div class="card-foot">Dados puros: ${formatBytes(stats.tx_bytes)} • Túnel: ${formatBytes(stats.tx_wire_bytes)}</div></div>
      <div class="card"><span class="card-title">Pacotes Recebidos (RX)</span>${probes ? badge(p0.loss_rate === 0 ? 'green' : 'amber', `${formatMs(p0.loss_rate * 100)}% Perda (sondas)`) : badge('neutral', 'Sem amostras de perda')}
        <div class="card-value">${Number(stats.rx_packets ?? 0).toLocaleString('pt-BR')}<small>pkts</small></div><div class="card-foot">Dados puros: ${formatBytes(stats.rx_bytes)} • Túnel: ${formatBytes(stats.rx_wire_bytes)}</div></div>
      <div class="card"><span class="card-title">Probes de Monitoramento</span>${badge('neutral', '100ms Healthcheck')}<div class="card-value">${p0?.probes_acked ?? 0}<small>acks</small></div>
        <div class="card-foot">Enviados: ${p0?.probes_sent ?? 0} • Perdidos: ${p0?.probes_lost ?? 0}</div></div></div>
      ${panel('Topologia & Parâmetros Criptográficos da Conexão', '', html`${row('Jogo Acelerado', `${session.game_name} (PID ${session.pid})`)}${row('Connection ID (CID)', session.connection_id)}
        ${row('PoP Relay Primário', `${session.relay_addr}${session.secondary_relay_addr ? ` · Secundário: ${session.secondary_relay_addr}` : ''}`)}
        ${row('Backend de Interceptação', `${session.interception_backend} ${windows ? '(Windows Kernel WinDivert)' : '(Linux Kernel TPROXY)'}`)}
        ${row('Tempo Conectado (Uptime)', formatUptime(session.uptime_ms))}
        ${row('Qualidade do Túnel (sondas)', p0 ? `${p0.probes_lost ?? 0} sonda(s) perdida(s) • ${stats.rx_duplicates ?? 0} duplicata(s) RX` : 'Sem telemetria de multipath')}`)}`;
  }
  if (st.isRelaying) {
    const p = st.activeAutoProfile;
    const r = st.activeAutoRelay;
    return panel('Túnel Automático QUIC /2 Ativo', badge('violet', 'QUIC DATAGRAM /2'), html`${row('Perfil / Jogo', gameDisplayName(p.profile_id))}
      ${row('PoP Efetivo', `${relayLabel(activeRelayId(p), p.effective?.region ?? r?.region, p.effective?.pop ?? r?.pop)} · ${r?.endpoint ?? DASH}`)}
      ${row('Trechos & Latência Medida', `1º Trecho: ${msOrDash(r?.first_leg_ms)} · 2º Trecho: ${msOrDash(r?.egress_ms)} · Total: ${msOrDash(st.liveTervikMs)} · Direto: ${msOrDash(st.liveDirectMs)}`)}
      ${row('Destino & Motivo Efetivo', `${p.diagnostics?.destination ?? p.diagnostics?.probe_target ?? DASH} · ${p.effective?.reason || p.reason}`)}`);
  }
  return html`<p class="empty">Nenhum túnel ativo no momento. Inicie um jogo suportado para visualizar as métricas ao vivo.</p>`;
}

export function debugView(s, session, st) {
  const connected = Boolean(s.status?.connected);
  const windows = windowsMarker(s.status, session, s.debugInfo);
  const chip = relayChip({ session, profiles: s.profiles, games: s.games, connected });
  const info = s.debugInfo ?? {};
  const sockets = info.game_sockets ?? [];
  return html`<div class="toolbar"><div><span class="label">Diagnóstico em Tempo Real · Auditoria Técnica</span><h2>Inspeção Técnica ao Vivo — Túnel, Relays & Datapath</h2></div>
      <div><button type="button" class="btn" data-act="debug-refresh" ${s.debugLoading ? raw('disabled') : ''}><span class="${s.debugLoading ? 'spin' : ''}">⟳</span> Atualizar Kernel</button>
      <button type="button" class="btn" data-act="debug-ping">Testar Daemon</button></div></div>
    <section class="panel proof"><h3>Como saber com 100% de certeza que seu jogo está usando o Relay?</h3>
      <div data-testid="relay-chip" data-kind="${chip.kind}">${chip.pulsing ? html`<span class="pulse-label"><span class="pulse-dot"></span>${chip.label}</span>` : badge(chip.tone, chip.label)}</div>
      <p class="small" data-testid="proof-text">O Halvora desvia o tráfego do jogo no kernel ${windows ? 'do Windows via WinDivert / WFP' : 'do Linux via TPROXY (nftables)'} para um túnel criptografado QUIC DATAGRAM /2 · TLS 1.3.</p>
      <ol class="steps"><li><strong>1. Desvio no Kernel (Zero Bypass)</strong> ${windows ? 'O driver WinDivert / WFP captura cada pacote UDP do jogo antes que ele saia pela rota pública.' : 'As regras nftables com TPROXY entregam cada pacote UDP do jogo ao serviço antes da rota pública.'}</li>
        <li><strong>2. IP de Origem na Internet é o do Relay</strong> O servidor do jogo vê o endereço do PoP, não o da sua conexão.</li>
        <li><strong>3. Contadores em Tempo Real</strong> Os contadores TX/RX abaixo crescem enquanto a partida passa pelo túnel.</li></ol></section>
    ${candidates(s)}${matrix(s)}${sessionSection(s, session, st, windows)}
    <div class="two">
      ${panel(windows ? 'Driver de Rede no Kernel Windows (WinDivert / WFP)' : 'Regras nftables Ativas no Kernel (TPROXY)', badge('neutral', windows ? 'Auditado via WinDivert Driver' : 'Auditado via sudo nft'),
    html`<pre class="terminal" data-testid="rules">${info.nft_rules || (windows ? 'Carregando parâmetros do driver WinDivert...' : 'Carregando regras nftables do kernel...')}</pre>`)}
      ${panel(windows ? 'Sockets do Jogo & Tabela de Rotas (netstat / route)' : 'Sockets do Jogo & Política de Roteamento (ip rule)', badge('neutral', windows ? 'Windows Route Table' : 'Kernel Route Policy'),
    html`<p>Sockets UDP do Jogo Interceptados:</p><pre class="terminal">${sockets.length > 0 ? sockets.join('\n') : 'Nenhum socket detectado'}</pre>
      <p>Tabela de Regras fwmark (ip rule):</p><pre class="terminal">${info.ip_rules || 'Nenhuma regra de fwmark encontrada'}</pre>`)}
    </div>
    <div class="two">
      ${panel('Serviço & Transporte IPC (Interno)', '', html`${row('Status do daemon', connected ? 'Online' : 'Offline')}${row('Versão do serviço (daemon)', s.status?.version ?? 'Não disponível')}
        ${row('Backend de interceptação', s.status?.interception_backend ?? DASH)}${row('Endpoint IPC resolvido / tentativas', s.status?.endpoint ?? DASH)}
        ${row('Unix Domain Socket padrão', '/run/tervik/tervik.sock')}${row('Named Pipe Windows', '\\\\.\\pipe\\TervikIpc')}`)}
      ${panel('Autenticação IPC & Credencial mTLS', '', html`${row('Origem do Token IPC', s.status?.token_source ?? DASH)}${s.status?.error ? row('Último erro IPC', s.status.error) : ''}`)}
    </div>
    ${panel('Eventos IPC recentes', html`<button type="button" class="btn small" data-act="clear-log">Limpar</button>`, html`<ol class="event-log" data-testid="event-log">
      ${s.log.length === 0 ? html`<li class="empty">Nenhum evento nesta janela.</li>` : s.log.map((e) => html`<li class="${e.error ? 'warn' : 'info'}" data-id="${e.id}"><time>${e.time}</time><span class="level">${e.error ? 'WARN' : 'INFO'}</span><span class="msg">${e.message}</span></li>`)}</ol>`)}`;
}
