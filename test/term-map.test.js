'use strict';
// TermMap: a Map whose keys are found by the term they are. (Against
// Erlang's own =:= on every kind of term: erlang-module.test.js.)
const { test } = require('node:test');
const assert = require('node:assert/strict');
const {
  decode, encode, atom, tuple, Float, TermMap, Pid, BitString, ImproperList,
} = require('..');
const { term, u32, smallAtom } = require('./helpers');

const exact = { exact: true };
const pid = (id) => new Pid(atom('a@b'), id, 0, 1);

test('keys that are one term find one entry; keys that are two find two', () => {
  const same = [
    [tuple(1, 2), tuple(1, 2)],
    [[1, [2, 3]], [1, [2, 3]]],
    ['héllo', Buffer.from('héllo')],
    [Buffer.from([0xff, 0]), new Uint8Array([0xff, 0])],
    [2 ** 60, 2n ** 60n],
    [5, 5n],
    [1.5, new Float(1.5)],
    [true, atom('true')],
    [null, atom('nil')],
    [undefined, null],
    [{ a: 1, b: 2 }, new Map([[atom('b'), 2], [atom('a'), 1]])],
    [new Map([[1, 'x'], [2, 'y']]), new TermMap([[2, 'y'], [1, 'x']])],
    [pid(7), pid(7)],
    // the same list in other cells, and bits past a bit string's length
    [new ImproperList([1], new ImproperList([2], atom('t'))), new ImproperList([1, 2], atom('t'))],
    [new BitString(Buffer.from([0b10100000]), 3), new BitString(Buffer.from([0b10111111]), 3)],
    [new BitString(Buffer.from('ab'), 16), 'ab'],
  ];
  for (const [a, b] of same) {
    const map = new TermMap([[a, 'first']]);
    assert.equal(map.get(b), 'first', `${String(b)} finds ${String(a)}`);
    map.set(b, 'second');
    assert.equal(map.size, 1);
    assert.equal(map.get(a), 'second');
  }
  const different = [
    [1, new Float(1)],
    [0, new Float(0)],
    [new Float(0), -0],
    [tuple(1, 2), [1, 2]],
    [[], tuple()],
    ['a', atom('a')],
    [tuple(atom('a')), tuple('a')],
    [[1, 2], new ImproperList([1], 2)],
    [{ a: 1 }, new Map([['a', 1]])],
    [pid(1), pid(2)],
    [new BitString(Buffer.from([0x80]), 1), new BitString(Buffer.from([0x80]), 2)],
    [Buffer.from([0xc3]), Buffer.from([0xc3, 0xa9])],
  ];
  for (const [a, b] of different) {
    const map = new TermMap([[a, 1], [b, 2]]);
    assert.equal(map.size, 2, `${String(a)} and ${String(b)}`);
    assert.deepEqual([map.get(a), map.get(b)], [1, 2]);
  }
});

test('a TermMap is a Map: its order, iteration, delete and clear', () => {
  const map = new TermMap([[tuple(1), 'a'], ['k', 'b']]);
  assert.ok(map instanceof Map);
  map.set(tuple(1), 'c');
  assert.deepEqual([...map.values()], ['c', 'b'], 'a key set again keeps its place');
  assert.equal(map.delete(tuple(1)), true);
  assert.equal(map.delete(tuple(1)), false);
  assert.equal(map.has(tuple(1)), false);
  assert.deepEqual([...map.keys()], ['k']);
  map.clear();
  assert.equal(map.size, 0);
  map.set(tuple(2), 1);
  assert.equal(map.get(tuple(2)), 1);
  // Lookups of what no term is find nothing; setting one is refused.
  assert.equal(map.get(Symbol('s')), undefined);
  assert.equal(map.has(() => {}), false);
  assert.throws(() => map.set(Symbol('s'), 1), TypeError);
  // A key that holds itself, or nests past 1000 levels, is refused before
  // the stack runs out; a map that holds one decodes and finds its others.
  const cycle = [];
  cycle.push(cycle);
  assert.throws(() => map.get(cycle), { name: 'RangeError', message: /more than 1000 levels/ });
  let deep = 1;
  for (let i = 0; i < 5000; i++) deep = tuple(deep);
  const holding = decode(encode(new Map([[deep, 'deep'], [1, 'one']]), exact), exact);
  assert.equal(holding.size, 2);
  assert.equal(String(holding.get(1)), 'one');
  assert.throws(() => holding.get(deep), RangeError);
  assert.deepEqual([...holding.values()].map(String), ['deep', 'one']);
});

test('decoded maps with keys other than atoms are TermMaps, and encode back as maps', () => {
  const bytes = term(116, u32(3), 104, 2, 97, 1, 97, 2, 97, 10, 70, 0x3f, 0xf0, 0, 0, 0, 0, 0, 0, 97, 11,
    109, u32(2), 0x6f, 0x6b, 97, 12);
  const map = decode(bytes, exact);
  assert.ok(map instanceof TermMap);
  assert.deepEqual([map.get(tuple(1, 2)), map.get(new Float(1)), map.get('ok'), map.get(1)], [10, 11, 12, undefined]);
  assert.deepEqual(encode(map, exact), bytes);
  // A map of atom keys is still a plain object, and a plain Map a Map.
  assert.equal(Object.getPrototypeOf(decode(term(116, u32(1), ...smallAtom('a'), 97, 1), exact)), Object.prototype);
  assert.deepEqual(encode(new Map([[tuple(1, 2), 10]]), exact), encode(new TermMap([[tuple(1, 2), 10]]), exact));
});

test('keys that are one term in the input make one entry, with the last value', () => {
  // #{{1} => 1, {1} => 2}: not a map Erlang writes, but bytes a peer can send.
  const map = decode(term(116, u32(2), 104, 1, 97, 1, 97, 1, 104, 1, 97, 1, 97, 2), exact);
  assert.equal(map.get(tuple(1)), 2);
  assert.equal(map.size, 1);
});

test('a lookup reads the key it is given and none of the keys held', () => {
  // Keys read through getters count their reads: once the index is made,
  // a get costs the reading of its own key alone, however many are held.
  let reads = 0;
  const key = (n) => Object.defineProperty({}, 'n', { enumerable: true, get: () => { reads++; return n; } });
  const map = new TermMap();
  for (let i = 0; i < 1000; i++) map.set(key(i), i);
  reads = 0;
  assert.equal(map.get({ n: 500 }), 500);
  assert.equal(map.get(key(999)), 999);
  assert.equal(reads, 1);
  // Changed behind its back through Map's own methods, it indexes again,
  // the size changed or not.
  Map.prototype.set.call(map, tuple('late'), 'x');
  assert.equal(map.get(tuple('late')), 'x');
  const held = [...map.keys()][0];
  Map.prototype.delete.call(map, held);
  const swapped = tuple('swapped');
  Map.prototype.set.call(map, swapped, 'y');
  assert.equal(map.has({ n: 0 }), false);
  assert.equal(map.get(swapped), 'y');
});

test('TermMap works with Map.prototype and the globals replaced', (t) => {
  const saved = { get: Map.prototype.get, set: Map.prototype.set, has: Map.prototype.has, keys: Map.prototype.keys };
  t.after(() => Object.assign(Map.prototype, saved));
  const map = decode(encode(new Map([[tuple(1, 2), 3]]), exact), exact);
  Object.assign(Map.prototype, { get: () => 'bad', set: () => 'bad', has: () => true, keys: () => [][Symbol.iterator]() });
  const found = TermMap.prototype.get.call(map, tuple(1, 2));
  Object.assign(Map.prototype, saved);
  assert.equal(found, 3);
});
