'use strict';
// Generated checks of the mapping both ways. Values from the reversible part
// of the mapping come back from decode(encode(v)) unchanged, plain and
// compressed. Terms built from a model (every tag the module reads, nested,
// some compressed) decode to the value the mapping tables promise, and
// decode(encode(decode(b))) gives decode(b) again.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const zlib = require('node:zlib');
const fc = require('fast-check');
const { decode, encode } = require('..');

const RUNS = { numRuns: 300, seed: 20240611 };

// ------------------------------------------------------------ values

// Whole numbers 2^31..2^32-1 come back as BigInt and -0 as 0, so neither is
// in the reversible part.
const reversibleDouble = fc.double().filter((d) => !Object.is(d, -0) &&
  !(Number.isInteger(d) && d >= -(2 ** 31) && d <= 2 ** 32 - 1));
const text = fc.oneof(fc.string({ unit: 'binary' }), fc.string({ unit: 'grapheme' }),
  fc.string());
const key = fc.oneof(text, fc.nat().map(String),
  fc.constantFrom('__proto__', 'toString', '4294967294', '4294967295', '-0', '01', ''));

// Objects are built with defineProperty so that "__proto__" is an own key.
const objectOf = (value) => fc.array(fc.tuple(key, value), { maxLength: 6 }).map((entries) => {
  const object = {};
  for (const [k, v] of entries) {
    Object.defineProperty(object, k, { value: v, enumerable: true, writable: true, configurable: true });
  }
  return object;
});

const { value: reversibleValue } = fc.letrec((tie) => ({
  value: fc.oneof({ depthSize: 'small', withCrossShrink: true },
    fc.constant(null), fc.boolean(), fc.integer({ min: -(2 ** 31), max: 2 ** 31 - 1 }),
    reversibleDouble, text, fc.bigInt({ min: -(2n ** 2100n), max: 2n ** 2100n }), fc.bigInt(),
    fc.array(tie('value'), { maxLength: 6 }), objectOf(tie('value'))),
}));

test('decode(encode(v)) is v for values of the reversible mapping', () => {
  fc.assert(fc.property(reversibleValue, fc.boolean(), (value, compress) => {
    assert.deepStrictEqual(decode(encode(value, { compress })), value);
  }), RUNS);
});

// Runs of every UTF-16 width, lone surrogates among them, long enough for
// the encoder's blocks of eight units and their edges.
test("strings encode to the bytes of the host's own UTF-8 conversion", () => {
  const unit = fc.oneof(fc.integer({ min: 0, max: 0x7f }), fc.integer({ min: 0x80, max: 0x7ff }),
    fc.integer({ min: 0x800, max: 0xffff }), fc.integer({ min: 0xd800, max: 0xdfff })).map((c) => String.fromCharCode(c));
  fc.assert(fc.property(fc.array(unit, { maxLength: 300 }).map((units) => units.join('')), (s) => {
    const bytes = Buffer.from(s, 'utf8');
    assert.deepEqual(encode(s), Buffer.concat([Buffer.from([131, 109, ...u32(bytes.length)]), bytes]));
  }), RUNS);
});

test('whole numbers from 2^31 to 2^32 - 1 come back as BigInt', () => {
  fc.assert(fc.property(fc.integer({ min: 2 ** 31, max: 2 ** 32 - 1 }), (n) => {
    assert.equal(decode(encode(n)), BigInt(n));
  }), RUNS);
});

// ------------------------------------------------------------ terms

const u16 = (n) => [(n >>> 8) & 255, n & 255];
const u32 = (n) => [(n >>> 24) & 255, (n >>> 16) & 255, (n >>> 8) & 255, n & 255];
const utf8 = (s) => [...Buffer.from(s, 'utf8')];

function atomValue(s) {
  if (s === 'true') return true;
  if (s === 'false') return false;
  return s === 'nil' || s === 'null' ? null : s;
}

// Each generator yields { bytes, value }: the encoding without the version
// byte, and what the mapping says it decodes to (a function, where the value
// is a fresh object or conversion may throw). Counterexamples print as hex.
function made(bytes, value) {
  return { bytes, value, [fc.toStringMethod]: () => Buffer.from([131, ...bytes]).toString('hex') };
}
const atomTerm = fc.oneof(
  fc.constantFrom('true', 'false', 'nil', 'null', 'ok', 'café'),
  fc.string({ unit: 'binary', maxLength: 20 }),
).chain((name) => {
  const latin1 = [...name].every((c) => c.codePointAt(0) < 256);
  const tags = latin1 ? [100, 115, 118, 119] : [118, 119];
  return fc.constantFrom(...tags).map((tag) => {
    const body = tag === 100 || tag === 115 ? [...name].map((c) => c.codePointAt(0)) : utf8(name);
    const head = tag === 100 || tag === 118 ? [tag, ...u16(body.length)] : [tag, body.length];
    return made([...head, ...body], () => atomValue(name));
  });
});

const floatBytes = (d) => {
  const b = Buffer.alloc(8);
  b.writeDoubleBE(d);
  return [...b];
};
// FLOAT_EXT as a node writes it: "%.20e", NUL-padded to 31 bytes.
const oldFloatTerm = reversibleDouble.filter(Number.isFinite).map((d) => {
  const [mantissa, exponent] = d.toExponential(20).split('e');
  const textForm = `${mantissa}e${exponent[0]}${exponent.slice(1).padStart(2, '0')}`;
  const field = Buffer.alloc(31);
  field.write(textForm, 'latin1');
  return made([99, ...field], () => Number(textForm));
});

const bigTerm = fc.tuple(fc.bigInt({ min: -(2n ** 2200n), max: 2n ** 2200n }),
  fc.nat(3), fc.boolean()).map(([n, padding, large]) => {
  const digits = [];
  for (let m = n < 0n ? -n : n; m > 0n; m >>= 8n) digits.push(Number(m & 255n));
  for (let i = 0; i < padding; i++) digits.push(0);
  const head = digits.length > 255 || large ? [111, ...u32(digits.length)] : [110, digits.length];
  return made([...head, n < 0n ? 1 : 0, ...digits], () => n);
});

const leafTerm = fc.oneof(
  fc.integer({ min: 0, max: 255 }).map((n) => made([97, n], () => n)),
  fc.integer({ min: -(2 ** 31), max: 2 ** 31 - 1 }).map((n) => made([98, ...u32(n)], () => n)),
  reversibleDouble.map((d) => made([70, ...floatBytes(d)], () => d)),
  oldFloatTerm, bigTerm, atomTerm,
  fc.uint8Array({ maxLength: 40 }).map((b) =>
    made([109, ...u32(b.length), ...b], () => new TextDecoder().decode(b))),
  fc.string({ unit: 'binary', maxLength: 20 }).map((s) =>
    made([109, ...u32(utf8(s).length), ...utf8(s)], () => s)),
  fc.uint8Array({ maxLength: 40 }).map((b) => made([107, ...u16(b.length), ...b], () => [...b])),
  fc.constant(made([106], () => [])),
);

const word = fc.integer({ min: 0, max: 2 ** 32 - 1 });
const below = (limit) => fc.integer({ min: 0, max: limit - 1 });
const identifierTerm = fc.oneof(
  fc.tuple(atomTerm, below(2 ** 15), below(2 ** 13), fc.boolean(), word)
    .map(([node, id, serial, isNew, creation]) => {
      const c = isNew ? creation : creation % 4;
      return made(isNew ? [88, ...node.bytes, ...u32(id), ...u32(serial), ...u32(c)]
        : [103, ...node.bytes, ...u32(id), ...u32(serial), c],
      () => ({ node: node.value(), id, serial, creation: c }));
    }),
  fc.tuple(atomTerm, below(2 ** 28), fc.boolean(), word).map(([node, id, isNew, creation]) => {
    const c = isNew ? creation : creation % 4;
    return made(isNew ? [89, ...node.bytes, ...u32(id), ...u32(c)]
      : [102, ...node.bytes, ...u32(id), c],
    () => ({ node: node.value(), id, creation: c }));
  }),
  fc.tuple(atomTerm, below(2 ** 18), below(4)).map(([node, id, creation]) =>
    made([101, ...node.bytes, ...u32(id), creation],
      () => ({ node: node.value(), id: [id], creation }))),
  fc.tuple(atomTerm, fc.array(word, { maxLength: 3 }), word, fc.boolean())
    .map(([node, words, creation, newer]) => {
      const ids = newer || words.length === 0 ? words : [words[0] % 2 ** 18, ...words.slice(1)];
      const c = newer ? creation : creation % 4;
      return made([newer ? 90 : 114, ...u16(ids.length), ...node.bytes,
        ...(newer ? u32(c) : [c]), ...ids.flatMap(u32)],
      () => ({ node: node.value(), creation: c, id: ids }));
    }),
  fc.tuple(atomTerm, atomTerm, fc.integer({ min: 0, max: 255 })).map(([mod, fun, arity]) =>
    made([113, ...mod.bytes, ...fun.bytes, 97, arity],
      () => ({ mod: mod.value(), fun: fun.value(), arity }))),
);

const { term } = fc.letrec((tie) => ({
  term: fc.oneof({ depthSize: 'small', withCrossShrink: true },
    leafTerm, identifierTerm, tie('tuple'), tie('list'), tie('map'), tie('compressed')),
  tuple: fc.tuple(fc.array(tie('term'), { maxLength: 5 }), fc.boolean()).map(([items, large]) =>
    made([...(large ? [105, ...u32(items.length)] : [104, items.length]),
      ...items.flatMap((t) => t.bytes)], () => items.map((t) => t.value()))),
  list: fc.array(tie('term'), { maxLength: 5 }).map((items) =>
    made([108, ...u32(items.length), ...items.flatMap((t) => t.bytes), 106],
      () => items.map((t) => t.value()))),
  map: fc.array(fc.tuple(tie('term'), tie('term')), { maxLength: 5 }).map((pairs) =>
    made([116, ...u32(pairs.length), ...pairs.flatMap(([k, v]) => [...k.bytes, ...v.bytes])],
      () => {
        const object = {};
        for (const [k, v] of pairs) {
          const keyValue = k.value();
          const value = v.value();
          Object.defineProperty(object, String(keyValue),
            { value, enumerable: true, writable: true, configurable: true });
        }
        return object;
      })),
  compressed: fc.tuple(tie('term'), fc.integer({ min: 0, max: 9 })).map(([inner, level]) => {
    const body = Buffer.from(inner.bytes);
    return made([80, ...u32(body.length), ...zlib.deflateSync(body, { level })], inner.value);
  }),
}));

// What a decoded value becomes after encode and decode: whole numbers
// 2^31..2^32-1 (identifier words, say) are written as big integers.
function afterTrip(value) {
  if (typeof value === 'number' && Number.isInteger(value) && value >= 2 ** 31 &&
    value <= 2 ** 32 - 1) return BigInt(value);
  if (Array.isArray(value)) return value.map(afterTrip);
  if (typeof value !== 'object' || value === null) return value;
  const object = {};
  for (const [k, v] of Object.entries(value)) {
    Object.defineProperty(object, k,
      { value: afterTrip(v), enumerable: true, writable: true, configurable: true });
  }
  return object;
}

// What fn returns, or what it throws.
function outcome(fn) {
  try {
    return { value: fn() };
  } catch (error) {
    return { error: `${error.constructor.name}: ${error.message}` };
  }
}

test('generated terms decode to what the mapping promises', () => {
  fc.assert(fc.property(term, (t) => {
    const bytes = Buffer.from([131, ...t.bytes]);
    // A map key whose String() throws makes the whole decode throw it.
    assert.deepStrictEqual(outcome(() => decode(bytes)), outcome(t.value));
  }), { ...RUNS, numRuns: 500 });
});

test('decoded terms survive another trip through encode and decode', () => {
  fc.assert(fc.property(term, fc.boolean(), (t, compress) => {
    const bytes = Buffer.from([131, ...t.bytes]);
    const first = outcome(() => decode(bytes));
    fc.pre('value' in first);
    assert.deepStrictEqual(decode(encode(first.value, { compress })), afterTrip(first.value));
    // The whole term compressed decodes to the same value.
    const framed = Buffer.from([131, 80, ...u32(t.bytes.length),
      ...zlib.deflateSync(Buffer.from(t.bytes))]);
    assert.deepStrictEqual(decode(framed), first.value);
  }), RUNS);
});

// Records that share their keys are built from one generated object literal
// per key sequence: whatever the key texts (quotes, backslashes, line
// separators, "__proto__", index-like keys, duplicates), each record must
// have exactly its own keys and values.
test('records with the same keys decode with exactly those keys, whatever their text', () => {
  const latin1 = fc.string({ unit: fc.integer({ min: 0, max: 255 }).map((c) => String.fromCharCode(c)),
    maxLength: 40 });
  const nasty = fc.constantFrom('"', '\\', '\'', '`', '\u2028', '\u0085', '}', '"]; throw 1; //',
    '__proto__', 'constructor', 'toString', '0', '4294967295', '-1', '', '${a0}', '\u00ff');
  const keysArb = fc.array(fc.oneof(latin1, nasty), { minLength: 1, maxLength: 34 });
  fc.assert(fc.property(keysArb, fc.integer({ min: 2, max: 4 }), fc.boolean(), (keys, copies, asAtoms) => {
    // ATOM_EXT holds Latin-1; a key beyond it ("\u2028") needs a binary.
    const atoms = asAtoms && keys.every((k) => /^[\x00-\xff]*$/.test(k));
    const keyBytes = (k) => {
      const body = [...k].map((c) => c.charCodeAt(0));
      return atoms ? [100, ...u16(body.length), ...body]
        : [109, ...u32(Buffer.byteLength(k, 'utf8')), ...Buffer.from(k, 'utf8')];
    };
    const record = (n) => [116, ...u32(keys.length),
      ...keys.flatMap((k, i) => [...keyBytes(k), 98, ...u32(n * 100 + i)])];
    const bytes = Buffer.from([131, 108, ...u32(copies),
      ...Array.from({ length: copies }, (_, n) => record(n)).flat(), 106]);
    const expected = Array.from({ length: copies }, (_, n) => {
      const object = {};
      keys.forEach((k, i) => Object.defineProperty(object, atoms ? String(atomValue(k)) : k,
        { value: n * 100 + i, enumerable: true, writable: true, configurable: true }));
      return object;
    });
    // Twice: the second time every key sequence has been seen before.
    assert.deepStrictEqual(decode(bytes), expected);
    assert.deepStrictEqual(decode(bytes), expected);
  }), RUNS);
});
