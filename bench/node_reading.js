#!/usr/bin/env node
// node bench/node_reading.js: the JavaScript node's own work on messages
// from Erlang, with the distribution header and without it. An Erlang node
// sends the bench's small and 50 KB terms to a JavaScript node that agreed
// to the header, then to one that did not; the packet bodies are kept, and
// reading them again (FrameReader.read, then decodeMessage) is timed in
// this process, the two kinds of packet in interleaved rounds. A ratio is
// the rate with the header over the rate without it.
//
//   node bench/node_reading.js [--rounds N] [--time MS]
//
// Needs erl and epmd on PATH (EPMD is started if none is running).
'use strict';

const crypto = require('node:crypto');
const { encode } = require('..');
const { startNode } = require('../lib/node/index');
const { FrameReader, decodeMessage } = require('../lib/node/frames');
const { makeDatasets } = require('./datasets');
const { ensureEpmd, erl, uniqueName } = require('../test/erlang/nodes');

const MESSAGES = 5;

function parseArgs(argv) {
  const args = { rounds: 9, time: 300 };
  for (let i = 0; i < argv.length; i++) {
    if (argv[i] === '--rounds') args.rounds = Number(argv[++i]);
    else if (argv[i] === '--time') args.time = Number(argv[++i]);
  }
  return args;
}

/** The packet bodies a JS node reads while an Erlang node sends it `term` MESSAGES times. */
async function capture(term, distHeader, cookie) {
  const bodies = [];
  const { read } = FrameReader.prototype;
  FrameReader.prototype.read = function kept(body) {
    bodies.push(Buffer.from(body));
    return read.call(this, body);
  };
  const node = await startNode({ name: uniqueName('read'), cookie, output: null, distHeader });
  try {
    const sink = node.register('sink');
    const hex = encode(term, { exact: true }).toString('hex');
    erl(uniqueName('send'), cookie, `pong = net_adm:ping('${node.name}'),
      T = binary_to_term(binary:decode_hex(<<"${hex}">>)),
      [{sink, '${node.name}'} ! T || _ <- lists:seq(1, ${MESSAGES})],
      timer:sleep(500), halt().`);
    for (let i = 0; i < MESSAGES; i++) await sink.receive({ timeout: 10000 });
  } finally {
    FrameReader.prototype.read = read;
    await node.stop();
  }
  return bodies;
}

/** Reads of the last body per second, after the bodies before it filled a reader's atom cache. */
function readingRate(bodies, time) {
  const reader = new FrameReader({ maxHeld: 1 << 30 });
  for (const body of bodies) {
    const read = reader.read(body);
    if (read && read.message) decodeMessage(read.message);
  }
  const last = bodies.at(-1);
  let n = 0;
  const start = process.hrtime.bigint();
  const end = start + BigInt(time * 1e6);
  while (n < 8 || process.hrtime.bigint() < end) {
    decodeMessage(reader.read(last).message);
    n++;
  }
  return n / (Number(process.hrtime.bigint() - start) / 1e9);
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

async function main() {
  const args = parseArgs(process.argv.slice(2));
  const stopEpmd = await ensureEpmd();
  const cookie = crypto.randomBytes(8).toString('hex');
  try {
    console.log(`# vantrel/node reading: Node.js ${process.version}, ${args.rounds} rounds of ${args.time} ms, medians`);
    console.log('| term | header off /s | header on /s | on / off |');
    console.log('|---|---:|---:|---:|');
    for (const set of makeDatasets(['small', 'gateway'])) {
      const off = await capture(set.exact, false, cookie);
      const on = await capture(set.exact, true, cookie);
      const rates = { off: [], on: [] };
      for (let round = 0; round < args.rounds; round++) {
        const order = round % 2 ? ['on', 'off'] : ['off', 'on'];
        for (const kind of order) rates[kind].push(readingRate(kind === 'on' ? on : off, args.time));
      }
      const [a, b] = [median(rates.off), median(rates.on)];
      const size = encode(set.exact, { exact: true }).length;
      console.log(`| ${set.name} (${size} B) | ${Math.round(a).toLocaleString('en-US')} | ` +
        `${Math.round(b).toLocaleString('en-US')} | ${(b / a).toFixed(2)}× |`);
    }
  } finally {
    stopEpmd();
  }
}

main().catch((error) => {
  console.error(error);
  process.exitCode = 1;
});
