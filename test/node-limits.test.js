'use strict';
// vantrel/node against fake peers that try to make it hold too much, to
// confuse it or to borrow its powers: each is refused or dropped at its
// limit, the node stays up, and a well-formed peer still gets through.
const { test, describe } = require('node:test');
const assert = require('node:assert/strict');
const diagnostics = require('node:diagnostics_channel');
const v8 = require('node:v8');
const vm = require('node:vm');
const zlib = require('node:zlib');
const { atom, tuple, encode, Pid } = require('..');
const { handshake } = require('../lib/node/handshake');
const { OFFERED, HEADER_FLAGS } = require('../lib/node/flags');
const { packetSplitter } = require('../lib/node/connection');
const { RateLimitedLog } = require('../lib/node/log');
const { missing, uniqueName } = require('./erlang/nodes');
const {
  withErlang, COOKIE, jsNode, u16, u32, u64, sendName, handshakeMessage, packet, rawPeer, fakeNode, listeningFake,
  closedWithin, eventually,
} = require('./erlang/fakes');

const EXACT = { exact: true };
const a = atom;
v8.setFlagsFromString('--expose-gc');
const gc = vm.runInNewContext('gc');
/** The heap and buffer memory in use, after a full collection. */
const heapAndBuffers = () => {
  gc();
  gc();
  const { heapUsed, arrayBuffers } = process.memoryUsage();
  return heapUsed + arrayBuffers;
};
const term = (value) => encode(value, EXACT);
/** A pass-through packet: a control message, and a message term when given. */
const control = (ctl, message) => packet([112], term(ctl), ...(message === undefined ? [] : [term(message)]));
const pidOf = (name, id = 1) => new Pid(a(name), id, 0, 1);

/** A first fragment (131, 69) of message `sequence` with `count` fragments, no atoms in its header. */
const firstFragment = (sequence, count, payload) => packet([131, 69], u64(sequence), u64(count), [0], payload);

/** The system pid: the From of a call the node makes to one of its own mailboxes. */
async function systemPid(node) {
  const box = node.register(`probe${Date.now()}`);
  const call = node.call([box.name, node.name], a('who'));
  const [, from] = await box.receive({ timeout: 2000 });
  box.reply(from, a('you'));
  await call;
  box.close();
  return from[0];
}

/** Checks that a fresh fake peer still gets a message through to a new mailbox. */
async function stillServed(node) {
  const box = node.process();
  const peer = await fakeNode(node);
  peer.socket.write(control(tuple(2, a(''), box.pid), a('still here')));
  assert.equal(await box.receive({ timeout: 2000 }), a('still here'));
  peer.socket.destroy();
}

withErlang(() => {

  describe('what one peer can make the node hold', { skip: missing }, () => {
    test('an unfinished packet is one block at most twice the bytes received, however they are cut', () => {
      const reader = packetSplitter(4 * 1024 * 1024);
      const body = Buffer.alloc(300_000, 7);
      body[0] = 112;
      const wire = Buffer.concat([u32(body.length), body]);
      const got = [];
      for (let i = 0; i < wire.length - 1; i++) {
        reader.feed(wire.subarray(i, i + 1), (packetBody) => got.push(packetBody));
        if (i > 4 && i % 9973 === 0) {
          assert.equal(reader.held, i - 3);
          assert.ok(reader.block.length <= Math.max(64 * 1024, 2 * reader.held), `${reader.block.length} for ${reader.held}`);
        }
      }
      assert.deepEqual(got, []);
      reader.feed(wire.subarray(wire.length - 1), (packetBody) => got.push(packetBody));
      assert.equal(got.length, 1);
      assert.ok(got[0].equals(body));
      assert.equal(reader.held, 0);
      // Ticks (empty, which the connection passes over) and whole packets in
      // one chunk; a length past the limit is refused as soon as it is read.
      const seen = [];
      reader.feed(Buffer.concat([u32(0), u32(2), Buffer.from([1, 2]), u32(0)]), (p) => seen.push([...p]));
      assert.deepEqual(seen, [[], [1, 2], []]);
      assert.throws(() => reader.feed(u32(5 * 1024 * 1024), () => {}), { limit: 'maxPacketSize' });
    });

    test('packets dripped a byte at a time by 50 peers: the heap grows by their bytes, not by the pieces', async (t) => {
      const { node } = await jsNode(t);
      const box = node.register('box');
      const message = Buffer.alloc(50_000, 0x61);
      const wire = control(tuple(2, a(''), box.pid), message);
      const peers = [];
      for (let i = 0; i < 50; i++) peers.push(await fakeNode(node));
      for (const peer of peers) peer.socket.setNoDelay(true);
      const before = heapAndBuffers();
      const dripped = 4000;
      for (let at = 0; at < dripped; at++) {
        for (const peer of peers) peer.socket.write(wire.subarray(at, at + 1));
        await new Promise(setImmediate); // one byte per segment, as a hostile peer sends them
      }
      await eventually(() => node.stats().connections.every((c) => c.held.packet === dripped - 4), 'all bytes held');
      // Kept one piece per chunk, the 200 KB received took about 38 MB of heap.
      const grown = heapAndBuffers() - before;
      assert.ok(grown < 8e6, `${(grown / 1e6).toFixed(1)} MB for ${50 * dripped} bytes received`);
      peers[0].socket.write(wire.subarray(dripped));
      assert.deepEqual(await box.receive({ timeout: 2000 }), message);
      await stillServed(node);
    });

    test('fragments: only when agreed, a bounded number of unfinished messages, their bytes within maxPacketSize', async (t) => {
      const { node, logs } = await jsNode(t, { distHeader: true, maxFragmentedMessages: 8, maxPacketSize: 64 * 1024 });
      const box = node.register('box');
      const withFragments = { flags: OFFERED | HEADER_FLAGS };
      const cases = [
        ['fragments from a peer that did not offer them', {}, () => [firstFragment(1, 2, term(1).subarray(1))],
          /a fragment, where fragments were not agreed/, undefined],
        ['more unfinished messages than maxFragmentedMessages', withFragments,
          () => Array.from({ length: 9 }, (_, i) => firstFragment(i + 1, 2, [97, 1])),
          /more than 8 fragmented messages unfinished at once/, 'maxFragmentedMessages'],
        ['unfinished messages past maxPacketSize', withFragments,
          () => Array.from({ length: 5 }, (_, i) => firstFragment(i + 1, 3, Buffer.alloc(16_000))),
          /unfinished messages of \d+ bytes, past the limit of 65536/, 'maxPacketSize'],
      ];
      for (const [what, options, packets, logged, limit] of cases) {
        const before = node.stats().limitHits[limit];
        const peer = await fakeNode(node, uniqueName('fake'), options);
        peer.socket.write(Buffer.concat(packets()));
        await closedWithin(peer, 3000, what);
        assert.match(logs.at(-1), logged, what);
        if (limit) assert.equal(node.stats().limitHits[limit], before + 1, what);
      }
      // A message in three fragments, its atoms cached, still arrives.
      const peer = await fakeNode(node, uniqueName('fake'), withFragments);
      const send = term(tuple(2, a(''), box.pid)).subarray(1);
      const body = Buffer.concat([send, term(tuple(a('ok'), Buffer.alloc(1000, 1))).subarray(1)]);
      const thirds = [body.subarray(0, 10), body.subarray(10, 500), body.subarray(500)];
      peer.socket.write(Buffer.concat([firstFragment(7, 3, thirds[0]),
        packet([131, 70], u64(7), u64(2), thirds[1]), packet([131, 70], u64(7), u64(1), thirds[2])]));
      assert.deepEqual(await box.receive({ timeout: 2000 }), tuple(a('ok'), Buffer.alloc(1000, 1)));
    });

    test('cache atoms: at most 255 characters of UTF-8, as Erlang requires', async (t) => {
      const { node, logs } = await jsNode(t, { distHeader: true });
      const box = node.register('box');
      const send = term(tuple(2, a(''), box.pid)).subarray(1);
      // One new cache entry in slot 0 (flag nibble 8), long atoms (2-byte lengths) noted in the last nibble.
      const header = (text) => [131, 68, 1, 0x18, 0, ...u16(text.length), ...text];
      const withAtom = (text) => packet(header(text), send, [82, 0]);
      const cases = [
        ['an atom of 256 characters', Buffer.from('x'.repeat(256)), /an atom cache entry of 256 characters/],
        ['an atom that is not UTF-8', Buffer.from([0x61, 0xff]), /an atom cache entry that is not UTF-8/],
      ];
      for (const [what, text, logged] of cases) {
        const peer = await fakeNode(node, uniqueName('fake'), { flags: OFFERED | HEADER_FLAGS });
        peer.socket.write(withAtom(text));
        await closedWithin(peer, 3000, what);
        assert.match(logs.at(-1), logged, what);
      }
      const peer = await fakeNode(node, uniqueName('fake'), { flags: OFFERED | HEADER_FLAGS });
      peer.socket.write(withAtom(Buffer.from('é'.repeat(255))));
      assert.equal(await box.receive({ timeout: 2000 }), a('é'.repeat(255)));
    });

    test('links and monitors: only from the sending node, to this one, at most maxLinks, all gone with the peer', async (t) => {
      const { node, logs } = await jsNode(t, { maxLinks: 5 });
      const box = node.register('box');
      const foreign = [
        ['a link from a process of another node', (peer) => tuple(1, pidOf('ghost@nowhere'), box.pid)],
        ['a monitor from a process of another node', (peer) => tuple(19, pidOf('ghost@nowhere'), box.pid, node.makeRef())],
        ['an exit signal to a process of another node', (peer) => tuple(8, pidOf(peer.name), pidOf('ghost@nowhere'), a('x'))],
        ['a spawn request from a process of another node', () => tuple(29, node.makeRef(), pidOf('ghost@nowhere'),
          pidOf('ghost@nowhere'), tuple(a('calc'), a('add'), 0), [a('monitor')]), []],
      ];
      for (const [what, ctl, message] of foreign) {
        const peer = await fakeNode(node);
        peer.socket.write(control(ctl(peer), message));
        await closedWithin(peer, 3000, what);
        assert.match(logs.at(-1), /a process of another node/, what);
      }
      const peer = await fakeNode(node);
      for (let i = 1; i <= 3; i++) peer.socket.write(control(tuple(1, pidOf(peer.name, i), box.pid)));
      for (let i = 4; i <= 5; i++) peer.socket.write(control(tuple(19, pidOf(peer.name, i), box.pid, node.makeRef())));
      await eventually(() => box.links.length === 3, 'three links');
      assert.equal(node.stats().connections[0].held.linksAndMonitors, 5);
      peer.socket.write(control(tuple(1, pidOf(peer.name, 6), box.pid)));
      await closedWithin(peer, 3000, 'the sixth');
      assert.match(logs.at(-1), /hold 5 links and monitors here, the limit \(maxLinks\)$/);
      assert.equal(node.stats().limitHits.maxLinks, 1);
      // Everything the peer held went with it.
      await eventually(() => box.links.length === 0, 'links released');
      assert.deepEqual(node.stats().connections, []);
      const again = await fakeNode(node, peer.name);
      again.socket.write(control(tuple(1, pidOf(peer.name, 7), box.pid)));
      await eventually(() => box.links.length === 1, 'a new link from the same node');
      await stillServed(node);
    });

    test('the default 10,000 links and monitors of one peer take a few MB, all released when it goes', async (t) => {
      const { node } = await jsNode(t);
      const boxes = Array.from({ length: 10 }, () => node.process());
      const peer = await fakeNode(node);
      const before = heapAndBuffers();
      for (let i = 0; i < 5000; i++) {
        peer.socket.write(control(tuple(1, pidOf(peer.name, i + 1), boxes[i % 10].pid)));
        peer.socket.write(control(tuple(19, pidOf(peer.name, i + 1), boxes[i % 10].pid, node.makeRef())));
      }
      await eventually(() => node.stats().connections[0]?.held.linksAndMonitors === 10_000, 'all held');
      const held = heapAndBuffers() - before;
      assert.ok(held < 16e6, `${(held / 1e6).toFixed(1)} MB held`);
      peer.socket.write(control(tuple(1, pidOf(peer.name, 99_999), boxes[0].pid)));
      await closedWithin(peer, 3000, 'one more');
      await eventually(() => boxes.every((box) => box.queueLength === 500), 'an EXIT for every link');
      for (const box of boxes) while (box.queueLength > 0) await box.receive();
      assert.ok(boxes.every((box) => box.links.length === 0 && !box.closed));
      const left = heapAndBuffers() - before;
      assert.ok(left < 3e6, `${(left / 1e6).toFixed(1)} MB left`);
    });

    test('compressed terms are refused, at the top of a message and inside it, at once', async (t) => {
      const { node, logs } = await jsNode(t);
      // 4 GiB of zeros, as a compressed term declares them (the stream itself is short).
      const bomb = Buffer.concat([Buffer.from([131, 80]), u32(0xffffffff), zlib.deflateSync(Buffer.alloc(1 << 20))]);
      const nested = Buffer.concat([Buffer.from([131, 104, 2, 97, 1]), bomb.subarray(1)]);
      for (const [what, message] of [['at the top', bomb], ['inside a tuple', nested]]) {
        const peer = await fakeNode(node);
        const ctl = tuple(6, pidOf(peer.name), a(''), a('net_kernel'));
        const started = Date.now();
        peer.socket.write(packet([112], term(ctl), message));
        await closedWithin(peer, 3000, what);
        assert.ok(Date.now() - started < 2000, `${what}: ${Date.now() - started} ms`);
        assert.match(logs.at(-1), /the message does not decode: Compressed term refused/, what);
      }
      await stillServed(node);
    });

    test('a peer that never reads: send says false past highWaterMark, and the peer is dropped past maxUnsent', async (t) => {
      const { node, logs } = await jsNode(t, { highWaterMark: 64 * 1024, maxUnsent: 1024 * 1024 });
      const peer = await fakeNode(node);
      peer.socket.pause();
      const to = pidOf(peer.name);
      const message = Buffer.alloc(10_000, 1);
      let sent = 0;
      while (node.send(to, message)) sent += 1;
      assert.ok(sent >= 1, 'the first sends are below the mark');
      const drained = node.drained(peer.name);
      const down = new Promise((resolve) => node.once('nodedown', (...args) => resolve(args)));
      for (let i = 0; i < 5000 && node.nodes().length > 0; i++) {
        node.send(to, message);
        if (i % 50 === 0) await new Promise(setImmediate);
      }
      const [name, reason] = await down;
      assert.equal(name, peer.name);
      assert.match(reason, /the peer reads too slowly: \d+ bytes unsent, past the limit of 1048576/);
      assert.match(logs.at(-1), /reads too slowly/);
      assert.equal(node.stats().limitHits.maxUnsent, 1);
      await drained; // what waited for it is released too
    });

    test('a peer that reads again: drain, and drained() resolves', async (t) => {
      const { node } = await jsNode(t, { highWaterMark: 64 * 1024 });
      const peer = await fakeNode(node);
      peer.socket.pause();
      const to = pidOf(peer.name);
      // Until the system's buffers are full too and many times the mark
      // waits here (buffers the system grows later cannot take it all).
      const unsent = () => node.stats().connections[0].unsent;
      for (let round = 0; round < 200 && unsent() < 8 * 64 * 1024; round++) {
        while (unsent() < 8 * 64 * 1024) node.send(to, Buffer.alloc(10_000));
        await new Promise((resolve) => setTimeout(resolve, 100));
      }
      const drainEvent = new Promise((resolve) => node.once('drain', resolve));
      let settled = false;
      const drained = node.drained(peer.name).then(() => {
        settled = true;
      });
      await new Promise((resolve) => setTimeout(resolve, 100));
      assert.equal(settled, false, 'nothing drains while the peer reads nothing');
      peer.socket.resume();
      assert.equal(await drainEvent, peer.name);
      await drained;
      assert.equal(node.send(to, 1), true);
      assert.ok(node.stats().connections[0].bytesOut > 64 * 1024);
    });
  });

  describe('protocol faults close the connection once, with one rate-limited line', { skip: missing }, () => {
    test('a flood of unknown operations: one line, the connection dropped at the first', async (t) => {
      const { node, logs } = await jsNode(t);
      const peer = await fakeNode(node);
      const before = logs.length;
      peer.socket.write(Buffer.concat(Array.from({ length: 2000 }, () => control(tuple(99)))));
      await closedWithin(peer, 3000, 'dropped');
      await new Promise((resolve) => setTimeout(resolve, 50));
      assert.deepEqual(logs.slice(before).map((line) => /unknown operation 99/.test(line)), [true]);
      await stillServed(node);
    });

    test('handshakes: names over 255 bytes, TLS clients; refusals logged with the address, at most 20 a minute per host', async (t) => {
      const { node, logs } = await jsNode(t, { handshakeTimeout: 2000 });
      const long = await rawPeer(node);
      long.socket.write(sendName(`${'n'.repeat(250)}@localhost`));
      await closedWithin(long, 3000, 'a long name');
      assert.match(logs.at(-1), /^vantrel\/node \S+: refused a connection from 127\.0\.0\.1:\d+: the peer's name is 260 bytes long, past the 255 of a node name$/);
      const tls = await rawPeer(node);
      tls.socket.write(Buffer.from([0x16, 0x03, 0x01, 0x02, 0x00, 0x01, 0x00, 0x01, 0xfc, 0x03, 0x03]));
      await closedWithin(tls, 3000, 'a TLS client');
      assert.match(logs.at(-1), /refused a connection from 127\.0\.0\.1:\d+: not the distribution protocol \(TLS\?\)/);
      const before = logs.length;
      for (let i = 0; i < 30; i++) {
        const peer = await rawPeer(node);
        peer.socket.write('GET / HTTP/1.1\r\n\r\n');
        await closedWithin(peer, 3000, `HTTP ${i}`);
      }
      await new Promise((resolve) => setTimeout(resolve, 50));
      assert.equal(logs.length - before, 18, 'the 20 lines of the minute: two for the first peers, 18 for these');
      await stillServed(node);
    });

    test('the rate limit tells how many lines it held back once a new window opens', () => {
      const lines = [];
      let now = 0;
      const log = new RateLimitedLog((line) => lines.push(line), () => now);
      for (let i = 0; i < 25; i++) log.line(`line ${i}`, 'h');
      log.line('other host', 'k');
      log.line('not about a peer');
      assert.equal(lines.length, 22);
      assert.equal(log.suppressed, 5);
      now = 60_000;
      log.line('later', 'h');
      assert.equal(lines.at(-1), 'later (and 5 earlier lines about h suppressed)');
    });
  });

  describe('the handshake', { skip: missing }, () => {
    test('a stranger who keeps claiming the name being dialled cannot hold the dial past the handshake timeout', async (t) => {
      const { node } = await jsNode(t, { handshakeTimeout: 1500 });
      const greater = uniqueName('zz'); // greater than js...: claims of it are answered ok_simultaneous
      await listeningFake(t, greater); // EPMD knows it; it never answers
      const started = Date.now();
      const connecting = node.connect(greater);
      const hammering = (async () => {
        while (Date.now() - started < 2500) {
          const peer = await rawPeer(node);
          peer.socket.write(sendName(greater));
          await new Promise((resolve) => setTimeout(resolve, 50));
          peer.socket.destroy();
        }
      })();
      await assert.rejects(connecting, new RegExp(`no connection to ${greater} within 1500 ms`));
      const took = Date.now() - started;
      assert.ok(took < 2500, `settled after ${took} ms`);
      await hammering;
    });

    test('a stranger claiming the name being dialled does not stop the dial reaching the real node', async (t) => {
      const { node } = await jsNode(t, { handshakeTimeout: 3000 });
      const greater = uniqueName('zz');
      await listeningFake(t, greater, (socket) => {
        handshake(socket, 'accept', { name: greater, cookie: COOKIE, flags: OFFERED, creation: 1, timeout: 5000,
          decide: () => 'ok' }).catch(() => {});
      });
      const connecting = node.connect(greater);
      const claim = await rawPeer(node);
      claim.socket.write(sendName(greater));
      await connecting;
      assert.deepEqual(node.nodes(), [greater]);
      claim.socket.destroy();
    });

    test('a challenge handed back (reflected) is refused, both ways', async (t) => {
      const { node, logs } = await jsNode(t);
      const attacker = uniqueName('mallory');
      // The node's challenge, got by connecting to it as some name.
      const side = await rawPeer(node);
      side.socket.write(sendName(uniqueName('side')));
      await eventually(() => side.received.length >= 5 + 2 + 19, 'status and challenge');
      const nodesChallenge = side.received.readUInt32BE(5 + 2 + 9);
      // The node dials the attacker, who hands that challenge back as its own.
      const { first } = await listeningFake(t, attacker, (socket) => {
        socket.once('data', () => {
          socket.write(handshakeMessage(Buffer.from('sok')));
          const name = Buffer.from(attacker);
          socket.write(handshakeMessage(Buffer.from('N'), u64(OFFERED), u32(nodesChallenge), u32(1), u16(name.length), name));
        });
      });
      await assert.rejects(node.connect(attacker), /sent back a challenge this node issued \(a reflection\)/);
      await first;
      assert.deepEqual(node.nodes(), []);
      side.socket.destroy();
      assert.ok(logs.some((line) => line.includes('reflection')));
    });
  });

  describe("the node's own services", { skip: missing }, () => {
    test('exit signals, kill included, do not take calls and rpc away', async (t) => {
      const { node } = await jsNode(t);
      const box = node.register('box');
      const system = await systemPid(node);
      const peer = await fakeNode(node);
      peer.socket.write(control(tuple(8, pidOf(peer.name), system, a('kill'))));
      peer.socket.write(control(tuple(8, pidOf(peer.name), system, a('shutdown'))));
      box.exit(system, a('kill'));
      await new Promise((resolve) => setTimeout(resolve, 50));
      assert.ok((await systemPid(node)).equals(system), 'the same process answers calls');
      assert.deepEqual(node.nodes(), [peer.name]);
    });

    test('stats() and the diagnostics channels tell connections and limits', async (t) => {
      const events = [];
      const listeners = ['open', 'close', 'limit'].map((kind) => {
        const name = `vantrel:node:${kind === 'limit' ? 'limit' : `connection:${kind}`}`;
        const listener = (message) => events.push([kind, message]);
        diagnostics.subscribe(name, listener);
        return () => diagnostics.unsubscribe(name, listener);
      });
      t.after(() => listeners.forEach((unsubscribe) => unsubscribe()));
      const { node } = await jsNode(t, { maxLinks: 1 });
      const box = node.register('box');
      const peer = await fakeNode(node);
      peer.socket.write(control(tuple(2, a(''), box.pid), a('hi')));
      await box.receive({ timeout: 2000 });
      const [stats] = node.stats().connections;
      assert.equal(stats.node, peer.name);
      assert.match(stats.address, /^127\.0\.0\.1:\d+$/);
      assert.equal(stats.messagesIn, 1);
      assert.ok(stats.bytesIn > 20, `${stats.bytesIn} bytes in`);
      assert.deepEqual(node.stats().mailboxes.find((m) => m.name === 'box').queueLength, 0);
      peer.socket.write(control(tuple(1, pidOf(peer.name, 1), box.pid)));
      peer.socket.write(control(tuple(1, pidOf(peer.name, 2), box.pid)));
      await closedWithin(peer, 3000, 'past maxLinks');
      const mine = events.filter(([, message]) => message.node === node.name);
      assert.deepEqual(mine.map(([kind]) => kind), ['open', 'limit', 'close']);
      assert.equal(mine[1][1].limit, 'maxLinks');
      assert.equal(mine[2][1].limit, 'maxLinks');
      assert.equal(mine[0][1].peer, peer.name);
    });
  });
});
