'use strict';
// Big integers, the 31-byte float text and compressed terms.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const zlib = require('node:zlib');
const { decode, encode } = require('..');
const { term, u32, throwsMessage, binary } = require('./helpers');

// Magnitude bytes of |n|, least significant first.
function digitsOf(n) {
  const digits = [];
  for (let m = n < 0n ? -n : n; m > 0n; m >>= 8n) digits.push(Number(m & 255n));
  return digits;
}

const smallBig = (sign, digits) => term(110, digits.length, sign, digits);
const largeBig = (sign, digits) => term(111, u32(digits.length), sign, digits);

test('big integers decode to BigInt whatever their size', () => {
  const cases = [
    [smallBig(0, []), 0n], [smallBig(1, []), 0n], [smallBig(0, [5]), 5n],
    [smallBig(1, [0, 1]), -256n], [smallBig(2, [1]), -1n], [smallBig(255, [1]), -1n],
    [smallBig(0, Array(8).fill(255)), 2n ** 64n - 1n],
    [smallBig(0, [0, 0, 0, 0, 0, 0, 0, 0, 1]), 2n ** 64n],
    [largeBig(0, [1, 2]), 513n], [largeBig(1, []), 0n],
    // Zero digits at the high end change nothing.
    [smallBig(0, [7, 0, 0, 0, 0, 0, 0, 0, 0, 0]), 7n],
  ];
  for (const [input, expected] of cases) {
    const value = decode(input);
    assert.equal(typeof value, 'bigint');
    assert.equal(value, expected);
  }
});

test('big integers of every digit count round the word layout', () => {
  for (const count of [1, 7, 8, 9, 15, 16, 17, 255, 256, 1000, 4096]) {
    for (const sign of [0, 1]) {
      const digits = Array.from({ length: count }, (_, i) => (i * 37 + 11) % 256);
      digits[count - 1] = digits[count - 1] || 1;
      let magnitude = 0n;
      for (let i = count - 1; i >= 0; i--) magnitude = (magnitude << 8n) | BigInt(digits[i]);
      const expected = sign ? -magnitude : magnitude;
      const input = count <= 255 ? smallBig(sign, digits) : largeBig(sign, digits);
      assert.equal(decode(input), expected, `count ${count} sign ${sign}`);
      assert.equal(decode(input, { bigintsAsStrings: true }), expected.toString());
    }
  }
});

test('bigintsAsStrings gives the decimal text, nested too', () => {
  assert.equal(decode(smallBig(0, []), { bigintsAsStrings: true }), '0');
  assert.equal(decode(smallBig(1, [0, 1]), { bigintsAsStrings: true }), '-256');
  const nested = term(104, 2, 108, u32(1), [...smallBig(0, [5]).subarray(1)], 106,
    116, u32(1), 97, 1, [...smallBig(1, [9]).subarray(1)]);
  assert.deepEqual(decode(nested, { bigintsAsStrings: true }), [['5'], { 1: '-9' }]);
  assert.deepEqual(decode(nested), [[5n], { 1: -9n }]);
});

test('big integers cut short', () => {
  for (const input of [term(110), term(110, 1), term(110, 2, 0, 1), term(111, 0, 0, 1),
    term(111, u32(3), 0, 1, 2), term(111, 255, 255, 255, 255, 0)]) {
    throwsMessage(() => decode(input), 'BufferSizeMismatch');
  }
});

// A FLOAT_EXT term whose 31-byte field starts with `text`.
function oldFloat(text, filler = 0) {
  const field = Buffer.alloc(31, filler);
  field.write(text, 'latin1');
  if (text.length < 31) field[text.length] = 0;
  return term(99, [...field]);
}

test('FLOAT_EXT text', () => {
  const cases = [
    ['1.5', 1.5], ['-2.5e-3', -0.0025], ['.5', 0.5], ['5.', 5], ['1E2', 100],
    ['1_0.5', 10.5], ['0x1.8p1', 3], ['0X1P-2', 0.25], ['0x1e', 30],
    ['inf', Infinity], ['-Infinity', -Infinity], ['NaN', NaN], ['-nan', NaN],
    ['-0', -0], ['+0', 0], ['1e400', Infinity], ['-1e-400', -0], ['4.9e-324', 5e-324],
    ['9007199254740993', 2 ** 53], ['9007199254740995', 2 ** 53 + 4],
    ['1.00000000000000000000e+00', 1],
    // Erlang's own textual form of a float (minor version 0).
    ['1.23456789012345669043e+03', 1234.56789012345669043],
  ];
  for (const [text, expected] of cases) {
    assert.ok(Object.is(decode(oldFloat(text)), expected), text);
  }
  assert.ok(Object.is(decode(oldFloat('1'.repeat(31))), Number('1'.repeat(31))));
  // Bytes after the first NUL are ignored.
  assert.equal(decode(oldFloat('1.5', 0x39)), 1.5);
});

test('FLOAT_EXT text that is not a float, and a short field', () => {
  for (const text of ['', '+', '-', '.', '1e', '1e+', '1e5x', ' 1', '1 ', '+-1', '--1',
    '_1', '1_', '1__0', '1_.5', '0x', '0x1p', 'infin', 'infinit', '1,5']) {
    throwsMessage(() => decode(oldFloat(text)), 'Failed to parse old float');
  }
  throwsMessage(() => decode(term(99, [...Buffer.alloc(30, 0x31)])), 'BufferSizeMismatch');
});

// A compressed term: tag 80, the declared size, then the zlib stream.
function compressed(nestedBody, { declared, level } = {}) {
  const body = nestedBody.flat(Infinity);
  const stream = zlib.deflateSync(Buffer.from(body), level === undefined ? {} : { level });
  declared ??= body.length;
  return [80, u32(declared), [...stream]];
}

const sampleBody = [...encode({ list: [1, 2, 3], text: 'x'.repeat(300) }).subarray(1)];
const sampleValue = { list: [1, 2, 3], text: 'x'.repeat(300) };

test('compressed terms decode to the inflated term, at the top and nested', () => {
  assert.deepEqual(decode(term(compressed(sampleBody))), sampleValue);
  for (const level of [0, 1, 9]) {
    assert.deepEqual(decode(term(compressed(sampleBody, { level }))), sampleValue);
  }
  // Bytes after the stream of a whole-input compressed term are ignored.
  assert.deepEqual(decode(term(compressed(sampleBody), 1, 2, 3)), sampleValue);
  // A compressed term holding a compressed term.
  assert.deepEqual(decode(term(compressed(compressed(sampleBody)))), sampleValue);
  // As elements: reading goes on right after each stream.
  const list = term(108, u32(3), 97, 1, compressed(sampleBody), compressed([97, 7]), 106);
  assert.deepEqual(decode(list), [1, sampleValue, 7]);
  const map = term(116, u32(2), compressed(binary('k')), compressed([97, 2]),
    binary('z'), 97, 3);
  assert.deepEqual(decode(map), { k: 2, z: 3 });
  assert.deepEqual(decode(term(compressed([110, 1, 0, 5])), { bigintsAsStrings: true }), '5');
});

test('compressed terms whose size or stream is wrong', () => {
  // Inflated bytes must hold exactly one term.
  throwsMessage(() => decode(term(compressed([97, 1, 97, 2]))),
    'BufferSizeMismatch: Items leftover.');
  throwsMessage(() => decode(term(108, u32(1), compressed([97, 1, 0]), 106)),
    'BufferSizeMismatch: Items leftover.');
  // The declared size is the exact inflated size.
  throwsMessage(() => decode(term(compressed(sampleBody, { declared: sampleBody.length - 1 }))),
    'Failed to uncompress');
  throwsMessage(() => decode(term(compressed(sampleBody, { declared: sampleBody.length + 1 }))),
    'Failed to uncompress');
  const good = term(compressed(sampleBody));
  for (const length of [7, 12, good.length - 1]) {
    throwsMessage(() => decode(good.subarray(0, length)), 'Failed to uncompress');
  }
  const corrupt = Buffer.from(good);
  corrupt[corrupt.length - 1] ^= 1;  // the Adler-32 check
  throwsMessage(() => decode(corrupt), 'Failed to uncompress');
  throwsMessage(() => decode(term(80, 0, 0, 0)), 'BufferSizeMismatch');
  throwsMessage(() => decode(term(compressed([]))), 'BufferSizeMismatch');
  throwsMessage(() => decode(term(80, u32(0), 1, 2, 3)), 'Failed to uncompress');
  // A nested term that fails inside the inflated bytes keeps its own message.
  throwsMessage(() => decode(term(compressed([97]))), 'BufferSizeMismatch');
  throwsMessage(() => decode(term(compressed([131]))), 'Unknown tag');
});

test('a declared size far beyond the stream', () => {
  throwsMessage(() => decode(term(80, 255, 255, 255, 255, [...zlib.deflateSync(Buffer.from([97, 1]))])),
    'Failed to uncompress');
});
