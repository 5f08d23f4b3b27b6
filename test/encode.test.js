'use strict';
// encode: the bytes written for every kind of value, the refusals, the
// nesting limit, values that change while they are walked, the compressed
// frame, and failed calls that held memory.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const path = require('node:path');
const util = require('node:util');
const zlib = require('node:zlib');
const { decode, encode, pack, encodeInto, packInto } = require('..');
const { term, u32, throwsMessage, smallAtom, binary } = require('./helpers');

const NIL = smallAtom('nil');

// The encoded bytes of `value`; pack, the second name, must agree, and so
// must encodeInto and packInto, which write them between untouched bytes.
function bytes(value, options) {
  const out = encode(value, options);
  assert.ok(Buffer.isBuffer(out));
  assert.deepEqual(pack(value, options), out);
  for (const into of [encodeInto, packInto]) {
    const target = Buffer.alloc(out.length + 5, 0xee);
    assert.equal(into(value, target, 2, options), out.length);
    assert.deepEqual(target.subarray(2, 2 + out.length), out);
    assert.deepEqual([...target.subarray(0, 2), ...target.subarray(2 + out.length)], [0xee, 0xee, 0xee, 0xee, 0xee]);
  }
  return out;
}

// Expected float term: tag 70 and the IEEE-754 double, big-endian.
function float(d) {
  const b = Buffer.alloc(8);
  b.writeDoubleBE(d);
  return [70, ...b];
}

// Magnitude bytes of |n|, least significant first.
function digitsOf(n) {
  const digits = [];
  for (let m = n < 0n ? -n : n; m > 0n; m >>= 8n) digits.push(Number(m & 255n));
  return digits;
}

function nestArrays(count, innermost) {
  let value = innermost;
  for (let i = 1; i < count; i++) value = [value];
  return value;
}

function nestObjects(count, innermost) {
  let value = innermost;
  for (let i = 1; i < count; i++) value = { a: value };
  return value;
}

test('undefined, null and booleans are atoms; no argument is nil', () => {
  assert.deepEqual(bytes(undefined), term(NIL));
  assert.deepEqual(bytes(null), term(119, 3, 110, 105, 108));
  assert.deepEqual(bytes(true), term(119, 4, 116, 114, 117, 101));
  assert.deepEqual(bytes(false), term(119, 5, 102, 97, 108, 115, 101));
  assert.deepEqual(encode(), term(NIL));
  assert.deepEqual(pack(), term(NIL));
});

test('numbers: small integer, integer, four-byte big integer or float', () => {
  const cases = [
    [0, [97, 0]],
    [-0, [97, 0]],
    [7, [97, 7]],
    [255, [97, 255]],
    [256, [98, 0, 0, 1, 0]],
    [-1, [98, 255, 255, 255, 255]],
    [-256, [98, 255, 255, 255, 0]],
    [-2147483648, [98, 128, 0, 0, 0]],
    [2147483647, [98, 127, 255, 255, 255]],
    [2147483648, [110, 4, 0, 0, 0, 0, 128]],
    [2147483648 + 258, [110, 4, 0, 2, 1, 0, 128]],
    [4294967295, [110, 4, 0, 255, 255, 255, 255]],
    [4294967296, [70, 65, 240, 0, 0, 0, 0, 0, 0]],
    [-2147483649, [70, 193, 224, 0, 0, 0, 32, 0, 0]],
    [1.5, [70, 63, 248, 0, 0, 0, 0, 0, 0]],
    [-0.5, float(-0.5)],
    [2147483647.5, float(2147483647.5)],
    [4294967294.5, float(4294967294.5)],
    [-2147483648.5, float(-2147483648.5)],
    [Number.MAX_SAFE_INTEGER, float(Number.MAX_SAFE_INTEGER)],
    [Number.MIN_VALUE, [70, 0, 0, 0, 0, 0, 0, 0, 1]],
    [Infinity, [70, 127, 240, 0, 0, 0, 0, 0, 0]],
    [-Infinity, [70, 255, 240, 0, 0, 0, 0, 0, 0]],
  ];
  for (const [value, expected] of cases) {
    assert.deepEqual(bytes(value), term(expected), `${value}`);
  }
  // NaN is written with the host's own NaN bits.
  const nanBits = Buffer.from(new Float64Array([NaN]).buffer).reverse();
  assert.deepEqual(bytes(NaN), term(70, [...nanBits]));
});

test('strings are binaries of their UTF-8 bytes', () => {
  const cases = [
    ['', [109, 0, 0, 0, 0]],
    ['a', [109, 0, 0, 0, 1, 97]],
    ['é', [109, 0, 0, 0, 2, 195, 169]],
    ['€', [109, 0, 0, 0, 3, 226, 130, 172]],
    ['😀', [109, 0, 0, 0, 4, 240, 159, 152, 128]],
    ['\0', [109, 0, 0, 0, 1, 0]],
    // Lone surrogates become U+FFFD.
    ['\ud800', [109, 0, 0, 0, 3, 239, 191, 189]],
    ['a\udc00b', [109, 0, 0, 0, 5, 97, 239, 191, 189, 98]],
  ];
  for (const [text, expected] of cases) {
    assert.deepEqual(bytes(text), term(expected), JSON.stringify(text));
  }
  // Whatever the text, the bytes are the ones Buffer.from writes.
  for (const text of ['\udbff', '\udfff\ud800', 'x\ud83d', '\ud83dx\ude00', '😀\ud800😀',
    'mixed é € 😀 \u0301']) {
    const utf8 = Buffer.from(text, 'utf8');
    assert.deepEqual(bytes(text), term(109, u32(utf8.length), [...utf8]), JSON.stringify(text));
  }
});

// Long text is converted by the module (short text by the host); the
// bytes must be what the host writes, whatever the mix of widths.
test('long mixed text, lone surrogates included, is the bytes Buffer.from writes', () => {
  const pieces = ['a', 'word ', 'é', 'Ж', '߿', 'ࠀ', '世', '\uffff', '😀', '\ud83d', '\ude00', '\ue000'];
  let seed = 7;
  const next = () => (seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648;
  for (let round = 0; round < 200; round++) {
    let text = '';
    const length = 257 + Math.floor(next() * 3000);
    while (text.length < length) text += pieces[Math.floor(next() * pieces.length)];
    const utf8 = Buffer.from(text, 'utf8');
    assert.deepEqual(encode(text), Buffer.from(term(109, u32(utf8.length), [...utf8])), `round ${round}`);
  }
});

test('long strings and many elements grow the output exactly', () => {
  for (const text of ['x'.repeat(4091), 'x'.repeat(4092), 'é€😀'.repeat(1500),
    'a'.repeat(300000)]) {
    const utf8 = Buffer.from(text);
    assert.deepEqual(bytes(text), term(109, u32(utf8.length), [...utf8]));
  }
  // Growth across thousands of small writes.
  const list = Array.from({ length: 3000 }, (_, i) => `s${i}`);
  const expected = term(108, u32(list.length), list.map(binary), 106);
  assert.ok(expected.length > 16384);
  assert.deepEqual(bytes(list), expected);
  // Text the walk hands over in many pieces: every string in its place.
  const many = Array.from({ length: 60000 }, (_, i) => `é${i}`.repeat(1 + (i % 3)));
  const utf8 = many.map((s) => Buffer.from(s));
  assert.deepEqual(encode(many), Buffer.concat([Buffer.from([131, 108, ...u32(many.length)]),
    ...utf8.flatMap((b) => [Buffer.from([109, ...u32(b.length)]), b]), Buffer.from([106])]));
});

test('arrays are proper lists; holes are nil', () => {
  assert.deepEqual(bytes([]), term(108, 0, 0, 0, 0, 106));
  assert.deepEqual(bytes([1, 2]), term(108, 0, 0, 0, 2, 97, 1, 97, 2, 106));
  assert.deepEqual(bytes([[], ['a'], null]),
    term(108, u32(3), 108, u32(0), 106, 108, u32(1), binary('a'), 106, NIL, 106));
  // eslint-disable-next-line no-sparse-arrays
  assert.deepEqual(bytes([1, , 3]), term(108, u32(3), 97, 1, NIL, 97, 3, 106));
  assert.deepEqual(bytes(new Array(2)), term(108, u32(2), NIL, NIL, 106));
  // Properties other than the elements are not written.
  const tagged = [1];
  tagged.extra = 2;
  assert.deepEqual(bytes(tagged), term(108, u32(1), 97, 1, 106));

  const sparse = [];
  sparse[100000] = 1;
  const out = bytes(sparse);
  assert.equal(out.length, 1 + 5 + 100000 * NIL.flat().length + 2 + 1);
  assert.deepEqual(out.subarray(0, 6), term(108, u32(100001)));
  assert.deepEqual([...out.subarray(6, 11)], NIL.flat());
  assert.deepEqual([...out.subarray(out.length - 8)], [...NIL.flat(), 97, 1, 106]);
});

test('objects are maps of their own string-keyed properties', () => {
  assert.deepEqual(bytes({}), term(116, 0, 0, 0, 0));
  assert.deepEqual(bytes({ a: 1 }), term(116, 0, 0, 0, 1, 109, 0, 0, 0, 1, 97, 97, 1));
  assert.deepEqual(bytes({ 1: true }), term(116, 0, 0, 0, 1, 97, 1, 119, 4, 116, 114, 117, 101));
  // Integer-like keys first in ascending order, then the rest in insertion
  // order; keys that are not array indices stay strings.
  assert.deepEqual(bytes({ b: 1, 300: 2, a: 3, 1: 4, '-1': 5, 1.5: 6, '01': 7 }),
    term(116, u32(7), 97, 1, 97, 4, 98, u32(300), 97, 2, binary('b'), 97, 1,
      binary('a'), 97, 3, binary('-1'), 97, 5, binary('1.5'), 97, 6, binary('01'), 97, 7));
  // The largest index is written like the number it is; one more is a name.
  assert.deepEqual(bytes({ 4294967294: null }), term(116, u32(1),
    110, 4, 0, 254, 255, 255, 255, NIL));
  assert.deepEqual(bytes({ 4294967295: null }), term(116, u32(1), binary('4294967295'), NIL));
  assert.deepEqual(bytes({ a: { b: [null] } }),
    term(116, u32(1), binary('a'), 116, u32(1), binary('b'), 108, u32(1), NIL, 106));
});

test('object keys: non-enumerable written, symbols and inherited left out', () => {
  const object = Object.create({ inherited: 1 });
  object.shown = 1;
  Object.defineProperty(object, 'hidden', { value: 2, enumerable: false });
  object[Symbol('s')] = 3;
  Object.defineProperty(object, Symbol('t'), { value: 4, enumerable: false });
  assert.deepEqual(bytes(object),
    term(116, u32(2), binary('shown'), 97, 1, binary('hidden'), 97, 2));
  // A symbol value under a symbol key is never reached.
  assert.deepEqual(bytes({ [Symbol('k')]: Symbol('v') }), term(116, u32(0)));
  // A getter is called for its value.
  assert.deepEqual(bytes({ get g() { return 'v'; } }),
    term(116, u32(1), binary('g'), binary('v')));
  // A class instance: its fields, not its prototype's methods.
  class Point {
    constructor() { this.x = 1; }
    norm() { return 0; }
  }
  assert.deepEqual(bytes(new Point()), term(116, u32(1), binary('x'), 97, 1));
  assert.deepEqual(bytes(Object.create(null)), term(116, u32(0)));
});

test('dates, maps, typed arrays, buffers and boxed strings take the object path', () => {
  assert.deepEqual(bytes(new Date(0)), term(116, u32(0)));
  assert.deepEqual(bytes(new Map([[1, 2]])), term(116, u32(0)));
  assert.deepEqual(bytes(new Set([1])), term(116, u32(0)));
  assert.deepEqual(bytes(/x/g), term(116, u32(1), binary('lastIndex'), 97, 0));
  assert.deepEqual(bytes(Buffer.from([7, 200])), term(116, 0, 0, 0, 2, 97, 0, 97, 7, 97, 1, 97, 200));
  assert.deepEqual(bytes(new Uint16Array([1, 300])),
    term(116, u32(2), 97, 0, 97, 1, 97, 1, 98, u32(300)));
  assert.deepEqual(bytes(new Float64Array([0.5])), term(116, u32(1), 97, 0, float(0.5)));
  // The index keys, then the non-enumerable own "length".
  assert.deepEqual(bytes(new String('ab')), term(116, u32(3), 97, 0, binary('a'), 97, 1,
    binary('b'), binary('length'), 97, 2));
});

test('big integers: small or large big integer, sign byte, little-endian magnitude', () => {
  const cases = [
    [0n, [110, 0, 0]],
    [1n, [110, 1, 0, 1]],
    [-1n, [110, 1, 1, 1]],
    [255n, [110, 1, 0, 255]],
    [256n, [110, 2, 0, 0, 1]],
    [-256n, [110, 2, 1, 0, 1]],
    [2n ** 64n - 1n, [110, 8, 0, Array(8).fill(255)]],
    [2n ** 64n, [110, 9, 0, Array(8).fill(0), 1]],
    [-(2n ** 63n), [110, 8, 1, Array(7).fill(0), 128]],
    [2n ** 2039n, [110, 255, 0, Array(254).fill(0), 128]],
    [2n ** 2040n - 1n, [110, 255, 0, Array(255).fill(255)]],
    [2n ** 2040n, [111, 0, 0, 1, 0, 0, Array(255).fill(0), 1]],
    [-(2n ** 2040n), [111, 0, 0, 1, 0, 1, Array(255).fill(0), 1]],
  ];
  for (const [value, expected] of cases) {
    assert.deepEqual(bytes(value), term(expected), `${value}`);
  }
  for (const value of [3n ** 2000n, -(7n ** 5000n), -(2n ** 65535n)]) {
    const digits = digitsOf(value);
    assert.ok(digits.length > 255);
    assert.deepEqual(bytes(value), term(111, u32(digits.length), value < 0n ? 1 : 0, digits));
  }
  assert.deepEqual(bytes([0n, -0n]), term(108, u32(2), 110, 0, 0, 110, 0, 0, 106));
});

test('symbols and functions are refused wherever they are', () => {
  const symbol = Symbol('s');
  const cases = [
    [symbol, 'Symbols are not supported'],
    [Symbol.iterator, 'Symbols are not supported'],
    [[1, 'two', symbol], 'Symbols are not supported'],
    [{ a: 'x'.repeat(10000), b: [{ c: symbol }] }, 'Symbols are not supported'],
    [() => 1, 'Functions are not supported'],
    [class {}, 'Functions are not supported'],
    [async function* gen() {}, 'Functions are not supported'],
    [[[[Math.max]]], 'Functions are not supported'],
    [{ f() {} }, 'Functions are not supported'],
    [nestArrays(254, symbol), 'Symbols are not supported'],
  ];
  for (const [value, message] of cases) {
    for (const options of [undefined, { compress: true }]) {
      throwsMessage(() => encode(value, options), message);
      throwsMessage(() => pack(value, options), message);
    }
  }
});

test('nesting: values may sit at depths 0 to 254', () => {
  const limit = 'Reached nesting limit';
  // 255 lists, the innermost empty, at depth 254.
  const deepest = nestArrays(255, []);
  const out = bytes(deepest);
  assert.deepEqual(out, term(Array(254).fill([108, 0, 0, 0, 1]), 108, u32(0), 106,
    Array(254).fill(106)));
  assert.deepEqual(bytes(deepest, { compress: true }).subarray(0, 6), term(80, u32(255 * 6)));
  // An element inside the 255th list would sit at depth 255.
  for (const leaf of [1, null, 'x', []]) {
    throwsMessage(() => encode(nestArrays(255, [leaf])), limit);
  }
  throwsMessage(() => encode(nestArrays(256, [])), limit);
  throwsMessage(() => encode(nestArrays(256, []), { compress: true }), limit);

  // A map's keys and values sit one deeper than the map.
  assert.equal(bytes(nestObjects(255, {})).length, 1 + 254 * 11 + 5);
  assert.equal(bytes(nestObjects(254, { a: 1 })).length, 1 + 254 * 11 + 2);
  throwsMessage(() => encode(nestObjects(255, { a: 1 })), limit);
  throwsMessage(() => encode(nestObjects(255, { [Symbol('k')]: 1, a: 1 })), limit);
  throwsMessage(() => encode(nestObjects(256, {})), limit);

  // Mixed lists and maps count alike.
  let mixed = [];
  for (let i = 1; i < 255; i++) mixed = i % 2 ? { k: mixed } : [mixed];
  assert.deepEqual(decode(encode(mixed)), mixed);
  throwsMessage(() => encode([mixed]), limit);
});

test('cycles end at the nesting limit', () => {
  const object = { name: 'loop' };
  object.self = object;
  const list = [1];
  list.push(list);
  for (const value of [object, list, { a: [object] }]) {
    throwsMessage(() => encode(value), 'Reached nesting limit');
    throwsMessage(() => encode(value, { compress: true }), 'Reached nesting limit');
  }
});

test('a throwing getter passes its exception through', () => {
  const boom = new Error('boom');
  const thrower = { get bad() { throw boom; } };
  const element = [1, 2];
  Object.defineProperty(element, 1, { get() { throw boom; } });
  const primitive = { get bad() { throw 42; } };  // eslint-disable-line no-throw-literal
  for (const options of [undefined, { compress: true }]) {
    for (const value of [thrower, element, { deep: [1, thrower] }, [element]]) {
      assert.throws(() => encode(value, options), (e) => e === boom);
    }
    assert.throws(() => encode(primitive, options), (e) => e === 42);
  }
});

test('values changed while they are walked', () => {
  // Keys are read before any value: a key deleted by an earlier getter is
  // still written, with nil; keys added are not written.
  const shrinking = {
    get a() { delete this.b; return 'a'; },
    b: 2,
  };
  assert.deepEqual(encode(shrinking),
    term(116, u32(2), binary('a'), binary('a'), binary('b'), NIL));
  const growing = {
    get a() { this.later = 1; this[0] = 2; return 1; },
    b: 2,
  };
  assert.deepEqual(encode(growing), term(116, u32(2), binary('a'), 97, 1, binary('b'), 97, 2));
  const replacing = { get a() { this.b = 'new'; return 1; }, b: 'old' };
  assert.deepEqual(encode(replacing),
    term(116, u32(2), binary('a'), 97, 1, binary('b'), binary('new')));

  // The list's length is read once; elements removed later are nil.
  const list = [1, 2, 3, 4];
  Object.defineProperty(list, 0, { get() { list.length = 1; return 9; }, configurable: true });
  assert.deepEqual(encode(list), term(108, u32(4), 97, 9, NIL, NIL, NIL, 106));
  const pushing = [1, 2];
  Object.defineProperty(pushing, 0, { get() { pushing.push(3); return 0; } });
  assert.deepEqual(encode(pushing), term(108, u32(2), 97, 0, 97, 2, 106));
});

test('proxies encode through their traps', () => {
  const seen = [];
  const proxy = new Proxy({ hidden: 1 }, {
    ownKeys: () => ['x', 'y'],
    get: (target, key) => { seen.push(key); return `${key}!`; },
    getOwnPropertyDescriptor: () => ({ value: 0, enumerable: true, configurable: true }),
  });
  assert.deepEqual(encode(proxy),
    term(116, u32(2), binary('x'), binary('x!'), binary('y'), binary('y!')));
  assert.deepEqual(seen, ['x', 'y']);

  const boom = new Error('trap');
  const badKeys = new Proxy({}, { ownKeys() { throw boom; } });
  const badGet = new Proxy({ a: 1 }, { get() { throw boom; } });
  for (const value of [badKeys, badGet, [1, { inner: badGet }]]) {
    assert.throws(() => encode(value), (e) => e === boom);
    assert.throws(() => encode(value, { compress: true }), (e) => e === boom);
  }
});

test('compress: tag 80, the plain length, then the default zlib stream', () => {
  const one = bytes(1, { compress: true });
  assert.deepEqual(one.subarray(0, 6), term(80, 0, 0, 0, 2));
  assert.deepEqual(zlib.inflateSync(one.subarray(6)), Buffer.from([97, 1]));

  const values = [null, 1, -5, 2 ** 40, 'é', [], { a: [1, 'b', { c: 2n ** 300n }] },
    'abc'.repeat(30000),
    Array.from({ length: 5000 }, (_, i) => ({ id: i, name: `n${i % 7}` })),
    nestArrays(200, { deep: 'x'.repeat(70000) })];
  for (const value of values) {
    const plain = bytes(value);
    const frame = bytes(value, { compress: true });
    assert.equal(frame[0], 131);
    assert.equal(frame[1], 80);
    assert.equal(frame.readUInt32BE(2), plain.length - 1);
    const stream = frame.subarray(6);
    assert.deepEqual(zlib.inflateSync(stream), plain.subarray(1));
    assert.deepEqual(stream, zlib.deflateSync(plain.subarray(1)));
  }
  const big = bytes('abc'.repeat(30000), { compress: true });
  assert.ok(big.length < 2000, `repetitive text compressed to ${big.length} bytes`);
  // Without the option, or with it false, the term is plain.
  assert.deepEqual(bytes([1], { compress: false }), term(108, u32(1), 97, 1, 106));
});

// [value, what decode gives back for encode's term of it], each written plain
// and compressed.
test('decode reads back what encode writes, plain and compressed', () => {
  const same = [
    null, true, false, 0, 1, 255, 256, 300, -1, -2147483648, 2147483647, 4294967296,
    -2147483649, 2 ** 40, 1.5, 1.25, -0.25, 1e300, Number.MIN_VALUE, Infinity, -Infinity, NaN,
    '', 'text', 'é€😀', 'x'.repeat(10000), 'é'.repeat(5000),
    [], [1, [2, [3, []]]], [1, [2, [3]]], ['a', null, true],
    {}, { a: 1, b: { c: [1, 'two', { d: null }] } }, { a: { b: [1, 'c'] } },
    { 'key with spaces': '', é: 'é' }, { 4294967294: 1 },
    Array.from({ length: 1000 }, (_, i) => ({ i, s: `item ${i}` })),
    0n, 1n, -1n, 255n, 2n ** 64n, -(2n ** 64n), 2n ** 100n, 2n ** 2039n, 2n ** 2040n,
    -(2n ** 3000n), -(5n ** 3000n), -(3n ** 5000n),
  ];
  const changed = [
    [undefined, null],
    [-0, 0],
    // Whole numbers from 2^31 to 2^32 - 1 are written as big integers.
    [2147483648, 2147483648n],
    [4294967295, 4294967295n],
  ];
  for (const [value, expected] of [...same.map((v) => [v, v]), ...changed]) {
    for (const options of [undefined, { compress: true }]) {
      const label = `${util.inspect(value, { maxArrayLength: 3, maxStringLength: 20 })}` +
        `${options ? ' compressed' : ''}`;
      assert.deepEqual(decode(encode(value, options)), expected, label);
    }
  }
});

// Failed calls that held blocks of the module's heap when they failed: a
// large output, the walk's text, big integer words, an inflated term, the
// decode scratch of many keys, and the same in calls nested inside another
// call, which take blocks of their own. Each gives its error every time;
// under `npm run test:asan` LeakSanitizer reports any block such a failure
// leaves behind when the process ends (scripts/test-asan.js).
test('failed encodes and decodes give their error every time and hold nothing after', () => {
  const boom = new Error('boom');
  const symbolLate = { text: 'x'.repeat(50000), list: Array.from({ length: 200 },
    (_, i) => ({ i, s: 'y'.repeat(100) })) };
  symbolLate.list.push([Symbol('late')]);
  const loop = { pad: 'p'.repeat(1000) };
  loop.self = loop;
  const encodes = [
    [symbolLate, 'Symbols are not supported'],
    [{ a: 'z'.repeat(20000), get b() { throw boom; } }, 'boom'],
    [loop, 'Reached nesting limit'],
    [[2n ** 5000n, 'q'.repeat(10000), () => 0], 'Functions are not supported'],
    // An encode run by a getter walks value by value.
    [{
      get inner() {
        throwsMessage(() => encode(['w'.repeat(100000), 2n ** 3000n, Symbol('x')]),
          'Symbols are not supported');
        return 1;
      },
      after: [() => 1],
    }, 'Functions are not supported'],
  ];

  const manyKeys = encode(Object.fromEntries(Array.from({ length: 3000 },
    (_, i) => [`key${i}`, 'v'.repeat(i % 50)])));
  const leftover = Buffer.concat([manyKeys, Buffer.from([97, 1])]);
  const badTail = Buffer.from(encode(Array.from({ length: 1000 }, (_, i) => 2n ** BigInt(64 + i))));
  badTail[badTail.length - 1] = 97;
  const compressed = (body) => Buffer.concat([term(80, u32(body.length)), zlib.deflateSync(body)]);
  const badStream = compressed(badTail.subarray(1));
  badStream[badStream.length - 5] ^= 0xff;
  // #{[1] => 0} and a byte after it: the key converts through
  // Array.prototype.toString, patched below to run a failing decode.
  const listKey = term(116, u32(1), 108, u32(1), 97, 1, 106, 97, 0, 97, 1);
  const decodes = [
    [leftover, 'BufferSizeMismatch: Items leftover.'],
    [manyKeys.subarray(0, -1), 'BufferSizeMismatch'],
    [badTail, 'Invalid tail'],
    [compressed(badTail.subarray(1)), 'Invalid tail'],
    [badStream, 'Failed to uncompress'],
    [listKey, 'BufferSizeMismatch: Items leftover.'],
  ];

  const original = Array.prototype.toString;
  let nested = 0;
  Array.prototype.toString = function () {
    nested++;
    throwsMessage(() => decode(leftover), 'BufferSizeMismatch: Items leftover.');
    return original.call(this);
  };
  try {
    for (let round = 0; round < 40; round++) {
      for (const [value, message] of encodes) {
        throwsMessage(() => encode(value, round % 2 ? { compress: true } : undefined), message);
      }
      for (const [input, message] of decodes) throwsMessage(() => decode(input), message);
    }
  } finally {
    Array.prototype.toString = original;
  }
  assert.equal(nested, 40);
});

// The walk's tape grows with the value; a call that grew it far keeps none
// of it after (nor does a run of such calls once a small one follows), and
// the next call, small or large, writes its own bytes.
test('a large encode leaves no tape behind it', () => {
  const script = `
    const { encode } = require(${JSON.stringify(path.resolve(__dirname, '..'))});
    const large = Array.from({ length: 3e6 }, (_, i) => i * 1.5);
    gc();
    const before = process.memoryUsage().arrayBuffers;
    const bytes = encode(large);
    gc(); gc();
    const kept = process.memoryUsage().arrayBuffers - before - bytes.length;
    const again = encode(large).equals(bytes);
    const small = encode([1, 'x']).toString('hex');
    gc(); gc();
    const keptAfterRun = process.memoryUsage().arrayBuffers - before - bytes.length;
    console.log(JSON.stringify({ kept, again, small, keptAfterRun }));`;
  const run = spawnSync(process.execPath, ['--expose-gc', '-e', script], { encoding: 'utf8' });
  assert.equal(run.status, 0, run.stderr);
  const { kept, again, small, keptAfterRun } = JSON.parse(run.stdout);
  assert.ok(kept < 4 * 1024 * 1024, `${kept} bytes kept`);
  // Two large encodes in a row keep the tape between them; the small one after gives it back.
  assert.ok(keptAfterRun < 4 * 1024 * 1024, `${keptAfterRun} bytes kept after a run of large encodes`);
  assert.equal(again, true);
  assert.equal(small, '836c00000002' + '6101' + '6d0000000178' + '6a');
});

test('strings that together exceed one host string still encode', () => {
  const s = 'a'.repeat(2 ** 27 + 10);
  const out = encode([s, s, 'é']);
  const back = decode(out);
  assert.equal(back.length, 3);
  assert.equal(back[0].length, s.length);
  assert.equal(back[1], s);
  assert.equal(back[2], 'é');
});

test('encodeInto: offsets, targets and options it refuses, and a target too small is left as it was', () => {
  const target = Buffer.alloc(8, 0xee);
  assert.equal(encodeInto(300, target), 6);  // offset 0 by default
  assert.deepEqual([...target], [131, 98, 0, 0, 1, 44, 0xee, 0xee]);
  assert.equal(encodeInto(1, Buffer.alloc(5), 2), 3, 'a term that fills the target to its end');
  const before = Buffer.from(target);
  const tooSmall = [[[1, 2, 3], 0, 'The term needs 13 bytes; the target has 8 from offset 0'],
    ['abc', 1, 'The term needs 9 bytes; the target has 7 from offset 1'],
    [1, 8, 'The term needs 3 bytes; the target has 0 from offset 8']];
  for (const [value, offset, message] of tooSmall) {
    assert.throws(() => encodeInto(value, target, offset), { name: 'RangeError', message });
  }
  assert.deepEqual(target, before, 'nothing written by a refused call');
  const offsetError = { name: 'RangeError', message: "The offset must be an integer from 0 to the target's length" };
  for (const offset of [-1, 1.5, 9, NaN, Infinity, '1', null, 1n]) {
    assert.throws(() => encodeInto(1, target, offset), offsetError, String(offset));
  }
  const targetError = { name: 'TypeError', message: 'encodeInto writes into a Buffer or Uint8Array' };
  for (const bad of [[0, 0, 0], new Uint16Array(4), new DataView(new ArrayBuffer(8)), new ArrayBuffer(8), undefined]) {
    assert.throws(() => encodeInto(1, bad), targetError);
  }
  // A Uint8Array over part of a larger buffer is written within its view.
  const memory = new Uint8Array(12).fill(1);
  assert.equal(packInto(7, memory.subarray(4, 8), 1), 3);
  assert.deepEqual([...memory], [1, 1, 1, 1, 1, 131, 97, 7, 1, 1, 1, 1]);
  // Options are read as encode reads them.
  assert.equal(encodeInto(2 ** 40, Buffer.alloc(20), 0, { exact: true }), 10);
  assert.throws(() => encodeInto(1, target, 0, { compress: 1 }), { message: 'boolean_expected' });
});

test('encodeInto looks at its target after the walk: getters that shrink or detach it are no way past its end', () => {
  const growable = new ArrayBuffer(64, { maxByteLength: 64 });
  const view = new Uint8Array(growable);
  const shrinking = { get a() { growable.resize(4); return 'x'.repeat(20); } };
  assert.throws(() => encodeInto(shrinking, view), { name: 'RangeError', message: /needs 37 bytes; the target has 4 from offset 0/ });
  assert.throws(() => encodeInto(shrinking, new Uint8Array(growable), 10), { name: 'RangeError', message: /offset/ });
  const detachable = new Uint8Array(64);
  const detaching = { get a() { structuredClone(detachable.buffer, { transfer: [detachable.buffer] }); return 1; } };
  assert.throws(() => encodeInto(detaching, detachable), { name: 'RangeError', message: /the target has 0/ });
});
