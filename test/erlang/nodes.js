'use strict';
// Real Erlang nodes for test/node.test.js: EPMD started when none is
// running (and stopped afterwards, only then), erl programs run as named
// nodes, and node names unique to the run.
//
// Every name is @localhost, for the JavaScript nodes and the Erlang ones
// (-sname e1@localhost): short names that resolve on any machine, whatever
// its host name.
const { spawn, spawnSync } = require('node:child_process');
const crypto = require('node:crypto');
const net = require('node:net');
const { onPath } = require('../helpers');

const missing = !onPath('erl') || !onPath('epmd')
  ? 'erl or epmd not on PATH: needs erlang-base (apt-get install erlang-base)' : false;

// Erlang is the peer here, not the code under test: it runs without the
// sanitizer runtime that scripts/test-asan.js preloads, and an EPMD this
// file starts refuses -kill while nodes are registered, as it should.
function erlangEnv() {
  return Object.fromEntries(Object.entries(process.env).filter(([name]) =>
    !/^(LD_PRELOAD|ASAN_OPTIONS|LSAN_OPTIONS|UBSAN_OPTIONS|ERL_EPMD_RELAXED_COMMAND_CHECK)$/.test(name)));
}

function epmdAnswers(port = Number(process.env.ERL_EPMD_PORT) || 4369) {
  return new Promise((resolve) => {
    const socket = net.connect(port, '127.0.0.1');
    socket.once('connect', () => {
      socket.destroy();
      resolve(true);
    });
    socket.once('error', () => resolve(false));
  });
}

/** Makes sure EPMD runs; resolves to a function that stops it if this started it. */
async function ensureEpmd() {
  if (await epmdAnswers()) return () => {};
  // Another process may start one at the same moment: what counts is that one answers.
  const started = spawnSync('epmd', ['-daemon'], { env: erlangEnv(), encoding: 'utf8' });
  for (let i = 0; i < 100 && !(await epmdAnswers()); i++) await new Promise((r) => setTimeout(r, 50));
  if (!(await epmdAnswers())) throw new Error(`epmd -daemon started no EPMD: ${started.error?.message ?? started.stderr}`);
  // -kill does nothing while any node is still registered.
  return () => spawnSync('epmd', ['-kill'], { env: erlangEnv() });
}

const run = `${process.pid.toString(36)}${crypto.randomBytes(2).toString('hex')}`;
let count = 0;

/** A node name no other run uses: prefix, run tag, counter, @localhost. */
const uniqueName = (prefix) => `${prefix}${run}${++count}@localhost`;

/**
 * Runs `program` (Erlang expressions, ending the node with halt()) as the
 * node `name`. A watchdog halts it after `limit` ms, so a test that waits
 * in vain fails instead of hanging.
 */
function erl(name, cookie, program, { limit = 15000, args = [] } = {}) {
  const watchdog = `spawn(fun() -> timer:sleep(${limit}), io:format("watchdog~n"), halt(3) end)`;
  const child = spawn('erl', ['-noshell', '-sname', name, '-setcookie', cookie, ...args,
    '-eval', `${watchdog}, ${program}`], { env: erlangEnv(), stdio: ['ignore', 'pipe', 'pipe'] });
  let stdout = '';
  let stderr = '';
  const waiting = [];
  const wake = () => {
    for (const w of [...waiting]) {
      const match = w.pattern.exec(stdout);
      if (match) {
        waiting.splice(waiting.indexOf(w), 1);
        w.resolve(match);
      }
    }
  };
  child.stdout.setEncoding('utf8').on('data', (text) => {
    stdout += text;
    wake();
  });
  child.stderr.setEncoding('utf8').on('data', (text) => {
    stderr += text;
  });
  const done = new Promise((resolve) => child.on('close', (status, signal) => {
    for (const w of waiting.splice(0)) w.reject(new Error(`erl ${name} ended without printing ${w.pattern}:\n${stdout}${stderr}`));
    resolve({ status, signal, stdout, stderr });
  }));
  return {
    name,
    child,
    done,
    /** Resolves to the match once the output matches `pattern`. */
    waitFor(pattern) {
      return new Promise((resolve, reject) => {
        waiting.push({ pattern, resolve, reject });
        wake();
      });
    },
  };
}

module.exports = { missing, ensureEpmd, uniqueName, erl, erlangEnv };
