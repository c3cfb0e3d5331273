// The settings screen: service and version, updates, the poll interval, network telemetry and privacy.
import { html, raw } from '../html.js';
import { formatReduction, roundTo } from '../format.js';
import { networkFigures, networkState } from '../screen_rules.js';
import { currentVersion } from './frame.js';
import { badge, panel, row } from './parts.js';

const BANNERS = {
  operational: ['green', 'Rede Operacional · Meta SLA >= 99.9%', 'Métricas monitoradas em tempo real da rede de rotas do Halvora, com foco em disponibilidade, menor latência e privacidade por design.'],
  unavailable: ['rose', 'Telemetria Indisponível', 'Não foi possível consultar a telemetria da rede no momento. Os indicadores voltarão a ser exibidos assim que a conexão for restabelecida.'],
  calibrating: ['amber', 'Telemetria em Calibração', 'Coletando amostras estatísticas preliminares da rede de rotas. Os indicadores se estabilizam conforme o volume de medições aumenta.'],
};
const NETWORK = { operational: ['Rede de Rotas Operacional', 'green', 'Operacional'], unavailable: ['Rede de Rotas Indisponível', 'rose', 'Offline'], calibrating: ['Rede de Rotas em Calibração', 'amber', 'Calibrando'] };
const fixed = (v, d) => roundTo(Number(v) || 0, d).toFixed(d);

const metric = (title, value, sub, foot, bar) => html`<div class="card metric"><span class="card-title">${title}</span><div class="card-value">${value}</div>
  ${sub ? html`<small>${sub}</small>` : ''}<div class="bar"><span style="width:${bar}%"></span></div><div class="card-foot">${foot}</div></div>`;

function networkPanel(s) {
  const t = s.telemetry;
  const state = networkState(t);
  const f = networkFigures(t);
  const [tone, pill, text] = BANNERS[state];
  const [netTitle, netTone, netPill] = NETWORK[state];
  const can = s.privacyInput.trim() !== '' && !s.privacySending;
  return html`<section class="network" data-testid="network"><div class="network-head"><span class="pill tone-${tone}" data-testid="network-pill">${pill}</span>
      <button type="button" class="btn small" data-act="telemetry"><span class="${s.telemetryLoading ? 'spin' : ''}">⟳</span> Atualizar Telemetria</button></div>
    <h3>Disponibilidade da Rede & Transparência</h3><p class="small">${text}</p>
    <div class="cards four">
      ${metric('Disponibilidade', `${fixed(t.on_net_uptime_percentage, 2)}%`, '', `Meta Operacional: ≥ ${fixed((t.sla_contract_target ?? 0) * 100, 1)}%`, f.bars.availability)}
      ${metric('Redução Latência p50', formatReduction(t.p50_latency_reduction_pct, '%'), `(${formatReduction(t.p50_latency_reduction_ms, ' ms')})`, 'vs. Conexão Direta', f.bars.p50)}
      ${metric('Redução Latência p95', formatReduction(t.p95_latency_reduction_pct, '%'), `(${formatReduction(t.p95_latency_reduction_ms, ' ms')})`, 'Estabilidade de Picos & Jitter', f.bars.p95)}
      ${metric('Redução Perda Pacotes', `${fixed(t.packet_loss_delta_pct, 1)}%`, '', `Direta: ${fixed(t.direct_packet_loss_pct, 2)}% → Tervik: ${fixed(t.accelerated_packet_loss_pct, 2)}%`, f.bars.loss)}
    </div>
    ${panel(netTitle, html`<span class="pill tone-${netTone}${state === 'unavailable' ? '' : ' pulsing'}">${netPill}</span>`, html`<p class="small">Monitoramento contínuo de disponibilidade, latência e integridade das rotas de aceleração.</p>
      ${row('Saúde da malha', f.mesh)}${row('Uptime consolidado', `${fixed(t.on_net_uptime_percentage, 2)}%`)}${row('Tempo de resposta (p50 / p95)', f.response)}${row('Perda média observada', f.loss)}`)}
    ${panel('Privacidade por Design & Compliance LGPD / GDPR', html`${badge('green', 'Zero PII Stored')}${badge('violet', 'Sal Rotativo Diário (24h)')}`, html`
      <p class="small">Arquitetura Zero-PII: Nenhum IP residencial ou identificador de máquina é persistido em texto claro.</p>
      <p><strong>Garantias de Privacidade do Jogador:</strong></p><ul class="guarantees">
        <li><strong>Ocultação de IP residencial:</strong> o servidor do jogo vê o endereço do relay, nunca o da sua casa.</li>
        <li><strong>Túnel criptografado de ponta a ponta:</strong> o tráfego entre você e o relay segue cifrado.</li>
        <li><strong>Isolamento exclusivo para jogos:</strong> somente o tráfego dos jogos protegidos passa pelo túnel.</li>
        <li><strong>Retenção mínima & memória volátil:</strong> diagnósticos temporários ficam em memória e expiram sozinhos.</li></ul>
      <div class="erasure"><strong>Direito ao Esquecimento (LGPD Art. 18 / GDPR Art. 17)</strong>
        <p class="small">Solicite o expurgo imediato de quaisquer registros de sessão ou correlações diagnósticas temporárias associadas.</p>
        <div class="erasure-form"><input id="privacy-input" data-input="privacy" placeholder="ID da Sessão ou Token Diagnóstico..." value="${s.privacyInput}"/>
        <button type="button" class="btn primary" data-act="erase" ${can ? '' : raw('disabled')}>${s.privacySending ? 'Expurgando...' : 'Expurgar'}</button></div>
        ${s.privacyReply ? html`<div class="ok-box" data-testid="privacy-ok"><strong>Expurgo de dados executado com sucesso!</strong><p>Hash: ${s.privacyReply.identifier_hash}</p>
          <p>Registros eliminados: ${s.privacyReply.records_purged} | Política de Retenção: ${s.privacyReply.retention_policy_days} dias</p></div>` : ''}
        ${s.privacyError ? html`<div class="error-box" data-testid="privacy-error">${s.privacyError}</div>` : ''}</div>`)}
  </section>`;
}

export function settingsView(s) {
  const connected = Boolean(s.status?.connected);
  const info = s.updateInfo;
  const updateButton = info?.update_available
    ? html`<button type="button" class="btn primary" data-act="install-update" ${s.installing ? raw('disabled') : ''}>${s.installing ? 'Atualizando…' : `Atualizar para v${info.latest_version}`}</button>`
    : html`<button type="button" class="btn" data-act="check-update" ${s.checkingUpdate ? raw('disabled') : ''}>${s.checkingUpdate ? 'Verificando…' : 'Verificar atualizações'}</button>`;
  return html`<div class="toolbar"><div><h2>Serviço, conta & preferências</h2><p>Status do serviço, atualizações do aplicativo e preferências desta janela.</p></div>
      <button type="button" class="btn" data-act="ping" ${s.busy ? raw('disabled') : ''}>Testar conexão</button></div>
    <div class="two">
      ${panel('Serviço & aplicativo', '', html`${row('Status do serviço', connected ? badge('green', 'Online') : badge('amber', 'Offline'))}
        ${row('Versão do aplicativo', html`<span data-testid="app-version">v${currentVersion(s)}</span>`)}
        <div class="update-row">${updateButton}${s.updateChip ? badge(s.updateChip.tone, s.updateChip.text) : ''}</div>`)}
      ${panel('Preferências & segurança', '', html`<label class="field">Intervalo de atualização<select data-input="poll" aria-label="Intervalo de atualização">
          ${[1, 2, 5].map((n) => html`<option value="${n}" ${s.pollSeconds === n ? raw('selected') : ''}>${n === 1 ? '1 segundo' : `${n} segundos`}</option>`)}</select></label>
        <p class="small">Define a frequência de atualização dos gráficos e indicadores nesta janela.</p>
        <p class="small">As credenciais locais ficam protegidas no serviço em segundo plano e nunca são expostas à interface.</p>`)}
    </div>
    ${!connected ? html`<p class="warn">O serviço do Halvora não está respondendo no momento. Clique em Testar conexão ou verifique se o serviço está ativo.</p>` : ''}
    <hr/>${networkPanel(s)}`;
}
