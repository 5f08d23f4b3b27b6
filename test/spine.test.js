'use strict';
// Loading, the exports, option handling and error reporting of both entry
// points, the tag dispatch, and the fixed-size numeric terms.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const vantrel = require('..');
const { term, u32, throwsMessage } = require('./helpers');

const { decode, unpack, encode, pack } = vantrel;

test('exports: six distinct nameless functions in registration order, then the term values', () => {
  // What registration installs, then the package's own Erlang-string helpers.
  assert.deepEqual(Object.keys(vantrel), ['decode', 'unpack', 'encode', 'pack', 'encodeInto', 'packInto', 'atom', 'tuple',
    'Atom', 'Tuple', 'Pid', 'Port', 'Reference', 'ExportFun', 'LocalFun', 'BitString',
    'ImproperList', 'Float', 'TermMap', 'charlist', 'text']);
  const functions = [decode, unpack, encode, pack, vantrel.encodeInto, vantrel.packInto];
  for (const fn of functions) {
    assert.equal(typeof fn, 'function');
    assert.equal(fn.name, '');
  }
  assert.equal(new Set(functions).size, 6);
  const input = term(104, 2, 97, 7, 98, u32(-5));
  assert.deepEqual(unpack(input), decode(input));
  assert.deepEqual(pack({ a: [1, 'x'] }), encode({ a: [1, 'x'] }));
});

test('decode entry point: empty input, version byte, leftovers', () => {
  assert.equal(decode(term(97, 5)), 5);
  throwsMessage(() => decode(term(97, 5, 0)), 'BufferSizeMismatch: Items leftover.');
  throwsMessage(() => decode(term()), 'BufferSizeMismatch');
  throwsMessage(() => decode(Buffer.alloc(0)), 'Buffer is empty');
  throwsMessage(() => decode(new Uint8Array(0)), 'Buffer is empty');
  throwsMessage(() => decode(Buffer.from([0])), 'WrongFormatVersion');
  throwsMessage(() => decode(Buffer.from([130, 97, 1])), 'WrongFormatVersion');
});

test('decode reads any ArrayBufferView as the bytes it views, and refuses anything else', () => {
  // {1, 2, []} in 8 bytes, inside a buffer with 8 bytes of junk on each
  // side, so that every element size views it whole and only it.
  const bytes = [131, 104, 3, 97, 1, 97, 2, 106];
  const memory = new ArrayBuffer(24);
  new Uint8Array(memory).set([...Array(8).fill(0xee), ...bytes, ...Array(8).fill(0xee)]);
  const shared = new SharedArrayBuffer(8);
  new Uint8Array(shared).set(bytes);
  const views = [
    Buffer.from(memory, 8, 8), new DataView(memory, 8, 8), new Uint8Array(shared), new DataView(shared),
    ...[Int8Array, Uint8Array, Uint8ClampedArray, Int16Array, Uint16Array, Int32Array, Uint32Array,
      Float32Array, Float64Array, BigInt64Array, BigUint64Array]
      .map((View) => new View(memory, 8, 8 / View.BYTES_PER_ELEMENT)),
  ];
  // A view of wider elements is read as its bytes, not its elements.
  for (const view of views) assert.deepEqual(decode(view), [1, 2, []], view.constructor.name);
  for (const input of [undefined, null, 'abc', 42, {}, [131, 97, 1], memory, shared,
    { buffer: memory, byteOffset: 8, byteLength: 8 }]) {
    throwsMessage(() => decode(input), 'invalid_arg');
  }
});

test('decode options: bigintsAsStrings', () => {
  const big = term(110, 1, 0, 5);
  for (const options of [[], [undefined], [{}], [{ bigintsAsStrings: false }],
    [{ bigintsAsStrings: undefined }], [undefined, 'ignored', 3]]) {
    assert.equal(decode(big, ...options), 5n, `options ${JSON.stringify(options)}`);
  }
  assert.equal(decode(big, { bigintsAsStrings: true }), '5');
  assert.equal(decode(big, { bigintsAsStrings: true }, { bigintsAsStrings: false }), '5');
  // Inherited and primitive-wrapped options are read like any property.
  assert.equal(decode(big, Object.create({ bigintsAsStrings: true })), '5');
  assert.equal(decode(big, 'text'), 5n);
  for (const bad of [1, null, 'true', {}, 0n]) {
    throwsMessage(() => decode(big, { bigintsAsStrings: bad }), 'boolean_expected');
    // The option is read before the input is looked at.
    throwsMessage(() => decode(Buffer.alloc(0), { bigintsAsStrings: bad }),
      'boolean_expected');
  }
  // null is not undefined, so the option is read from it, and that read throws.
  assert.throws(() => decode(big, null), TypeError);
  // The error names the option, a getter's value too.
  for (const name of ['bigintsAsStrings', 'exact', 'compressed']) {
    assert.throws(() => decode(big, { [name]: 'yes' }), { message: 'boolean_expected', option: name });
    assert.throws(() => unpack(big, { get [name]() { return 1; } }), { message: 'boolean_expected', option: name });
  }
});

test("a throwing getter's own exception comes through", () => {
  const boom = new RangeError('from the getter');
  const options = { get bigintsAsStrings() { throw boom; } };
  assert.throws(() => decode(term(97, 1), options), (e) => e === boom);
  const encodeOptions = { get compress() { throw boom; } };
  assert.throws(() => encode(1, encodeOptions), (e) => e === boom);
});

test('SMALL_INTEGER_EXT and INTEGER_EXT at their boundaries', () => {
  const cases = [
    [[97, 0], 0], [[97, 255], 255],
    [[98, u32(0)], 0], [[98, 255, 255, 255, 255], -1], [[98, 128, 0, 0, 0], -2147483648],
    [[98, 127, 255, 255, 255], 2147483647], [[98, 0, 0, 1, 0], 256],
  ];
  for (const [bytes, expected] of cases) assert.equal(decode(term(bytes)), expected);
  throwsMessage(() => decode(term(97)), 'BufferSizeMismatch');
  throwsMessage(() => decode(term(98, 0, 0, 1)), 'BufferSizeMismatch');
});

test('NEW_FLOAT_EXT carries the double bits unchanged', () => {
  const float = (value) => {
    const b = Buffer.alloc(8);
    b.writeDoubleBE(value);
    return term(70, [...b]);
  };
  assert.equal(decode(term(70, 63, 248, 0, 0, 0, 0, 0, 0)), 1.5);
  for (const value of [NaN, Infinity, -Infinity, -0, 5e-324, Number.MAX_VALUE, 0.1]) {
    assert.ok(Object.is(decode(float(value)), value), `value ${value}`);
  }
  throwsMessage(() => decode(term(70, 63, 248, 0, 0, 0, 0, 0)), 'BufferSizeMismatch');
});

test('refused and unknown tags fail with their messages, whatever follows', () => {
  const refused = [[68, 'Distribution header is not supported'],
    [69, 'Distribution header is not supported'],
    [77, 'Bit binary is not supported'], [82, 'Atom cache ref is not supported']];
  for (const [tag, message] of refused) {
    throwsMessage(() => decode(term(tag)), message);
    throwsMessage(() => decode(term(tag, 1, 2, 3)), message);
  }
  const known = new Set([68, 69, 70, 77, 80, 82, 88, 89, 90, 97, 98, 99, 100, 101, 102,
    103, 104, 105, 106, 107, 108, 109, 110, 111, 113, 114, 115, 116, 118, 119]);
  for (let tag = 0; tag < 256; tag++) {
    if (known.has(tag)) continue;
    throwsMessage(() => decode(term(tag, 0, 0, 0, 0)), 'Unknown tag');
  }
});

test('truncating a valid term at any length fails cleanly', () => {
  const full = encode({
    list: [1, -1, 300, 2 ** 31, 1.5, 'text', null, true, [], {}],
    big: 2n ** 100n, nested: [[['deep']]],
  });
  for (let length = 1; length < full.length; length++) {
    throwsMessage(() => decode(full.subarray(0, length)), 'BufferSizeMismatch');
  }
  assert.ok(decode(full));
});

test('encode arguments: missing value and the compress option', () => {
  assert.deepEqual([...encode()], [131, 119, 3, 110, 105, 108]);
  assert.deepEqual([...encode(1)], [131, 97, 1]);
  for (const options of [undefined, {}, { compress: false }, { compress: undefined }]) {
    assert.deepEqual([...encode(1, options)], [131, 97, 1]);
  }
  for (const bad of [1, null, 'yes']) {
    throwsMessage(() => encode(1, { compress: bad }), 'boolean_expected');
  }
  for (const name of ['compress', 'exact']) {
    assert.throws(() => encode(1, { [name]: 1 }), { message: 'boolean_expected', option: name });
    assert.throws(() => vantrel.packInto(1, Buffer.alloc(8), 0, { [name]: 1 }), { option: name });
  }
  assert.throws(() => encode(1, null), TypeError);
  assert.deepEqual([...encode(1, { compress: true }).subarray(0, 6)], [131, 80, 0, 0, 0, 2]);
});
