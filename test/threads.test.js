'use strict';
// The decode depth guard, on the main thread and in workers, and the module
// loaded in several environments at once.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { Worker } = require('node:worker_threads');
const { decode, encode } = require('..');
const { throwsMessage } = require('./helpers');

const LIMIT = 10000;
// Sanitizer builds have far larger frames, so the stack floor, not the
// depth limit, may end the deepest decodes there; it must still end them
// cleanly.
const SANITIZED = process.env.VANTREL_SANITIZED === '1';

// `depth` one-element containers of the given kind around the integer 1.
function nested(kind, depth) {
  const shapes = {
    tuple: [[104, 1], []],
    list: [[108, 0, 0, 0, 1], [106]],
    map: [[116, 0, 0, 0, 1, 119, 1, 107], []],
  };
  const [head, tail] = shapes[kind];
  const bytes = [131];
  for (let i = 0; i < depth; i++) bytes.push(...head);
  bytes.push(97, 1);
  for (let i = 0; i < depth; i++) bytes.push(...tail);
  return Buffer.from(bytes);
}

function unwrap(value, depth) {
  for (let i = 0; i < depth; i++) value = Array.isArray(value) ? value[0] : value.k;
  return value;
}

// Runs `body` (a function of `nested`, `unwrap`, `decode`, `encode`) in a
// worker and resolves with what it returns.
function inWorker(body, options = {}) {
  const source = `
    const { parentPort } = require('node:worker_threads');
    const { decode, encode } = require(${JSON.stringify(path.resolve(__dirname, '..'))});
    const nested = ${nested.toString()};
    const unwrap = ${unwrap.toString()};
    parentPort.postMessage((${body.toString()})());`;
  return new Promise((resolve, reject) => {
    const worker = new Worker(source, { eval: true, ...options });
    worker.once('message', resolve);
    worker.once('error', reject);
    worker.once('exit', (code) => reject(new Error(`worker exited with ${code}`)));
  });
}

test('every depth encode writes decodes, up to the limit', () => {
  let deepest = 0;
  for (let i = 0; i < 254; i++) deepest = [deepest];
  assert.deepEqual(decode(encode(deepest)), deepest);
  for (const kind of ['tuple', 'list', 'map']) {
    try {
      assert.equal(unwrap(decode(nested(kind, LIMIT - 1)), LIMIT - 1), 1, kind);
    } catch (error) {
      if (!SANITIZED || error.message !== 'Reached nesting limit') throw error;
    }
    throwsMessage(() => decode(nested(kind, LIMIT)), 'Reached nesting limit');
    throwsMessage(() => decode(nested(kind, 500000)), 'Reached nesting limit');
  }
});

test('the depth guard holds in a worker with the default stack', async () => {
  const result = await inWorker(() => {
    const outcome = (fn) => { try { fn(); return 'ok'; } catch (e) { return e.message; } };
    return ['tuple', 'list', 'map'].flatMap((kind) => [
      outcome(() => unwrap(decode(nested(kind, 9999)), 9999) === 1 || 'wrong value'),
      outcome(() => decode(nested(kind, 10000))),
      outcome(() => decode(nested(kind, 500000))),
    ]);
  });
  const deepest = SANITIZED ? ['ok', 'Reached nesting limit'] : ['ok'];
  for (let i = 0; i < result.length; i += 3) {
    assert.ok(deepest.includes(result[i]), result[i]);
    assert.deepEqual(result.slice(i + 1, i + 3), ['Reached nesting limit', 'Reached nesting limit']);
  }
});

test('a decode started from deep JavaScript recursion refuses cleanly', async () => {
  const result = await inWorker(() => {
    const input = nested('tuple', 9999);
    let outcome = null;
    // Recurse until the stack is nearly exhausted, then decode there.
    const dive = (n) => {
      try { dive(n + 1); } catch {
        if (outcome === null) {
          try { decode(input); outcome = 'ok'; } catch (e) { outcome = e.message; }
        }
      }
    };
    dive(0);
    return outcome;
  }, { resourceLimits: { stackSizeMb: 1 } });
  assert.ok(['ok', 'Reached nesting limit', 'Maximum call stack size exceeded'].includes(result),
    result);
});

test('workers load their own instance; terminating one leaves the others working', async () => {
  const body = () => {
    const { workerData } = require('node:worker_threads');
    const value = { id: workerData, list: [1, 2n ** 70n, 'é', [null, true]] };
    for (let i = 0; i < 2000; i++) {
      const back = decode(encode(value, { compress: i % 2 === 0 }));
      if (back.id !== workerData || back.list[1] !== 2n ** 70n) return 'mismatch';
    }
    return workerData;
  };
  const source = (id) => ({ workerData: id });
  const doomed = new Worker(`
    const { decode, encode } = require(${JSON.stringify(path.resolve(__dirname, '..'))});
    for (;;) decode(encode({ spin: [1, 2, 3] }));`, { eval: true });
  await new Promise((resolve) => setTimeout(resolve, 50));
  const running = [inWorker(body, source(1)), inWorker(body, source(2))];
  await doomed.terminate();
  assert.deepEqual(await Promise.all(running), [1, 2]);
  assert.equal(await inWorker(body, source(3)), 3);
  assert.deepEqual(decode(encode([1, 'main'])), [1, 'main']);
});
