'use strict';
// Interop with a real Erlang/OTP node. test/erlang/produce.escript writes
// terms with term_to_binary/2 under each option a node uses, each with a
// description (made in Erlang by walking the term) of the value the decode
// table of docs/mapping.md promises; test/erlang/check.escript reads what encode writes
// with binary_to_term(Bin, [safe]) and compares it with =:= to the term the
// encode table of docs/mapping.md promises, written here as Erlang source.
// produce.escript's output is made once per run (test/erlang/corpus.js).
const { test, describe, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const util = require('node:util');
const { decode, encode } = require('..');
const { throwsMessage, onPath } = require('./helpers');
const { erlangOutput } = require('./erlang/corpus');

const erlangDir = path.join(__dirname, 'erlang');


function escript(script, ...args) {
  const result = spawnSync('escript', [path.join(erlangDir, script), ...args], {
    encoding: 'utf8',
    maxBuffer: 1 << 28,
  });
  if (result.error) throw result.error;
  assert.equal(result.status, 0, `${script} failed:\n${result.stderr}`);
  return result.stdout;
}

const show = (value) =>
  util.inspect(value, { depth: 3, breakLength: Infinity, maxArrayLength: 6, maxStringLength: 40 });

// Runs every check, gathering failures, then fails once listing the first few.
function assertAll(cases, check) {
  const failures = [];
  for (const item of cases) {
    try {
      check(item);
    } catch (error) {
      failures.push(`${item.name ?? show(item)}: ${error.message.split('\n').slice(0, 12).join('\n')}`);
    }
  }
  assert.equal(failures.length, 0,
    `${failures.length} of ${cases.length} failed:\n${failures.slice(0, 10).join('\n')}`);
}

// ------------------------------------------------- expected JS values

const fromHex = (hex) => Buffer.from(hex, 'hex');

function atomValue(hex) {
  const text = fromHex(hex).toString('utf8');
  if (text === 'true') return true;
  if (text === 'false') return false;
  if (text === 'nil' || text === 'null') return null;
  return text;
}

// The value the decode table promises for a description. Objects made from
// maps over 32 keys go in `unordered`: only their small siblings promise an
// order of keys.
function expectedValue(desc, options, unordered) {
  const recur = (d) => expectedValue(d, options, unordered);
  const [kind, ...rest] = desc;
  switch (kind) {
    case 'int': return Number(rest[0]);
    case 'big': return options.bigintsAsStrings ? rest[0] : BigInt(rest[0]);
    case 'float': return fromHex(rest[0]).readDoubleBE(0);
    case 'atom': return atomValue(rest[0]);
    case 'bin': return fromHex(rest[0]).toString('utf8');
    case 'list':
    case 'tuple': return rest[0].map(recur);
    case 'map': {
      const [entries, small] = rest;
      const object = {};
      for (const [k, v] of entries) {
        // Like an assignment, but "__proto__" too becomes an own property.
        Object.defineProperty(object, String(recur(k)),
          { value: recur(v), writable: true, enumerable: true, configurable: true });
      }
      if (!small) unordered.add(object);
      return object;
    }
    case 'pid': {
      const [node, id, serial, creation] = rest;
      return { node: atomValue(node), id, serial, creation };
    }
    case 'port': {
      const [node, id, creation] = rest;
      return { node: atomValue(node), id, creation };
    }
    case 'ref': {
      const [node, creation, id] = rest;
      return { node: atomValue(node), creation, id };
    }
    case 'export': {
      const [mod, fun, arity] = rest;
      return { mod: atomValue(mod), fun: atomValue(fun), arity };
    }
    default: throw new Error(`unknown description ${kind}`);
  }
}

// deepStrictEqual ignores the order of keys; this checks it everywhere the
// expected object promises one.
function assertKeyOrder(actual, expected, unordered, where = 'value') {
  if (expected === null || typeof expected !== 'object') return;
  if (!Array.isArray(expected) && !unordered.has(expected)) {
    assert.deepEqual(Object.keys(actual), Object.keys(expected), `key order of ${where}`);
  }
  for (const key of Object.keys(expected)) {
    assertKeyOrder(actual[key], expected[key], unordered, `${where}.${key}`);
  }
}

// ------------------------------------------------- Erlang source of a value

// Thrown for NaN and the infinities, which are not Erlang floats.
class NotAnErlangFloat extends Error {}

// Canonical array-index strings are the keys the host hands over as numbers.
const isIndexKey = (key) => /^(0|[1-9][0-9]*)$/.test(key) && Number(key) < 2 ** 32 - 1;

const binarySource = (text) => `<<${[...Buffer.from(text, 'utf8')].join(',')}>>`;

function floatSource(number) {
  const bits = Buffer.alloc(8);
  bits.writeDoubleBE(number);
  return `(fun() -> <<F:64/float>> = <<16#${bits.toString('hex')}:64>>, F end)()`;
}

// The term the encode table promises for `value`, as an Erlang expression.
function toErlangSource(value) {
  switch (typeof value) {
    case 'undefined': return 'nil';
    case 'boolean': return String(value);
    case 'bigint': return value.toString();
    case 'string': return binarySource(value);
    case 'number':
      if (!Number.isFinite(value)) throw new NotAnErlangFloat();
      if (Number.isInteger(value) && value >= -(2 ** 31) && value <= 2 ** 32 - 1) {
        return String(value); // -0 too: String(-0) is "0"
      }
      return floatSource(value);
    case 'object': {
      if (value === null) return 'nil';
      if (Array.isArray(value)) {
        return `[${Array.from({ length: value.length }, (_, i) => toErlangSource(value[i])).join(',')}]`;
      }
      const entries = Object.getOwnPropertyNames(value).map((key) =>
        `${isIndexKey(key) ? key : binarySource(key)} => ${toErlangSource(value[key])}`);
      return `#{${entries.join(',')}}`;
    }
    default: throw new Error(`no term for ${typeof value}`);
  }
}

// ------------------------------------------------- JS values to send

// mulberry32: a tiny PRNG, so the generated values are the same every run.
function prng(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 2 ** 32;
  };
}

function generatedValues(count) {
  const random = prng(0x5eed);
  const int = (n) => Math.floor(random() * n);
  const pick = (items) => items[int(items.length)];
  const thresholds = [0, 255, 256, -1, -(2 ** 31), 2 ** 31 - 1, 2 ** 31, 2 ** 32 - 1, 2 ** 32,
    -(2 ** 31) - 1, 1.5, 2147483647.5, -0, 2 ** 53, -(2 ** 53) - 2];
  const char = () => pick([
    () => 32 + int(95), () => 160 + int(96), () => 0x4e00 + int(2000),
    () => 0x1f600 + int(80), () => 0xd800 + int(0x800), // a lone surrogate
  ])();
  const finiteDouble = () => {
    const bits = Buffer.alloc(8);
    do {
      bits.writeUInt32BE(int(2 ** 32), 0);
      bits.writeUInt32BE(int(2 ** 32), 4);
    } while (!Number.isFinite(bits.readDoubleBE(0)));
    return bits.readDoubleBE(0);
  };
  const bigint = () => {
    let n = BigInt(1 + int(255));
    const bytes = pick([1, 4, 8, 9, 32, 255, 256, 300]);
    for (let i = 1; i < bytes; i++) n = (n << 8n) | BigInt(int(256));
    return random() < 0.5 ? -n : n;
  };
  const leaf = () => pick([
    () => pick(thresholds),
    () => int(2 ** 32) - 2 ** 31,
    () => (random() - 0.5) * 2 ** (int(80)),
    finiteDouble,
    bigint,
    () => String.fromCodePoint(...Array.from({ length: int(8) }, char)),
    () => pick([true, false, null, undefined]),
  ])();
  const value = (depth) => {
    if (depth === 0 || random() < 0.4) return leaf();
    if (random() < 0.5) return Array.from({ length: int(6) }, () => value(depth - 1));
    const object = {};
    for (let i = int(6); i > 0; i--) {
      const key = random() < 0.3 ? String(int(1000)) : String.fromCodePoint(...Array.from({ length: 1 + int(5) }, char));
      object[key] = value(depth - 1);
    }
    return object;
  };
  return Array.from({ length: count }, () => value(4));
}

function fixedValues() {
  let nested = [];
  for (let i = 0; i < 254; i++) nested = [nested];
  const hidden = { shown: 1 };
  Object.defineProperty(hidden, 'hidden', { value: 2, enumerable: false });
  hidden[Symbol('left out')] = 3;
  const inherited = Object.create({ inherited: 1 });
  inherited.own = 2;
  const numbers = [0, 255, 256, -1, -(2 ** 31), 2 ** 31 - 1, 2 ** 31, 2 ** 32 - 1, 2 ** 32,
    -(2 ** 31) - 1, 1.5, 2147483647.5, -0, -1.5, 0.1, 5e-324, -5e-324, 1e300,
    Number.MAX_VALUE, Number.MIN_VALUE, 2 ** 53 + 2, -(2 ** 53)];
  return [
    ...numbers,
    '', 'abc', 'café', 'ÿ', '日本語', '😀', 'a\u0000b', '\ud800', 'x\udc00y', '\ud83d',
    String.fromCharCode(...Array.from({ length: 256 }, (_, i) => i)),
    'x'.repeat(100000),
    0n, 1n, -1n, 2n ** 31n, 2n ** 64n - 1n, 2n ** 64n, -(2n ** 64n),
    2n ** 2040n - 1n, 2n ** 2040n, -(2n ** 2040n), 2n ** 20000n + 12345n, -(7n ** 9000n),
    true, false, null, undefined,
    [], [1, [2, [3, []]]], [1, , 3], // eslint-disable-line no-sparse-arrays
    nested,
    {}, { 1: 'a' }, { a: 1, b: { c: [true, null] } },
    { 0: 'zero', 10: 'ten', 4294967294: 'top index', 4294967295: 'past', '-1': 'm', '01': 'o',
      '1.5': 'f', '1e3': 'e', ' 1': 's' },
    JSON.parse('{"__proto__": {"polluted": true}}'),
    hidden, inherited,
    { get computed() { return [1, 2]; } },
    Object.fromEntries(Array.from({ length: 100 }, (_, i) => [`k${i}`, i])),
    new Date(0), new Map([[1, 2]]), new Uint8Array([1, 2, 255]), Buffer.from('hi'),
  ];
}

// Values holding NaN or an infinity: a node refuses every such term.
const refusedByErlang = [NaN, Infinity, -Infinity, [1, NaN], { x: -Infinity }];

// ------------------------------------------------- the tests

const missing = ['erl', 'escript'].filter((name) => !onPath(name));
const skip = missing.length > 0
  && `${missing.join(' and ')} not on PATH: needs erlang-base (apt-get install erlang-base)`;

if (skip && process.env.CI === 'true') {
  test('Erlang/OTP is installed (CI must run the interop tests)', () => assert.fail(skip));
} else if (skip) {
  test('interop with Erlang/OTP', { skip }, () => {});
} else {
  describe('interop with Erlang/OTP', () => {
    describe('terms written by Erlang decode to the promised values', () => {
      let produced;
      before(() => {
        const { status, stdout, stderr } = erlangOutput('produce.escript');
        assert.equal(status, 0, `produce.escript failed:\n${stderr}`);
        produced = stdout.split('\n').filter(Boolean).map((l) => JSON.parse(l));
      });
      const groups = ['integers', 'floats', 'atoms', 'binaries', 'strings', 'lists', 'tuples',
        'maps', 'identifiers', 'exports', 'generated mixes'];
      for (const group of groups) {
        test(group, () => {
          const cases = produced.filter((c) => c.group === group);
          assert.ok(cases.length > 0, `no ${group} produced`);
          assertAll(cases, ({ desc, enc }) => {
            for (const [label, hex] of enc) {
              const unordered = new WeakSet();
              const expected = expectedValue(desc, {}, unordered);
              const actual = decode(fromHex(hex));
              assert.deepStrictEqual(actual, expected, label);
              assertKeyOrder(actual, expected, unordered, label);
            }
            const asStrings = expectedValue(desc, { bigintsAsStrings: true }, new WeakSet());
            assert.deepStrictEqual(decode(fromHex(enc[0][1]), { bigintsAsStrings: true }), asStrings);
          });
        });
      }

      test('the options really change the encoding', () => {
        const bytes = (name, label) =>
          fromHex(produced.find((c) => c.name === name).enc.find(([l]) => l === label)[1]);
        assert.equal(bytes('float BFF8000000000000', 'minor0')[1], 99); // -1.5 as text
        assert.equal(bytes('float BFF8000000000000', 'minor1')[1], 70);
        // OTP 25 writes an atom that fits Latin-1 as ATOM_EXT unless minor_version is 2.
        assert.deepEqual([...bytes('atom 636166C3A9', 'minor1')], [131, 100, 0, 4, 99, 97, 102, 233]);
        assert.deepEqual([...bytes('atom 636166C3A9', 'minor2')], [131, 119, 5, 99, 97, 102, 195, 169]);
        // The top-level tag of every kind the decode table lists that OTP 25 writes.
        const seen = new Set(produced.flatMap((c) => c.enc.map(([, hex]) => fromHex(hex)[1])));
        const tags = [97, 98, 70, 99, 110, 111, 100, 118, 119, 109, 104, 105, 106, 107, 108, 116,
          88, 89, 90, 113, 80];
        assert.deepEqual(tags.filter((t) => !seen.has(t)), []);
        // Every level frames the large repetitive terms.
        for (let level = 1; level <= 9; level++) {
          const framed = produced.filter((c) => c.large && c.enc.some(([l, hex]) =>
            l === `compressed${level}` && hex.startsWith('8350')));
          assert.ok(framed.length >= 8, `level ${level}: ${framed.length} framed terms`);
          assert.ok(framed.some((c) => c.name === 'map of 1000 keys'));
        }
      });

      test('kinds the module refuses give their messages', () => {
        const refused = produced.filter((c) => c.error);
        assert.equal(refused.length, 7);
        assertAll(refused, ({ error, tag, enc }) => {
          for (const [label, hex] of enc) {
            const bytes = fromHex(hex);
            if (bytes[1] !== 80) assert.ok(bytes.includes(tag), `${label}: tag ${tag} present`);
            throwsMessage(() => decode(bytes), error);
          }
        });
      });
    });

    describe('terms written by encode read in Erlang as the promised terms', () => {
      const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vantrel-interop-'));
      after(() => fs.rmSync(dir, { recursive: true, force: true }));

      // Writes the cases, runs the checker once, returns its verdict per case.
      function checkInErlang(cases) {
        const file = path.join(dir, 'cases.txt');
        fs.writeFileSync(file, cases.map((c) => c.line).join('\n') + '\n');
        const lines = escript('check.escript', file).split('\n').filter(Boolean);
        assert.equal(lines.length, cases.length, 'one verdict per case');
        return lines.map((line, i) => {
          const [n, verdict, ...detail] = line.split(' ');
          assert.equal(Number(n), i + 1);
          return { ...cases[i], verdict, detail: detail.join(' ') };
        });
      }

      const withAndWithoutCompression = (values) => values.flatMap((value) =>
        [undefined, { compress: true }].map((options) => ({ value, options })));

      test('fixed and generated values', () => {
        const cases = withAndWithoutCompression([...fixedValues(), ...generatedValues(200)])
          .map(({ value, options }) => {
            const bytes = encode(value, options);
            assert.equal(bytes[1] === 80, Boolean(options), 'compressed frame only when asked');
            return {
              name: `${show(value)}${options ? ' compressed' : ''}`,
              line: `V ${bytes.toString('hex')} ${toErlangSource(value)}`,
            };
          });
        assertAll(checkInErlang(cases), ({ verdict, detail }) => {
          assert.equal(verdict, 'ok', detail);
        });
      });

      test('NaN and the infinities are floats no node accepts', () => {
        for (const value of refusedByErlang) {
          assert.throws(() => toErlangSource(value), NotAnErlangFloat);
        }
        const cases = withAndWithoutCompression(refusedByErlang).map(({ value, options }) => ({
          name: show(value),
          line: `R ${encode(value, options).toString('hex')}`,
        }));
        assertAll(checkInErlang(cases), ({ verdict, detail }) => {
          assert.equal(verdict, 'ok', detail);
        });
      });
    });
  });
}
