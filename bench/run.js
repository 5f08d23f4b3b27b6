#!/usr/bin/env node
// npm run bench: decode and encode throughput of vantrel against JSON,
// v8.serialize and msgpackr on the same values, in one process, rounds
// interleaved after a warm-up. Prints median ops/s, MB/s and vantrel's ratio
// to each peer, then vantrel's exact mapping against its default one, then
// the memory side (in a child process with --expose-gc). With --node, then
// bench/node.js: a JavaScript node's messages against Erlang's own.
//
//   node bench/run.js [--rounds N] [--time MS] [--only a,b] [--smoke] [--no-memory] [--node]
'use strict';

const { spawnSync } = require('node:child_process');
const v8 = require('node:v8');
const path = require('node:path');
const { Packr } = require('msgpackr');
const vantrel = require('..');
const { makeDatasets } = require('./datasets');

function parseArgs(argv) {
  const args = { rounds: 7, time: 120, only: null, smoke: false, memory: true };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    if (a === '--rounds') args.rounds = Number(argv[++i]);
    else if (a === '--time') args.time = Number(argv[++i]);
    else if (a === '--only') args.only = argv[++i].split(',');
    else if (a === '--smoke') args.smoke = true;
    else if (a === '--no-memory') args.memory = false;
    else if (a === '--node') args.node = true;
    else if (a === '--memory-child') args.memoryChild = true;
  }
  if (args.smoke) Object.assign(args, { rounds: 1, time: 2, memory: false });
  return args;
}

const packr = new Packr({ useRecords: false });
const EXACT = { exact: true };

// Each codec: how it encodes a value, and how it decodes its own bytes.
const CODECS = {
  vantrel: { encode: (v) => vantrel.encode(v), decode: (b) => vantrel.decode(b) },
  'JSON (Buffer)': {
    encode: (v) => Buffer.from(JSON.stringify(v)), decode: (b) => JSON.parse(b.toString()),
  },
  'JSON (string)': { encode: (v) => JSON.stringify(v), decode: (s) => JSON.parse(s) },
  v8: { encode: (v) => v8.serialize(v), decode: (b) => v8.deserialize(b) },
  msgpackr: { encode: (v) => packr.pack(v), decode: (b) => packr.unpack(b) },
  // Its own value (records as tagged tuples); it decodes to Buffers, atoms
  // and tuples.
  'vantrel exact': {
    encode: (v) => vantrel.encode(v, EXACT), decode: (b) => vantrel.decode(b, EXACT), exact: true,
  },
};
const PEERS = Object.keys(CODECS).filter((codec) => codec !== 'vantrel' && codec !== 'vantrel exact');

const byteLength = (x) => (typeof x === 'string' ? Buffer.byteLength(x) : x.length);

// Ops per second of fn over about `ms` milliseconds, and at least 8 calls.
// Each measurement starts from a collected heap, so no codec pays for the
// garbage another left behind.
function measure(fn, ms) {
  if (typeof global.gc === 'function') global.gc();
  let ops = 0;
  let sink;
  const start = process.hrtime.bigint();
  const deadline = start + BigInt(Math.round(ms * 1e6));
  let now = start;
  do {
    sink = fn();
    ops++;
    if ((ops & 3) === 0 || ms > 50) now = process.hrtime.bigint();
  } while (now < deadline || ops < 8);
  now = process.hrtime.bigint();
  if (sink === Symbol.for('never')) console.log(sink);
  return ops / (Number(now - start) / 1e9);
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

function prepare(datasets) {
  return datasets.map(({ name, value, exact }) => {
    const inputs = {};
    for (const [codec, c] of Object.entries(CODECS)) inputs[codec] = c.encode(c.exact ? exact : value);
    return { name, value, exact, inputs };
  });
}

function runRounds(prepared, args) {
  const samples = new Map();
  const key = (d, dir, codec) => `${d}\u0000${dir}\u0000${codec}`;
  const jobs = [];
  for (const d of prepared) {
    for (const [codec, c] of Object.entries(CODECS)) {
      jobs.push({ d, dir: 'decode', codec, fn: () => c.decode(d.inputs[codec]) });
      const value = c.exact ? d.exact : d.value;
      jobs.push({ d, dir: 'encode', codec, fn: () => c.encode(value) });
    }
    // encodeInto, into one Buffer kept for the whole run.
    const slab = Buffer.alloc(d.inputs.vantrel.length);
    jobs.push({ d, dir: 'encodeInto', codec: 'vantrel', fn: () => vantrel.encodeInto(d.value, slab) });
  }
  for (const job of jobs) measure(job.fn, Math.min(args.time, 100));  // warm-up
  for (let round = 0; round < args.rounds; round++) {
    for (const job of jobs) {
      const k = key(job.d.name, job.dir, job.codec);
      if (!samples.has(k)) samples.set(k, []);
      samples.get(k).push(measure(job.fn, args.time));
    }
  }
  return (d, dir, codec) => median(samples.get(key(d, dir, codec)));
}

function fmt(n, digits = 0) {
  return n >= 100 ? Math.round(n).toLocaleString('en-US') : n.toFixed(digits || 2);
}

function report(prepared, opsOf) {
  const lines = [];
  for (const d of prepared) {
    lines.push(`\n### ${d.name} (vantrel term: ${fmt(d.inputs.vantrel.length)} bytes)\n`);
    lines.push('| direction | codec | ops/s | MB/s | vantrel ratio |');
    lines.push('|---|---|---:|---:|---:|');
    for (const dir of ['decode', 'encode']) {
      const mine = opsOf(d.name, dir, 'vantrel');
      for (const codec of ['vantrel', ...PEERS]) {
        const ops = opsOf(d.name, dir, codec);
        const mbs = (ops * byteLength(d.inputs[codec])) / 1e6;
        const ratio = codec === 'vantrel' ? '' : `${(mine / ops).toFixed(2)}×`;
        lines.push(`| ${dir} | ${codec} | ${fmt(ops)} | ${fmt(mbs, 1)} | ${ratio} |`);
      }
    }
  }
  lines.push('\n### encodeInto: the term written into one Buffer kept for the run\n');
  lines.push('| dataset | ops/s | vs encode | vs JSON (Buffer) | vs msgpackr |');
  lines.push('|---|---:|---:|---:|---:|');
  for (const d of prepared) {
    const into = opsOf(d.name, 'encodeInto', 'vantrel');
    const vs = (codec) => `${(into / opsOf(d.name, 'encode', codec)).toFixed(2)}×`;
    lines.push(`| ${d.name} | ${fmt(into)} | ${vs('vantrel')} | ${vs('JSON (Buffer)')} | ${vs('msgpackr')} |`);
  }
  lines.push('\n### exact mapping: its time per call over the default mapping\'s\n');
  lines.push('| dataset | exact term bytes | decode | encode |');
  lines.push('|---|---:|---:|---:|');
  for (const d of prepared) {
    const slower = (dir) => `${(opsOf(d.name, dir, 'vantrel') / opsOf(d.name, dir, 'vantrel exact')).toFixed(2)}×`;
    lines.push(`| ${d.name} | ${fmt(d.inputs['vantrel exact'].length)} | ${slower('decode')} | ${slower('encode')} |`);
  }
  return lines.join('\n');
}

// Resident memory after 1000 decodes of each large set, and what is still
// retained once the results are garbage.
function memoryChild() {
  const mb = (n) => (n / 1048576).toFixed(1);
  const lines = ['\n### memory (1000 decodes each)\n',
    '| dataset | RSS before | RSS after | heap used after GC, before → after |',
    '|---|---:|---:|---:|'];
  for (const { name, value } of makeDatasets(['gateway', 'numbers', 'strings', 'records',
    'bigString'])) {
    const input = vantrel.encode(value);
    global.gc();
    const before = process.memoryUsage();
    let last;
    for (let i = 0; i < 1000; i++) last = vantrel.decode(input);
    const after = process.memoryUsage();
    last = null;
    global.gc();
    const settled = process.memoryUsage();
    lines.push(`| ${name} | ${mb(before.rss)} MB | ${mb(after.rss)} MB | ` +
      `${mb(before.heapUsed)} → ${mb(settled.heapUsed)} MB |`);
    if (last === 1) console.log(last);
  }
  console.log(lines.join('\n'));
}

function main() {
  if (typeof global.gc !== 'function') {
    const child = spawnSync(process.execPath, ['--expose-gc', __filename, ...process.argv.slice(2)],
      { stdio: 'inherit' });
    process.exit(child.status ?? 1);
  }
  const args = parseArgs(process.argv.slice(2));
  if (args.memoryChild) return memoryChild();
  const names = args.only ?? (args.smoke ? ['small', 'records'] : undefined);
  const prepared = prepare(makeDatasets(names));
  console.log(`# vantrel benchmark: Node.js ${process.version}, ${args.rounds} rounds of ` +
    `${args.time} ms per measurement, medians`);
  const opsOf = runRounds(prepared, args);
  console.log(report(prepared, opsOf));
  if (args.memory) {
    const child = spawnSync(process.execPath, ['--expose-gc', __filename, '--memory-child'],
      { stdio: 'inherit' });
    if (child.status !== 0) process.exit(child.status ?? 1);
  }
  if (args.node) {
    console.log('');
    const child = spawnSync(process.execPath, [path.join(__dirname, 'node.js'), ...(args.smoke ? ['--smoke'] : [])],
      { stdio: 'inherit' });
    if (child.status !== 0) process.exit(child.status ?? 1);
  }
}

main();
