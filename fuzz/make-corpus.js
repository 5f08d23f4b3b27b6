#!/usr/bin/env node
// Writes the JavaScript half of the decode fuzzer's seed corpus: what this
// module's own encode makes of varied values, plain and compressed. Each
// file is two mode bytes (see decode_fuzzer.cpp) and the term.
//   node fuzz/make-corpus.js [fuzz/corpus]
'use strict';

const fs = require('node:fs');
const path = require('node:path');
const { encode, atom, tuple, Pid, Port, Reference, ExportFun, LocalFun, BitString,
  ImproperList, Float } = require('..');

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
// Term values, written by exact encode, for exact mode (mode 0 4).
const node = atom('n@h');
const pid = new Pid(node, 5, 1, 2);
const exactValues = [
  atom('ok'), atom(''), atom('é'.repeat(255)), tuple(), tuple(atom('a'), 1, [tuple()]),
  new Float(10), new Float(-0), new Float(1e300), 1.5, 2 ** 53 - 1, -(2n ** 53n), 2n ** 64n,
  Buffer.from('bin'), Buffer.alloc(5000, 7), new BitString(Buffer.from([0xa5, 0xe0]), 11),
  new ImproperList([1, 2], atom('t')), new ImproperList([1], tuple(2)), pid,
  new Port(node, 7, 1), new Port(node, 2n ** 60n, 1), new Reference(node, 3, [1, 2, 3]),
  new ExportFun(atom('lists'), atom('map'), 2),
  new LocalFun({ module: atom('m'), arity: 1, uniq: Buffer.alloc(16, 9), index: 2, oldIndex: 3,
    oldUniq: 4, pid, free: [atom('x'), [1, 2]] }),
  { a: 1, b: [atom('c')] }, new Map([[1, 'one'], ['k', tuple()], [atom('a'), new Float(2)]]),
  Array.from({ length: 40 }, (_, i) => (i % 3 ? i * 1.5 : new Float(i))),
  [pid, pid, node, node, tuple(node, pid)],
];
for (const value of exactValues) {
  const plain = encode(value, { exact: true });
  write(0, plain, 4);
  if (plain.length > 8) write(0, encode(value, { exact: true, compress: true }), 4);
}
// Records of short tuples (nesting patterns built in one call), repeated
// so that their builder is made, plain and without helpers.
const tupleRecord = (i) => tuple(atom('user'), i, `n${i}`, tuple(atom('addr'), 'x', i), [i, i + 1]);
const tupleRecords = encode(Array.from({ length: 4 }, (_, i) => tupleRecord(i)));
write(0, tupleRecords);
write(0, tupleRecords, 1);
// Exact terms nested past any depth a recursive reading takes (exact mode
// reads them with frames on the heap), written byte by byte: a tuple chain,
// an iolist as Erlang builds one, maps nested in values and in keys, an
// improper list of lists, a deep term in a compressed term, and nested
// compressed terms with compressed: false (mode byte 1, bit 3).
const repeat = (times, ...bytes) => Buffer.alloc(times * bytes.length).fill(Buffer.from(bytes));
const term = (...parts) => Buffer.concat([Buffer.from([131]), ...parts.map((p) => Buffer.from(p))]);
const compressedTerm = (body) => {
  const head = Buffer.from([80, 0, 0, 0, 0]);
  head.writeUInt32BE(body.length, 1);
  return Buffer.concat([head, require('node:zlib').deflateSync(body)]);
};
write(0, term(repeat(12000, 104, 1), [97, 1]), 4);
write(0, term(repeat(4000, 108, 0, 0, 0, 2), [106], repeat(4000, 109, 0, 0, 0, 1, 49, 106)), 4);
write(0, term(repeat(3000, 116, 0, 0, 0, 1, 119, 1, 107), [97, 1]), 4);
write(0, term(repeat(3000, 116, 0, 0, 0, 1), [106], repeat(3000, 97, 1)), 4);
write(0, term(repeat(5000, 108, 0, 0, 0, 1, 106), [119, 1, 116]), 4);
write(0, term(compressedTerm(Buffer.concat([repeat(100000, 108, 0, 0, 0, 1), Buffer.from([106]), repeat(100000, 106)]))), 4);
const inner = compressedTerm(Buffer.from([104, 2, 97, 1, 97, 2]));
write(0, term([108, 0, 0, 0, 1], compressedTerm(Buffer.concat([Buffer.from([104, 1]), inner])), [106]), 4 | 8);
write(0, term([108, 0, 0, 0, 1], inner, [106]), 8);
console.log(`${n} JavaScript seeds in ${dir}`);
