// Bundles the page into the three files the program embeds:
//   node build.mjs --out DIR --version X.Y.Z --control-url https://HOST --update-url https://HOST
// DIR/index.html, DIR/assets/index-PmgYqy6h.js, DIR/assets/index-lN-s1V5O.css. The file names are fixed:
// the program serves the page under exactly these paths. The two hosts are the build's settings
// (TERVIK_BUILTIN_CONTROL_URL, TERVIK_BUILTIN_UPDATE_URL), the same ones the native side is built with.
import { build } from 'esbuild';
import { mkdir, readFile, writeFile } from 'node:fs/promises';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { parseArgs } from 'node:util';

const here = dirname(fileURLToPath(import.meta.url));
const { values } = parseArgs({
  options: {
    out: { type: 'string' }, version: { type: 'string' }, 'control-url': { type: 'string' }, 'update-url': { type: 'string' },
  },
});
const isOrigin = (v) => /^https:\/\/[a-z0-9]([a-z0-9.-]*[a-z0-9])?(:\d+)?$/.test(v ?? '');
if (!values.out || !/^\d+\.\d+\.\d+$/.test(values.version ?? '') || !isOrigin(values['control-url'])
  || !isOrigin(values['update-url'])) {
  console.error('usage: node build.mjs --out DIR --version X.Y.Z --control-url https://HOST --update-url https://HOST');
  process.exit(2);
}

export const scriptName = 'assets/index-PmgYqy6h.js';
export const styleName = 'assets/index-lN-s1V5O.css';

await mkdir(join(values.out, 'assets'), { recursive: true });
await build({
  entryPoints: [join(here, 'src/main.js')],
  outfile: join(values.out, scriptName),
  bundle: true,
  format: 'iife',
  target: ['es2020'],
  minify: true,
  legalComments: 'none',
  define: {
    __APP_VERSION__: JSON.stringify(values.version),
    __BUILTIN_CONTROL_URL__: JSON.stringify(values['control-url']),
    __BUILTIN_UPDATE_URL__: JSON.stringify(values['update-url']),
  },
  logLevel: 'warning',
});
await build({
  entryPoints: [join(here, 'src/styles.css')],
  outfile: join(values.out, styleName),
  bundle: true,
  minify: true,
  logLevel: 'warning',
});
const html = await readFile(join(here, 'src/index.html'), 'utf8');
await writeFile(join(values.out, 'index.html'), html);
