'use strict';
// User code in the same process is as untrusted as the bytes: globals and
// prototypes replaced before or after the module loads, setters on
// Array.prototype and Object.prototype, an input that is resized, detached
// or written by another thread while a decode reads it. None of it may
// crash the process or make the module read or write outside its memory;
// tampering after load changes nothing at all.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const path = require('node:path');
const { Worker } = require('node:worker_threads');
const { decode, encode } = require('..');

const root = path.resolve(__dirname, '..');
const library = process.env.VANTREL_LIBRARY || path.join(root, 'build', 'libvantrel.so');

// Runs `source` in a fresh Node process (ROOT is the package) and returns
// its last line of output, parsed.
// (Helpers and term values may well not compile under globals tampered
// with before load: the module then goes without them, strict or not.)
function child(source, flags = []) {
  const env = { ...process.env };
  delete env.VANTREL_HELPERS;
  const result = spawnSync(process.execPath, [...flags, '-e', `const ROOT = ${JSON.stringify(root)};\n${source}`],
    { encoding: 'utf8', env, timeout: 120000, maxBuffer: 1 << 26 });
  assert.equal(result.signal, null, `child killed by ${result.signal}\n${result.stderr.slice(-3000)}`);
  assert.equal(result.status, 0, `child exited with ${result.status}\n${result.stderr.slice(-3000)}`);
  const lines = result.stdout.trim().split('\n');
  return JSON.parse(lines[lines.length - 1]);
}

// Tampering, by name. Each runs in the child, before or after the module
// loads; every accessor or function it plants counts its calls in hits and
// names itself in lastHit (with assignments only: the planted functions
// replace what a log would use).
const TAMPER = String.raw`
let hits = 0, lastHit = null;
const hit = (what) => { hits++; lastHit = what; };
const TAMPER = {
  indexAccessors() {
    for (const proto of [Array.prototype, Object.prototype]) {
      for (const key of ['0', '1', '2', '3', '15', '1024', '1025', '2000']) {
        Object.defineProperty(proto, key, { configurable: true,
          get() { hit('get ' + key); return 'planted'; }, set(v) { hit('set ' + key); } });
      }
    }
  },
  namedAccessors() {
    for (const key of ['node', 'id', 'serial', 'creation', 'mod', 'fun', 'arity', 'x', 'k']) {
      Object.defineProperty(Object.prototype, key, { configurable: true,
        get() { hit('get ' + key); return 7; }, set(v) { hit('set ' + key); } });
    }
  },
  arrayFunctions() {
    Array.isArray = () => { hit('isArray'); return true; };
    Array.from = () => { hit('from'); return []; };
    Array.prototype.push = function () { hit('push'); return 0; };
    Array.prototype[Symbol.iterator] = function* () { hit('iterator'); };
    Object.defineProperty(Array, Symbol.species, { configurable: true, get() { hit('species'); return Object; } });
  },
  objectFunctions() {
    Object.getOwnPropertyNames = () => { hit('ownNames'); return ['0']; };
    Object.defineProperty = function () { hit('defineProperty'); return arguments[0]; };
    Object.setPrototypeOf = () => { hit('setPrototypeOf'); };
  },
  reflect() {
    Reflect.apply = () => { hit('apply'); };
    Reflect.defineProperty = () => { hit('reflect.defineProperty'); return true; };
    Reflect.getPrototypeOf = () => { hit('getPrototypeOf'); return null; };
  },
  typedArrays() {
    globalThis.Uint8Array = function (n) { hit('Uint8Array'); return []; };
    globalThis.Uint32Array = function (n) { hit('Uint32Array'); return new Uint16Array(n); };
    globalThis.Float64Array = function (n) { hit('Float64Array'); return new Int8Array(n); };
    const typed = Object.getPrototypeOf(Int8Array.prototype);
    typed.set = function () { hit('typed.set'); };
    Object.defineProperty(typed, 'length', { configurable: true, get() { hit('typed.length'); return 1 << 30; } });
  },
  strings() {
    String.prototype.charCodeAt = function () { hit('charCodeAt'); return 48; };
    String.prototype.toString = function () { hit('toString'); return 'x'; };
  },
  functions() {
    Function.prototype.call = function () { hit('call'); };
    Function.prototype.apply = function () { hit('apply'); };
  },
  builtinModules() {
    const util = require('node:util');
    util.types.isProxy = () => { hit('isProxy'); return true; };
    util.types.isExternal = () => { hit('isExternal'); return true; };
    require('node:v8').getHeapStatistics = () => { hit('heap'); return { used_heap_size: 1, heap_size_limit: 1 }; };
    process.getBuiltinModule = () => { hit('getBuiltinModule'); return null; };
  },
  arrayPrototypeChain() {
    Object.setPrototypeOf(Array.prototype, new Proxy(Object.prototype, {
      get(t, k, r) { hit('proxy get ' + String(k)); return Reflect.get(t, k, r); },
      set(t, k, v, r) { hit('proxy set ' + String(k)); return Reflect.set(t, k, v, r); },
      has(t, k) { hit('proxy has ' + String(k)); return Reflect.has(t, k); },
    }));
  },
};`;

// The workload: values and terms that reach every helper (long lists, runs
// of numbers, byte strings, identifiers, repeated maps, keys converted by
// String(), compressed terms, strings joined and handed over one by one,
// tapes grown). `dump` reads results through captured functions only.
const WORKLOAD = String.raw`
let { decode, encode } = require(ROOT);
// (Before load these may be tampered with too; then anything will do.)
let hexOf = () => '';
try {
  const apply = Reflect.apply, hexSlice = Buffer.prototype.hexSlice;
  const byteLength = Reflect.getOwnPropertyDescriptor(Object.getPrototypeOf(Uint8Array.prototype), 'length').get;
  hexOf = (bytes) => apply(hexSlice, bytes, [0, apply(byteLength, bytes, [])]);
} catch {}
const ownKeys = Reflect.ownKeys, describe = Reflect.getOwnPropertyDescriptor, is = Object.is;
const stringify = JSON.stringify, isArray = Array.isArray;
function dump(v) {
  if (typeof v === 'bigint') return v + 'n';
  if (typeof v === 'number') return is(v, -0) ? '-0' : '' + v;
  if (typeof v === 'string') return stringify(v);
  if (v === null || typeof v !== 'object') return '' + v;
  let out = isArray(v) ? '[' : '{';
  const keys = ownKeys(v);
  for (let i = 0; i < keys.length; i++) {
    const key = keys[i], d = describe(v, key);
    out += (typeof key === 'string' ? stringify(key) : 'symbol') + ':' +
      (d.get || d.set ? 'accessor' : dump(d.value)) + (d.writable && d.enumerable && d.configurable ? '' : '!') + ',';
  }
  return out + (isArray(v) ? ']' : '}');
}
const values = [
  Array.from({ length: 3000 }, (_, i) => 's' + i),
  Array.from({ length: 5000 }, (_, i) => i * 1.5),
  { a: [1, 'two', 3n ** 70n, -0, null, true], long: 'x'.repeat(5000), deep: [[[['d']]]], 7: 'seven' },
  Array.from({ length: 1100 }, (_, i) => ({ k: i, x: [i] })),
];
const hex = (s) => Buffer.from(s.replace(/\s+/g, ''), 'hex');
const terms = [
  ...values.map((v) => encode(v)),
  ...values.map((v) => encode(v, { compress: true })),
  // #{1.5 => a, 2 => b, <<"k">> => "bytes"}: keys through String()
  hex('83 74 00000003 46 3ff8000000000000 7701 61 6102 7701 62 6d 00000001 6b 6b 0005 6279746573'),
  // {pid, port, reference, fun M:F/A}
  hex('83 68 04 58 77 0d 6e6f6e6f6465406e6f686f7374 00000009 00000000 00000000' +
    '59 77 0d 6e6f6e6f6465406e6f686f7374 00000003 00000000' +
    '5a 0003 77 0d 6e6f6e6f6465406e6f686f7374 00000000 00000001 00000002 00000003' +
    '71 77 05 6c69737473 77 03 6d6170 61 02'),
];
// One line per result, joined by string concatenation: nothing here goes
// through a function or an index store that tampering could replace.
function run() {
  let out = '';
  for (let i = 0; i < values.length; i++) {
    try { out += hexOf(encode(values[i])) + '\n'; } catch (e) { out += 'throws ' + e.message + '\n'; }
  }
  for (let i = 0; i < terms.length; i++) {
    try { out += dump(decode(terms[i])) + '\n'; } catch (e) { out += 'throws ' + e.message + '\n'; }
  }
  return out;
}`;

test('tampering after load changes no result and runs no planted code', () => {
  const names = ['indexAccessors', 'namedAccessors', 'arrayFunctions', 'objectFunctions', 'reflect',
    'typedArrays', 'strings', 'functions', 'builtinModules', 'arrayPrototypeChain'];
  // Each alone, then a few combinations.
  const sets = [...names.map((name) => [name]), ['indexAccessors', 'reflect', 'typedArrays'],
    ['namedAccessors', 'objectFunctions', 'builtinModules', 'strings'], names.filter((n) => n !== 'functions')];
  for (const set of sets) {
    const name = set.join('+');
    const report = child(`${TAMPER}\n${WORKLOAD}
      const write = process.stdout.write.bind(process.stdout);
      const before = run();
      const set = ${JSON.stringify(set)};
      for (let i = 0; i < set.length; i++) TAMPER[set[i]]();
      hits = 0;
      const after = run();
      const planted = hits, last = lastHit;
      write(stringify({ same: before === after, planted, last, lines: before.split('\\n').length }) + '\\n');`);
    assert.equal(report.same, true, `${name}: results changed`);
    assert.equal(report.planted, 0, `${name}: planted code ran (${report.last})`);
    assert.equal(report.lines, 15);
  }
});

test('tampering before load, in random combinations, never crashes', () => {
  const names = ['indexAccessors', 'namedAccessors', 'arrayFunctions', 'objectFunctions', 'reflect',
    'typedArrays', 'strings', 'builtinModules'];
  let seed = 12345;
  const next = () => (seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648;
  for (let round = 0; round < 16; round++) {
    const chosen = names.filter(() => next() < 0.35);
    if (chosen.length === 0) chosen.push(names[round % names.length]);
    // The workload's own helpers are taken first; what the module makes of
    // the tampered globals may differ, but it must end in values or Errors.
    // The data is made first; the module loads after the tampering, straight
    // from its file (require itself may not survive it).
    const report = child(`const write = process.stdout.write.bind(process.stdout);
      const stringifyFirst = JSON.stringify, dlopen = process.dlopen.bind(process);
      ${TAMPER}
      ${WORKLOAD}
      const chosen = ${JSON.stringify(chosen)};
      for (let i = 0; i < chosen.length; i++) TAMPER[chosen[i]]();
      const m = { exports: {} };
      dlopen(m, ${JSON.stringify(library)});
      ({ decode, encode } = m.exports);
      const first = run(), second = run();
      write(stringifyFirst({ ran: first.split('\\n').length + second.split('\\n').length }) + '\\n');`);
    assert.ok(report.ran > 2, chosen.join(','));
  }
});

// #{[7] => <<"A" x 100000>>, <<"k">> => <<"B" x 1000>>}: the key [7] is
// converted by Array.prototype.toString in the middle of the decode.
function termWithConvertedKey() {
  return Buffer.concat([Buffer.from([131, 116, 0, 0, 0, 2, 108, 0, 0, 0, 1, 97, 7, 106]),
    encode('A'.repeat(100000)).subarray(1), Buffer.from([109, 0, 0, 0, 1, 107]),
    encode('B'.repeat(1000)).subarray(1)]);
}

test('an input resized, transferred or detached by user code mid-decode stops the decode', () => {
  const bytes = termWithConvertedKey();
  const original = Array.prototype.toString;
  const cases = {
    shrink: (buffer) => buffer.resize(0),
    grow: (buffer) => buffer.resize(buffer.maxByteLength),
    transfer: (buffer) => structuredClone(buffer, { transfer: [buffer] }),
    untouched: () => {},
  };
  try {
    for (const [name, act] of Object.entries(cases)) {
      const buffer = new ArrayBuffer(bytes.length, { maxByteLength: 2 * bytes.length });
      const input = new Uint8Array(buffer);
      input.set(bytes);
      let ran = 0;
      Array.prototype.toString = function () {
        ran++;
        act(buffer);
        return original.call(this);
      };
      if (name === 'untouched') {
        assert.deepEqual(Object.keys(decode(input)), ['7', 'k']);
      } else {
        assert.throws(() => decode(input), { message: 'Input changed during decode' }, name);
      }
      assert.equal(ran, 1, name);
    }
  } finally {
    Array.prototype.toString = original;
  }
  // Setters that would shrink the input never run: {[7], <<"A...">>}.
  const tuple = Buffer.concat([Buffer.from([131, 104, 2, 108, 0, 0, 0, 1, 97, 7, 106]),
    encode('A'.repeat(100000)).subarray(1)]);
  const buffer = new ArrayBuffer(tuple.length, { maxByteLength: tuple.length });
  new Uint8Array(buffer).set(tuple);
  let setters = 0;
  for (const key of ['0', '1']) {
    Object.defineProperty(Array.prototype, key, { configurable: true,
      set() { setters++; buffer.resize(0); }, get() { return undefined; } });
  }
  try {
    const [list, text] = decode(new Uint8Array(buffer));
    assert.equal(Object.hasOwn(list, 0) && list[0], 7);
    assert.equal(text.length, 100000);
  } finally {
    delete Array.prototype[0];
    delete Array.prototype[1];
  }
  assert.equal(setters, 0);
  // The kept working memory is sound after the failed decodes.
  assert.deepEqual(decode(encode({ a: [1, 2], b: 'c' })), { a: [1, 2], b: 'c' });
});

test('input in shared memory rewritten by another thread gives values or Errors', async () => {
  // A list of numbers, read as one run; the worker keeps writing tag bytes
  // into it. The input is a view with marker bytes after it, which no value
  // read from inside the view can hold.
  const term = encode(Array.from({ length: 64 }, (_, i) => (i % 3 === 0 ? i : i % 3 === 1 ? -70000 * i : i + 0.5)));
  const MARK = 0xee;
  assert.equal(term.includes(Buffer.alloc(4, MARK)), false);
  const shared = new SharedArrayBuffer(term.length + 64);
  new Uint8Array(shared).fill(MARK);
  const input = new Uint8Array(shared, 0, term.length);
  input.set(term);
  const stop = new Int32Array(new SharedArrayBuffer(8));
  const worker = new Worker(`
    const { workerData: { shared, stop, length } } = require('node:worker_threads');
    const bytes = new Uint8Array(shared, 0, length);
    const values = [97, 98, 70, 106, 108, 109, 0, 255, 131];
    let s = 1;
    Atomics.store(stop, 1, 1);
    Atomics.notify(stop, 1);
    for (let n = 1; Atomics.load(stop, 0) === 0; n++) {
      s = (s * 1103515245 + 12345) & 0x7fffffff;
      bytes[6 + (s % (length - 6))] = values[(s >> 8) % values.length];
      if ((n & 1023) === 0) Atomics.add(stop, 1, 1);
    }`, { eval: true, workerData: { shared, stop, length: term.length } });
  const number = new Float64Array(1);
  const bytesOf = new Uint8Array(number.buffer);
  const outside = (value) => {
    if (typeof value !== 'number') return false;
    number[0] = value;
    let run = 0;
    for (const b of bytesOf) if ((run = b === MARK ? run + 1 : 0) >= 4) return true;
    return false;
  };
  const seen = new Set();
  while (Atomics.load(stop, 1) === 0) await new Promise((resolve) => setTimeout(resolve, 5));
  try {
    for (let i = 0; i < 50000; i++) {
      try {
        const value = decode(input);
        seen.add(Array.isArray(value) ? 'array' : typeof value);
        if (Array.isArray(value)) assert.equal(value.some(outside), false, 'a number read from outside the input');
      } catch (error) {
        if (error instanceof assert.AssertionError) throw error;
        assert.ok(error instanceof Error, String(error));
        seen.add('error');
      }
      input.set(term);
    }
  } finally {
    Atomics.store(stop, 0, 1);
    await worker.terminate();
  }
  assert.ok(Atomics.load(stop, 1) > 1000, 'the worker wrote while the decodes ran');
  assert.ok(seen.has('array'), [...seen].join());
});
