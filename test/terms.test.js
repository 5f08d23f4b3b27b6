'use strict';
// Atoms, binaries, containers (tuples, lists, byte strings, maps) and the
// identifier terms (pids, ports, references, exports) as decode reads them.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { decode } = require('..');
const { term, u16, u32, throwsMessage, smallAtom, binary } = require('./helpers');

const bytesOf = (text) => [...Buffer.from(text, 'latin1')];

// Each atom tag around raw text bytes.
const atomTags = {
  ATOM_EXT: (b) => [100, u16(b.length), b],
  SMALL_ATOM_EXT: (b) => [115, b.length, b],
  ATOM_UTF8_EXT: (b) => [118, u16(b.length), b],
  SMALL_ATOM_UTF8_EXT: (b) => [119, b.length, b],
};
const latin1Tags = ['ATOM_EXT', 'SMALL_ATOM_EXT'];
const utf8Tags = ['ATOM_UTF8_EXT', 'SMALL_ATOM_UTF8_EXT'];

const small = (n) => [97, n];
const list = (...elements) => [108, u32(elements.length), elements, 106];
// Keys and values alternate: map(k1, v1, k2, v2, ...).
const map = (...items) => [116, u32(items.length / 2), items];

// ---------------------------------------------------------------- atoms

test('reserved words decode to true, false and null under every atom tag', () => {
  const words = [['true', true], ['false', false], ['nil', null], ['null', null]];
  for (const [name, build] of Object.entries(atomTags)) {
    for (const [word, expected] of words) {
      assert.equal(decode(term(build(bytesOf(word)))), expected, `${name} ${word}`);
    }
  }
});

test('near-misses of the reserved words stay strings of exactly their text', () => {
  const nearMisses = ['True', 'TRUE', 'tRue', 'False', 'FALSE', 'NIL', 'Nil', 'Null', 'NULL',
    'tru', 'truee', 'fals', 'falsee', 'ni', 'nill', 'nul', 'nulll', 'true\0', 'nul\0',
    'fals\0', 'ni\0', '\0true', 'nilnil', 'truefalse', 't', 'n'];
  for (const [name, build] of Object.entries(atomTags)) {
    for (const text of nearMisses) {
      assert.equal(decode(term(build(bytesOf(text)))), text, `${name} ${JSON.stringify(text)}`);
    }
  }
});

test('ATOM_EXT and SMALL_ATOM_EXT read every byte as one Latin-1 character', () => {
  for (const name of latin1Tags) {
    for (let b = 0; b < 256; b++) {
      assert.equal(decode(term(atomTags[name]([b]))), String.fromCharCode(b), `${name} ${b}`);
    }
    assert.equal(decode(term(atomTags[name]([99, 97, 102, 233]))), 'café');
    // The two bytes of UTF-8 "é" are two Latin-1 characters here.
    assert.equal(decode(term(atomTags[name]([99, 97, 102, 195, 169]))), 'cafÃ©');
  }
  const all = Array.from({ length: 256 }, (_, b) => b);
  assert.equal(decode(term(atomTags.ATOM_EXT(all))), String.fromCharCode(...all));
});

test('UTF-8 atoms and binaries decode their bytes as UTF-8', () => {
  const utf8 = [...utf8Tags.map((name) => atomTags[name]),
    (b) => [109, u32(b.length), b]];
  const valid = [[[99, 97, 102, 195, 169], 'café'], [[...Buffer.from('😀 ∑ ж')], '😀 ∑ ж']];
  // Malformed sequences are replaced the way the host's decoder replaces them.
  const malformed = [[0xff], [0xc3], [0xe2, 0x82], [0xed, 0xa0, 0x80], [0xc0, 0xaf],
    [97, 0x80, 98], [0xf4, 0x90, 0x80, 0x80], [99, 97, 102, 233]];
  for (const build of utf8) {
    for (const [bytes, expected] of valid) assert.equal(decode(term(build(bytes))), expected);
    for (const bytes of malformed) {
      const expected = Buffer.from(bytes).toString('utf8');
      assert.ok(expected.includes('\ufffd'));
      assert.equal(decode(term(build(bytes))), expected, `bytes ${bytes}`);
    }
  }
});

test('long binaries, well formed or not, decode as the host decodes their bytes', () => {
  // From 1 KiB the module converts the text itself; every length, kind of
  // character and ill-formed part must come out as Buffer#toString makes it.
  const pieces = [[0x41], [0x20], [0xc3, 0xa9], [0xd0, 0xb6], [0xe3, 0x81, 0x93], [0xef, 0xbf, 0xbf],
    [0xf0, 0x9f, 0x99, 0x82], [0xf4, 0x8f, 0xbf, 0xbf], [0x80], [0xbf], [0xc0, 0x80], [0xc1, 0xbf], [0xc3],
    [0xe0, 0x80, 0x80], [0xe0, 0x9f, 0xbf], [0xed, 0xa0, 0x80], [0xed, 0xbf, 0xbf], [0xe3, 0x81],
    [0xf0, 0x8f, 0xbf, 0xbf], [0xf4, 0x90, 0x80, 0x80], [0xf0, 0x9f], [0xf0, 0x9f, 0x99], [0xf5], [0xf8], [0xff]];
  let seed = 7;
  const next = (n) => { seed = (seed * 1103515245 + 12345) % 2147483648; return seed % n; };
  for (let round = 0; round < 300; round++) {
    const bytes = [];
    const wellFormed = round % 3 === 0;
    const target = 1024 + next(3000);
    while (bytes.length < target) bytes.push(...pieces[next(wellFormed ? 8 : pieces.length)]);
    const input = Buffer.from(bytes);
    assert.equal(decode(term(109, u32(input.length), [...input])), input.toString('utf8'), `round ${round}`);
  }
});

test('atom and binary lengths: empty, the largest, and the reserved words in a binary', () => {
  for (const build of Object.values(atomTags)) assert.equal(decode(term(build([]))), '');
  assert.equal(decode(term(109, u32(0))), '');
  for (const name of ['SMALL_ATOM_EXT', 'SMALL_ATOM_UTF8_EXT']) {
    const text = 'a'.repeat(255);
    assert.equal(decode(term(atomTags[name](bytesOf(text)))), text);
  }
  for (const name of ['ATOM_EXT', 'ATOM_UTF8_EXT']) {
    const text = 'xyz'.repeat(21845);
    assert.equal(text.length, 65535);
    assert.equal(decode(term(atomTags[name](bytesOf(text)))), text);
  }
  const long = 'b'.repeat(70000);
  assert.equal(decode(term(binary(long))), long);
  for (const word of ['true', 'false', 'nil', 'null']) {
    assert.equal(decode(term(binary(word))), word);
  }
});

test('atom and binary length fields and text must fit the input', () => {
  const short = [[115], [119], [100], [100, 0], [118], [118, 0], [109], [109, 0, 0, 0],
    [115, 3, 97, 98], [119, 3, 97, 98], [100, u16(3), 97, 98], [118, u16(3), 97, 98],
    [109, u32(3), 97, 98], [100, u16(65535), 97], [109, u32(0xffffffff), 97]];
  for (const bytes of short) {
    throwsMessage(() => decode(term(bytes)), 'BufferSizeMismatch');
  }
  const exact = [[115, 2, 97, 98], [119, 2, 97, 98], [100, u16(2), 97, 98],
    [118, u16(2), 97, 98], [109, u32(2), 97, 98]];
  for (const bytes of exact) assert.equal(decode(term(bytes)), 'ab');
});

// ----------------------------------------------------------- containers

test('empty containers', () => {
  const cases = [[[104, 0], []], [[105, u32(0)], []], [[106], []], [[108, u32(0), 106], []],
    [[107, u16(0)], []], [[116, u32(0)], {}]];
  for (const [bytes, expected] of cases) assert.deepEqual(decode(term(bytes)), expected);
});

test('tuples and lists decode to arrays of their elements in order', () => {
  const elements = [small(1), small(2)];
  for (const bytes of [[104, 2, elements], [105, u32(2), elements], list(...elements)]) {
    assert.deepEqual(decode(term(bytes)), [1, 2]);
  }
  const many = Array.from({ length: 300 }, (_, i) => i % 256);
  assert.deepEqual(decode(term(105, u32(300), many.map(small))), many);
  assert.deepEqual(decode(term(104, 255, many.slice(0, 255).map(small))), many.slice(0, 255));
  assert.deepEqual(decode(term(list(...many.map(small)))), many);
});

test('STRING_EXT decodes to an array of byte values, never a string', () => {
  assert.deepEqual(decode(term(107, u16(3), 97, 98, 99)), [97, 98, 99]);
  assert.deepEqual(decode(term(107, u16(3), 0, 128, 255)), [0, 128, 255]);
  const all = Array.from({ length: 65535 }, (_, i) => i % 256);
  assert.deepEqual(decode(term(107, u16(65535), all)), all);
  throwsMessage(() => decode(term(107, u16(3), 97, 98)), 'BufferSizeMismatch');
  throwsMessage(() => decode(term(107, 0)), 'BufferSizeMismatch');
});

test('a list must end in NIL_EXT, checked after its elements', () => {
  for (const tail of [[97, 1], [104, 0], [107, u16(0)], [108, u32(0), 106], [0]]) {
    throwsMessage(() => decode(term(108, u32(1), small(1), tail)), 'Invalid tail');
    throwsMessage(() => decode(term(108, u32(0), tail)), 'Invalid tail');
  }
  // An element's failure comes before the tail is looked at.
  throwsMessage(() => decode(term(108, u32(2), small(1), 0, 97)), 'Unknown tag');
  throwsMessage(() => decode(term(108, u32(1), small(1))), 'BufferSizeMismatch');
  throwsMessage(() => decode(term(108, u32(0))), 'BufferSizeMismatch');
  throwsMessage(() => decode(term(108, u32(1), small(1), 106, 106)),
    'BufferSizeMismatch: Items leftover.');
});

test('huge declared counts on tiny input fail without building the container', () => {
  for (const count of [0x7fffffff, 0x80000000, 0xfffffffe, 0xffffffff]) {
    for (const tag of [105, 108, 116]) {
      throwsMessage(() => decode(term(tag, u32(count), small(1), small(2))),
        'BufferSizeMismatch');
    }
  }
  throwsMessage(() => decode(term(107, u16(0xffff), 1, 2)), 'BufferSizeMismatch');
});

test('nested containers of mixed kinds', () => {
  const input = term(map(
    smallAtom('items'), list(
      [104, 2, small(1), [106]],
      [107, u16(2), 104, 105],
      map(smallAtom('on'), smallAtom('true'), binary('off'), smallAtom('nil')),
    ),
    binary('deep'), [104, 1, list([104, 1, list(map(smallAtom('z'), [105, u32(0)]))])],
  ));
  assert.deepEqual(decode(input), {
    items: [[1, []], [104, 105], { on: true, off: null }],
    deep: [[[[{ z: [] }]]]],
  });
});

test('map keys keep input order and a duplicate keeps the first position', () => {
  const result = decode(term(map(
    smallAtom('b'), small(1), smallAtom('a'), small(2), binary('c'), small(3))));
  assert.deepEqual(Object.keys(result), ['b', 'a', 'c']);
  assert.deepEqual(result, { b: 1, a: 2, c: 3 });

  const duplicate = decode(term(map(
    smallAtom('b'), small(1), smallAtom('a'), small(2), binary('b'), small(3))));
  assert.deepEqual(Object.keys(duplicate), ['b', 'a']);
  assert.deepEqual(duplicate, { b: 3, a: 2 });
  // Keys of different kinds that stringify alike collide too.
  assert.deepEqual(decode(term(map(small(1), small(1), binary('1'), small(2)))), { 1: 2 });
});

test('array-index keys come first, in ascending order, as in every JavaScript object', () => {
  // The canonical texts of 0 to 2^32 - 2 are array indices; "4294967295",
  // "01" and "-1" are not, and keep their input order among the other keys.
  const keys = [binary('b'), small(10), binary('a'), binary('2'), binary('4294967295'),
    binary('4294967294'), binary('01'), [98, u32(-1)], binary('0')];
  const pairs = keys.flatMap((key, i) => [key, small(i)]);
  const expected = { 0: 8, 2: 3, 10: 1, 4294967294: 5, b: 0, a: 2, 4294967295: 4, '01': 6, '-1': 7 };
  const order = ['0', '2', '10', '4294967294', 'b', 'a', '4294967295', '01', '-1'];
  // Repeated, the maps are built by their key sequence's builder as well.
  const decoded = decode(term(list(...Array(40).fill(map(...pairs)))));
  for (const object of decoded) {
    assert.deepEqual(Object.keys(object), order);
    assert.deepEqual(object, expected);
  }
});

test('map keys of other kinds become property keys as String() converts them', () => {
  const keys = [
    [small(1), '1'], [[98, u32(-7)], '-7'], [[70, 63, 248, 0, 0, 0, 0, 0, 0], '1.5'],
    [smallAtom('true'), 'true'], [smallAtom('false'), 'false'], [smallAtom('nil'), 'null'],
    [[104, 2, small(1), small(2)], '1,2'], [[106], ''], [list(binary('x'), small(3)), 'x,3'],
    [[107, u16(2), 97, 98], '97,98'], [map(), '[object Object]'],
    [[110, 1, 0, 5], '5'], [[110, 9, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1], '-18446744073709551616'],
  ];
  for (const [keyBytes, expected] of keys) {
    assert.equal(String(decode(term(keyBytes))), expected);
    const result = decode(term(map(keyBytes, binary('v'))));
    assert.deepEqual(Object.keys(result), [expected]);
    assert.equal(result[expected], 'v');
  }
  // A key whose conversion throws fails the decode with the same error String() raises.
  const unconvertible = map(smallAtom('toString'), small(1), smallAtom('valueOf'), small(2));
  assert.throws(() => String(decode(term(unconvertible))), TypeError);
  assert.throws(() => decode(term(map(unconvertible, small(0)))), TypeError);
});

test('a "__proto__" key becomes an own data property, never the prototype', () => {
  const keys = [binary('__proto__'), smallAtom('__proto__'),
    atomTags.ATOM_EXT(bytesOf('__proto__')), list(binary('__proto__'))];
  for (const key of keys) {
    const result = decode(term(map(smallAtom('a'), small(1), key,
      map(smallAtom('polluted'), small(1)))));
    assert.equal(Object.getPrototypeOf(result), Object.prototype);
    assert.deepEqual(Object.keys(result), ['a', '__proto__']);
    const descriptor = Object.getOwnPropertyDescriptor(result, '__proto__');
    assert.deepEqual(descriptor,
      { value: { polluted: 1 }, writable: true, enumerable: true, configurable: true });
    assert.equal(result.polluted, undefined);
    assert.equal({}.polluted, undefined);
    assert.equal(Object.prototype.polluted, undefined);
  }
});

// ---------------------------------------------------------- identifiers

const node = smallAtom('n@h');
const fixtures = {
  pid: (id = 1, serial = 2, creation = 3) => [103, node, u32(id), u32(serial), creation],
  newPid: (id = 1, serial = 2, creation = 3) => [88, node, u32(id), u32(serial), u32(creation)],
  port: (id = 1, creation = 3) => [102, node, u32(id), creation],
  newPort: (id = 1, creation = 3) => [89, node, u32(id), u32(creation)],
  reference: (id = 1, creation = 3) => [101, node, u32(id), creation],
  newReference: (words = [1, 2, 3], creation = 3) =>
    [114, u16(words.length), node, creation, words.map(u32)],
  newerReference: (words = [1, 2, 3], creation = 3) =>
    [90, u16(words.length), node, u32(creation), words.map(u32)],
  export: (arity = [97, 2]) => [113, smallAtom('lists'), smallAtom('map'), arity],
};

// Checks the value and the property order.
function decodesTo(bytes, expected) {
  const result = decode(term(bytes));
  assert.deepEqual(result, expected);
  assert.deepEqual(Object.keys(result), Object.keys(expected));
}

test('identifiers decode to plain objects with their fields in wire order', () => {
  const cases = [
    [fixtures.pid(), { node: 'n@h', id: 1, serial: 2, creation: 3 }],
    [fixtures.newPid(5, 6, 0xffffffff), { node: 'n@h', id: 5, serial: 6, creation: 4294967295 }],
    [fixtures.port(), { node: 'n@h', id: 1, creation: 3 }],
    [fixtures.newPort(7, 0x80000000), { node: 'n@h', id: 7, creation: 2147483648 }],
    [fixtures.reference(9, 2), { node: 'n@h', id: [9], creation: 2 }],
    [fixtures.newReference([4, 0xffffffff, 0x80000000], 1),
      { node: 'n@h', creation: 1, id: [4, 4294967295, 2147483648] }],
    [fixtures.newReference([], 0), { node: 'n@h', creation: 0, id: [] }],
    [fixtures.newReference([0x3ffff]), { node: 'n@h', creation: 3, id: [0x3ffff] }],
    [fixtures.newerReference([0xffffffff, 0, 1], 0xffffffff),
      { node: 'n@h', creation: 4294967295, id: [4294967295, 0, 1] }],
    [fixtures.newerReference([]), { node: 'n@h', creation: 3, id: [] }],
    [fixtures.export(), { mod: 'lists', fun: 'map', arity: 2 }],
    [fixtures.export([97, 255]), { mod: 'lists', fun: 'map', arity: 255 }],
  ];
  for (const [bytes, expected] of cases) decodesTo(bytes, expected);
  const pid = decode(term(fixtures.pid()));
  assert.equal(Object.getPrototypeOf(pid), Object.prototype);
  assert.equal(Object.getPrototypeOf(decode(term(fixtures.reference())).id), Array.prototype);
});

test('identifier fields at and past their bit limits', () => {
  const limits = [
    ['pid id', (v) => fixtures.pid(v), 0x7fff],
    ['pid serial', (v) => fixtures.pid(1, v), 0x1fff],
    ['pid creation', (v) => fixtures.pid(1, 2, v), 3],
    ['new pid id', (v) => fixtures.newPid(v), 0x7fff],
    ['new pid serial', (v) => fixtures.newPid(1, v), 0x1fff],
    ['port id', (v) => fixtures.port(v), 0x0fffffff],
    ['port creation', (v) => fixtures.port(1, v), 3],
    ['new port id', (v) => fixtures.newPort(v), 0x0fffffff],
    ['reference id', (v) => fixtures.reference(v), 0x3ffff],
    ['reference creation', (v) => fixtures.reference(1, v), 3],
    ['new reference first word', (v) => fixtures.newReference([v, 0, 0]), 0x3ffff],
    ['new reference creation', (v) => fixtures.newReference([1], v), 3],
  ];
  for (const [name, build, highest] of limits) {
    assert.doesNotThrow(() => decode(term(build(highest))), name);
    for (const past of [highest + 1, highest === 3 ? 255 : 0xffffffff]) {
      throwsMessage(() => decode(term(build(past))), 'SignificantBitError');
    }
  }
  assert.equal(decode(term(fixtures.pid(0x7fff, 0x1fff))).serial, 0x1fff);
  assert.equal(decode(term(fixtures.port(0x0fffffff))).id, 0x0fffffff);
  // Only the first word of a NEW_REFERENCE_EXT is limited.
  assert.deepEqual(decode(term(fixtures.newReference([0, 0xffffffff, 0xffffffff]))).id,
    [0, 0xffffffff, 0xffffffff]);
});

test('reference word counts above three are refused', () => {
  const cases = [[114, 'Invalid length for new_reference id'],
    [90, 'Invalid length for newer_reference id']];
  for (const [tag, message] of cases) {
    for (const count of [4, 5, 0xffff]) {
      throwsMessage(() => decode(term(tag, u16(count), node, 0, u32(0), u32(0))),
        message);
      // The count is checked before the node is read.
      throwsMessage(() => decode(term(tag, u16(count))), message);
    }
  }
});

test('identifier names must be atoms', () => {
  // Each builder puts its name field (a node, or an export's module or function) in place.
  const withName = [
    [(n) => [103, n, u32(1), u32(2), 0], 'node'],
    [(n) => [88, n, u32(1), u32(2), u32(0)], 'node'],
    [(n) => [102, n, u32(1), 0], 'node'],
    [(n) => [89, n, u32(1), u32(0)], 'node'],
    [(n) => [101, n, u32(1), 0], 'node'],
    [(n) => [114, u16(1), n, 0, u32(1)], 'node'],
    [(n) => [90, u16(1), n, u32(0), u32(1)], 'node'],
    [(n) => [113, n, smallAtom('f'), 97, 0], 'mod'],
    [(n) => [113, smallAtom('m'), n, 97, 0], 'fun'],
  ];
  const notAtoms = [small(1), binary('n@h'), [106], list(smallAtom('n'))];
  const atoms = [[smallAtom('nil'), null], [smallAtom('true'), true], [[115, 0], ''],
    [[100, u16(4), 110, 248, 100, 101], 'nøde'], [[118, u16(5), 110, 195, 184, 100, 101], 'nøde']];
  for (const [build, field] of withName) {
    for (const name of notAtoms) throwsMessage(() => decode(term(build(name))), 'WrongTag');
    throwsMessage(() => decode(term(build([82, 0]))), 'Atom cache ref is not supported');
    for (const [atom, expected] of atoms) {
      assert.equal(decode(term(build(atom)))[field], expected);
    }
  }
});

test('EXPORT_EXT arity must be a SMALL_INTEGER_EXT', () => {
  for (const arity of [[98, u32(2)], smallAtom('two'), [110, 1, 0, 2], [106]]) {
    throwsMessage(() => decode(term(fixtures.export(arity))), 'WrongTag');
  }
  throwsMessage(() => decode(term(fixtures.export([97]))), 'BufferSizeMismatch');
  throwsMessage(() => decode(term(fixtures.export([]))), 'BufferSizeMismatch');
});

test('an identifier ending at or after its node fails on size', () => {
  throwsMessage(() => decode(term(103)), 'BufferSizeMismatch');
  throwsMessage(() => decode(term(103, node)), 'BufferSizeMismatch');
  throwsMessage(() => decode(term(114, u16(1))), 'BufferSizeMismatch');
  throwsMessage(() => decode(term(113, smallAtom('m'))), 'BufferSizeMismatch');
});

test('every identifier and container truncated at any length fails on size', () => {
  const full = [
    ...Object.values(fixtures).map((build) => build()),
    [100, u16(3), 97, 98, 99], [115, 3, 97, 98, 99], [118, u16(2), 195, 169],
    [119, 2, 195, 169], binary('abc'),
    [104, 2, small(1), binary('x')], [105, u32(2), small(1), smallAtom('y')],
    [107, u16(3), 1, 2, 3], list(small(1), list(small(2))),
    map(smallAtom('k'), fixtures.pid(), binary('r'), fixtures.newerReference()),
    [104, 3, fixtures.newPort(), fixtures.reference(), fixtures.export()],
  ];
  for (const bytes of full) {
    const input = term(bytes);
    assert.doesNotThrow(() => decode(input));
    for (let length = 1; length < input.length; length++) {
      throwsMessage(() => decode(input.subarray(0, length)), 'BufferSizeMismatch');
    }
  }
});
