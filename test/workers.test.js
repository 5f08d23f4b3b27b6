'use strict';
// The module under many threads: workers decoding and encoding at once must
// agree with the main thread; workers terminated in the middle of their
// loops must not disturb anyone, and fresh workers loaded afterwards still
// work; a worker with a small stack refuses deep input instead of crashing.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const zlib = require('node:zlib');
const { Worker } = require('node:worker_threads');
const { decode, encode } = require('..');

const modulePath = JSON.stringify(path.resolve(__dirname, '..'));

// A text form of a decoded value that keeps what deepEqual would (key order
// too, -0, BigInt against number), so that threads can compare results.
function describe(v) {
  if (typeof v === 'bigint') return `${v}n`;
  if (typeof v === 'number') return Object.is(v, -0) ? '-0' : String(v);
  if (typeof v === 'string') return JSON.stringify(v);
  if (v === null || typeof v === 'boolean') return String(v);
  if (Array.isArray(v)) return `[${v.map(describe).join(',')}]`;
  return `{${Object.keys(v).map((k) => `${JSON.stringify(k)}:${describe(v[k])}`).join(',')}}`;
}

// Values to encode, made afresh in each thread.
function makeValues() {
  const values = [undefined, null, true, 0, -0, 255, 256, -1, 2 ** 31, 2 ** 32, 0.1, NaN,
    -Infinity, 2n ** 64n, -(3n ** 400n), '', 'é😀', '\ud800', [], [1, [2, [3, []]]],
    { a: 1, 7: 'x', b: [null, false] }, Object.defineProperty({}, '__proto__',
      { value: 'own', enumerable: true }), new Date(0), new Uint8Array([1, 2, 3])];
  const list = [];
  for (let i = 0; i < 300; i++) list.push({ id: i, name: `n${i}`, tags: ['t', i % 7], big: BigInt(i) ** 9n });
  values.push(list);
  let deep = 'bottom';
  for (let i = 0; i < 254; i++) deep = [deep];
  values.push(deep, [deep]);  // the second is one level too deep
  values.push({ s: Symbol('no') }, [() => 1]);
  return values;
}

// What every thread computes: each input decoded (plain and with
// bigintsAsStrings), each value encoded (plain and compressed).
function results(decodeFn, encodeFn, inputs, values) {
  const attempt = (fn) => {
    try { return fn(); } catch (error) { return `!${error.message}`; }
  };
  return [
    ...inputs.map((b) => attempt(() => describe(decodeFn(b)))),
    ...inputs.map((b) => attempt(() => describe(decodeFn(b, { bigintsAsStrings: true })))),
    ...values.map((v) => attempt(() => Buffer.from(encodeFn(v)).toString('hex'))),
    ...values.map((v) => attempt(() => Buffer.from(encodeFn(v, { compress: true })).toString('hex'))),
  ];
}

function makeInputs() {
  const term = (...bytes) => Buffer.from([131, ...bytes]);
  const node = [119, 3, 0x6e, 0x40, 0x68];
  const good = makeValues().slice(0, -3).flatMap((v) => [encode(v), encode(v, { compress: true })]);
  const inputs = [
    ...good,
    term(103, ...node, 0, 0, 0, 5, 0, 0, 0, 1, 2),
    term(90, 0, 2, ...node, 0, 0, 0, 4, 0, 0, 0, 1, 0, 0, 0, 2),
    term(113, 115, 1, 0x6d, 115, 1, 0x66, 97, 2),
    term(116, 0, 0, 0, 1, 116, 0, 0, 0, 1, 109, 0, 0, 0, 8, ...Buffer.from('toString'), 97, 1, 97, 2),
    Buffer.concat([term(80, 0, 0, 0, 3), zlib.deflateSync(Buffer.from([97, 1, 0]))]),
    term(108, 0, 0, 0, 1, 97, 1, 97, 2), term(97), term(70, 1), term(200), term(),
    Buffer.from([130, 97, 1]), term(105, 255, 255, 255, 255),
  ];
  // Every valid input cut short somewhere.
  for (const b of good.slice(0, 20)) inputs.push(b.subarray(0, Math.ceil(b.length / 2)));
  return inputs;
}

// A worker that loads the module, runs `body` (source text of a function of
// the module, its workerData and the helpers above) and posts its result.
function spawn(body, workerData, options = {}) {
  const source = `
    const { parentPort, workerData } = require('node:worker_threads');
    const vantrel = require(${modulePath});
    const describe = ${describe};
    const makeValues = ${makeValues};
    const results = ${results};
    Promise.resolve((${body})(vantrel, workerData)).then((r) => parentPort.postMessage(r));`;
  const worker = new Worker(source, { eval: true, workerData, ...options });
  const done = new Promise((resolve, reject) => {
    worker.once('message', resolve);
    worker.once('error', reject);
    worker.once('exit', (code) => reject(new Error(`worker exited with ${code} before answering`)));
  });
  return { worker, done };
}

// Computes the results `rounds` times; answers with the first round and how
// many later rounds differed from it.
const compute = ({ decode: d, encode: e }, { inputs, rounds }) => {
  const values = makeValues();
  const first = results(d, e, inputs, values);
  let differing = 0;
  for (let i = 1; i < rounds; i++) {
    const again = results(d, e, inputs, values);
    if (again.some((r, j) => r !== first[j])) differing++;
  }
  return { first, differing };
};

test('eight workers decoding and encoding at once agree with the main thread', async () => {
  const inputs = makeInputs();
  const expected = results(decode, encode, inputs, makeValues());
  // The expectations themselves hold: some inputs decode, some fail.
  assert.ok(expected.some((r) => r.startsWith('!BufferSizeMismatch')));
  assert.ok(expected.includes('!Reached nesting limit') && expected.includes('!Symbols are not supported'));
  assert.ok(expected.filter((r) => !r.startsWith('!')).length > inputs.length);
  const workers = Array.from({ length: 8 }, () => spawn(compute, { inputs, rounds: 25 }));
  for (const { first, differing } of await Promise.all(workers.map((w) => w.done))) {
    assert.equal(differing, 0);
    assert.deepEqual(first, expected);
  }
});

test('workers terminated mid-loop leave the others and later workers working', async () => {
  const inputs = makeInputs();
  const expected = results(decode, encode, inputs, makeValues());
  // Large inputs, so that terminations land inside long native calls.
  const heavy = [encode(makeValues().find((v) => v?.length === 300), { compress: true }),
    encode(Array.from({ length: 20000 }, (_, i) => ({ i, s: `x${i}` })))];
  const spin = ({ decode: d, encode: e }, { heavy: [packed, plain] }) => {
    require('node:worker_threads').parentPort.postMessage('spinning');
    for (;;) {
      d(packed);
      e(d(plain), { compress: true });
      try { d(plain.subarray(0, plain.length - 1)); } catch {}
    }
  };
  const steady = Array.from({ length: 3 }, () => spawn(compute, { inputs, rounds: 40 }));
  const doomed = [];
  for (let i = 0; i < 12; i++) {
    const { worker } = spawn(spin, { heavy });
    const spinning = new Promise((resolve) => worker.once('message', resolve));
    worker.on('error', () => {});
    doomed.push(spinning.then(() => new Promise((resolve) => setTimeout(resolve, 3 * i)))
      .then(() => worker.terminate()));
  }
  // terminate() resolves with the exit code of a worker it stopped.
  assert.deepEqual(await Promise.all(doomed), Array(12).fill(1));
  for (const { first, differing } of await Promise.all(steady.map((w) => w.done))) {
    assert.equal(differing, 0);
    assert.deepEqual(first, expected);
  }
  const fresh = Array.from({ length: 4 }, () => spawn(compute, { inputs, rounds: 2 }));
  for (const { first } of await Promise.all(fresh.map((w) => w.done))) {
    assert.deepEqual(first, expected);
  }
  assert.deepEqual(results(decode, encode, inputs, makeValues()), expected);
});

test('a worker with a small stack refuses deep input or decodes it, never crashes', async () => {
  const nested = (depth, head, tail) => {
    const bytes = [131];
    for (let i = 0; i < depth; i++) bytes.push(...head);
    bytes.push(97, 1);
    for (let i = 0; i < depth; i++) bytes.push(...tail);
    return Buffer.from(bytes);
  };
  // Tuples, lists, maps keyed by the atom '' and maps keyed by [] (whose
  // String() is JavaScript: deep down, the host's own stack limit may throw).
  const shapes = [[[104, 1], []], [[108, 0, 0, 0, 1], [106]], [[116, 0, 0, 0, 1, 119, 0], []],
    [[116, 0, 0, 0, 1, 106], [], 'Maximum call stack size exceeded']];
  const deep = shapes.flatMap(([head, tail, hostLimit]) => [200, 2000, 9999, 10000, 200000]
    .map((depth) => ({ depth, hostLimit, bytes: nested(depth, head, tail) })));
  // Deep nesting inside a compressed term.
  const inner = nested(9999, [104, 1], []).subarray(1);
  deep.push({ depth: 10000, bytes: Buffer.concat([Buffer.from([131, 80, 0, 0, 0, 0]),
    zlib.deflateSync(inner)]) });
  deep.at(-1).bytes.writeUInt32BE(inner.length, 2);
  const body = ({ decode: d, encode: e }, { deep: cases }) => cases.map(({ depth, bytes }) => {
    try {
      let value = d(bytes);
      for (let i = 0; i < depth; i++) value = Array.isArray(value) ? value[0] : value[''];
      if (value !== 1) return 'wrong value';
      // What decoded also encodes again, as far as encode's own limit allows.
      try { e(d(bytes)); } catch (error) { if (error.message !== 'Reached nesting limit') throw error; }
      return 'ok';
    } catch (error) {
      return error.message;
    }
  });
  for (const stackSizeMb of [0.5, 1, 2]) {
    const outcomes = await spawn(body, { deep }, { resourceLimits: { stackSizeMb } }).done;
    outcomes.forEach((outcome, i) => {
      const { depth, hostLimit } = deep[i];
      const allowed = depth < 10000 ? ['ok', 'Reached nesting limit'] : ['Reached nesting limit'];
      if (hostLimit) allowed.push(hostLimit);
      assert.ok(allowed.includes(outcome), `stack ${stackSizeMb} MiB, depth ${depth}: ${outcome}`);
    });
    // Shallow terms decode on any stack.
    assert.equal(outcomes[0], 'ok', `stack ${stackSizeMb} MiB, depth 200`);
  }
});
