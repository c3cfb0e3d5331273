// Small pieces every screen draws with.
import { html } from '../html.js';
import { STATUS_DOT } from '../format.js';

export const badge = (tone, label, extra = '') => html`<span class="badge tone-${tone} ${extra}">${label}</span>`;

export const statusDot = (on) =>
  html`<span class="dot${on ? ' on' : ''}" style="background:${on ? STATUS_DOT.on : STATUS_DOT.off}"></span>`;

export const panel = (title, right, body, cls = '') =>
  html`<section class="panel ${cls}"><header class="panel-head"><h3>${title}</h3><div class="panel-right">${right}</div></header>${body}</section>`;

export const row = (label, value) => html`<div class="row"><span class="row-label">${label}</span><span class="row-value">${value}</span></div>`;

export const button = (act, label, { disabled = false, cls = '', arg = '', title = '' } = {}) =>
  html`<button type="button" class="btn ${cls}" data-act="${act}" data-arg="${arg}" ${disabled ? html`disabled` : ''} ${title ? html`title="${title}"` : ''}>${label}</button>`;

export const card = (title, value, unit, badgeHtml, footer, cls = '') =>
  html`<div class="card ${cls}"><div class="card-head"><span class="card-title">${title}</span>${badgeHtml}</div><div class="card-value">${value}<small>${unit}</small></div><div class="card-foot">${footer}</div></div>`;

export const options = (list, selected) =>
  list.map((o) => html`<option value="${o.value}" ${o.value === selected ? html`selected` : ''}>${o.label}</option>`);
