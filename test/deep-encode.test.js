'use strict';
// The exact mapping writes values of any depth: a million levels of every
// kind of container, through the walk and value by value (VANTREL_HELPERS=
// off), byte for byte the terms a builder here makes, getter for getter
// alike; cycles refused wherever they start, DAGs written; on a small stack
// and in a heap too small for the encode's own bookkeeping.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { execFile } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { onPath } = require('./helpers');

const root = path.resolve(__dirname, '..');
const MILLION = 1000000;

// Runs `body(vantrel, shared, argument)` in a child whose helpers are as
// asked and gives what it returns (as JSON). `shared` is this file's
// builders; ROOT names the package there.
function inChild(helpers, body, argument) {
  const source = `
    const ROOT = ${JSON.stringify(root)};
    const vantrel = require(ROOT);
    const shared = (${builders.toString()})(vantrel);
    Promise.resolve((${body.toString()})(vantrel, shared, ${JSON.stringify(argument)}))
      .then((out) => process.stdout.write(JSON.stringify(out)));`;
  return new Promise((resolve, reject) => {
    execFile(process.execPath, ['-e', source], {
      env: { ...process.env, VANTREL_HELPERS: helpers }, maxBuffer: 1 << 28,
    }, (error, stdout, stderr) => (error ? reject(new Error(`${error.message}\n${stderr}`)) : resolve(JSON.parse(stdout))));
  });
}
const bothEncoders = (body, argument) => Promise.all([inChild('strict', body, argument), inChild('off', body, argument)]);

// The deep values and the bytes of their terms, made the plain way: each
// shape is `levels` wrappers around an innermost value, and its term the
// head of each level from the outside in, the innermost term, then the
// tail of each level from the inside out.
function builders({ atom, tuple, ImproperList, LocalFun, Pid }) {
  const u32 = (n) => [n >>> 24, (n >>> 16) & 255, (n >>> 8) & 255, n & 255];
  const nest = (levels, wrap, innermost) => {
    let v = innermost;
    for (let i = 0; i < levels; i++) v = wrap(v, levels - 1 - i);
    return v;
  };
  function termOf(levels, head, innermost, tail) {
    let out = Buffer.alloc(1 << 16);
    let n = 0;
    const put = (bytes) => {
      if (n + bytes.length > out.length) out = Buffer.concat([out.subarray(0, n), Buffer.alloc(out.length)]);
      for (const x of bytes) out[n++] = x;
    };
    put([131]);
    for (let i = 0; i < levels; i++) put(head(i));
    put(innermost);
    for (let i = levels - 1; i >= 0; i--) put(tail(i));
    return out.subarray(0, n);
  }
  const none = () => [];
  const nil = [119, 3, 110, 105, 108];
  const pid = new Pid(atom('n@h'), 1, 0, 0);
  const pidBytes = [88, 119, 3, 110, 64, 104, ...u32(1), ...u32(0), ...u32(0)];
  const fun = (free) => new LocalFun({ module: atom('m'), arity: 0, uniq: Buffer.alloc(16, 7), index: 0,
    oldIndex: 0, oldUniq: 0, pid, free: [free] });
  // A fun's size counts from its size field to its end: the funs inside it too.
  const funHeadLength = 55;
  const funHead = (levels) => (i) => [112, ...u32(funHeadLength - 1 + (levels - 1 - i) * funHeadLength + nil.length),
    0, ...Array(16).fill(7), ...u32(0), ...u32(1), 119, 1, 109, 97, 0, 97, 0, ...pidBytes];
  const digits = (x) => [...Buffer.from(String(x))];
  const emptyList = [108, 0, 0, 0, 0, 106];  // as every array: a count, then []
  // [value(levels), its term(levels)]
  const shapes = {
    list: [(k) => nest(k, (v) => [v], []), (k) => termOf(k, () => [108, 0, 0, 0, 1], emptyList, () => [106])],
    tuple: [(k) => nest(k, (v) => tuple(v), tuple()), (k) => termOf(k, () => [104, 1], [104, 0], none)],
    'map value': [(k) => nest(k, (v) => ({ a: v }), {}),
      (k) => termOf(k, () => [116, 0, 0, 0, 1, 119, 1, 97], [116, 0, 0, 0, 0], none)],
    'Map key': [(k) => nest(k, (v) => new Map([[v, 1]]), new Map()),
      (k) => termOf(k, () => [116, 0, 0, 0, 1], [116, 0, 0, 0, 0], () => [97, 1])],
    'improper tail': [(k) => nest(k, (v) => new ImproperList([1], v), 0),
      (k) => termOf(k, () => [108, 0, 0, 0, 1, 97, 1], [97, 0], none)],
    'improper item': [(k) => nest(k, (v) => new ImproperList([v], 0), []),
      (k) => termOf(k, () => [108, 0, 0, 0, 1], emptyList, () => [97, 0])],
    'fun free value': [(k) => nest(k, fun, null), (k) => termOf(k, funHead(k), nil, none)],
    // lists:foldl(fun(X, A) -> [A, integer_to_binary(X)] end, [], lists:seq(1, N))
    iolist: [(k) => nest(k, (v, i) => [v, Buffer.from(String(k - i))], []),
      (k) => termOf(k, () => [108, 0, 0, 0, 2], emptyList, (i) => [109, ...u32(digits(k - i).length), ...digits(k - i), 106])],
  };
  return { nest, shapes };
}

const iolistSource = (n) => `lists:foldl(fun(X, A) -> [A, integer_to_binary(X)] end, [], lists:seq(1, ${n}))`;

test('a million levels of every container, walked and value by value, are the terms built here', async () => {
  const body = ({ encode, encodeInto }, { shapes }, levels) => {
    const out = {};
    for (const [name, [make, termOf]] of Object.entries(shapes)) {
      const written = encode(make(levels), { exact: true });
      const expected = termOf(levels);
      let differs = written.length === expected.length ? -1 : Math.min(written.length, expected.length);
      for (let i = 0; differs < 0 && i < written.length; i++) if (written[i] !== expected[i]) differs = i;
      out[name] = differs < 0 ? `${written.length} bytes` : `differs at byte ${differs} of ${written.length}`;
    }
    // The other entry points take the same ways.
    const list = shapes.list[1](levels);
    const into = Buffer.alloc(list.length);
    out.encodeInto = encodeInto(shapes.list[0](levels), into, 0, { exact: true }) === list.length && into.equals(list);
    out.iolist100k = encode(shapes.iolist[0](100000), { exact: true }).toString('hex');
    return out;
  };
  const [walked, valueByValue] = await bothEncoders(body, MILLION);
  const { iolist100k: walkedIolist, ...walkedShapes } = walked;
  const { iolist100k: plainIolist, ...plainShapes } = valueByValue;
  assert.deepEqual(walkedShapes, plainShapes);
  assert.equal(walkedShapes.encodeInto, true);
  for (const [name, outcome] of Object.entries(walkedShapes)) {
    if (name !== 'encodeInto') assert.match(outcome, /^\d+ bytes$/, name);
  }
  assert.equal(walkedIolist, plainIolist);
  deepIolist.hex = walkedIolist;
});

// The 100,000-level iolist of the test above.
const deepIolist = { hex: null };
const noErlang = !onPath('escript') && 'escript not on PATH: needs erlang-base (apt-get install erlang-base)';
if (noErlang && process.env.CI === 'true') {
  test('Erlang/OTP is installed (CI must check the deep terms)', () => assert.fail(noErlang));
} else {
  test('Erlang reads the 100,000-level iolist as the one it builds', { skip: noErlang }, () => {
    assert.ok(deepIolist.hex, 'the test above made it');
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vantrel-deep-'));
    try {
      const cases = path.join(dir, 'cases');
      fs.writeFileSync(cases, `V ${deepIolist.hex} ${iolistSource(100000)}\n`);
      const env = { ...process.env };
      delete env.LD_PRELOAD;  // Erlang is no part of the sanitizer run
      const { spawnSync } = require('node:child_process');
      const result = spawnSync('escript', [path.join(__dirname, 'erlang', 'check.escript'), cases],
        { encoding: 'utf8', env, maxBuffer: 1 << 26 });
      assert.equal(result.status, 0, result.stderr);
      assert.equal(result.stdout.trim(), '1 ok');
    } finally {
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });
}

test('cycles are refused wherever they start, DAGs are written, alike in both encoders', async () => {
  const body = ({ encode, ImproperList, LocalFun, Pid, atom }, { nest }) => {
    const exact = { exact: true };
    const log = [];
    const outcome = (value) => {
      try {
        return encode(value, exact).toString('base64');
      } catch (error) {
        return `${error.constructor.name}: ${error.message}`;
      }
    };
    const pid = new Pid(atom('n@h'), 1, 0, 0);
    // Each closes a loop through a container made at the given depth.
    const loops = {
      array: () => { const a = [1]; a.push(a); return a; },
      object: () => { const o = { a: 1 }; o.self = o; return o; },
      'Map value': () => { const m = new Map(); m.set(1, m); return m; },
      'Map key': () => { const m = new Map(); m.set(m, 1); return m; },
      'improper item': () => { const a = []; a.push(new ImproperList([a], 0)); return a; },
      'fun free value': () => {
        const a = [];
        a.push(new LocalFun({ module: atom('m'), arity: 0, uniq: Buffer.alloc(16), index: 0, oldIndex: 0,
          oldUniq: 0, pid, free: [a] }));
        return a;
      },
      // A thousand arrays, the last holding the first.
      'long loop': () => {
        const first = [];
        let last = first;
        for (let i = 0; i < 999; i++) { const next = []; last.push(next); last = next; }
        last.push(first);
        return first;
      },
      getter: () => { const o = { get self() { log.push('self'); return o; } }; return o; },
    };
    const out = {};
    for (const [name, loop] of Object.entries(loops)) {
      for (const depth of [0, 10, 300, 100000]) {
        log.length = 0;
        out[`${name} at ${depth}`] = [outcome(nest(depth, (v) => [v], loop())), log.length];
      }
    }
    // The same array twice, at every depth, is written twice.
    const dags = {};
    for (const depth of [10, 300, 100000]) {
      const shared = [1, { x: [2] }];
      const copy = () => [1, { x: [2] }];
      const written = outcome(nest(depth, (v) => [v, shared], shared));
      dags[depth] = written === outcome(nest(depth, (v) => [v, copy()], copy())) && !written.startsWith('Error');
    }
    return { out, dags };
  };
  const [walked, valueByValue] = await bothEncoders(body);
  assert.deepEqual(walked, valueByValue);
  for (const [name, [result]] of Object.entries(walked.out)) assert.equal(result, 'Error: Reached nesting limit', name);
  // A loop is followed only one round past the depth the encoders recurse to.
  assert.deepEqual(walked.out['getter at 0'], ['Error: Reached nesting limit', 256]);
  assert.deepEqual(walked.dags, { 10: true, 300: true, 100000: true });
});

test('on a deep path getters, traps and Map entries are read once each, in order, and the first failure stops the walk', async () => {
  const body = ({ encode }, { nest }) => {
    const exact = { exact: true };
    const levels = 200000;
    const log = [];
    // Every level an object whose value is a getter; every thousandth a
    // proxy, whose traps log too, and every 999th a Map.
    const make = (leaf) => nest(levels, (v, i) => {
      if (i % 1000 === 0) {
        return new Proxy({ a: v }, {
          ownKeys(target) { log.push(`keys ${i}`); return Reflect.ownKeys(target); },
          get(target, key) { log.push(`get ${i}`); return target[key]; },
        });
      }
      if (i % 1000 === 999) return new Map([['k', v]]);
      return Object.defineProperty({}, 'a', { get() { log.push(i); return v; }, enumerable: true });
    }, leaf);
    const expected = [];
    for (let i = 0; i < levels; i++) {
      if (i % 1000 === 0) expected.push(`keys ${i}`, `get ${i}`);
      else if (i % 1000 !== 999) expected.push(i);
    }
    const plain = nest(levels, (v, i) => (i % 1000 === 999 ? new Map([['k', v]]) : { a: v }), 'end');
    const written = encode(make('end'), exact);
    const calls = log.length;
    const inOrder = calls === expected.length && log.every((entry, k) => entry === expected[k]);
    const same = written.equals(encode(plain, exact));
    log.length = 0;
    // A symbol deep inside, then a getter that must not run.
    let error;
    const after = { get late() { log.push('late'); return 1; } };
    try { encode(make([Symbol('deep'), after]), exact); } catch (e) { error = e.message; }
    const thrown = new Error('deep getter');
    let passed;
    try { encode(nest(levels, (v) => [v], { get bad() { throw thrown; } }), exact); } catch (e) { passed = e === thrown; }
    return { calls, inOrder, same, error, callsToFailure: log.length, late: log.includes('late'), passed };
  };
  const [walked, valueByValue] = await bothEncoders(body);
  assert.deepEqual(walked, valueByValue);
  // 199,800 getters, 200 proxies (ownKeys and get each), 200 Maps.
  assert.deepEqual(walked, { calls: 199600 + 400, inOrder: true, same: true, error: 'Symbols are not supported',
    callsToFailure: 199600 + 400, late: false, passed: true });
});

// In a worker of the given limits, a list `levels` deep encoded exactly:
// the SHA-256 of its bytes, or the error.
function inWorker(vantrel, shared, { levels, resourceLimits }) {
  const { Worker } = require('node:worker_threads');
  const source = `
    const { parentPort, workerData } = require('node:worker_threads');
    const { encode } = require(${JSON.stringify(ROOT)});
    let v = [];
    for (let i = 0; i < workerData; i++) v = [v];
    let out;
    try {
      out = require('node:crypto').createHash('sha256').update(encode(v, { exact: true })).digest('hex');
    } catch (error) {
      out = error.message;
    }
    parentPort.postMessage(out);`;
  return new Promise((resolve, reject) => {
    const worker = new Worker(source, { eval: true, workerData: levels, resourceLimits });
    worker.once('message', resolve);
    worker.once('error', (error) => resolve(`${error.constructor.name}: ${error.message}`));
    worker.once('exit', (code) => reject(new Error(`worker exited with ${code}`)));
  });
}

test('a worker with a 0.5 MiB stack encodes a million levels, walked and value by value', async () => {
  const { shapes } = builders(require('..'));
  const expected = crypto.createHash('sha256').update(shapes.list[1](MILLION)).digest('hex');
  const outcomes = await bothEncoders(inWorker, { levels: MILLION, resourceLimits: { stackSizeMb: 0.5 } });
  assert.deepEqual(outcomes, [expected, expected]);
});

// The value takes two thirds of the worker's old generation: the path and
// the frames would need more than is left, and are refused before the host
// runs out.
test('an encode whose path would fill the heap is refused with OutOfMemory, walked and value by value', async () => {
  const outcomes = await bothEncoders(inWorker, { levels: 1.5 * MILLION, resourceLimits: { maxOldGenerationSizeMb: 128 } });
  assert.deepEqual(outcomes, ['OutOfMemory', 'OutOfMemory']);
});
