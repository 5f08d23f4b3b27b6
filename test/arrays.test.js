'use strict';
// Short tuples and lists holding short tuples and lists (records) are read
// without making the inner arrays one by one, then made in one call by a
// function kept for their nesting pattern. Whatever the pattern, and
// whether its function exists yet, the values and failures are those of
// any other decode.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { decode } = require('..');
const { throwsMessage } = require('./helpers');

// A small deterministic generator, so a failure names a reproducible case.
function random(seed) {
  let s = seed >>> 0;
  return (n) => {
    s = (Math.imul(s, 1664525) + 1013904223) >>> 0;
    return s % n;
  };
}

// Term bytes for a value (no version byte): arrays as tuples or proper
// lists, chosen by `pick`; leaves are small integers, strings or atoms.
function termOf(value, pick) {
  if (Array.isArray(value)) {
    const items = value.map((item) => termOf(item, pick));
    if (pick(2) === 0 && value.length < 256) return Buffer.concat([Buffer.from([104, value.length]), ...items]);
    const head = Buffer.from([108, 0, 0, 0, 0]);
    head.writeUInt32BE(value.length, 1);
    return Buffer.concat([head, ...items, Buffer.from([106])]);
  }
  if (typeof value === 'number') return Buffer.from([97, value]);
  if (value === null) return Buffer.from([119, 3, ...Buffer.from('nil')]);
  const text = Buffer.from(value);
  const head = Buffer.from([109, 0, 0, 0, 0]);
  head.writeUInt32BE(text.length, 1);
  return Buffer.concat([head, text]);
}

const term = (value, pick) => Buffer.concat([Buffer.from([131]), termOf(value, pick)]);

// A value of up to `depth` levels whose arrays hold 0 to 10 elements.
function valueOf(rand, depth) {
  if (depth === 0 || rand(3) === 0) {
    const kind = rand(3);
    return kind === 0 ? rand(256) : kind === 1 ? `s${rand(5)}` : null;
  }
  return Array.from({ length: rand(11) }, () => valueOf(rand, depth - 1));
}

test('records of every nesting pattern decode to their values, first sighting and later', () => {
  const rand = random(7);
  const patterns = Array.from({ length: 600 }, () => valueOf(rand, 3)).filter(Array.isArray);
  // Each pattern three times, in runs and interleaved with the others, so
  // patterns are met new, with a function, and after being pushed out.
  for (let round = 0; round < 3; round++) {
    for (const [i, value] of patterns.entries()) {
      const bytes = term(value, random(i * 3 + round));
      assert.deepEqual(decode(bytes), value, `pattern ${i}, round ${round}: ${bytes.toString('hex')}`);
    }
  }
  // The widest pattern: eight arrays of eight, and one more value than that
  // leaves no room for (nine elements: read as values, inner arrays made).
  const widest = Array.from({ length: 8 }, (_, i) => Array.from({ length: 8 }, (_, j) => i * 8 + j));
  const wider = [...widest, [1, 2]];
  for (let i = 0; i < 3; i++) {
    assert.deepEqual(decode(term(widest, () => i % 2)), widest);
    assert.deepEqual(decode(term(wider, () => i % 2)), wider);
  }
  // A list of records, as a bench or a queue would carry them.
  const record = (i) => ['user', i, `name${i}`, ['address', 'street', i], ['stats', i, (i * 7) % 256, null]];
  const records = Array.from({ length: 3000 }, (_, i) => record(i % 200));
  assert.deepEqual(decode(term(records, () => 0)), records);
  assert.deepEqual(decode(term(records, () => 1)), records);
});

test('a failure inside an inner array is the failure any decode gives', () => {
  const tuple = (...items) => Buffer.from([104, items.length, ...items.flat()]);
  const cases = [
    // {1, [2 | 3]}: an improper inner list
    ['Invalid tail', [131, ...tuple([97, 1], [108, 0, 0, 0, 1, 97, 2, 97, 3])]],
    // {1, {2, <cut>}}
    ['BufferSizeMismatch', [131, 104, 2, 97, 1, 104, 2, 97, 2]],
    // {1, {2, <unknown tag>}}
    ['Unknown tag', [131, 104, 2, 97, 1, 104, 2, 97, 2, 200]],
    // {1, [2, <cut> (no tail)]}
    ['BufferSizeMismatch', [131, 104, 2, 97, 1, 108, 0, 0, 0, 1, 97, 2]],
  ];
  for (const [message, bytes] of cases) {
    // Twice: the second time the pattern may have its function.
    for (let i = 0; i < 2; i++) throwsMessage(() => decode(Buffer.from(bytes)), message);
  }
});

test('pairs nested to the depth limit: the limit is where it always was', () => {
  // {1, {1, {1, ... {1, 2}}}}: each level an outer tuple with an inner one.
  const nested = (depth) => {
    const bytes = [131];
    for (let i = 0; i < depth; i++) bytes.push(104, 2, 97, 1);
    bytes.push(97, 2);
    return Buffer.from(bytes);
  };
  const unwrap = (value) => {
    let depth = 0;
    while (Array.isArray(value)) {
      value = value[1];
      depth++;
    }
    return depth;
  };
  let deepest;
  try {
    deepest = decode(nested(9999));
  } catch (error) {
    // Sanitizer builds have far larger frames: the stack floor may end it.
    if (process.env.VANTREL_SANITIZED !== '1' || error.message !== 'Reached nesting limit') throw error;
  }
  if (deepest !== undefined) assert.equal(unwrap(deepest), 9999);
  throwsMessage(() => decode(nested(10000)), 'Reached nesting limit');
});
