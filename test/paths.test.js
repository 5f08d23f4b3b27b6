'use strict';
// encode walks a value either in one helper call or value by value (in an
// environment without the host's util.types). Both must give the same
// bytes, run the same getters and traps in the same order, and fail the
// same way.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { Worker } = require('node:worker_threads');

const root = JSON.stringify(path.resolve(__dirname, '..'));

// Builds each case, encodes it and records what happened: bytes or the
// error, and the log of getter and trap calls. Runs as is in both places.
function scenarios() {
  const { encode } = require(ROOT);
  const log = [];
  const logged = (name, value) => ({ get() { log.push(name); return value; }, enumerable: true });
  const cases = {
    plain: () => ({ a: 1, b: [true, null, undefined, 'é', 2 ** 40, -0, NaN], c: { d: 5n } }),
    getterOrder: () => {
      const inner = Object.defineProperties({}, { x: logged('inner.x', 1), y: logged('inner.y', 2) });
      return Object.defineProperties({}, {
        a: logged('a', inner), b: logged('b', 'text'), c: logged('c', [inner]),
      });
    },
    mutatesParent: () => {
      const parent = { first: null, second: 'before' };
      parent.first = Object.defineProperty({}, 'g', { get() { parent.second = 'after'; delete parent.third; return 1; }, enumerable: true });
      parent.third = 'gone';
      return parent;
    },
    arrayGetters: () => {
      const a = [1, 2, 3];
      Object.defineProperty(a, 1, logged('a[1]', { nested: true }));
      return a;
    },
    holes: () => [1, , 3, , 'x'],
    shrinking: () => {
      const a = [1, 2, 3, 4];
      Object.defineProperty(a, 0, { get() { a.length = 1; return 'first'; } });
      return a;
    },
    proxyObject: () => new Proxy({ 1: 'one', b: 2 }, {
      ownKeys(t) { log.push('ownKeys'); return Reflect.ownKeys(t); },
      get(t, k) { log.push(`get ${String(k)}`); return t[k]; },
      getOwnPropertyDescriptor(t, k) { log.push(`gopd ${String(k)}`); return Reflect.getOwnPropertyDescriptor(t, k); },
    }),
    proxyArray: () => new Proxy([1, 2], { get(t, k) { log.push(`get ${String(k)}`); return t[k]; } }),
    revoked: () => { const r = Proxy.revocable({}, {}); r.revoke(); return { x: r.proxy }; },
    throwingTrap: () => [1, new Proxy({}, { ownKeys() { throw new RangeError('trap'); } })],
    throwingGetter: () => Object.defineProperty({ a: 1 }, 'b', { get() { throw new TypeError('getter'); }, enumerable: true }),
    indexKeys: () => ({ 0: 'a', 1: 'b', 4294967294: 'c', 4294967295: 'd', '01': 'e', '-1': 'f', x: 'g' }),
    nullPrototype: () => Object.assign(Object.create(null), { 2: 'two', k: 'v' }),
    typedArray: () => new Uint16Array([1, 500, 65535]),
    stringObject: () => new String('ab'),
    nonEnumerable: () => Object.defineProperty({ a: 1 }, 'hidden', { value: 2, enumerable: false }),
    symbolKeyed: () => ({ [Symbol('s')]: 1, a: 2 }),
    symbolValue: () => ({ a: 1, b: Symbol('s'), c: logged('c', 3) }),
    functionValue: () => [1, () => {}, 2],
    deep: () => { let v = []; for (let i = 0; i < 254; i++) v = [v]; return v; },
    tooDeep: () => { let v = [1]; for (let i = 0; i < 254; i++) v = [v]; return v; },
    deepKeys: () => { let v = { k: 1 }; for (let i = 0; i < 253; i++) v = { k: v }; return v; },
    cycle: () => { const o = { name: 'o' }; o.self = o; return o; },
    reentrant: () => ({ inner: { get x() { return encode({ y: [1, 'two'] }).toString('hex'); }, z: 1 } }),
    surrogates: () => ['\uD800', '\uDC00x', 'a\uD83D\uDE00b', '\uDBFF\uDFFF'],
    longText: () => ({ t: 'ab€😀'.repeat(5000) }),
    date: () => ({ when: new Date(0), map: new Map([[1, 2]]), buf: Buffer.from([1, 2]) }),
    // Numbers in a row: runs shorter and longer than the walk groups, and
    // every kind of number inside them.
    numberRuns: () => {
      const kinds = [0, 255, 256, -1, 2 ** 31, 2 ** 32, 2 ** 53, -0, 0.5, NaN, -Infinity];
      const run = (n) => Array.from({ length: n }, (_, i) => kinds[i % kinds.length]);
      return [...run(7), 'x', ...run(8), null, ...run(9), [run(300)], ...run(1)];
    },
    runGetters: () => {
      const a = Array.from({ length: 30 }, (_, i) => i * 1.5);
      Object.defineProperty(a, 10, { get() { log.push('a[10]'); a[20] = 'changed'; a.push(99); return 7; } });
      Object.defineProperty(a, 25, logged('a[25]', 8));
      return a;
    },
    runAtTheLimit: () => { let v = Array(10).fill(3); for (let i = 0; i < 253; i++) v = [v]; return v; },
    runPastTheLimit: () => { let v = Array(10).fill(3); for (let i = 0; i < 254; i++) v = [v]; return v; },
    exactRuns: [() => [[1, 2.5, 2 ** 40, -0, 10, 11, 12, 13, 14], { a: Array(12).fill(1e300) }], { exact: true }],
  };
  const out = {};
  for (const [name, entry] of Object.entries(cases)) {
    const [make, options] = typeof entry === 'function' ? [entry, undefined] : entry;
    log.length = 0;
    const value = make();
    let result;
    try {
      result = { bytes: encode(value, options).toString('hex') };
    } catch (e) {
      result = { error: `${e.constructor.name}: ${e.message}` };
    }
    result.log = [...log];
    try {
      result.compressed = encode(make(), { ...options, compress: true }).length > 0;
    } catch (e) {
      result.compressedError = `${e.constructor.name}: ${e.message}`;
    }
    out[name] = result;
  }
  return out;
}

function runIn(withoutTypes) {
  const source = `
    const { parentPort } = require('node:worker_threads');
    ${withoutTypes ? 'delete process.getBuiltinModule;' : ''}
    const ROOT = ${root};
    parentPort.postMessage((${scenarios.toString()})());`;
  return new Promise((resolve, reject) => {
    const worker = new Worker(source, { eval: true });
    worker.once('message', resolve);
    worker.once('error', reject);
  });
}

test('both ways of walking a value agree on bytes, getters, traps and errors', async () => {
  const [walked, valueByValue] = await Promise.all([runIn(false), runIn(true)]);
  for (const name of Object.keys(walked)) {
    assert.deepEqual(walked[name], valueByValue[name], name);
  }
  // The cases do exercise what they are meant to.
  assert.deepEqual(walked.getterOrder.log, ['a', 'inner.x', 'inner.y', 'b', 'c', 'inner.x', 'inner.y']);
  assert.match(walked.throwingGetter.error, /^TypeError: getter$/);
  assert.match(walked.tooDeep.error, /Reached nesting limit/);
  assert.match(walked.symbolValue.error, /Symbols are not supported/);
  assert.deepEqual(walked.symbolValue.log, []);
  assert.ok(walked.proxyObject.log.includes('ownKeys'));
  assert.ok(walked.deep.bytes && walked.deepKeys.bytes);
  assert.ok(walked.runAtTheLimit.bytes);
  assert.match(walked.runPastTheLimit.error, /Reached nesting limit/);
  assert.deepEqual(walked.runGetters.log, ['a[10]', 'a[25]']);
  // The walk's runs of numbers give the bytes the value-by-value walk does;
  // here are the runs themselves, as decode reads them back.
  const { decode } = require('..');
  const runs = decode(Buffer.from(walked.numberRuns.bytes, 'hex'));
  assert.equal(runs.length, 7 + 1 + 8 + 1 + 9 + 1 + 1);
  assert.equal(runs[26].length, 1);
  assert.equal(runs[26][0].length, 300);
  assert.deepEqual(decode(Buffer.from(walked.runGetters.bytes, 'hex')).slice(9, 12), [13.5, 7, 16.5]);
});

test('a decode started from JavaScript that a decode runs gets its own working memory', () => {
  const { decode, encode } = require('..');
  const inner = encode({ same: 'keys', as: ['the', 'outer'] });
  // #{a => x, [1] => y, b => z}: the key [1] converts through
  // Array.prototype.toString, which decodes in the middle of the map.
  const outer = Buffer.from([131, 116, 0, 0, 0, 3,
    119, 1, 97, 109, 0, 0, 0, 1, 120,
    108, 0, 0, 0, 1, 97, 1, 106, 109, 0, 0, 0, 1, 121,
    119, 1, 98, 109, 0, 0, 0, 1, 122]);
  const original = Array.prototype.toString;
  let nested;
  Array.prototype.toString = function () {
    nested = decode(inner);
    return original.call(this);
  };
  try {
    assert.deepEqual(decode(outer), { a: 'x', 1: 'y', b: 'z' });
  } finally {
    Array.prototype.toString = original;
  }
  assert.deepEqual(nested, { same: 'keys', as: ['the', 'outer'] });
  assert.deepEqual(decode(outer), { a: 'x', 1: 'y', b: 'z' });
});
