// One scene: a scripted service with its replies, a tervik-ui in front of it and the page in chromium.
import { rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { openPage, startScriptedService, startUi, tempDir } from './harness.js';
import * as r from './replies.js';

export const baseReplies = () => ({
  get_status: r.status(), ping: r.pong, get_route_capabilities: r.capabilities(), list_route_profiles: r.profiles(),
  list_physical_interfaces: r.interfaces,
});

export async function withScene(browser, replies, fn, { fakeClock = false, env = {}, before, setup } = {}) {
  const dir = tempDir();
  const svc = await startScriptedService(dir, { ...baseReplies(), ...replies });
  let ui;
  let view;
  try {
    ui = await startUi(dir, { TERVIK_IPC_SOCKET: svc.socket, TERVIK_IPC_TOKEN: '0123456789abcdef0123',
      TERVIK_CONTROL_URL: 'http://127.0.0.1:1', TERVIK_UI_SESSION_FILE: join(dir, 'session.json'), ...env });
    if (before) await before({ svc, ui, dir });
    view = await openPage(browser, ui.url, { fakeClock, setup });
    await fn({ ...view, svc, ui, dir });
    if (view.errors.length > 0) throw new Error(`page errors: ${view.errors.join('; ')}`);
  } finally {
    await view?.close();
    await ui?.stop();
    await svc.stop();
    rmSync(dir, { recursive: true, force: true });
  }
}

// Session credentials that let a manual start go straight to the service.
export function writeSessionFile(dir) {
  const file = join(dir, 'session.json');
  writeFileSync(file, JSON.stringify({ connection_id: '2a', relay_public_key: 'ab'.repeat(32), session_psk: 'cd'.repeat(32) }));
  return file;
}
