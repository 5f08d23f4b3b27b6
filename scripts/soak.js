#!/usr/bin/env node
// Soak run: a million mixed encode and decode calls, a good share of them
// failing (bad bytes, symbols, the nesting limit, throwing getters, map keys
// whose String() throws), printing the resident set size every 100,000
// calls (and the V8 heap after a full collection, when run with
// --expose-gc). Memory that the module failed to give back would show up as
// a resident size that keeps climbing after the warm-up; it should level off.
//
//   node --expose-gc scripts/soak.js [calls] [--max-growth-mb=N]
//
// Exits 1 when the resident size grew by more than N MiB (default 64)
// between the end of the warm-up (the first report) and the end.
'use strict';

const zlib = require('node:zlib');
const { decode, encode } = require('..');

const args = process.argv.slice(2);
const calls = Number(args.find((a) => /^\d+$/.test(a)) ?? 1000000);
const maxGrowth = Number((args.find((a) => a.startsWith('--max-growth-mb=')) ?? '=64').split('=')[1]);
const every = Math.max(1, Math.floor(calls / 10));

const term = (...bytes) => Buffer.from([131, ...bytes.flat()]);
const u32 = (n) => [(n >>> 24) & 255, (n >>> 16) & 255, (n >>> 8) & 255, n & 255];
const nested = (depth) => term(Array(depth).fill([104, 1]), 97, 1);

const record = {
  id: 12345, name: 'soak', tags: ['a', 'b', 'ç'], big: 2n ** 100n, ratio: 0.25,
  list: Array.from({ length: 50 }, (_, i) => ({ i, s: `item ${i}`, ok: i % 2 === 0 })),
};
const good = [encode(record), encode(record, { compress: true }), encode([1, -1, 2 ** 40, 'x']),
  term(103, 119, 3, 0x6e, 0x40, 0x68, u32(5), u32(1), 2), encode(nested254())];
const bad = [
  good[0].subarray(0, good[0].length - 3),          // cut short
  term(200, 1, 2), term(112, 0), term(77, 0),       // unknown and refused tags
  Buffer.from([130, 97, 1]), Buffer.alloc(0),       // version, empty
  term(108, u32(2), 97, 1, 97, 2, 97, 3),           // improper list
  term(110, 255, 0, 1, 2, 3),                       // big integer longer than the input
  term(105, u32(0xffffffff), 97, 1),                // huge tuple count
  Buffer.concat([term(80, u32(0xffffffff)), zlib.deflateSync(Buffer.from([97, 1]))]),  // 4 GiB declared
  Buffer.concat([term(80, u32(10)), zlib.deflateSync(Buffer.from([97, 1]))]),          // size mismatch
  term(116, u32(1), 116, u32(1), 109, u32(8), [...Buffer.from('toString')], 97, 1, 97, 2), // key String() throws
  term(103, 119, 1, 0x6e, u32(0x8000), u32(0), 0),  // pid id too large
];
const deep = nested(10000);

function nested254() {
  let v = 'bottom';
  for (let i = 0; i < 254; i++) v = [v];
  return v;
}

const cycle = { name: 'loop' };
cycle.self = cycle;
const throwing = { a: 1, get b() { throw new Error('getter'); } };
const badValues = [{ s: Symbol('x') }, [1, () => 2], cycle, throwing, [nested254()]];

let failures = 0;
function attempt(fn) {
  try { fn(); } catch { failures++; }
}

function step(i) {
  switch (i % 16) {
    case 0: case 1: case 2: return decode(good[i % good.length]);
    case 3: return decode(good[0], { bigintsAsStrings: true });
    case 4: case 5: return encode(record);
    case 6: return encode(record, { compress: true });
    case 7: return encode(decode(good[i % good.length]));
    case 8: case 9: case 10: return attempt(() => decode(bad[i % bad.length]));
    case 11: case 12: return attempt(() => encode(badValues[i % badValues.length]));
    case 13: return i % 1024 === 13 ? attempt(() => decode(deep)) : decode(good[2]);
    default: return encode([i, `n${i}`, i * 0.5]);
  }
}

const mib = (n) => (n / 1048576).toFixed(1);
function report(done, started) {
  let heap = '';
  if (global.gc) {
    global.gc();
    heap = `  heapUsed ${mib(process.memoryUsage().heapUsed).padStart(6)} MiB`;
  }
  const rss = process.memoryUsage.rss();
  const seconds = ((Date.now() - started) / 1000).toFixed(1);
  console.log(`${String(done).padStart(8)} calls  ${seconds.padStart(6)} s  rss ${mib(rss).padStart(7)} MiB${heap}`);
  return rss;
}

const started = Date.now();
const levels = [report(0, started)];
for (let i = 0; i < calls; i++) {
  step(i);
  if ((i + 1) % every === 0) levels.push(report(i + 1, started));
}
const afterWarmUp = levels[1] ?? levels[0];
const end = levels[levels.length - 1];
const growth = (end - afterWarmUp) / 1048576;
console.log(`start ${mib(levels[0])} MiB, after warm-up ${mib(afterWarmUp)} MiB, ` +
  `end ${mib(end)} MiB (${growth >= 0 ? '+' : ''}${growth.toFixed(1)} MiB since warm-up); ` +
  `${failures} of the calls threw, as they should`);
if (growth > maxGrowth) {
  console.error(`soak: resident size grew by ${growth.toFixed(1)} MiB after the warm-up ` +
    `(more than ${maxGrowth})`);
  process.exit(1);
}
