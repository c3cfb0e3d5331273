import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { mkdtemp, readFile, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';

const here = dirname(fileURLToPath(import.meta.url));
const run = promisify(execFile);
const buildPage = (out, ...extra) => run(process.execPath, [join(here, '../build.mjs'), '--out', out, '--version', '3.0.1', ...extra]);

// The page knows the control plane and the update server only through the build's two settings.
test('the bundle carries the build\'s hosts and no other', async () => {
  const out = await mkdtemp(join(tmpdir(), 'tvk-page-build-'));
  try {
    await buildPage(out, '--control-url', 'https://cp.build.example', '--update-url', 'https://up.build.example');
    const script = await readFile(join(out, 'assets/index-PmgYqy6h.js'), 'utf8');
    assert.match(script, /"https:\/\/cp\.build\.example"/);
    assert.match(script, /"https:\/\/up\.build\.example"/);
    assert.doesNotMatch(script, /halvora\.(example|gg)/);
  } finally {
    await rm(out, { recursive: true, force: true });
  }
});

test('a build without the hosts, or with one that is not an https origin, is refused', async () => {
  const out = await mkdtemp(join(tmpdir(), 'tvk-page-build-'));
  try {
    for (const extra of [[], ['--control-url', 'https://a.example'],
      ['--control-url', 'http://a.example', '--update-url', 'https://b.example'],
      ['--control-url', 'https://a.example/v1', '--update-url', 'https://b.example']]) {
      await assert.rejects(buildPage(out, ...extra), (e) => e.code === 2, extra.join(' '));
    }
  } finally {
    await rm(out, { recursive: true, force: true });
  }
});
