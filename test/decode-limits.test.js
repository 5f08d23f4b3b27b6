'use strict';
// What a decode may cost is bounded by its input: compressed terms at every
// level share one inflation budget, lists and maps longer than the host's
// arrays and objects take are refused, the heap is not filled to the point
// where the host stops the process, and no input can crowd later decodes
// out of the shape builders.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const path = require('node:path');
const zlib = require('node:zlib');
const { decode, encode } = require('..');
const { throwsMessage, u32 } = require('./helpers');

const root = path.resolve(__dirname, '..');

// Tag 80 around `body` (a term without its version byte).
const compressed = (body) => Buffer.concat([Buffer.from([80, ...u32(body.length)]),
  zlib.deflateSync(body, { level: 9 })]);
const top = (body) => Buffer.concat([Buffer.from([131]), body]);
const nils = (count) => Buffer.concat([Buffer.from([108, ...u32(count)]), Buffer.alloc(count, 106),
  Buffer.from([106])]);

test('compressed terms inside compressed terms share one budget', () => {
  // A binary of 4 MiB of zeros, compressed, repeated 256 times in a list,
  // compressed, then compressed again: a few hundred bytes declaring 1 GiB.
  const inner = compressed(Buffer.concat([Buffer.from([109, ...u32(4 << 20)]), Buffer.alloc(4 << 20)]));
  const list = Buffer.concat([Buffer.from([108, ...u32(256)]), ...Array(256).fill(inner), Buffer.from([106])]);
  const bomb = top(compressed(compressed(list)));
  assert.ok(bomb.length < 2000, `${bomb.length} bytes`);
  const started = process.hrtime.bigint();
  throwsMessage(() => decode(bomb), 'Failed to uncompress');
  assert.ok(process.hrtime.bigint() - started < 5_000_000_000n, 'refused before inflating it all');
  // A list of 91 million nils compressed twice (the budget refuses it), and
  // once (it is longer than an array may be).
  throwsMessage(() => decode(top(compressed(compressed(nils(91e6))))), 'Failed to uncompress');
  throwsMessage(() => decode(top(compressed(nils(91e6)))), 'List or tuple too long');
  // Nesting within the budget still decodes.
  const nested = top(compressed(Buffer.concat([Buffer.from([104, 2]), compressed(encode('x'.repeat(5000)).subarray(1)),
    compressed(encode([1, 2, 3]).subarray(1))])));
  assert.deepEqual(decode(nested), ['x'.repeat(5000), [1, 2, 3]]);
});

test('lists, tuples and maps longer than the host takes are refused before their items', () => {
  // The counts are past the limits and the inflated bytes could hold them.
  const longList = Buffer.concat([Buffer.from([108, ...u32(2 ** 26 + 1)]), Buffer.alloc(2 ** 26 + 1, 106)]);
  throwsMessage(() => decode(top(compressed(longList))), 'List or tuple too long');
  const longTuple = Buffer.concat([Buffer.from([105, ...u32(2 ** 26 + 1)]), Buffer.alloc(2 ** 26 + 1, 106)]);
  throwsMessage(() => decode(top(compressed(longTuple))), 'List or tuple too long');
  const bigMap = Buffer.concat([Buffer.from([116, ...u32(2 ** 24 + 1)]), Buffer.alloc(2 ** 25 + 2, 106)]);
  throwsMessage(() => decode(top(compressed(bigMap))), 'Map too large');
  // A count the input cannot hold is cut-short input, as before.
  throwsMessage(() => decode(Buffer.from([131, 108, 255, 255, 255, 255, 106])), 'BufferSizeMismatch');
});

test('a binary longer than the longest string is refused with the host status', () => {
  const { MAX_STRING_LENGTH } = require('node:buffer').constants;
  // Buffer.alloc takes zeroed pages that are never written: the gigabytes
  // below cost address space, not memory.
  const binaryOf = (length, prefix = []) => {
    const input = Buffer.alloc(6 + length);
    input.set([131, 109, ...u32(length), ...prefix]);
    return input;
  };
  // The host compares the byte count with its longest string before it
  // converts any UTF-8: one two-byte character, then zeros, is text of
  // MAX_STRING_LENGTH units, and fails as the all-ASCII binary does.
  throwsMessage(() => decode(binaryOf(MAX_STRING_LENGTH + 1)), 'generic_failure');
  throwsMessage(() => decode(binaryOf(MAX_STRING_LENGTH + 1, [0xc3, 0xa9])), 'generic_failure');
  // It takes no length above 2^31 - 1 at all.
  throwsMessage(() => decode(binaryOf(2 ** 31)), 'invalid_arg');
});

test('long lists and maps decode whole, element for element', () => {
  const list = Array.from({ length: 5000 }, (_, i) => (i % 7 === 0 ? { i } : i % 7 === 1 ? [i, 'x'] : i));
  assert.deepEqual(decode(encode(list)), list);
  // A run of numbers, then other terms: the numbers read so far are kept.
  const mixed = [...Array.from({ length: 3000 }, (_, i) => i * 0.5), 'then', ...Array.from({ length: 2000 }, (_, i) => [i])];
  assert.deepEqual(decode(encode(mixed)), mixed);
  const map = Object.fromEntries(Array.from({ length: 3000 }, (_, i) => [`k${i}`, i % 2 ? [i] : { v: i }]));
  const decoded = decode(encode(map));
  assert.deepEqual(decoded, map);
  assert.deepEqual(Object.keys(decoded), Object.keys(map));
});

test('a decode that would fill the heap stops with "Out of memory"', () => {
  // Three lists of four million nils, each nil a new array: more than a
  // 256 MiB heap holds.
  const body = Buffer.concat([Buffer.from([104, 3]), nils(4e6), nils(4e6), nils(4e6)]);
  const input = top(compressed(body)).toString('base64');
  const result = spawnSync(process.execPath, ['--max-old-space-size=256', '-e', `
    const { decode } = require(${JSON.stringify(root)});
    try { decode(Buffer.from(${JSON.stringify(input)}, 'base64')); console.log('decoded'); }
    catch (e) { console.log(e.message); }
    // The heap is usable again afterwards.
    console.log(decode(Buffer.from([131, 107, 0, 3, 1, 2, 3])).length);`],
  { encoding: 'utf8', env: process.env, timeout: 120000 });
  assert.equal(result.signal, null, result.stderr.slice(-2000));
  assert.equal(result.status, 0, result.stderr.slice(-2000));
  assert.deepEqual(result.stdout.trim().split('\n'), ['Out of memory', '3']);
});

// Whether objects came from a shape builder: those share one map, which
// differs from that of objects whose properties were defined one by one.
function shapeChild(source) {
  const result = spawnSync(process.execPath, ['--allow-natives-syntax', '-e', `
    const { decode, encode } = require(${JSON.stringify(root)});
    const same = (a, b) => %HaveSameMap(a, b);
    ${source}`], { encoding: 'utf8', env: process.env, timeout: 120000 });
  assert.equal(result.status, 0, result.stderr.slice(-3000));
  return JSON.parse(result.stdout.trim().split('\n').pop());
}

test('no input crowds repeated maps out of their shape builders', () => {
  const report = shapeChild(`
    let key = 0;
    const distinct = () => Array.from({ length: 512 }, () => ({ ['p' + key++]: 1 }));
    const flood = () => { const maps = distinct(); return encode([...maps, ...maps]); };
    // First a message of maps that each have keys of their own, then records.
    decode(encode(distinct()));
    const records = encode(Array.from({ length: 20 }, (_, i) => ({ id: i, name: 'n' + i, tags: [i] })));
    const warm = decode(records);
    const defined = warm[0], built = warm[19];
    // Then floods of maps seen twice each, between the records.
    let firstBuilt = 0;
    for (let round = 0; round < 30; round++) {
      const poison = flood();
      for (let i = 0; i < 10; i++) decode(poison);
      if (same(decode(records)[0], built)) firstBuilt++;
    }
    console.log(JSON.stringify({ distinct: !same(defined, built), firstBuilt,
      builtAfterFirst: same(warm[1], built) }));`);
  assert.equal(report.distinct, true, 'the records got no builder after the first message');
  assert.equal(report.builtAfterFirst, true, 'the second record was not built by its builder');
  assert.equal(report.firstBuilt, 30, 'the records lost their builder to the flood');
});

test('a builder that could not be compiled deep in the stack is compiled later', () => {
  // Records at the bottom of thousands of nested lists: the decode's own
  // frames leave JavaScript no stack there, so their builder cannot be
  // compiled. (The deepest the decode takes: frames are larger in the
  // sanitizer build.)
  const report = shapeChild(`
    const records = encode(Array.from({ length: 20 }, (_, i) => ({ a: i, b: 'x' })));
    const nest = (depth) => Buffer.concat([Buffer.from([131]), ...Array(depth).fill(Buffer.from([108, 0, 0, 0, 1])),
      records.subarray(1), Buffer.alloc(depth, 106)]);
    let deep, depth;
    for (depth of [6000, 4000, 2500]) {
      try { deep = decode(nest(depth)); break; } catch (e) { if (e.message !== 'Reached nesting limit') throw e; }
    }
    for (let i = 0; i < depth; i++) deep = deep[0];
    const later = decode(records);
    console.log(JSON.stringify({ deepDefined: same(deep[0], deep[19]),
      laterBuilt: !same(later[0], deep[0]) && same(later[0], later[19]) }));`);
  assert.equal(report.deepDefined, true, 'the compile did not fail deep in the stack');
  assert.equal(report.laterBuilt, true, 'the builder was not compiled later');
});
