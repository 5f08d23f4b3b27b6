'use strict';
// The table of errors in docs/errors.md, row by row: for each message, inputs that
// raise it, and where the error says it was found (decode's `offset`,
// encode's `path`) or that it says nothing of a place. A row of the table
// without cases here, or cases of a message the table lacks, fail the test.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const zlib = require('node:zlib');
const { spawnSync } = require('node:child_process');
const { decode, encode, encodeInto, Tuple, ImproperList } = require('..');
const { term, u32 } = require('./helpers');

const root = path.join(__dirname, '..');
const u16 = (n) => [(n >>> 8) & 255, n & 255];
const smallAtom = (text) => [119, text.length, ...Buffer.from(text, 'latin1')];
// A compressed term (its tag first) whose stream inflates to `inner`.
const compressed = (inner) => [80, ...u32(inner.length), ...zlib.deflateSync(Buffer.from(inner))];
const pid = [88, ...smallAtom('n'), ...u32(1), ...u32(0), ...u32(0)];
// A local fun whose size field is one short of what it holds.
const funOneShort = (() => {
  const body = [0, ...Buffer.alloc(16, 7), ...u32(0), ...u32(0), ...smallAtom('m'), 97, 0, 97, 0, ...pid];
  return [112, ...u32(body.length + 4 - 1), ...body];
})();
const nested = (levels, inner) => [...Array.from({ length: levels }, () => [104, 1]).flat(), ...inner];
let deepArray = [];
for (let i = 0; i < 255; i++) deepArray = [deepArray];
const cycle = [];
cycle.push(cycle);

// Decode cases: [bytes, options, offset]. `both` runs each in the default
// and the exact mapping, with the same outcome.
const both = (bytes, offset) => [
  [bytes, undefined, offset],
  [bytes, { exact: true }, offset],
];
const DECODE = {
  'Buffer is empty': both(Buffer.alloc(0), 0),
  WrongFormatVersion: both(Buffer.from([130, 97, 1]), 0),
  BufferSizeMismatch: [
    ...both(term(97), 2),
    ...both(term(109, u32(5), 1), 6),  // the binary's bytes
    ...both(term(compressed([97])), 1),  // cut short inside: the compressed term's tag
  ],
  'BufferSizeMismatch: Items leftover.': [
    ...both(term(97, 1, 0), 3),
    ...both(term(104, 1, compressed([97, 1, 0])), 3),
  ],
  'Unknown tag': [
    ...both(term(104, 2, 97, 1, 200), 5),
    ...both(term(compressed([104, 2, 97, 1, 200])), 1),
    ...both(term(104, 1, compressed([104, 1, compressed([200])])), 3),  // the outermost tag
    ...both(term(108, u32(1), 131, 97, 1, 106), 6),
    [term(117, u32(0)), undefined, 1],
  ],
  'Distribution header is not supported': both(term(68, 0), 1),
  'Bit binary is not supported': [[term(77, u32(1), 8, 0), undefined, 1]],
  'Atom cache ref is not supported': [...both(term(82, 0), 1), ...both(term(88, 82, 0), 2)],
  'Invalid tail': [[term(108, u32(1), 97, 1, 97, 2), undefined, 8]],
  WrongTag: [
    ...both(term(88, 97, 1, u32(0), u32(0), u32(0)), 2),
    ...both(term(113, smallAtom('m'), smallAtom('f'), 98, u32(1)), 8),
  ],
  SignificantBitError: [
    [term(88, smallAtom('n'), u32(0x8000), u32(0), u32(0)), undefined, 5],  // id
    [term(88, smallAtom('n'), u32(0), u32(0x2000), u32(0)), undefined, 9],  // serial
    [term(103, smallAtom('n'), u32(0), u32(0), 4), undefined, 13],  // creation
  ],
  'Invalid length for new_reference id': both(term(114, u16(6)), 2),
  'Invalid length for newer_reference id': both(term(90, u16(6)), 2),
  'Failed to parse old float': both(term(104, 1, 99, [...Buffer.alloc(31, 120)]), 4),  // its text
  'Compressed term refused': [
    [term(compressed([97, 1])), { compressed: false }, 1],
    [term(compressed([97, 1])), { compressed: false, exact: true }, 1],
    [term(108, u32(1), 97, 1, compressed([106])), { compressed: false, exact: true }, 8],
  ],
  'Failed to uncompress': [
    ...both(term(80, u32(5), 1, 2, 3), 1),
    ...both(term(104, 1, 80, u32(0xffffffff), 1, 2, 3), 3),
  ],
  // (the count)
  'List or tuple too long': both(Buffer.concat([term(104, 1, 108, u32(2 ** 26 + 1)), Buffer.alloc(2 ** 26 + 1)]), 4),
  'Map too large': both(Buffer.concat([term(116, u32(2 ** 24 + 1)), Buffer.alloc(2 ** 25 + 2)]), 2),
  'Invalid bit binary': [[term(77, u32(1), 9, 0), { exact: true }, 6]],
  'Invalid fun': [[term(104, 1, funOneShort), { exact: true }, 4]],  // its size field
  // The tag of the term that would nest too deep: at depth 10000, offset
  // 20001, unless the stack floor comes first (a sanitizer build's frames
  // are larger), which stops it at the tag of a shallower tuple.
  'Reached nesting limit': [[term(nested(10000, [106])), undefined, (at) => at === 20001 || (at % 2 === 1 && at > 2000)]],
  'TypeError: an atom name has at most 255 characters': [
    [term(118, u16(256), [...Buffer.alloc(256, 97)]), { exact: true }, undefined],
  ],
  boolean_expected: [[term(97, 1), { exact: 1 }, undefined]],
  invalid_arg: [['not a buffer', undefined, undefined]],
};

// Encode cases: [value, options, path]; each is encoded by the walk and
// again value by value (an encode started by a getter walks so).
const ENCODE = {
  'Symbols are not supported': [
    [{ a: [1, Symbol('s')] }, undefined, '.a[1]'],
    [Symbol('s'), undefined, ''],
    [{ a: [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, Symbol('s')] }, undefined, '.a[10]'],  // after a run of numbers
    [{ 0: { 'x-y': { 'q"\\': Symbol('s') } } }, undefined, '["0"]["x-y"]["q\\"\\\\"]'],
    [{ $a_1: new Tuple(1, Symbol('s')) }, { exact: true }, '.$a_1[1]'],
    [[new ImproperList([1, Symbol('s')], 2)], { exact: true }, '[0][1]'],
    [{ m: new Map([['k', Symbol('s')]]) }, { exact: true }, '.m'],  // a Map's entries: the path ends at it
  ],
  'Functions are not supported': [
    [[{ f: () => 1 }], undefined, '[0].f'],
    [{ f: [() => 1] }, { exact: true }, '.f[0]'],
  ],
  'Reached nesting limit': [
    [[deepArray], undefined, '[0]'.repeat(255)],
    [cycle, undefined, '[0]'.repeat(255)],
    [cycle, { exact: true }, '[0]'.repeat(256)],
  ],
  'Atom too long': [[{ ['a'.repeat(256)]: 1 }, { exact: true }, undefined]],
  boolean_expected: [[1, { compress: 1 }, undefined]],
};

// encodeInto cases: [value, target, offset, path].
const ENCODE_INTO = {
  'TypeError: encodeInto writes into a Buffer or Uint8Array': [[1, new Uint16Array(4), 0, undefined]],
  "RangeError: The offset must be an integer from 0 to the target's length": [
    [1, Buffer.alloc(4), -1, undefined],
    [1, Buffer.alloc(4), 5, undefined],
  ],
  'RangeError: The term needs N bytes; the target has M from offset K': [
    [[1, 2, 3], Buffer.alloc(4), 1, undefined],
  ],
  'Symbols are not supported': [[{ s: [Symbol('s')] }, Buffer.alloc(16), 0, '.s[0]']],
};

// Rows no input here raises, and why.
const NOT_RAISED = {
  'Failed to compress': 'zlib does not fail on memory it was given; a term of 4 GiB is more than a test makes',
  OutOfMemory: "the output buffer's growth is refused only when memory runs out (the C++ tests refuse it)",
  'Externals are not supported': 'an external comes only from another native addon',
  generic_failure: 'a binary of more than 512 MiB',
  'other Node-API status names': 'the host refuses them only in states a test cannot set up',
  'RangeError: Maximum BigInt size exceeded': "the host's own error, for a big integer of 128 MiB",
};
// Raised in tests of their own, which need a child process or user code.
const ELSEWHERE = new Set(['Out of memory', 'Input changed during decode']);

// The Errors table: message (backticks dropped) and the Where column.
function tableRows() {
  const page = fs.readFileSync(path.join(root, 'docs', 'errors.md'), 'utf8');
  const section = page.slice(page.indexOf('\n## Errors\n'), page.indexOf('\n## Limits\n'));
  const rows = new Map();
  for (const line of section.split('\n')) {
    const cells = line.split(' | ');
    if (!line.startsWith('| ') || cells.length < 4 || line.startsWith('| Message') || line.startsWith('|---')) continue;
    rows.set(cells[0].slice(2).replace(/^`|`$/g, ''), cells[2]);
  }
  return rows;
}

// What an error shows, its class's name before the message as the table
// writes it for TypeErrors and RangeErrors.
function shown(error) {
  assert.ok(error instanceof Error, `expected an Error, got ${error}`);
  assert.equal(Object.hasOwn(error, 'code'), false);
  return error.name === 'Error' ? error.message : `${error.name}: ${error.message}`;
}

function thrown(call) {
  try {
    call();
  } catch (error) {
    return error;
  }
  assert.fail('no error');
}

// The same call made from a getter while a walk runs: value by value.
function thrownValueByValue(call) {
  let error;
  encode({ get v() { error = thrown(call); return 0; } });
  return error;
}

function matches(message, pattern) {
  if (!pattern.includes(' N bytes')) return message === pattern;
  const re = new RegExp(`^${pattern.replace(/[.*+?^${}()|[\]\\]/g, '\\$&').replace(/\b[NMK]\b/g, '\\d+')}$`);
  return re.test(message);
}

function checkPlace(error, name, expected, says, label) {
  assert.equal(Object.hasOwn(error, name), expected !== undefined, `${label}: ${name} present`);
  if (typeof expected === 'function') assert.ok(expected(error[name]), `${label}: ${name} ${error[name]}`);
  else if (expected !== undefined) assert.equal(error[name], expected, `${label}: ${name}`);
  assert.equal(says, expected !== undefined, `${label}: the table's Where column on ${name}`);
}

test('every row of the error table has inputs that raise it, or a reason why none is here', () => {
  const covered = new Set([...Object.keys(DECODE), ...Object.keys(ENCODE), ...Object.keys(ENCODE_INTO),
    ...Object.keys(NOT_RAISED), ...ELSEWHERE]);
  const rows = tableRows();
  assert.ok(rows.size > 30, 'the table is found');
  assert.deepEqual([...rows.keys()].filter((m) => !covered.has(m)), [], 'rows without cases');
  assert.deepEqual([...covered].filter((m) => !rows.has(m)), [], 'cases of no row');
});

test('decode failures: the message and the offset the table says', () => {
  const rows = tableRows();
  for (const [message, cases] of Object.entries(DECODE)) {
    const says = rows.get(message).includes('`offset`');
    for (const [bytes, options, offset] of cases) {
      const label = `${message} ${JSON.stringify(options)} ${Buffer.isBuffer(bytes) && bytes.length < 64 ? [...bytes] : ''}`;
      const error = thrown(() => decode(bytes, options));
      assert.equal(shown(error), message, label);
      checkPlace(error, 'offset', offset, says, label);
    }
  }
});

test('encode failures: the message and the path the table says, from both encoders', () => {
  const rows = tableRows();
  for (const [message, cases] of Object.entries(ENCODE)) {
    const says = rows.get(message).includes('`path`');
    for (const [value, options, where] of cases) {
      for (const [how, error] of [['walk', thrown(() => encode(value, options))],
        ['value by value', thrownValueByValue(() => encode(value, options))]]) {
        const label = `${message} ${where} (${how})`;
        assert.equal(shown(error), message, label);
        checkPlace(error, 'path', where, says, label);
      }
    }
  }
  for (const [message, cases] of Object.entries(ENCODE_INTO)) {
    const says = rows.get(message).includes('`path`');
    for (const [value, target, offset, where] of cases) {
      for (const error of [thrown(() => encodeInto(value, target, offset)),
        thrownValueByValue(() => encodeInto(value, target, offset))]) {
        assert.ok(matches(shown(error), message), `${shown(error)} for ${message}`);
        checkPlace(error, 'path', where, says, message);
      }
    }
  }
});

test('"Out of memory" and "Input changed during decode" say no place', () => {
  const rows = tableRows();
  assert.equal(rows.get('Out of memory').includes('`offset`'), false);
  assert.equal(rows.get('Input changed during decode').includes('`offset`'), false);
  // Lists of four million nils, each a new array: more than a 256 MiB heap
  // holds (a smaller heap fills before the guard looks).
  const nils = (n) => Buffer.concat([Buffer.from([108, ...u32(n)]), Buffer.alloc(n, 106), Buffer.from([106])]);
  const body = Buffer.concat([Buffer.from([104, 3]), nils(4e6), nils(4e6), nils(4e6)]);
  const input = Buffer.concat([term(80, u32(body.length)), zlib.deflateSync(body)]).toString('base64');
  const child = spawnSync(process.execPath, ['--max-old-space-size=256', '-e', `
    const { decode } = require(${JSON.stringify(root)});
    try { decode(Buffer.from(${JSON.stringify(input)}, 'base64')); console.log('decoded'); }
    catch (e) { console.log(JSON.stringify([e.message, Object.hasOwn(e, 'offset')])); }`],
  { encoding: 'utf8', env: process.env, timeout: 120000 });
  assert.equal(child.status, 0, child.stderr.slice(-2000));
  assert.deepEqual(JSON.parse(child.stdout), ['Out of memory', false]);

  // A map key made a string by Array.prototype.toString, which transfers
  // the input away.
  const bytes = term(116, u32(1), 108, u32(1), 97, 7, 106, 97, 1);
  const buffer = new ArrayBuffer(bytes.length);
  new Uint8Array(buffer).set(bytes);
  const original = Array.prototype.toString;
  let error;
  try {
    Array.prototype.toString = function () {
      structuredClone(buffer, { transfer: [buffer] });
      return original.call(this);
    };
    error = thrown(() => decode(new Uint8Array(buffer)));
  } finally {
    Array.prototype.toString = original;
  }
  assert.equal(shown(error), 'Input changed during decode');
  assert.equal(Object.hasOwn(error, 'offset'), false);
});

test('an offset is an own data property: a setter on Error.prototype does not see it', () => {
  let set = 0;
  Object.defineProperty(Error.prototype, 'offset', { set() { set++; }, configurable: true });
  Object.defineProperty(Error.prototype, 'path', { set() { set++; }, configurable: true });
  try {
    assert.equal(thrown(() => decode(term(97))).offset, 2);
    assert.equal(thrown(() => encode([Symbol('s')])).path, '[0]');
  } finally {
    delete Error.prototype.offset;
    delete Error.prototype.path;
  }
  assert.equal(set, 0);
});
