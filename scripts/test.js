#!/usr/bin/env node
// npm test: builds the library the JavaScript tests load (build/, the
// incremental build of npm run build) and the C++ tests (build-tests/),
// then runs the C++ tests through CTest and every JavaScript test with
// Node's built-in runner. Either failing fails the run. A library named in
// VANTREL_LIBRARY is tested as it is, and refused when older than a source.
//
// The terms Erlang writes for the tests are made once, from the start of
// the run on, into a directory the test processes find in
// VANTREL_ERLANG_CORPUS (test/erlang/corpus.js).
'use strict';

const { spawn, spawnSync } = require('node:child_process');
const { once } = require('node:events');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { build, refuseStale } = require('./build');
const { makeCorpus } = require('../test/erlang/corpus');
const { ensureEpmd } = require('../test/erlang/nodes');
const { onPath } = require('../test/helpers');

const root = path.resolve(__dirname, '..');

// A helper that stops compiling fails the tests instead of falling back.
const helpers = { VANTREL_HELPERS: process.env.VANTREL_HELPERS ?? 'strict' };

async function main() {
  const named = process.env.VANTREL_LIBRARY;
  if (named) refuseStale(path.resolve(named));
  // Without escript the test files say what is missing themselves.
  const corpus = onPath('escript') ? fs.mkdtempSync(path.join(os.tmpdir(), 'vantrel-erlang-')) : null;
  if (corpus) process.on('exit', () => fs.rmSync(corpus, { recursive: true, force: true }));
  const made = corpus ? makeCorpus(corpus) : null;

  if (!named) refuseStale(path.join(build(), 'libvantrel.so'));
  const testDir = build({ tests: true });
  const native = spawnSync('ctest', ['--test-dir', testDir, '--output-on-failure',
    '--no-tests=error'], { cwd: root, stdio: 'inherit', env: { ...process.env, ...helpers } });
  if (native.error) throw native.error;

  const jsTests = fs.readdirSync(path.join(root, 'test'))
    .filter((name) => name.endsWith('.test.js'))
    .sort()
    .map((name) => path.join('test', name));
  const env = { ...process.env, ...helpers, ...(corpus ? { VANTREL_ERLANG_CORPUS: corpus } : {}) };
  // One EPMD for every test file that runs Erlang nodes, started here when
  // none runs (and stopped after, then only): files that each started and
  // stopped their own would stop it under one another.
  const stopEpmd = onPath('epmd') ? await ensureEpmd() : () => {};
  // Not spawnSync: the escripts' ends are seen (and their status written)
  // while the tests run.
  const js = spawn(process.execPath, ['--test', ...jsTests], { cwd: root, stdio: 'inherit', env });
  const [jsStatus] = await once(js, 'exit');
  stopEpmd();
  await made;
  const nativeStatus = native.status ?? 1;
  return nativeStatus !== 0 ? nativeStatus : jsStatus ?? 1;
}

main().then((status) => process.exit(status));
