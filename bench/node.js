#!/usr/bin/env node
// npm run bench -- --node, or node bench/node.js: messages between a
// JavaScript node (vantrel/node) and an Erlang node, beside the same
// traffic between two Erlang nodes on this machine. For a small term
// (about 300 bytes) and one of about 50 KB: round trips per second to an
// echo process, and messages per second one way, each way. A ratio is the
// JavaScript node's rate over the Erlang node's: below 1x it is slower.
//
//   node bench/node.js [--rounds N] [--time MS] [--smoke] [--dist-header] [--build-only]
//
// --build-only: only build the C node (fails when it cannot be built).
//
// --dist-header: the JavaScript node offers the distribution header (its
// atom cache), so the Erlang nodes send it cache references.
//
// Beside them, the round trips of a C node built with Erlang's own C node
// library (bench/ei_node.c, erl_interface's ei) to the same echo process,
// when a C compiler and erl_interface's headers (erlang-dev) are there.
//
// Then erpc:call from an Erlang node into a function the JavaScript node
// exposes, against the same call into an Erlang node; and round trips with
// every node on TLS distribution (inet_tls), when openssl is there.
//
// Needs erl, erlc and epmd on PATH. EPMD is started if none is running, and
// stopped afterwards only then.
'use strict';

const { spawn, spawnSync } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { atom, tuple, encode } = require('..');
const { startNode } = require('../lib/node/index');
const { makeDatasets } = require('./datasets');
// EPMD and the Erlang environment, as the node tests have them.
const { ensureEpmd, erlangEnv } = require('../test/erlang/nodes');
const { makeCertificates } = require('../test/erlang/certificates');

function parseArgs(argv) {
  const args = { rounds: 3, time: 1000, smoke: false, distHeader: false };
  for (let i = 0; i < argv.length; i++) {
    if (argv[i] === '--rounds') args.rounds = Number(argv[++i]);
    else if (argv[i] === '--time') args.time = Number(argv[++i]);
    else if (argv[i] === '--smoke') args.smoke = true;
    else if (argv[i] === '--dist-header') args.distHeader = true;
    else if (argv[i] === '--build-only') args.buildOnly = true;
  }
  if (args.smoke) Object.assign(args, { rounds: 1, time: 50 });
  return args;
}

/** An Erlang node running node_peer:serve(); resolves once it is registered. */
function startErlang(name, cookie, beamDir, extra = []) {
  const child = spawn('erl', ['-noshell', '-sname', name, '-setcookie', cookie, '-pa', beamDir, ...extra,
    '-eval', 'io:format("up~n"), node_peer:serve(), halt().'], { env: erlangEnv(), stdio: ['ignore', 'pipe', 'inherit'] });
  return new Promise((resolve, reject) => {
    child.stdout.once('data', () => resolve(child));
    child.once('exit', (status) => reject(new Error(`erl ${name} exited with ${status}`)));
  });
}

/** erl_interface's directory, or null when its headers are not installed. */
function eiDirectory() {
  const found = spawnSync('erl', ['-noshell', '-eval', 'io:format("~s", [code:lib_dir(erl_interface)]), halt().'],
    { env: erlangEnv(), encoding: 'utf8' });
  const dir = found.status === 0 ? found.stdout.trim() : '';
  return dir !== '' && fs.existsSync(path.join(dir, 'include', 'ei.h')) ? dir : null;
}

/** bench/ei_node.c built into `dir`: its path, or why it could not be. */
function buildEiNode(dir) {
  const ei = eiDirectory();
  if (ei === null) return { why: 'erl_interface headers not found (apt-get install erlang-dev)' };
  const binary = path.join(dir, 'ei_node');
  const built = spawnSync(process.env.CC || 'cc', ['-O2', '-Wall', '-Wextra', '-Werror', `-I${path.join(ei, 'include')}`,
    path.join(__dirname, 'ei_node.c'), `-L${path.join(ei, 'lib')}`, '-lei', '-lpthread', '-o', binary],
  // (no sanitizer runtime preloaded into the compiler or the C node)
  { encoding: 'utf8', env: erlangEnv() });
  if (built.status !== 0) return { why: `the C compiler failed: ${built.error?.message || built.stderr || `status ${built.status}`}` };
  return { binary };
}

/** Round trips per second of the C node to `peer`'s echo, for the term in `termFile`. */
function eiRate(binary, cookie, peer, termFile, time) {
  const name = `bei${crypto.randomBytes(3).toString('hex')}`;
  const run = spawnSync(binary, [name, cookie, peer, termFile, String(time)],
    { encoding: 'utf8', timeout: time + 20000, env: erlangEnv() });
  if (run.status !== 0) throw new Error(`ei_node failed: ${run.error?.message || run.stderr || `status ${run.status}`}`);
  return Number(run.stdout.trim());
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

/** The JavaScript node's three rates against `peer`, for one term. */
async function jsRates(node, peer, term, { time, count }) {
  const box = node.process();
  try {
    const trips = await timed(time, async () => {
      box.send(['echo', peer], tuple(box.pid, term));
      await box.receive();
    });
    let start = process.hrtime.bigint();
    box.send(['sink', peer], tuple(atom('expect'), count, box.pid));
    for (let i = 0; i < count; i++) {
      if (!box.send(['sink', peer], term)) await node.drained(peer);
    }
    await box.receive();
    const sent = count / seconds(start);
    start = process.hrtime.bigint();
    box.send(['blaster', peer], tuple(atom('blast'), box.pid, count, term));
    for (let i = 0; i < count; i++) await box.receive();
    const received = count / seconds(start);
    return { trips, sent, received };
  } finally {
    box.close();
  }
}

/** The same three rates, measured inside the Erlang node `driver` against `peer`. */
async function erlangRates(node, driver, peer, term, { time, count }) {
  const peerAtom = atom(peer);
  const [trips, micros] = await node.rpc(driver, 'node_peer', 'round_trips', [peerAtom, term, time]);
  const sent = await node.rpc(driver, 'node_peer', 'send_one_way', [peerAtom, term, count]);
  const received = await node.rpc(driver, 'node_peer', 'receive_one_way', [peerAtom, term, count]);
  return { trips: trips / (micros / 1e6), sent: count / (sent / 1e6), received: count / (received / 1e6) };
}

const seconds = (start) => Number(process.hrtime.bigint() - start) / 1e9;

/** Calls per second of `step` over about `ms` milliseconds. */
async function timed(ms, step) {
  const start = process.hrtime.bigint();
  const deadline = start + BigInt(ms) * 1_000_000n;
  let count = 0;
  do {
    await step();
    count += 1;
  } while (process.hrtime.bigint() < deadline);
  return count / seconds(start);
}

const fmt = (n) => (n >= 100 ? Math.round(n).toLocaleString('en-US') : n.toFixed(1));

/** erpc:calls a second from `driver`, one at a time, into node_peer:identity on `target`. */
async function erpcRate(node, driver, target, term, time) {
  const [count, micros] = await node.rpc(driver, 'node_peer', 'erpc_calls',
    [atom(target), atom('node_peer'), atom('identity'), term, time]);
  return count / (micros / 1e6);
}

/** Round trips a second from `driver` to `peer`'s echo (node_peer:round_trips). */
async function tripRate(node, driver, peer, term, time) {
  const [trips, micros] = await node.rpc(driver, 'node_peer', 'round_trips', [atom(peer), term, time]);
  return trips / (micros / 1e6);
}

function pairReport(header, rows) {
  const lines = [header, '|---|---:|---:|---:|'];
  for (const { label, js, erlang } of rows) lines.push(`| ${label} | ${fmt(js)} | ${fmt(erlang)} | ${(js / erlang).toFixed(2)}× |`);
  return lines.join('\n');
}

/**
 * The same round trips with every node on TLS distribution (inet_tls,
 * certificates made by openssl): the JavaScript node's to an echo, and an
 * Erlang node's to it; null with why when openssl or Erlang's ssl is missing.
 */
async function tlsRows(beamDir, cookie, tag, terms, args) {
  if (spawnSync('openssl', ['version']).status !== 0) return { why: 'openssl not found' };
  const certs = makeCertificates(beamDir);
  const [peer, driver] = [`tpeer${tag}@localhost`, `tdriver${tag}@localhost`];
  const children = await Promise.all([startErlang(peer, cookie, beamDir, certs.optfile('erl')),
    startErlang(driver, cookie, beamDir, certs.optfile('erl'))]);
  const node = await startNode({ name: `tjs${tag}@localhost`, cookie, host: '127.0.0.1', output: null, tls: certs.js });
  try {
    await node.connect(peer);
    await node.rpc(driver, 'net_kernel', 'connect_node', [atom(peer)]);
    const rows = [];
    for (const { label, term } of terms) {
      await jsRates(node, peer, term, { time: 20, count: 5 });
      const js = [];
      const erlang = [];
      for (let round = 0; round < args.rounds; round++) {
        js.push((await jsRates(node, peer, term, { time: args.time, count: 5 })).trips);
        erlang.push(await tripRate(node, driver, peer, term, args.time));
      }
      rows.push({ label, js: median(js), erlang: median(erlang) });
    }
    return { rows };
  } finally {
    await node.stop();
    for (const child of children) child.kill('SIGKILL');
    await Promise.all(children.map((child) => new Promise((resolve) => (child.exitCode !== null ? resolve() : child.once('exit', resolve)))));
  }
}

function eiReport(rows) {
  const lines = ['| term | JS ⇄ Erlang round trips /s | C node (ei) ⇄ Erlang round trips /s | ratio |', '|---|---:|---:|---:|'];
  for (const { label, js, ei } of rows) lines.push(`| ${label} | ${fmt(js.trips)} | ${fmt(ei)} | ${(js.trips / ei).toFixed(2)}× |`);
  return lines.join('\n');
}

function report(rows) {
  const lines = ['| term | measure | JS ⇄ Erlang /s | Erlang ⇄ Erlang /s | ratio |', '|---|---|---:|---:|---:|'];
  const measures = [['trips', 'round trips'], ['sent', 'one way, to Erlang'], ['received', 'one way, from Erlang']];
  for (const { label, js, erlang } of rows) {
    for (const [key, text] of measures) {
      lines.push(`| ${label} | ${text} | ${fmt(js[key])} | ${fmt(erlang[key])} | ${(js[key] / erlang[key]).toFixed(2)}× |`);
    }
  }
  return lines.join('\n');
}

async function main() {
  const args = parseArgs(process.argv.slice(2));
  const beamDir = fs.mkdtempSync(path.join(os.tmpdir(), 'vantrel-bench-'));
  const compiled = spawnSync('erlc', ['-o', beamDir, path.join(__dirname, 'node_peer.erl')], { env: erlangEnv(), encoding: 'utf8' });
  if (compiled.status !== 0) throw new Error(`erlc failed: ${compiled.error?.message ?? compiled.stderr}`);
  const eiNode = buildEiNode(beamDir);
  if (args.buildOnly) {
    fs.rmSync(beamDir, { recursive: true, force: true });
    if (eiNode.why) throw new Error(eiNode.why);
    console.log('ei_node builds');
    return;
  }
  const stopEpmd = await ensureEpmd();
  const cookie = crypto.randomBytes(8).toString('hex');
  const tag = `${process.pid}${crypto.randomBytes(2).toString('hex')}`;
  const [peer, driver] = [`bpeer${tag}@localhost`, `bdriver${tag}@localhost`];
  const children = await Promise.all([startErlang(peer, cookie, beamDir), startErlang(driver, cookie, beamDir)]);
  const node = await startNode({ name: `bjs${tag}@localhost`, cookie, host: '127.0.0.1', output: null, distHeader: args.distHeader });
  node.expose('node_peer', { identity: (term) => term });
  try {
    const [small, gateway] = makeDatasets(['small', 'gateway']);
    const terms = [
      { label: `small (${encode(small.exact, { exact: true }).length} B)`, term: small.exact, count: args.smoke ? 50 : 20000 },
      { label: `gateway (${encode(gateway.exact, { exact: true }).length} B)`, term: gateway.exact, count: args.smoke ? 5 : 1000 },
    ];
    console.log(`# vantrel/node benchmark: Node.js ${process.version}, ${args.rounds} rounds, round trips for ${args.time} ms, medians` +
      `, distribution header ${args.distHeader ? 'on' : 'off'}`);
    // Both connections are made, and both sides warmed up, before anything is measured.
    await node.connect(peer);
    await node.rpc(driver, 'net_kernel', 'connect_node', [atom(peer)]);
    for (const { term } of terms) {
      await jsRates(node, peer, term, { time: 20, count: 5 });
      await erlangRates(node, driver, peer, term, { time: 20, count: 5 });
    }
    const rows = [];
    for (const { label, term, count } of terms) {
      const js = [];
      const erlang = [];
      for (let round = 0; round < args.rounds; round++) {
        js.push(await jsRates(node, peer, term, { time: args.time, count }));
        erlang.push(await erlangRates(node, driver, peer, term, { time: args.time, count }));
      }
      const pick = (samples) => Object.fromEntries(['trips', 'sent', 'received'].map((k) => [k, median(samples.map((s) => s[k]))]));
      const row = { label, js: pick(js), erlang: pick(erlang) };
      if (eiNode.binary) {
        const termFile = path.join(beamDir, 'term');
        fs.writeFileSync(termFile, encode(term, { exact: true }));
        row.ei = median(Array.from({ length: args.rounds }, () => eiRate(eiNode.binary, cookie, peer, termFile, args.time)));
      }
      rows.push(row);
    }
    console.log(`\n${report(rows)}`);
    console.log(`\n${eiNode.binary ? eiReport(rows) : `(no C node row: ${eiNode.why})`}`);
    // erpc:call from the Erlang driver into the JavaScript node's exposed
    // identity function, against the same call into the Erlang peer.
    const erpcRows = [];
    for (const { label, term } of terms) {
      const js = [];
      const erlang = [];
      for (let round = 0; round < args.rounds; round++) {
        js.push(await erpcRate(node, driver, node.name, term, args.time));
        erlang.push(await erpcRate(node, driver, peer, term, args.time));
      }
      erpcRows.push({ label, js: median(js), erlang: median(erlang) });
    }
    console.log(`\n${pairReport('| term | erpc:call into JS /s | erpc:call into Erlang /s | ratio |', erpcRows)}`);
    const tls = await tlsRows(beamDir, cookie, tag, terms, args);
    console.log(`\n${tls.rows ? pairReport('| term | JS ⇄ Erlang round trips /s, TLS | Erlang ⇄ Erlang round trips /s, TLS | ratio |', tls.rows)
      : `(no TLS rows: ${tls.why})`}`);
  } finally {
    await node.stop();
    for (const child of children) child.kill('SIGKILL');
    await Promise.all(children.map((child) => new Promise((resolve) => (child.exitCode !== null ? resolve() : child.once('exit', resolve)))));
    stopEpmd();
    fs.rmSync(beamDir, { recursive: true, force: true });
  }
}

main().catch((error) => {
  console.error(error);
  process.exitCode = 1;
});
