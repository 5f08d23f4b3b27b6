'use strict';
// The exact mapping against hostile JavaScript, held to the default
// mapping's rules: the term values are sealed data (their fields where no
// subclass, getter or prototype reaches, a brand only their constructors
// give), their makers run no user code, both encoders write and refuse them
// alike, copies of the library loaded side by side share them, and the
// exact decode never writes into memory it has not just looked up.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const zlib = require('node:zlib');
const vantrel = require('..');

const { decode, encode, atom, tuple, Pid, ExportFun, Float } = vantrel;
const root = path.resolve(__dirname, '..');
const library = process.env.VANTREL_LIBRARY || path.join(root, 'build', 'libvantrel.so');
const X = { exact: true };

// Runs `source` in a fresh Node process and returns the JSON of its last
// line. ROOT is the package, LIBRARY the library file; `gc` is collection.
function child(source, env = {}) {
  const prelude = `const ROOT = ${JSON.stringify(root)}, LIBRARY = ${JSON.stringify(library)};
    require('node:v8').setFlagsFromString('--expose-gc');
    const gc = require('node:vm').runInNewContext('gc');\n`;
  const result = spawnSync(process.execPath, ['-e', prelude + source],
    { encoding: 'utf8', env: { ...process.env, ...env }, timeout: 120000, maxBuffer: 1 << 26 });
  assert.equal(result.signal, null, `child killed by ${result.signal}\n${result.stderr.slice(-3000)}`);
  assert.equal(result.status, 0, `child exited with ${result.status}\n${result.stderr.slice(-3000)}`);
  const lines = result.stdout.trim().split('\n');
  return JSON.parse(lines[lines.length - 1]);
}

// A tuple of 100 bytes of A, a pid and 3000 bytes of B: the binaries go
// into one pooled block, the pid's maker between them.
const POOLED = `const { decode, encode, atom, tuple, Pid, BitString, LocalFun } = require(ROOT);
  const X = { exact: true };
  const node = atom('n@h');
  const pooled = (middle) => encode(tuple(Buffer.alloc(100, 0x41), middle, Buffer.alloc(3000, 0x42)), X);
  const intact = (out) => out.length === 3 && out[0].length === 100 && out[0].every((x) => x === 0x41) &&
    out[2].length === 3000 && out[2].every((x) => x === 0x42);
  // Transfers the block of another exact decode's binary away and has it freed.
  const transferPooled = () => {
    const block = decode(encode(Buffer.from('x'), X), X).buffer;
    structuredClone(block, { transfer: [block] });
    gc();
  };`;

test('user code planted where the term makers used to reach it never runs in an exact decode', () => {
  const report = child(`${POOLED}
    const hits = {};
    const plant = (name, target, key, act) => {
      hits[name] = 0;
      Object.defineProperty(target, key, { configurable: true,
        get() { hits[name]++; act(); return 7; }, set(v) { hits[name]++; act(); } });
      return () => delete target[key];
    };
    const results = {};
    // Each case on its own: one that throws is reported, not the end.
    const run = (name, fn) => { try { results[name] = fn(); } catch (e) { results[name] = String(e); } };
    // A setter on Pid.prototype.id that frees the block the decode fills.
    run('freeBlock', () => {
      const undo = plant('freeBlock', Pid.prototype, 'id', transferPooled);
      try {
        const out = decode(pooled(new Pid(node, 1, 2, 3)), X);
        return intact(out) && out[1].id === 1;
      } finally { undo(); }
    });
    // One that runs a decode of its own, whose binaries would share the block.
    run('nestedDecode', () => {
      let inner = null;
      const undo = plant('nestedDecode', Pid.prototype, 'id', () => { inner = decode(encode([Buffer.from('inner')], X), X); });
      try {
        return intact(decode(pooled(new Pid(node, 1, 2, 3)), X)) && inner === null;
      } finally { undo(); }
    });
    // Symbol.hasInstance, which instanceof in BitString and LocalFun ran.
    run('hasInstance', () => {
      const pid = new Pid(node, 1, 2, 3);
      const fun = new LocalFun({ module: atom('m'), arity: 0, uniq: Buffer.alloc(16, 5), index: 0,
        oldIndex: 0, oldUniq: 0, pid, free: [Buffer.from('free')] });
      const input = pooled(tuple(new BitString(Buffer.from([1, 2]), 12), fun));
      hits.hasInstance = 0;
      Object.defineProperty(Uint8Array, Symbol.hasInstance, { configurable: true,
        value: () => { hits.hasInstance++; transferPooled(); return true; } });
      try {
        const out = decode(input, X);
        return intact(out) && out[1][0].bitLength === 12 &&
          out[1][1].uniq.equals(Buffer.alloc(16, 5)) && out[1][1].free[0].toString() === 'free';
      } finally { delete Uint8Array[Symbol.hasInstance]; }
    });
    // A super constructor swapped in under a term class.
    run('swappedSuper', () => {
      hits.swappedSuper = 0;
      const original = Object.getPrototypeOf(Pid);
      const swapped = Reflect.setPrototypeOf(Pid, function () { hits.swappedSuper++; transferPooled(); });
      try {
        const out = decode(pooled(new Pid(node, 1, 2, 3)), X);
        return !swapped && intact(out) && out[1].serial === 2;
      } finally { Reflect.setPrototypeOf(Pid, original); }
    });
    // ArrayBuffer.prototype.byteLength, which Buffer.from reads, and an own
    // byteLength on the kept block (a decoded Buffer's .buffer).
    run('byteLength', () => {
      const input = pooled(new Pid(node, 1, 2, 3));
      const kept = decode(encode(Buffer.from('x'), X), X).buffer;
      const original = Object.getOwnPropertyDescriptor(ArrayBuffer.prototype, 'byteLength');
      hits.byteLength = 0;
      const planted = { configurable: true, get() { hits.byteLength++; return original.get.call(this); } };
      const ownPlanted = Reflect.defineProperty(kept, 'byteLength', planted);
      Object.defineProperty(ArrayBuffer.prototype, 'byteLength', planted);
      try {
        return intact(decode(input, X)) && !ownPlanted;
      } finally { Object.defineProperty(ArrayBuffer.prototype, 'byteLength', original); }
    });
    // An Array.prototype index accessor planted part-way: the lists decoded
    // after it still get their own elements. ({[1, 2], Pid, [1 .. 6]}, both
    // lists STRING_EXT, whose arrays are filled by index.)
    run('arrayIndex', () => {
      const pidBytes = [...encode(new Pid(node, 1, 2, 3), X).subarray(1)];
      hits.index3 = 0;
      const undo = plant('arrayIndex', Pid.prototype, 'id', () => plant('index3', Array.prototype, '3', () => {}));
      try {
        const out = decode(Buffer.from([131, 104, 3, 107, 0, 2, 1, 2, ...pidBytes, 107, 0, 6, 1, 2, 3, 4, 5, 6]), X);
        return Object.hasOwn(out[2], 3) && out[2].join() === '1,2,3,4,5,6';
      } finally { undo(); delete Array.prototype[3]; }
    });
    console.log(JSON.stringify({ hits, results }));`);
  for (const [name, ok] of Object.entries(report.results)) assert.equal(ok, true, `${name}: wrong values (${ok})`);
  for (const [name, count] of Object.entries(report.hits)) assert.equal(count, 0, `${name}: planted code ran`);
  assert.equal(Object.keys(report.results).length, 6);
});

// With Buffer.from replaced before the module loads, the Binary maker runs
// user code (the module took the replacement as it loaded): the decode
// must still look its block up before each write, and a decode run from
// there must fill blocks of its own.
test('a maker that runs user code cannot make the decode write where it no longer may', () => {
  const report = child(`
    const from = Buffer.from;
    let act = null;
    Buffer.from = function (value, offset, length) {
      const made = Reflect.apply(from, this, [value, offset, length]);
      if (act !== null && value instanceof ArrayBuffer) { const run = act; act = null; run(made); }
      return made;
    };
    const m = { exports: {} };
    process.dlopen(m, LIBRARY);
    const { decode, encode, tuple } = m.exports;
    const X = { exact: true };
    const input = encode(tuple(Buffer.alloc(100, 0x41), Buffer.alloc(3000, 0x42), Buffer.alloc(50, 0x43)), X);
    const rest = (out) => out[1].length === 3000 && out[1].every((x) => x === 0x42) &&
      out[2].length === 50 && out[2].every((x) => x === 0x43);
    const results = {};
    const run = (name, fn) => { try { results[name] = fn(); } catch (e) { act = null; results[name] = String(e); } };
    // The block being filled, transferred away and kept: nothing more is
    // written into it. Then transferred and freed.
    run('transferred', () => {
      let moved = null, snapshot = null;
      act = (made) => { moved = structuredClone(made.buffer, { transfer: [made.buffer] }); snapshot = Buffer.from(moved); };
      const out = decode(input, X);
      return moved !== null && out[0].length === 0 && rest(out) && Buffer.from(moved).equals(snapshot);
    });
    run('freed', () => {
      act = (made) => { structuredClone(made.buffer, { transfer: [made.buffer] }); gc(); };
      return rest(decode(input, X));
    });
    // A decode run from the maker.
    run('nested', () => {
      let inner = null;
      act = () => { inner = decode(encode([Buffer.from('inner bytes'), Buffer.alloc(200, 0x44)], X), X); };
      const out = decode(input, X);
      return inner !== null && inner[0].toString() === 'inner bytes' &&
        inner[1].every((x) => x === 0x44) && out[0].every((x) => x === 0x41) && rest(out);
    });
    console.log(JSON.stringify(results));`);
  assert.deepEqual(report, { transferred: true, freed: true, nested: true });
});

// Each case makes a value (or throws), then encodes it in both mappings;
// run once walked and once value by value, the answers must match.
function encoderCases() {
  const { encode, atom, tuple, Atom, Pid, ExportFun, LocalFun, BitString, Float } = require(ROOT);
  const node = atom('n@h');
  const pid = new Pid(node, 1, 2, 3);
  const fun = (free) => new LocalFun({ module: atom('m'), arity: 1, uniq: Buffer.alloc(16, 7), index: 0,
    oldIndex: 0, oldUniq: 0, pid, free });
  const transfer = (bytes) => structuredClone(bytes.buffer, { transfer: [bytes.buffer] });
  const Term = Object.getPrototypeOf(Atom);
  const cases = {
    // Getters (with setters that swallow the constructor's stores, as the
    // old assignments let them) say another node, id, arity and value.
    subclassGetters: () => {
      class P extends Pid { get node() { return { name: 123 }; } set node(v) {} get id() { return -1; } set id(v) {} }
      return tuple(new P(node, 1, 2, 3), atom('abc'));
    },
    exportArity: () => {
      class E extends ExportFun { get arity() { return 300; } set arity(v) {} }
      return new E(atom('m'), atom('f'), 2);
    },
    floatValue: () => {
      class F extends Float { get value() { return 'x'; } set value(v) {} }
      return new F(1);
    },
    // The base class, with and without a prototype of its own to make.
    forgedBase: () => [new Term(1), atom('abc')],
    forgedConstruct: () => [Reflect.construct(Term, [1, ['ZZZ']], Atom), atom('abc')],
    // A pid made with Atom.prototype is a pid all the same.
    otherPrototype: () => Reflect.construct(Pid, [node, 4, 5, 6], Atom),
    prototypeGetter: () => {
      Object.defineProperty(Atom.prototype, 'name', { configurable: true, get: () => 'ZZZ' });
      try { return [atom('abc'), String(atom('abc'))]; } finally { delete Atom.prototype.name; }
    },
    redefinedField: () => Object.defineProperty(new Pid(node, 1, 2, 3), 'node', { value: atom('x') }),
    swappedPrototype: () => [Reflect.setPrototypeOf(pid, Atom.prototype), Reflect.setPrototypeOf(Pid, Array), pid],
    proxy: () => new Proxy(pid, {}),
    hasInstance: () => {
      Object.defineProperty(Uint8Array, Symbol.hasInstance, { configurable: true, value: () => true });
      try { return new BitString({ length: 1, 0: 255 }, 3); } finally { delete Uint8Array[Symbol.hasInstance]; }
    },
    // Bytes given up after the value was made: no term can be written.
    transferredData: () => { const b = new BitString(Buffer.from([255, 255]), 12); transfer(b.data); return b; },
    transferredUniq: () => { const f = fun([]); transfer(f.uniq); return f; },
    symbolFree: () => fun([Symbol('s')]),
    plainSubclass: () => { class Q extends Pid {} return new Q(node, 7, 8, 9); },
  };
  const out = {};
  for (const [name, make] of Object.entries(cases)) {
    const result = {};
    for (const [mapping, options] of [['exact', { exact: true }], ['plain', undefined]]) {
      try {
        result[mapping] = encode(make(), options).toString('hex');
      } catch (e) {
        result[mapping] = `${e.constructor.name}: ${e.message}`;
      }
    }
    out[name] = result;
  }
  return out;
}

test('both encoders write the fields the constructors checked, whatever subclasses, prototypes and forgeries say', () => {
  const source = `console.log(JSON.stringify((${encoderCases})()));`;
  const walked = child(source, { VANTREL_HELPERS: 'strict' });
  const valueByValue = child(source, { VANTREL_HELPERS: 'off' });
  assert.deepEqual(valueByValue, walked);
  const value = (name, mapping = 'exact') => decode(Buffer.from(walked[name][mapping], 'hex'), X);
  const node = atom('n@h');
  assert.deepEqual(value('subclassGetters'), tuple(new Pid(node, 1, 2, 3), atom('abc')));
  assert.deepEqual(value('subclassGetters', 'plain'), value('subclassGetters'));
  assert.deepEqual(value('exportArity'), new ExportFun(atom('m'), atom('f'), 2));
  assert.equal(walked.floatValue.exact, encode(new Float(1), X).toString('hex'));
  for (const name of ['forgedBase', 'forgedConstruct']) {
    assert.equal(walked[name].exact, 'TypeError: term values are made by their own classes', name);
  }
  assert.deepEqual(value('otherPrototype'), new Pid(node, 4, 5, 6));
  assert.deepEqual(value('prototypeGetter'), [atom('abc'), Buffer.from('abc')]);
  assert.match(walked.redefinedField.exact, /^TypeError: Cannot redefine property: node/);
  assert.deepEqual(value('swappedPrototype'), [false, false, new Pid(node, 1, 2, 3)]);
  // A proxy has no brand: it is an object, written as a map of its keys.
  assert.deepEqual(value('proxy'), { node, id: 1, serial: 2, creation: 3 });
  assert.equal(walked.hasInstance.exact, 'TypeError: data must be a Buffer or Uint8Array');
  for (const name of ['transferredData', 'transferredUniq']) {
    assert.deepEqual(walked[name], { exact: 'Error: invalid_arg', plain: 'Error: invalid_arg' }, name);
  }
  assert.equal(walked.symbolFree.exact, 'Error: Symbols are not supported');
  assert.deepEqual(value('plainSubclass'), new Pid(node, 7, 8, 9));
});

test('copies of the library loaded side by side share one set of term values', () => {
  const copy = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'vantrel-copy-')), 'libvantrel.so');
  fs.copyFileSync(library, copy);
  try {
    const report = child(`
      const load = (file) => { const m = { exports: {} }; process.dlopen(m, file); return m.exports; };
      const a = load(LIBRARY), b = load(LIBRARY), c = load(${JSON.stringify(copy)});
      const X = { exact: true };
      const hex = (v, lib, options) => lib.encode(v, options).toString('hex');
      const same = (v) => [b, c].every((lib) => hex(v, lib, X) === hex(v, a, X) && hex(v, lib) === hex(v, a));
      const pid = new a.Pid(a.atom('n@h'), 1, 2, 3);
      console.log(JSON.stringify({
        distinct: a.encode !== b.encode && b.encode !== c.encode,
        atoms: a.atom('x') === b.atom('x') && b.atom('x') === c.atom('x') && a.Atom === c.Atom,
        decoded: c.decode(a.encode(a.atom('x'), X), X) === a.atom('x') && a.decode(c.encode(c.tuple(1), X), X) instanceof a.Tuple,
        encoded: [a.atom('x'), a.tuple(1, a.atom('y')), new a.Float(1), pid, new a.ImproperList([1], 2)].every(same),
        plainAtom: hex(a.atom('x'), b),
      }));`);
    assert.deepEqual(report, { distinct: true, atoms: true, decoded: true, encoded: true, plainAtom: '83770178' });
  } finally {
    fs.rmSync(path.dirname(copy), { recursive: true, force: true });
  }
});

test('a registry planted before load is not taken: no forged brand, no planted code, and the module works', () => {
  const planted = {
    // A kit of the right shape whose makers and classes are the planter's.
    data: `const hit = () => { hits++; return { name: 'forged' }; };
      const makers = Array.from({ length: 23 }, () => hit);
      const fake = Object.freeze([Object.freeze({ atom: hit, tuple: hit, Atom: hit }), Object.freeze(makers), Array.prototype]);
      Object.defineProperty(globalThis, KEY, { value: fake });`,
    accessor: `Object.defineProperty(globalThis, KEY, { get() { hits++; return undefined; } });`,
  };
  for (const [name, plant] of Object.entries(planted)) {
    const report = child(`
      let hits = 0;
      const KEY = Symbol.for('vantrel.terms.2');
      ${plant}
      const load = () => { const m = { exports: {} }; process.dlopen(m, LIBRARY); return m.exports; };
      const a = load(), b = load();
      const X = { exact: true };
      const roundTrip = (lib) => {
        const v = lib.tuple(lib.atom('ok'), new lib.Pid(lib.atom('n@h'), 1, 2, 3), Buffer.from('b'));
        const back = lib.decode(lib.encode(v, X), X);
        return back[0] === lib.atom('ok') && back[1].equals(v[1]) && back[2].toString() === 'b' &&
          lib.encode(lib.atom('ok')).toString('hex') === '8377026f6b';
      };
      console.log(JSON.stringify({ works: roundTrip(a) && roundTrip(b), hits,
        forged: a.encode({ name: 'forged' }, X).toString('hex') }));`);
    assert.deepEqual(report, { works: true, hits: 0, forged: '83740000000177046e616d656d00000006666f72676564' }, name);
  }
});

// [m items | <compressed [m items | <compressed ...>]>], `levels` deep, and
// the zlib streams in it.
function nestedCompressedTails(levels, m) {
  const u32 = (n) => { const b = Buffer.alloc(4); b.writeUInt32BE(n); return b; };
  const items = Buffer.from(Array.from({ length: m }, (_, i) => [97, i & 255]).flat());
  const head = Buffer.concat([Buffer.from([108]), u32(m), items]);
  let body = Buffer.concat([head, Buffer.from([106])]);
  const streams = [];
  for (let k = 1; k < levels; k++) {
    const stream = zlib.deflateSync(body);
    streams.push(stream);
    body = Buffer.concat([head, Buffer.from([80]), u32(body.length), stream]);
  }
  return { input: Buffer.concat([Buffer.from([131]), body]), streams };
}

// Each level's stream holds every level below it, so inflating them is
// quadratic in the levels for any reader of the format. What must stay
// linear is the rest: the decode is held to what it cannot avoid, measured
// in the same run, inflating the same streams and decoding a flat list of
// as many items. (Copying each level's items and tail again, as a reader
// that flattens each tail does, took 4.7 s for 500 levels of 100 items.)
test('nested compressed list tails decode in about the time their inflating and their items take', () => {
  const m = 4000;
  const elapsed = (fn) => {
    const start = process.hrtime.bigint();
    fn();
    return Number(process.hrtime.bigint() - start);
  };
  // The fastest of each, the three taken in turn, so that other work on
  // the machine (test files run side by side) weighs on none of them alone.
  const ratioAt = (levels) => {
    const { input, streams } = nestedCompressedTails(levels, m);
    const flat = encode(Array.from({ length: levels * m }, (_, i) => i % m & 255), X);
    const list = decode(input, X);
    assert.equal(list.length, levels * m);
    assert.equal(list[levels * m - 1], (m - 1) & 255);
    let nested = Infinity, inflating = Infinity, flatDecode = Infinity;
    for (let round = 0; round < 15; round++) {
      nested = Math.min(nested, elapsed(() => decode(input, X)));
      inflating = Math.min(inflating, elapsed(() => { for (const s of streams) zlib.inflateSync(s); }));
      flatDecode = Math.min(flatDecode, elapsed(() => decode(flat, X)));
    }
    return nested / (inflating + flatDecode);
  };
  ratioAt(10);  // warm-up
  for (const levels of [25, 50, 100]) {
    const ratio = ratioAt(levels);
    assert.ok(ratio < 8, `${levels} levels: ${ratio.toFixed(2)} times the inflating and the flat decode`);
  }
});

test('a compressed list tail reads as the list it continues, and fails where it did', () => {
  const u32 = (n) => [(n >>> 24) & 255, (n >>> 16) & 255, (n >>> 8) & 255, n & 255];
  const compressed = (bytes) => { const z = zlib.deflateSync(Buffer.from(bytes)); return [80, ...u32(bytes.length), ...z]; };
  const list = (items, tail) => [108, ...u32(items.length), ...items.flatMap((i) => [97, i]), ...tail];
  const cases = [
    [list([1, 2], compressed(list([3], [106]))), [1, 2, 3]],
    [list([1], compressed(compressed(list([2], compressed([106]))))), [1, 2]],
    [list([1], compressed(list([2], [97, 9]))), new vantrel.ImproperList([1, 2], 9)],
    [list([1], compressed(list([2], [104, 1, 97, 3]))), new vantrel.ImproperList([1, 2], tuple(3))],
    [list([1], compressed([107, 0, 2, 5, 6])), [1, 5, 6]],
    [[104, 2, ...list([1], compressed(list([2], [106]))), 97, 4], tuple([1, 2], 4)],
  ];
  for (const [bytes, expected] of cases) assert.deepEqual(decode(Buffer.from([131, ...bytes]), X), expected);
  const failures = [
    // The inflated bytes hold more than the list.
    [list([1], compressed([...list([2], [106]), 97])), 'BufferSizeMismatch: Items leftover.'],
    [list([1], compressed(list([2], compressed([106, 97, 1])))), 'BufferSizeMismatch: Items leftover.'],
    [list([1], compressed(list([2], [0]))), 'Unknown tag'],
    [list([1], compressed(list([2], []))), 'BufferSizeMismatch'],
  ];
  for (const [bytes, message] of failures) {
    assert.throws(() => decode(Buffer.from([131, ...bytes]), X), { message });
  }
  assert.throws(() => decode(Buffer.from([131, ...list([1], compressed([106]))]), { exact: true, compressed: false }),
    { message: 'Compressed term refused' });
});
