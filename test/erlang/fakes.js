'use strict';
// What the node tests share: a JS node per test, and fake peers that speak
// the distribution protocol by hand (well or badly) over a real socket.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const net = require('node:net');
const path = require('node:path');
const { spawn } = require('node:child_process');
const { startNode } = require('../../lib/node/index');
const { handshake } = require('../../lib/node/handshake');
const { OFFERED } = require('../../lib/node/flags');
const epmd = require('../../lib/node/epmd');
const { missing, ensureEpmd, uniqueName } = require('./nodes');

const COOKIE = `c${crypto.randomBytes(8).toString('hex')}`;

/** A JS node for one test, stopped after it; its log lines are collected. */
async function jsNode(t, options = {}) {
  const logs = [];
  const node = await startNode({
    name: uniqueName('js'), cookie: COOKIE, output: null, logger: (line) => logs.push(line), ...options,
  });
  t.after(() => node.stop());
  return { node, logs };
}

const u16 = (n) => { const b = Buffer.alloc(2); b.writeUInt16BE(n); return b; };
const u32 = (n) => { const b = Buffer.alloc(4); b.writeUInt32BE(n); return b; };
const u64 = (n) => { const b = Buffer.alloc(8); b.writeBigUInt64BE(BigInt(n)); return b; };
const handshakeMessage = (...pieces) => { const body = Buffer.concat(pieces); return Buffer.concat([u16(body.length), body]); };
const sendName = (name, flags = OFFERED) => handshakeMessage(Buffer.from('N'), u64(flags), u32(1), u16(Buffer.byteLength(name)), Buffer.from(name));
const packet = (...pieces) => { const body = Buffer.concat(pieces.map((p) => Buffer.from(p))); return Buffer.concat([u32(body.length), body]); };

/** A TCP connection to `node`, with what it receives and a promise of its end. */
async function rawPeer(node) {
  const socket = net.connect(node.port, '127.0.0.1');
  await new Promise((resolve) => socket.once('connect', resolve));
  const peer = { socket, received: Buffer.alloc(0), closed: new Promise((resolve) => socket.once('close', resolve)) };
  socket.on('data', (chunk) => {
    peer.received = Buffer.concat([peer.received, chunk]);
  });
  socket.on('error', () => {});
  return peer;
}

/** A raw peer that has done the handshake: it may now send anything. */
async function fakeNode(node, name = uniqueName('fake'), { flags = OFFERED } = {}) {
  const peer = await rawPeer(node);
  const done = await handshake(peer.socket, 'initiate', { name, cookie: COOKIE, flags, creation: 1,
    peer: node.name, timeout: 5000 });
  peer.name = name;
  peer.flags = done.peer.flags & flags;
  peer.received = Buffer.alloc(0);
  return peer;
}

/**
 * A fake node that EPMD knows: its listener hands each connection to
 * `onSocket` (by default holding it paused, unanswered).
 */
async function listeningFake(t, name, onSocket = (socket) => socket.pause()) {
  const held = [];
  let arrived;
  const first = new Promise((resolve) => {
    arrived = resolve;
  });
  const server = net.createServer((socket) => {
    socket.on('error', () => {});
    held.push(socket);
    onSocket(socket);
    arrived(socket);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { socket: registration } = await epmd.register(name.split('@')[0], server.address().port);
  t.after(() => {
    registration.destroy();
    for (const socket of held) socket.destroy();
    server.close();
  });
  return { first, server };
}

async function closedWithin(peer, ms, what) {
  let timer;
  const open = new Promise((resolve) => {
    timer = setTimeout(resolve, ms, 'open');
  });
  assert.equal(await Promise.race([peer.closed.then(() => 'closed'), open]), 'closed', what);
  clearTimeout(timer);
}

/** Resolves once `predicate()` holds, polling; fails after `ms`. */
async function eventually(predicate, what, ms = 5000) {
  const end = Date.now() + ms;
  while (!predicate()) {
    if (Date.now() > end) assert.fail(`never: ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 10));
  }
}

/**
 * Declares a file's suites (`suites()`, each skipped with `{ skip: missing }`)
 * with EPMD up for them; in CI, where Erlang must be installed, its absence
 * is a failure instead.
 */
function withErlang(suites) {
  if (missing && process.env.CI === 'true') {
    test('Erlang/OTP is installed (CI must run the node tests)', () => assert.fail(missing));
    return;
  }
  let stopEpmd = () => {};
  before(async () => {
    if (!missing) stopEpmd = await ensureEpmd();
  });
  after(() => stopEpmd());
  suites();
}

/** The output of an erl run that must end with status 0. */
async function finished(peer) {
  const result = await peer.done;
  assert.equal(result.status, 0, `${peer.name}:\n${result.stdout}${result.stderr}`);
  return result.stdout;
}

/**
 * One of examples/ run as its own process, named `name` with the tests'
 * cookie; resolves once it says it is up, with { demo, printed() }.
 */
async function startDemo(t, file, name) {
  const demo = spawn(process.execPath, [path.join(__dirname, '..', '..', 'examples', file)], {
    env: { ...process.env, VANTREL_DEMO_NAME: name, VANTREL_DEMO_COOKIE: COOKIE }, stdio: ['ignore', 'pipe', 'inherit'],
  });
  t.after(() => demo.kill('SIGKILL'));
  let printed = '';
  demo.stdout.setEncoding('utf8').on('data', (text) => {
    printed += text;
  });
  await eventually(() => printed.includes(' is up'), `${file} is up`);
  return { demo, printed: () => printed };
}

module.exports = {
  withErlang, finished, COOKIE, jsNode, startDemo, u16, u32, u64, handshakeMessage, sendName, packet, rawPeer, fakeNode, listeningFake,
  closedWithin, eventually,
};
