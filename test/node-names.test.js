'use strict';
// One grammar of node names for the names startNode takes and the names a
// peer may give in the handshake, checked against the names Erlang starts
// nodes under.
const test = require('node:test');
const assert = require('node:assert/strict');
const net = require('node:net');
const { spawnSync } = require('node:child_process');
const { startNode } = require('../lib/node/index');
const { handshake } = require('../lib/node/handshake');
const { OFFERED } = require('../lib/node/flags');
const { sendName } = require('./erlang/fakes');
const { erlangEnv } = require('./erlang/nodes');
const { onPath } = require('./helpers');

// [name, taken]: Erlang (long names) takes or refuses each the same way.
const NAMES = [
  ['js@localhost', true],
  ['a_B-9@host.example.com', true],
  ['js@127.0.0.1', true],
  ['js@h!~', true],
  [`${'a'.repeat(250)}@host`, true], // 255 bytes
  [`${'a'.repeat(251)}@host`, false], // 256
  ['a.b@localhost', false],
  ['a b@localhost', false],
  ['jé@localhost', false],
  ['@localhost', false],
  ['js@', false],
  ['js@a@b', false],
  ['js@ho st', false],
  ['js@ho\tst', false],
];
// Hosts Erlang takes that are refused here: Erlang sends a name's
// characters as single bytes, so a host past ASCII is read otherwise at
// the other end, and DEL is no printable character.
const STRICTER = ['js@hé', 'js@h\x7f'];

async function closedPort() {
  const server = net.createServer();
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

test('startNode takes the names of the grammar and refuses the others before any EPMD is asked', async () => {
  const epmdPort = await closedPort();
  for (const [name, taken] of [...NAMES, ...STRICTER.map((name) => [name, false])]) {
    await assert.rejects(startNode({ name, cookie: 'c', epmdPort }),
      taken ? /^Error: EPMD is not running/ : { name: 'TypeError', message: /is not a node name/ },
      JSON.stringify(name));
  }
});

test('a node name given to a running node is a string or an atom, and the error says so', { skip: !onPath('epmd') && 'epmd not on PATH' }, async () => {
  const node = await startNode({ name: `names${process.pid}@localhost`, cookie: 'c', host: '127.0.0.1' });
  try {
    const refused = { name: 'TypeError', message: /^a node name must be a string or an atom, got / };
    for (const bad of [5, {}, null]) {
      await assert.rejects(async () => node.rpc(bad, 'erlang', 'node', []), refused);
      await assert.rejects(async () => node.connect(bad), refused);
      assert.throws(() => node.drained(bad), refused);
    }
    await assert.rejects(async () => node.rpc('x@localhost', 5, 'f', []), /^TypeError: module must be a string or an atom/);
  } finally {
    await node.stop();
  }
});

// Accepts one connection and runs the accepting side of the handshake on
// it; `name` is sent as the peer's. Resolves to the handshake's error and
// to whether the peer was answered ok.
async function offerName(name) {
  const server = net.createServer();
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const accepted = new Promise((resolve) => server.once('connection', resolve));
  const peer = net.connect(server.address().port, '127.0.0.1');
  let received = Buffer.alloc(0);
  peer.on('data', (chunk) => { received = Buffer.concat([received, chunk]); });
  peer.write(sendName(name));
  const socket = await accepted;
  const outcome = handshake(socket, 'accept', { name: 'js@localhost', cookie: 'c', flags: OFFERED,
    creation: 1, timeout: 2000, decide: () => 'ok' }).then(() => null, (error) => error);
  // An answered peer is sent its status, then a challenge; a refused one
  // sees the handshake end.
  const statusSent = new Promise((resolve) => peer.on('data', () => { if (received.length >= 5) resolve(); }));
  await Promise.race([outcome, statusSent]);
  peer.destroy();
  const error = await outcome;
  socket.destroy();
  server.close();
  return { error, ok: received.subarray(2, 5).toString('latin1') === 'sok' };
}

test('the handshake accepts the peers whose names are of the grammar and refuses the others', async () => {
  for (const [name, taken] of [...NAMES, ...STRICTER.map((name) => [name, false])]) {
    const { error, ok } = await offerName(name);
    assert.equal(ok, taken, JSON.stringify(name));
    if (taken) assert.doesNotMatch(String(error?.message), /not a node name|past the 255/, JSON.stringify(name));
    else assert.match(error.message, /not a node name|past the 255 of a node name/, JSON.stringify(name));
  }
});

const noErlang = onPath('erl') ? false : 'erl not on PATH: needs erlang-base (apt-get install erlang-base)';

test('Erlang starts nodes under the names of the grammar, refuses the others, and takes the hosts refused here', { skip: noErlang }, () => {
  const names = [...NAMES.map(([name]) => name), ...STRICTER];
  const codes = names.map((name) => `[${[...name].map((c) => c.codePointAt(0)).join(',')}]`);
  const program = `Takes = [case catch net_kernel:start(list_to_atom(N), #{name_domain => longnames, dist_listen => false}) of
      {ok, _} -> net_kernel:stop(), true; _ -> false end || N <- [${codes.join(',')}]],
    io:format("taken ~w~n", [Takes]), halt().`;
  const run = spawnSync('erl', ['-noshell', '-eval', program], { env: erlangEnv(), encoding: 'utf8', timeout: 30000 });
  const line = /^taken \[(.*)\]$/m.exec(run.stdout);
  assert.ok(line, `erl printed no result: ${run.stdout}${run.stderr}`);
  const expected = [...NAMES.map(([, taken]) => taken), ...STRICTER.map(() => true)];
  assert.deepEqual(line[1].split(','), expected.map(String));
});
