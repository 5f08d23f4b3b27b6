'use strict';
// Elixir as a peer: examples/elixir_demo.exs, run by `elixir --sname`,
// connects to examples/elixir_demo.js and calls a served gen_server, sends
// to a registered name and :erpc.calls exposed functions.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { missing, uniqueName, erlangEnv } = require('./erlang/nodes');
const { withErlang, COOKIE, startDemo } = require('./erlang/fakes');

const examples = path.join(__dirname, '..', 'examples');
const noElixir = spawnSync('elixir', ['--version'], { env: erlangEnv() }).status === 0
  ? false : 'elixir not on PATH: needs elixir (apt-get install elixir)';

withErlang(() => {
  test('an Elixir script calls, casts, sends to and :erpc.calls the example node', async (t) => {
    if (noElixir && process.env.CI === 'true') assert.fail(noElixir);
    if (missing || noElixir) return t.skip(missing || noElixir);
    const jsName = uniqueName('js');
    const { demo } = await startDemo(t, 'elixir_demo.js', jsName);
    const script = spawnSync('elixir', ['--sname', uniqueName('ex'), '--cookie', COOKIE, path.join(examples, 'elixir_demo.exs')],
      { env: { ...erlangEnv(), VANTREL_DEMO_NAME: jsName }, encoding: 'utf8', timeout: 60_000 });
    assert.equal(script.status, 0, script.stderr);
    // The stack Elixir gets names the line of the demo that threw.
    const demoFile = path.join(examples, 'elixir_demo.js');
    const thrown = fs.readFileSync(demoFile, 'utf8').split('\n').findIndex((line) => line.includes('badarith')) + 1;
    assert.equal(script.stdout, [
      `connected to ${jsName}`, 'counter: 2', 'counter: 5', 'after reset: 0', `pong from ${jsName}`, 'add: 3',
      'upcase: HÉLLO',
      `div: {:exception, :badarith, [{:calc, :div, 2, [file: '${demoFile}', line: ${thrown}]}]}`,
      '',
    ].join('\n'));
    demo.kill('SIGINT');
    assert.equal(await new Promise((resolve) => demo.once('exit', resolve)), 0);
  });
});
