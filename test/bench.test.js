'use strict';
// The benchmark still runs: one tiny round over the small message.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const path = require('node:path');

test('npm run bench works (smoke run)', () => {
  const run = spawnSync(process.execPath, [path.join(__dirname, '..', 'bench', 'run.js'),
    '--smoke', '--only', 'small'], { encoding: 'utf8', timeout: 60000 });
  assert.equal(run.status, 0, run.stderr);
  for (const codec of ['vantrel', 'JSON (Buffer)', 'JSON (string)', 'v8', 'msgpackr']) {
    for (const direction of ['decode', 'encode']) {
      assert.match(run.stdout, new RegExp(`\\| ${direction} \\| ${codec.replace(/[()]/g, '\\$&')} \\| [0-9,.]+ \\|`));
    }
  }
  assert.match(run.stdout, /\| [0-9.]+× \|/);
});
