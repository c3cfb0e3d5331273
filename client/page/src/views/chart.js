// The 30-second latency chart of the start screen, drawn as SVG.
import { html, raw } from '../html.js';
import { formatMs, isFiniteNumber } from '../format.js';
import {
  CHART, CHART_WINDOW_MS, PLOT_HEIGHT, PLOT_WIDTH, chartScaleTop, chartX, chartY, hasChartData, linePieces,
} from '../live.js';

const IDLE_NOTE = 'O gráfico de latência ao vivo aparecerá automaticamente assim que você iniciar uma partida.';

function path(points) {
  return points.map(([x, y], i) => `${i === 0 ? 'M' : 'L'}${x.toFixed(1)},${y.toFixed(1)}`).join(' ');
}

export function chartView(series, inspect, now) {
  if (!hasChartData(series)) return html`<div class="chart-idle" data-testid="chart-idle">${IDLE_NOTE}</div>`;
  const T = series.length > 0 ? series[series.length - 1].time : now;
  const S = chartScaleTop(series);
  const bottom = CHART.top + PLOT_HEIGHT;
  const right = CHART.left + PLOT_WIDTH;
  const grid = [0, 1, 2, 3].map((i) => {
    const v = (S / 3) * i;
    const y = chartY(v, S);
    return raw(`<line class="grid" x1="${CHART.left}" x2="${right}" y1="${y}" y2="${y}" stroke="#253047" stroke-dasharray="3 5"/>`
      + `<text class="grid-label" x="${CHART.left - 9}" y="${y + 3}" text-anchor="end">${Math.round(v)}</text>`);
  });
  const times = [30, 20, 10].map((sec) => raw(`<text class="time-label" x="${chartX(T - sec * 1000, T)}" y="${CHART.height - 5}" text-anchor="start">−${sec}s</text>`));
  times.push(raw(`<text class="time-label" x="${right}" y="${CHART.height - 5}" text-anchor="end">agora</text>`));
  const line = (key) => linePieces(series, key).map((piece) => path(piece.map((s) => [chartX(s.time, T), chartY(s[key], S)])));
  const areas = linePieces(series, 'optimized').filter((p) => p.length >= 2).map((piece) => {
    const top = piece.map((s) => [chartX(s.time, T), chartY(s.optimized, S)]);
    return `${path(top)} L${top[top.length - 1][0].toFixed(1)},${bottom} L${top[0][0].toFixed(1)},${bottom} Z`;
  });
  const selected = inspect !== null && inspect >= 0 && inspect < series.length ? series[inspect] : series[series.length - 1];
  const sx = chartX(selected.time, T);
  const marks = [raw(`<line class="inspect-line" x1="${sx}" x2="${sx}" y1="${CHART.top}" y2="${bottom}" stroke="#41516c"/>`)];
  if (isFiniteNumber(selected.direct)) marks.push(raw(`<circle class="dot-direct" cx="${sx}" cy="${chartY(selected.direct, S)}" r="3.5" fill="#94a3b8"/>`));
  if (isFiniteNumber(selected.optimized)) marks.push(raw(`<circle class="dot-optimized" cx="${sx}" cy="${chartY(selected.optimized, S)}" r="4" fill="#22d3ee"/>`));
  const index = series.indexOf(selected);
  return html`<div class="chart">
    <div class="chart-readout" data-testid="chart-readout"><span>${new Date(selected.time).toLocaleTimeString('pt-BR')}</span>
      <span class="readout-tervik">Tervik ${formatMs(selected.optimized)} ms</span><span class="readout-direct">Direta ${formatMs(selected.direct)} ms</span></div>
    <svg viewBox="0 0 ${CHART.width} ${CHART.height}" role="img" data-chart="1" data-scale="${S}" data-samples="${series.length}"
      aria-label="Histórico de latência dos últimos 30 segundos; use o controle abaixo para inspecionar as amostras">
      <defs><linearGradient id="optimized-fill" x1="0" y1="0" x2="0" y2="1"><stop offset="0" stop-color="#22d3ee" stop-opacity="0.20"/><stop offset="1" stop-color="#22d3ee" stop-opacity="0"/></linearGradient></defs>
      ${grid}${times}
      ${areas.map((d) => raw(`<path class="area-optimized" d="${d}" fill="url(#optimized-fill)"/>`))}
      ${line('direct').map((d) => raw(`<path class="line-direct" d="${d}" fill="none" stroke="#7b879e" stroke-width="2" stroke-dasharray="5 5"/>`))}
      ${line('optimized').map((d) => raw(`<path class="line-optimized" d="${d}" fill="none" stroke="#22d3ee" stroke-width="2.5"/>`))}
      ${marks}
    </svg>
    <input type="range" class="chart-range" data-input="inspect" min="0" max="${Math.max(series.length - 1, 0)}" value="${index}" aria-label="Inspecionar amostra de latência"/>
  </div>`;
}

// The time a pointer at fraction p across the plot points at.
export function pointerTime(series, fraction, now) {
  const T = series.length > 0 ? series[series.length - 1].time : now;
  const p = Math.min(Math.max(fraction, 0), 1);
  return T - (1 - p) * CHART_WINDOW_MS;
}

export const plotFraction = (clientX, rect) => {
  const x = ((clientX - rect.left) / rect.width) * CHART.width;
  return (x - CHART.left) / PLOT_WIDTH;
};
