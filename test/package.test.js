'use strict';
// The package's faces: the Node.js versions it claims, and the exports map.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const pkg = require('../package.json');
const { supported } = require('../scripts/node-version');

test('the engines range and the install-time check agree', () => {
  assert.equal(pkg.engines.node, '^20.18.0 || >=22.9.0');
  const cases = [['v18.20.0', false], ['v20.17.0', false], ['v20.18.0', true], ['v20.20.2', true],
    ['v21.7.3', false], ['v22.8.0', false], ['v22.9.0', true], ['v24.1.0', true]];
  for (const [version, expected] of cases) assert.equal(supported(version), expected, version);
  assert.ok(supported(process.version), `running on ${process.version}`);
});

test('every file the exports map names exists and loads', async () => {
  for (const entry of Object.values(pkg.exports)) {
    for (const file of typeof entry === 'string' ? [entry] : Object.values(entry)) {
      assert.ok(fs.existsSync(path.join(__dirname, '..', file)), file);
    }
  }
  for (const specifier of ['vantrel', 'vantrel/port', 'vantrel/node']) {
    const esm = await import(specifier);
    const cjs = require(specifier);
    assert.equal(esm.default, cjs, specifier);
    assert.deepEqual(Object.keys(esm).sort(), [...Object.keys(cjs), 'default'].sort(), specifier);
    for (const name of Object.keys(cjs)) assert.equal(esm[name], cjs[name], `${specifier}: ${name}`);
  }
});

// The install's probe loads a library in a child process: one that kills
// that process says by which signal (it writes nothing else).
test("the install's probe names the signal that killed the process loading a library", (t) => {
  const { spawnSync } = require('node:child_process');
  const os = require('node:os');
  const { loadFailure } = require('../scripts/platform');
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vantrel-probe-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const source = path.join(dir, 'dies.c');
  fs.writeFileSync(source, '#include <signal.h>\n__attribute__((constructor)) static void die(void) { raise(SIGBUS); }\n');
  // The compiler and the probe run with no sanitizer runtime preloaded: it
  // would report the compiler's own leaks, and the signal itself.
  const preload = process.env.LD_PRELOAD;
  delete process.env.LD_PRELOAD;
  t.after(() => { if (preload !== undefined) process.env.LD_PRELOAD = preload; });
  const library = path.join(dir, 'dies.so');
  const built = spawnSync(process.env.CC || 'cc', ['-shared', '-fPIC', source, '-o', library], { encoding: 'utf8' });
  if (built.status !== 0) return t.skip(`no C compiler: ${built.stderr || built.error?.message}`);
  assert.equal(loadFailure(library), 'the process that loaded it was killed by SIGBUS');
  assert.match(loadFailure(path.join(dir, 'missing.so')), /Error/);
  return undefined;
});
