'use strict';
// The terms Erlang writes for the tests, made once per run of the suite:
// produce.escript's cases (test/interop.test.js, test/cli.test.js),
// seeds.escript's terms (test/mutation.test.js) and deep.escript's deep
// terms (test/deep-exact.test.js). scripts/test.js and
// scripts/test-asan.js start the escripts into a fresh directory as the
// run starts and name it in VANTREL_ERLANG_CORPUS; a test that needs one's
// output waits for it there. A test file run by itself runs the escript it
// needs.
//
// For each escript NAME the directory holds NAME.out (its standard output),
// NAME.err (its standard error) and, once it has ended, NAME.status (its
// exit status, or -1 when it could not be started).
const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const scripts = ['produce.escript', 'seeds.escript', 'deep.escript'];

// Erlang is the peer here, not the code under test: it runs without the
// sanitizer runtime that scripts/test-asan.js preloads into every process.
function erlangEnv() {
  return Object.fromEntries(Object.entries(process.env).filter(([name]) =>
    !/^(LD_PRELOAD|ASAN_OPTIONS|LSAN_OPTIONS|UBSAN_OPTIONS|VANTREL_ERLANG_CORPUS)$/.test(name)));
}

// Starts every escript with its output going straight to its files, so
// that nothing has to read it meanwhile; resolves once all have ended.
function makeCorpus(dir) {
  return Promise.all(scripts.map((name) => new Promise((resolve) => {
    const file = (suffix) => path.join(dir, `${name}.${suffix}`);
    const out = fs.openSync(file('out'), 'w');
    const err = fs.openSync(file('err'), 'w');
    const child = spawn('escript', [path.join(__dirname, name)],
      { stdio: ['ignore', out, err], env: erlangEnv() });
    fs.closeSync(out);
    fs.closeSync(err);
    const done = (status, problem) => {
      if (problem) fs.appendFileSync(file('err'), `${problem}\n`);
      // Written whole under another name first: a waiting test sees the
      // status only once it is complete.
      fs.writeFileSync(file('status.part'), String(status));
      fs.renameSync(file('status.part'), file('status'));
      resolve();
    };
    child.on('error', (error) => done(-1, error.message));
    child.on('exit', (code, signal) => done(code ?? -1, signal && `killed by ${signal}`));
  })));
}

const sleep = (ms) => Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, ms);

// What the escript `name` wrote: { status, stdout, stderr }, from the run's
// directory (waiting for it to end there), else from running it now.
function erlangOutput(name, { timeout = 300000 } = {}) {
  const dir = process.env.VANTREL_ERLANG_CORPUS;
  const file = (suffix) => path.join(dir, `${name}.${suffix}`);
  if (dir && fs.existsSync(file('out'))) {
    const deadline = Date.now() + timeout;
    while (!fs.existsSync(file('status')) && Date.now() < deadline) sleep(20);
  }
  if (dir && fs.existsSync(file('status'))) {
    return {
      status: Number(fs.readFileSync(file('status'), 'utf8')),
      stdout: fs.readFileSync(file('out'), 'utf8'),
      stderr: fs.readFileSync(file('err'), 'utf8'),
    };
  }
  const result = spawnSync('escript', [path.join(__dirname, name)],
    { encoding: 'utf8', maxBuffer: 1 << 28, timeout, env: erlangEnv() });
  if (result.error) throw result.error;
  return { status: result.status, stdout: result.stdout, stderr: result.stderr };
}

module.exports = { makeCorpus, erlangOutput };
