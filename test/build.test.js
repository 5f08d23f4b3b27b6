'use strict';
// The tests run against what the sources say: npm test builds the library
// first, and a library named in VANTREL_LIBRARY that is older than a source
// is refused before anything runs.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { staleAgainst } = require('../scripts/build');

const root = path.resolve(__dirname, '..');

test('the library these tests load is no older than any source', () => {
  const library = process.env.VANTREL_LIBRARY || path.join(root, 'build', 'libvantrel.so');
  assert.equal(staleAgainst(library), null,
    `${library} predates a source: build it again before testing it`);
});

test('a library is stale once any file under its sources, however deep, is newer', (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vantrel-stale-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const sources = path.join(dir, 'src');
  const deep = path.join(sources, 'core', 'failure.cpp');
  fs.mkdirSync(path.dirname(deep), { recursive: true });
  fs.writeFileSync(path.join(sources, 'a.h'), '');
  fs.writeFileSync(deep, '');
  const library = path.join(dir, 'libvantrel.so');
  fs.writeFileSync(library, '');
  const at = (seconds) => new Date(seconds * 1000);
  fs.utimesSync(path.join(sources, 'a.h'), at(1000), at(1000));
  fs.utimesSync(deep, at(1000), at(1000));
  fs.utimesSync(library, at(2000), at(2000));
  assert.equal(staleAgainst(library, sources), null);
  fs.utimesSync(deep, at(3000), at(3000));
  assert.equal(staleAgainst(library, sources), deep);
});

test('npm test and the sanitizer run refuse a named library older than a source', (t) => {
  // Were the refusal gone, the run below would run this file again.
  if (process.env.VANTREL_STALE_PROBE) return t.skip('inside the run it probes');
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vantrel-stale-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const library = path.join(dir, 'libvantrel.so');
  fs.writeFileSync(library, '');
  fs.utimesSync(library, new Date(0), new Date(0));
  for (const script of ['scripts/test.js', 'scripts/test-asan.js']) {
    const run = spawnSync(process.execPath, [script, '--no-build'], {
      cwd: root, encoding: 'utf8', env: { ...process.env, VANTREL_LIBRARY: library, VANTREL_STALE_PROBE: '1' }, timeout: 120000,
    });
    assert.equal(run.status, 1, `${script}: ${run.stderr}`);
    assert.match(run.stderr, new RegExp(`^vantrel: ${library.replace(/[.]/g, '\\.')} is older than src/\\S+, `
      + 'which it is built from; build it again \\(npm run build, or npm run build:asan\\) or unset VANTREL_LIBRARY\\n$'));
  }
});
