'use strict';
// The benchmark still runs: one tiny round over the small message.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const path = require('node:path');
const { onPath } = require('./helpers');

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

const noErlang = !['erl', 'erlc', 'epmd'].every(onPath) && 'erl, erlc or epmd not on PATH: needs erlang-base';

if (noErlang && process.env.CI === 'true') {
  test('Erlang/OTP is installed (CI must run the node benchmark)', () => assert.fail(noErlang));
} else {
  test('npm run bench -- --node works: the node benchmark after the tables (smoke run)', { skip: noErlang }, () => {
    const run = spawnSync(process.execPath, [path.join(__dirname, '..', 'bench', 'run.js'),
      '--smoke', '--only', 'small', '--node'], { encoding: 'utf8', timeout: 60000 });
    assert.equal(run.status, 0, run.stderr);
    for (const term of ['small', 'gateway']) {
      for (const measure of ['round trips', 'one way, to Erlang', 'one way, from Erlang']) {
        assert.match(run.stdout, new RegExp(`\\| ${term} \\(\\d+ B\\) \\| ${measure} \\| [0-9,.]+ \\| [0-9,.]+ \\| [0-9.]+× \\|`));
      }
      // The C node's row, which CI installs erl_interface for.
      const cNode = new RegExp(`^\\| ${term} \\(\\d+ B\\) \\| [0-9,.]+ \\| [0-9,.]+ \\| [0-9.]+× \\|$`, 'm');
      if (process.env.CI === 'true' || !run.stdout.includes('(no C node row')) assert.match(run.stdout, cNode);
    }
  });
  test('bench/node_reading.js works: the node\'s reading with the header and without (smoke run)', { skip: noErlang }, () => {
    const run = spawnSync(process.execPath, [path.join(__dirname, '..', 'bench', 'node_reading.js'),
      '--rounds', '1', '--time', '20'], { encoding: 'utf8', timeout: 60000 });
    assert.equal(run.status, 0, run.stderr);
    for (const term of ['small', 'gateway']) {
      assert.match(run.stdout, new RegExp(`\\| ${term} \\(\\d+ B\\) \\| [0-9,]+ \\| [0-9,]+ \\| [0-9.]+× \\|`));
    }
  });
}
