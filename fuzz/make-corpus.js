#!/usr/bin/env node
// Writes the JavaScript half of the decode fuzzer's seed corpus: what this
// module's own encode makes of varied values, plain and compressed. Each
// file is two mode bytes (see decode_fuzzer.cpp) and the term.
//   node fuzz/make-corpus.js [fuzz/corpus]
'use strict';

const fs = require('node:fs');
const path = require('node:path');
const { encode } = require('..');

const dir = path.resolve(process.argv[2] || path.join(__dirname, 'corpus'));
fs.mkdirSync(dir, { recursive: true });

const nested = (depth, leaf) => {
  let v = leaf;
  for (let i = 0; i < depth; i++) v = [v];
  return v;
};

const values = [
  undefined, null, true, false, 0, -0, 1, 255, 256, -1, 2 ** 31 - 1, -(2 ** 31), 2 ** 31,
  2 ** 32 - 1, 2 ** 32, 2 ** 53, -(2 ** 53), 0.1, -1.5, 1e21, 1e-7, 5e-324, Number.MAX_VALUE,
  NaN, Infinity, -Infinity,
  0n, 1n, -1n, 2n ** 64n, -(2n ** 64n), 2n ** 2040n, -(2n ** 2048n), 10n ** 100n,
  '', 'a', 'hello', 'café', '日本語', '😀', '\u0000', 'true', 'nil', '__proto__',
  '\ud800', 'x\udfffy', 'a'.repeat(300),
  [], [1, 2, 3], [[]], [null, undefined, true], ['a', ['b', ['c']]], new Array(5),
  Array.from({ length: 300 }, (_, i) => i),
  {}, { a: 1 }, { a: { b: { c: [1, 'x'] } } }, { 1: 'one', 2: 'two', x: 'ex' },
  { __proto__: null, __proto__x: 1 }, JSON.parse('{"__proto__": 5}'),
  Object.fromEntries(Array.from({ length: 40 }, (_, i) => [`k${i}`, i])),
  { big: 123456789012345678901234567890n, list: [1.5, -0, 'z'] },
  nested(100, 'leaf'), nested(254, []),
  { mixed: [1, 'two', { three: [3n] }, null, [[], {}]] },
];

let n = 0;
const write = (mode, bytes, environment = 0) => {
  const name = `js-${String(n++).padStart(4, '0')}`;
  fs.writeFileSync(path.join(dir, name), Buffer.concat([Buffer.from([mode, environment]), bytes]));
};

// Records that repeat their keys, so that maps are built by shape builders.
const records = Array.from({ length: 5 }, (_, i) => ({ id: i, name: `n${i}`, ok: i % 2 === 0 }));
values.push(records, [records, records], Array.from({ length: 40 }, (_, i) => i * 1.5));
// Wide records (builders of many parameters), and more distinct keys in one
// call than the key cache holds.
const wide = Array.from({ length: 3 },
  (_, i) => Object.fromEntries(Array.from({ length: 20 }, (_, k) => [`key${k}`, i * k])));
values.push(wide, Object.fromEntries(Array.from({ length: 4200 }, (_, i) => [`k${i}`, 1])));

for (const value of values) {
  const plain = encode(value);
  write(0, plain);
  if (plain.length > 8) write(0, encode(value, { compress: true }));
  if (typeof value === 'bigint') write(2, plain);
  if (Array.isArray(value) && value.length > 1) write(0, plain, 1); // without helpers
}
console.log(`${n} JavaScript seeds in ${dir}`);
