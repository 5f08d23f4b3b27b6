'use strict';
// The exact mapping reads terms of any depth Erlang writes: its open terms
// are frames on the heap, not calls on the machine stack. Values are
// checked by walking them iteratively (a recursive check would itself run
// out of stack); a failure deep down is the failure it is near the top; the
// heap guard stops a term nested past what the heap holds; compressed:
// false refuses compressed terms at any level.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const path = require('node:path');
const zlib = require('node:zlib');
const { Worker } = require('node:worker_threads');
const { decode, encode, atom, ImproperList, LocalFun } = require('..');
const { throwsMessage, u32, onPath } = require('./helpers');
const { erlangOutput } = require('./erlang/corpus');

const root = path.resolve(__dirname, '..');
const exact = { exact: true };
const LEVELS = 1e6;

const repeat = (times, bytes) => Buffer.alloc(times * bytes.length).fill(Buffer.from(bytes));
const term = (...parts) => Buffer.concat([Buffer.from([131]), ...parts.map((p) => Buffer.from(p))]);
const compressed = (body) => Buffer.concat([Buffer.from([80, ...u32(body.length)]), zlib.deflateSync(body)]);

// `levels` containers around `leaf`: each level's head, then the leaf, then
// each level's end, innermost first.
const nest = (levels, head, leaf, tail = []) => term(repeat(levels, head), leaf, repeat(levels, tail));

// The iolist Erlang builds with foldl(fun(X, A) -> [A, integer_to_binary(X)] end, [], seq(1, N)).
function iolist(levels) {
  const tails = [];
  for (let x = 1; x <= levels; x++) {
    const digits = Buffer.from(String(x));
    tails.push(Buffer.from([109, ...u32(digits.length)]), digits, Buffer.from([106]));
  }
  return term(repeat(levels, [108, ...u32(2)]), [106], Buffer.concat(tails));
}

// Walks `levels` levels down with `step` (which checks one level and
// returns the one below it), then checks what is at the bottom.
function walk(value, levels, step, bottom) {
  for (let i = 0; i < levels; i++) value = step(value, i);
  bottom(value);
}
const only = (v) => {
  assert.ok(Array.isArray(v) && v.length === 1, 'one element');
  return v[0];
};
const one = (v) => assert.equal(v, 1);
const ioStep = (levels) => (v, i) => {
  assert.ok(Array.isArray(v) && v.length === 2 && Buffer.isBuffer(v[1]), 'an [Acc, Bin] pair');
  assert.equal(v[1].toString(), String(levels - i));
  return v[0];
};
const empty = (v) => assert.deepEqual(v, []);

// A local fun of one free term.
function fun(free) {
  const pid = [88, 119, 1, 110, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0];
  const body = Buffer.concat([Buffer.from([1, ...Buffer.alloc(16, 7), 0, 0, 0, 0, ...u32(1), 119, 1, 109, 97, 0, 97, 0,
    ...pid]), free]);
  return Buffer.concat([Buffer.from([112, ...u32(body.length + 4)]), body]);
}

// Decodes `bytes` exactly and checks the value; encodes it back exactly
// and checks what that decodes to (the bytes may differ: the encoder
// writes [] as an empty LIST_EXT, where Erlang writes NIL_EXT).
function decodesTo(bytes, check) {
  const value = decode(bytes, exact);
  check(value);
  check(decode(encode(value, exact), exact));
}

test('terms nested a million levels deep decode exactly, every kind of container', () => {
  const half = LEVELS / 2;
  const cases = [
    ['list', nest(LEVELS, [108, ...u32(1)], [97, 1], [106]), (v) => walk(v, LEVELS, only, one)],
    ['tuple', nest(LEVELS, [104, 1], [97, 1]), (v) => walk(v, LEVELS, (t) => {
      assert.equal(t.constructor.name, 'Tuple');
      return only(t);
    }, one)],
    ['map value', nest(LEVELS, [116, ...u32(1), 119, 1, 107], [97, 1]), (v) => walk(v, LEVELS, (m) => {
      assert.deepEqual(Object.keys(m), ['k']);
      return m.k;
    }, one)],
    ['map key', nest(LEVELS, [116, ...u32(1)], [106], [97, 1]), (v) => walk(v, LEVELS, (m) => {
      assert.ok(m instanceof Map && m.size === 1);
      const [[key, value]] = m;
      assert.equal(value, 1);
      return key;
    }, empty)],
    ['improper list', nest(LEVELS, [108, ...u32(1)], [97, 1], [100, 0, 1, 116]), (v) => walk(v, LEVELS, (l) => {
      assert.ok(l instanceof ImproperList && l.tail === atom('t'));
      return only(l.items);
    }, one)],
    ['iolist', iolist(LEVELS), (v) => walk(v, LEVELS, ioStep(LEVELS), empty)],
    ['fun free term', term(fun(nest(LEVELS, [108, ...u32(1)], [97, 1], [106]).subarray(1))), (v) => {
      assert.ok(v instanceof LocalFun && v.free.length === 1);
      walk(v.free[0], LEVELS, only, one);
    }],
  ];
  for (const [name, bytes, check] of cases) {
    try {
      decodesTo(bytes, check);
    } catch (error) {
      error.message = `${name}: ${error.message}`;
      throw error;
    }
  }
  // Half the levels inside a compressed term half-way down, plain and as a
  // map key (a binary deep inside a key is a Buffer, as anywhere).
  const inner = repeat(half, [104, 1]);
  const deepInside = term(repeat(half, [108, ...u32(1)]), compressed(Buffer.concat([inner, Buffer.from([97, 1])])),
    repeat(half, [106]));
  decodesTo(deepInside, (v) => walk(v, LEVELS, only, one));
  const keyInside = term([116, ...u32(1)], compressed(nest(half, [104, 1], [109, ...u32(2), 104, 105]).subarray(1)),
    [97, 1]);
  const [[key]] = decode(keyInside, exact);
  walk(key, half, only, (bottom) => assert.deepEqual(bottom, Buffer.from('hi')));
});

test('the iolists Erlang writes decode exactly, plain and compressed', { skip: !onPath('escript') }, () => {
  const { status, stdout, stderr } = erlangOutput('deep.escript');
  assert.equal(status, 0, stderr);
  const lines = stdout.trim().split('\n').map((line) => line.split(' '));
  assert.deepEqual(lines.map(([name]) => name), ['iolist-2500', 'iolist-100000']);
  for (const [name, plain, packed] of lines) {
    const levels = Number(name.split('-')[1]);
    const bytes = Buffer.from(plain, 'base64');
    assert.ok(bytes.equals(iolist(levels)), `${name}: the bytes this test builds`);
    const check = (v) => walk(v, levels, ioStep(levels), empty);
    decodesTo(bytes, check);
    decodesTo(Buffer.from(packed, 'base64'), check);
  }
});

test('a term cut short or malformed at its deepest point fails as it does near the top', () => {
  const atomTooLong = [118, 1, 0, ...Buffer.alloc(256, 97)];
  const leftover = [80, ...u32(4), ...zlib.deflateSync(Buffer.from([97, 1, 97, 2]))];
  const badFun = (() => {
    const f = fun(Buffer.from([97, 1]));
    f.writeUInt32BE(f.readUInt32BE(1) - 1, 1);
    return [...f];
  })();
  const defects = [
    ['cut short', [], 'BufferSizeMismatch'],
    ['unknown tag', [200], 'Unknown tag'],
    ['distribution header', [68], 'Distribution header is not supported'],
    ['atom cache reference', [82, 0], 'Atom cache ref is not supported'],
    ['bit binary', [77, ...u32(1), 9, 0], 'Invalid bit binary'],
    ['atom too long', atomTooLong, 'an atom name has at most 255 characters'],
    ['corrupt zlib stream', [80, ...u32(5), 1, 2, 3], 'Failed to uncompress'],
    ['bytes left in a compressed term', leftover, 'BufferSizeMismatch: Items leftover.'],
    ['fun size', badFun, 'Invalid fun'],
    ['old float', [99, ...Buffer.alloc(31, 120)], 'Failed to parse old float'],
  ];
  for (const [name, leaf, message] of defects) {
    for (const [head, tail] of [[[108, ...u32(1)], [106]], [[104, 1], []], [[116, ...u32(1), 119, 1, 107], []]]) {
      for (const levels of [1, LEVELS]) {
        assert.throws(() => decode(nest(levels, head, leaf, tail), exact), { message }, `${name} at ${levels}`);
      }
    }
  }
  // Cut short on the way back up, and bytes after the whole term.
  const list = nest(LEVELS, [108, ...u32(1)], [97, 1], [106]);
  throwsMessage(() => decode(list.subarray(0, list.length - 1), exact), 'BufferSizeMismatch');
  throwsMessage(() => decode(Buffer.concat([list, Buffer.from([106])]), exact), 'BufferSizeMismatch: Items leftover.');
});

test('compressed: false refuses a compressed term at any level, in both mappings', () => {
  const plainInt = [97, 7];
  const packed = compressed(Buffer.from(plainInt));
  const inputs = [
    ['top', term(packed)],
    ['in a list', term([108, ...u32(1)], packed, [106])],
    ['a map key', term([116, ...u32(1)], packed, [97, 1])],
    ['a million levels down', nest(LEVELS, [104, 1], packed)],
  ];
  for (const [where, bytes] of inputs) {
    for (const options of [{ compressed: false }, { exact: true, compressed: false }]) {
      if (where === 'a million levels down' && !options.exact) continue;  // past the default mapping's nesting limit
      throwsMessage(() => decode(bytes, options), 'Compressed term refused');
      for (const allowed of [true, undefined]) {
        assert.doesNotThrow(() => decode(bytes, { ...options, compressed: allowed }), where);
      }
    }
  }
  assert.equal(decode(term(plainInt), { compressed: false }), 7);
  assert.equal(decode(term(plainInt), { exact: true, compressed: false }), 7);
  for (const value of [0, 'false', null]) throwsMessage(() => decode(term(plainInt), { compressed: value }), 'boolean_expected');
  // Read after the other options, only when there is an options object.
  const read = [];
  const options = new Proxy({}, { get: (_, key) => { read.push(key); return undefined; } });
  decode(term(plainInt), options);
  assert.deepEqual(read, ['bigintsAsStrings', 'exact', 'compressed']);
});

// The bomb: 10^8 nested one-element tuples, 200 MB inflated, with padding
// after the stream (ignored) so that the inflation budget lets it through.
const BOMB = `
  const zlib = require('node:zlib');
  const levels = 1e8;
  const body = Buffer.alloc(2 * levels + 2).fill(Buffer.from([104, 1]));
  body[2 * levels] = 97; body[2 * levels + 1] = 1;
  const head = Buffer.from([131, 80, 0, 0, 0, 0]);
  head.writeUInt32BE(body.length, 2);
  const bomb = Buffer.concat([head, zlib.deflateSync(body, { level: 9 }), Buffer.alloc(1 << 18)]);
  const attempt = (fn) => { try { fn(); return 'decoded'; } catch (e) { return e.message; } };`;

test('a term nested 10^8 levels deep from a small input stops at the heap guard, its memory bounded', () => {
  const result = spawnSync(process.execPath, ['--max-old-space-size=256', '-e', `
    const { decode } = require(${JSON.stringify(root)});
    ${BOMB}
    const outcome = attempt(() => decode(bomb, { exact: true }));
    console.log(JSON.stringify({ size: bomb.length, outcome, rss: process.resourceUsage().maxRSS * 1024,
      after: decode(Buffer.from([131, 104, 1, 97, 1]), { exact: true })[0] }));`],
  { encoding: 'utf8', timeout: 300000 });
  assert.equal(result.status, 0, result.stderr.slice(-2000));
  const { size, outcome, rss, after } = JSON.parse(result.stdout);
  assert.ok(size < 600000, `${size} bytes`);
  assert.equal(outcome, 'Out of memory');
  // Its frames alone would take 3.2 GB; the guard holds them to a part of
  // the 256 MB heap (the 200 MB inflated block and the input come on top).
  assert.ok(rss < 1024 * 1024 * 1024, `resident memory ${rss} bytes`);
  assert.equal(after, 1);
});

// Runs `body` (the source of a function) in a worker with `resourceLimits`,
// and resolves with what it returns.
function inWorker(body, resourceLimits) {
  const source = `
    const { parentPort } = require('node:worker_threads');
    const { decode } = require(${JSON.stringify(root)});
    ${BOMB}
    parentPort.postMessage((${body})());`;
  return new Promise((resolve, reject) => {
    const worker = new Worker(source, { eval: true, resourceLimits });
    worker.once('message', resolve);
    worker.once('error', reject);
    worker.once('exit', (code) => reject(new Error(`worker exited with ${code}`)));
  });
}

test('workers: half a megabyte of stack decodes a million levels; a small heap refuses the bomb', async () => {
  const deep = await inWorker(() => {
    const levels = 1e6;
    const outcomes = [];
    for (const [head, tail] of [[[108, 0, 0, 0, 1], [106]], [[104, 1], []]]) {
      const bytes = Buffer.concat([Buffer.from([131]), Buffer.alloc(levels * head.length).fill(Buffer.from(head)),
        Buffer.from([97, 1]), Buffer.alloc(levels * tail.length).fill(tail.length ? Buffer.from(tail) : 0)]);
      let value = decode(bytes, { exact: true });
      let depth = 0;
      while (Array.isArray(value) && value.length === 1) { value = value[0]; depth++; }
      outcomes.push([depth, value]);
    }
    return outcomes;
  }, { stackSizeMb: 0.5 });
  assert.deepEqual(deep, [[1e6, 1], [1e6, 1]]);
  const small = await inWorker(() => [attempt(() => decode(bomb, { exact: true })),
    decode(Buffer.from([131, 104, 1, 97, 1]), { exact: true })[0]], { maxOldGenerationSizeMb: 64 });
  assert.deepEqual(small, ['Out of memory', 1]);
});
