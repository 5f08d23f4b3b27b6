'use strict';
// Inputs found by the decode fuzzer (fuzz/run.sh), each kept with the
// outcome it must have.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const path = require('node:path');

const root = path.resolve(__dirname, '..');

// A compressed term declaring an inflated size of up to 4 GiB in front of
// a stream of a few bytes. No zlib stream inflates to more than 1032 times
// its length, so such a size is refused before any block is taken. Taking
// the block first cost a 4 GiB request per call (about 1 s under ASan), and
// with the address space limited, as here, it failed as "Out of memory".
// The sanitizer runtime reserves more address space than the limit allows.
test('a declared size the bytes left cannot reach is refused without allocating it', {
  skip: process.env.VANTREL_SANITIZED === '1' && 'needs more address space under the sanitizers',
}, () => {
  const empty = [0x78, 0x9c, 3, 0, 0, 0, 0, 1]; // zlib stream of no bytes
  const cases = [
    [131, 80, 0xff, 0xff, 0xff, 0xff, ...empty],
    [131, 80, 0x87, 0x81, 0x0e, 0xf8, ...empty],
    // the same inside a list, so the size is checked against the bytes left
    [131, 108, 0, 0, 0, 1, 80, 0xf0, 0, 0, 0, ...empty, 106],
  ];
  const script = `
    const { decode } = require(${JSON.stringify(root)});
    for (const bytes of ${JSON.stringify(cases)}) {
      try { decode(Buffer.from(bytes)); console.log('decoded'); }
      catch (error) { console.log(error.message); }
    }`;
  // 2 GiB of address space: enough for Node, too little for a 4 GiB block.
  const run = spawnSync('/bin/sh', ['-c', 'ulimit -v 2097152 && exec "$0" -e "$1"',
    process.execPath, script], { encoding: 'utf8' });
  assert.equal(run.status, 0, run.stderr);
  assert.deepEqual(run.stdout.trim().split('\n'),
    ['Failed to uncompress', 'Failed to uncompress', 'Failed to uncompress']);
});

const { decode, encode, atom, TermMap } = require('..');
const exact = { exact: true };
const term = (...parts) => Buffer.from([131, ...parts.flat(Infinity)]);
const u32 = (n) => [n >>> 24, (n >>> 16) & 255, (n >>> 8) & 255, n & 255];

// A big integer whose top digits are zero is the integer it is: a number
// within 2^53 - 1, as for fewer digits. It was a BigInt, which exact encode
// writes as a small integer, so the value did not come back the same.
test('exact decode: zero digits on top of a big integer add nothing', () => {
  const cases = [
    [term(110, 8, 0, 1, 0, 0, 0, 0, 0, 0, 0), 1],
    [term(110, 8, 1, 1, 0, 0, 0, 0, 0, 0, 0), -1],
    [term(110, 9, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0), 0],
    [term(111, u32(10), 0, 255, 255, 255, 255, 255, 255, 31, 0, 0, 0), 2 ** 53 - 1],
    [term(111, u32(10), 1, 0, 0, 0, 0, 0, 0, 32, 0, 0, 0), -(2n ** 53n)],
    [term(110, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1), 2n ** 64n],
  ];
  for (const [bytes, expected] of cases) {
    const value = decode(bytes, exact);
    assert.equal(value, expected, bytes.toString('hex'));
    assert.equal(decode(encode(value, exact), exact), expected);
  }
});

// An atom key of more than 255 characters: Erlang refuses the map, and the
// exact mapping now refuses it as it refuses the atom anywhere else. The
// key was kept, and exact encode then refused the object ("Atom too long").
test('exact decode: a map key atom of more than 255 characters is refused like any such atom', () => {
  const atomExt = (text) => [118, (Buffer.byteLength(text) >> 8) & 255, Buffer.byteLength(text) & 255,
    ...Buffer.from(text)];
  const binary = [109, ...u32(1), 98];
  const tooLong = 'an atom name has at most 255 characters';
  for (const char of ['a', 'é', '\u{1F600}']) {
    const fits = char.repeat(255);
    const object = decode(term(116, u32(1), atomExt(fits), 97, 1), exact);
    assert.deepEqual(Object.keys(object).map((k) => [...k].length), [255]);
    assert.deepEqual(decode(encode(object, exact), exact), object);
    for (const pairs of [[atomExt(char.repeat(256)), 97, 1], [binary, 97, 2, atomExt(char.repeat(256)), 97, 1]]) {
      assert.throws(() => decode(term(116, u32(pairs[0][0] === 109 ? 2 : 1), pairs), exact),
        { name: 'TypeError', message: tooLong });
    }
  }
  // The plain mapping keeps such a key: there it is no atom but a property key.
  assert.equal(Object.keys(decode(term(116, u32(1), atomExt('a'.repeat(300)), 97, 1)))[0].length, 300);
});

// A key inside a compressed term (which Erlang refuses, and this reader
// takes) decodes as the same key written plainly, which is what exact
// encode writes of it. An atom there left the map a Map (it came back an
// object); a binary of UTF-8 there was a Buffer (it came back a string;
// the second found by the mutation test).
test('exact decode: a compressed map key is the key written plainly', () => {
  const zlib = require('node:zlib');
  const compressed = (...inner) => [80, u32(inner.length), ...zlib.deflateSync(Buffer.from(inner))];
  const cases = [
    [[100, 0, 1, 97, 97, 1, compressed(100, 0, 1, 98), 97, 2], { a: 1, b: 2 }],
    [[compressed(100, 0, 4, ...Buffer.from('true')), 97, 1, compressed(115, 3, ...Buffer.from('nil')), 97, 2],
      { true: 1, null: 2 }],
  ];
  for (const [pairs, expected] of cases) {
    const value = decode(term(116, u32(2), pairs), exact);
    assert.deepStrictEqual(value, expected);
    assert.deepStrictEqual(decode(encode(value, exact), exact), expected);
  }
  // A compressed key that is no atom still makes a Map.
  const map = decode(term(116, u32(2), 100, 0, 1, 97, 97, 1, compressed(97, 7), 97, 2), exact);
  assert.ok(map instanceof Map);
  assert.deepStrictEqual([...map.values()], [1, 2]);
  const binary = [109, ...u32(2), 104, 105];
  for (const key of [compressed(...binary), compressed(...compressed(...binary).flat())]) {
    const value = decode(term(116, u32(1), key, 97, 2), exact);
    assert.deepStrictEqual(value, new TermMap([['hi', 2]]));
    assert.deepStrictEqual(decode(encode(value, exact), exact), value);
  }
});

// A list whose tail is a list whose tail is a list... (found by the
// mutation test in exact mode). Each link was flattened onto the next by
// the maker, copying the whole tail again: 8000 links took over a minute.
// The links are now read as one list, past the nesting limit too.
test('exact decode: a chain of list tails is read as one list, in time linear in its length', () => {
  const link = [108, ...u32(3), 97, 1, 97, 2, 98, ...u32(300)];
  const chain = (n, end) => Buffer.concat([Buffer.from([131]), Buffer.alloc(n * link.length).fill(Buffer.from(link)),
    Buffer.from(end)]);
  const started = Date.now();
  const proper = decode(chain(9000, [106]), exact);
  assert.equal(proper.length, 27000);
  assert.deepStrictEqual(proper.slice(-3), [1, 2, 300]);
  const improper = decode(chain(20000, [100, 0, 1, 116]), exact);
  assert.equal(improper.items.length, 60000);
  assert.equal(improper.tail.name, 't');
  assert.ok(Date.now() - started < 10000, `took ${Date.now() - started} ms`);
  // (in the plain mapping a tail that is not [] is refused at once)
  assert.throws(() => decode(chain(3, [106])), { message: 'Invalid tail' });
  // The forms a chain can end in: a string, an empty list, no items at all.
  assert.deepStrictEqual(decode(term(108, u32(1), 97, 1, 108, u32(1), 97, 2, 107, 0, 2, 3, 4), exact), [1, 2, 3, 4]);
  assert.deepStrictEqual(decode(term(108, u32(0), 108, u32(1), 97, 1, 100, 0, 1, 116), exact).items, [1]);
  assert.equal(decode(term(108, u32(0), 108, u32(0), 100, 0, 1, 116), exact).name, 't');
});

// Deep terms in exact mode on the main thread (found by the mutation test):
// the makers are JavaScript, whose stack ends long before the thread's, so
// past some thousands of levels a maker could not be entered and decode
// threw the host's RangeError. The exact mapping now keeps its open terms
// on the heap and calls every maker from the same depth: those terms
// decode. A decode called where no maker can be entered (from deep
// JavaScript recursion) still ends at the nesting limit.
test('exact decode: deep terms call their makers from the top; without stack for them, the nesting limit', () => {
  const nested = (n, head, leaf) => Buffer.concat([Buffer.from([131]), Buffer.alloc(n * head.length).fill(Buffer.from(head)),
    Buffer.from(leaf)]);
  for (const [head, leaf, unwrap, bottom] of [[[104, 1], () => [100, 0, 1, 97], (v) => v[0], atom('a')],
    [[116, ...u32(1), 109, ...u32(0)], () => [97, 1], (v) => v.get(''), 1],
    [[108, ...u32(1)], (n) => [100, 0, 1, 97, ...Array(n).fill(106)], (v) => v[0], atom('a')]]) {
    let value = decode(nested(9500, head, leaf(9500)), exact);
    for (let i = 0; i < 9500; i++) value = unwrap(value);
    assert.equal(value, bottom, head.join());
  }
  const input = term(104, 2, 100, 0, 2, 111, 107, 97, 1);
  const outcomes = new Set();
  const dive = (n) => {
    try { dive(n + 1); } catch { /* the deepest frame: the stack is used up */ }
    if (outcomes.has('ok')) return;
    try { decode(input, exact); outcomes.add('ok'); } catch (error) { outcomes.add(error.message); }
  };
  dive(0);
  assert.ok(outcomes.has('Reached nesting limit'), [...outcomes].join());
  for (const outcome of outcomes) {
    assert.ok(['ok', 'Reached nesting limit', 'Maximum call stack size exceeded'].includes(outcome), outcome);
  }
});
