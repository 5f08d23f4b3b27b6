#!/usr/bin/env node
// npm test: the C++ tests through CTest, then every JavaScript test with
// Node's built-in runner. Either failing fails the run.
'use strict';

const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { build } = require('./build');

const root = path.resolve(__dirname, '..');

// A helper that stops compiling fails the tests instead of falling back.
const env = { ...process.env, VANTREL_HELPERS: process.env.VANTREL_HELPERS ?? 'strict' };

function run(cmd, args) {
  const result = spawnSync(cmd, args, { cwd: root, stdio: 'inherit', env });
  if (result.error) throw result.error;
  return result.status ?? 1;
}

const testDir = build({ tests: true });
const nativeStatus = run('ctest', ['--test-dir', testDir, '--output-on-failure',
  '--no-tests=error']);

const jsTests = fs.readdirSync(path.join(root, 'test'))
  .filter((name) => name.endsWith('.test.js'))
  .sort()
  .map((name) => path.join('test', name));
const jsStatus = run(process.execPath, ['--test', ...jsTests]);

process.exit(nativeStatus !== 0 ? nativeStatus : jsStatus);
