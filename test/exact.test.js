'use strict';
// The exact mapping: every term a real Erlang node writes decodes to a value
// that encodes back to the same term, and the values it uses behave as
// docs/mapping.md says.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const vantrel = require('..');
const { onPath, throwsMessage } = require('./helpers');
const { erlangEnv } = require('./erlang/nodes');

const { decode, encode, atom, tuple, Atom, Tuple, Pid, Reference, Float, ImproperList, BitString } = vantrel;
const root = path.resolve(__dirname, '..');
const escriptFile = path.join(__dirname, 'erlang', 'exact.escript');
const exact = { exact: true };

const noErlang = !onPath('escript') && 'escript not on PATH: needs erlang-base (apt-get install erlang-base)';

function escript(...args) {
  const env = { ...process.env };
  delete env.LD_PRELOAD;  // Erlang is no part of the sanitizer run
  const result = spawnSync('escript', [escriptFile, ...args], { encoding: 'utf8', env, maxBuffer: 1 << 28 });
  assert.equal(result.status, 0, result.stderr);
  return result.stdout;
}

// Decodes each encoding exactly and encodes the value back, plain and in
// the compressed frame, in a child whose helpers are as asked.
const ROUND_TRIP = `
  const { decode, encode } = require(${JSON.stringify(root)});
  const fs = require('node:fs');
  const out = [];
  for (const line of fs.readFileSync(process.argv[1], 'utf8').trim().split('\\n')) {
    const [name, label, b64] = line.split(' ');
    const value = decode(Buffer.from(b64, 'base64'), { exact: true });
    for (const compress of [false, true]) {
      out.push(name + '/' + label + (compress ? '/compressed' : '') + ' ' + b64 + ' ' +
        encode(value, { exact: true, compress }).toString('base64'));
    }
  }
  fs.writeFileSync(process.argv[2], out.join('\\n') + '\\n');`;

if (noErlang && process.env.CI === 'true') {
  test('Erlang/OTP is installed (CI must run the exact round trips)', () => assert.fail(noErlang));
} else {
  test('every term Erlang writes, every encoding, decodes and encodes back to itself', { skip: noErlang }, () => {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vantrel-exact-'));
    try {
      const corpus = path.join(dir, 'corpus');
      fs.writeFileSync(corpus, escript('produce'));
      const kinds = new Set(fs.readFileSync(corpus, 'utf8').trim().split('\n')
        .map((line) => line.split(' ')[0].replace(/-\d+$/, '')));
      assert.equal(kinds.size, 16, [...kinds].join());
      const written = [];
      for (const helpers of ['strict', 'off']) {
        const out = path.join(dir, `written-${helpers}`);
        const result = spawnSync(process.execPath, ['-e', ROUND_TRIP, corpus, out],
          { encoding: 'utf8', env: { ...process.env, VANTREL_HELPERS: helpers }, maxBuffer: 1 << 28 });
        assert.equal(result.status, 0, result.stderr);
        written.push(fs.readFileSync(out, 'utf8'));
      }
      // Walked in one call or value by value, the same bytes.
      assert.equal(written[1], written[0]);
      const all = path.join(dir, 'all');
      fs.writeFileSync(all, written[0]);
      const report = escript('check', all).trim().split('\n');
      assert.deepEqual(report.slice(0, -1), []);
      assert.equal(report.at(-1), `checked ${written[0].trim().split('\n').length}`);
    } finally {
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });
}

const hex = (b) => b.toString('hex');
const term = (...bytes) => Buffer.from([131, ...bytes]);

test('exact values: what each kind of term decodes to', () => {
  const cases = [
    [term(100, 0, 2, 111, 107), atom('ok')],
    [term(119, 4, 116, 114, 117, 101), true],
    [term(119, 3, 110, 105, 108), null],
    [term(119, 4, 110, 117, 108, 108), atom('null')],
    [term(109, 0, 0, 0, 3, 0, 255, 10), Buffer.from([0, 255, 10])],
    [term(70, 64, 36, 0, 0, 0, 0, 0, 0), new Float(10)],
    [term(70, 63, 248, 0, 0, 0, 0, 0, 0), 1.5],
    [term(110, 7, 0, 255, 255, 255, 255, 255, 255, 31), 2 ** 53 - 1],
    [term(110, 7, 0, 0, 0, 0, 0, 0, 0, 32), 2n ** 53n],
    [term(104, 2, 119, 2, 111, 107, 97, 3), tuple(atom('ok'), 3)],
    [term(107, 0, 2, 104, 105), [104, 105]],
    [term(108, 0, 0, 0, 1, 97, 1, 97, 2), new ImproperList([1], 2)],
    [term(108, 0, 0, 0, 0, 97, 7), 7],  // no items: the tail itself
    [term(77, 0, 0, 0, 1, 3, 224), new BitString(Buffer.from([224]), 3)],
    [term(116, 0, 0, 0, 1, 119, 1, 97, 97, 1), { a: 1 }],
  ];
  for (const [bytes, expected] of cases) assert.deepEqual(decode(bytes, exact), expected, hex(bytes));
  // Maps whose keys are not all atoms are Maps; a binary key of valid UTF-8
  // is its string there.
  const map = decode(encode(new Map([[1, 'one'], ['1', 'str'], [atom('k'), 2], [Buffer.from([255]), 3]]), exact), exact);
  assert.ok(map instanceof Map);
  assert.deepEqual([...map.keys()].map((k) => (Buffer.isBuffer(k) ? hex(k) : k)), [1, '1', atom('k'), 'ff']);
  assert.equal(map.get('1').toString(), 'str');
  // Decoded and made atoms are the same objects.
  assert.equal(decode(term(118, 0, 5, 104, 195, 169, 108, 108), exact), atom('héll'));
});

test('exact encode: numbers, atoms, tuples, Buffers, objects and Maps', () => {
  const cases = [
    [1, '8361' + '01'], [10.0, '8361' + '0a'], [new Float(10), '8346' + '4024000000000000'],
    [-0, '8346' + '8000000000000000'], [2 ** 32, '836e' + '050000000000' + '01'],
    [2 ** 53 - 1, '836e07' + '00ffffffffffff1f'], [2 ** 53, '836e07' + '00' + '00000000000020'],
    [5n, '836105'], [-(2n ** 31n), '8362' + '80000000'],
    [atom('ok'), '8377026f6b'], [tuple(atom('ok'), 3), '8368027702' + '6f6b6103'],
    [Buffer.from('hi'), '836d00000002' + '6869'], [new Uint8Array([1]), '836d00000001' + '01'],
    [{ a: 1 }, '837400000001' + '770161' + '6101'],
    [new Map([['a', 1]]), '837400000001' + '6d0000000161' + '6101'],
    [null, '837703' + '6e696c'],
  ];
  for (const [value, expected] of cases) assert.equal(hex(encode(value, exact)), expected, String(value));
  // The term values are new values: the default mapping writes them too.
  assert.equal(hex(encode(tuple(atom('ok'), 3))), '83680277026f6b6103');
  // It keeps everything else as it was: no Buffers, Maps or exact numbers.
  assert.equal(hex(encode(2 ** 32)), '8346' + '41f0000000000000');
  assert.equal(hex(encode(new Map([['a', 1]]))), '837400000000');
});

test('term values are made checked and stay as made', () => {
  assert.equal(atom('x'), atom('x'));
  assert.ok(atom('x') instanceof Atom);
  assert.throws(() => new Atom('x'), TypeError);
  assert.throws(() => atom('a'.repeat(256)), TypeError);
  assert.equal(atom('☺'.repeat(255)).name.length, 255);
  const t = tuple(1, 2);
  assert.ok(t instanceof Tuple && Array.isArray(t));
  const [a, b] = t;
  assert.deepEqual([a, b, t.length, [...t]], [1, 2, 2, [1, 2]]);
  assert.ok(!(t.map((x) => x) instanceof Tuple));
  const node = atom('n@h');
  assert.throws(() => new Pid(node, -1, 0, 0), TypeError);
  assert.throws(() => new Pid('n@h', 1, 0, 0), TypeError);
  assert.throws(() => new Reference(node, 0, [1, 2, 3, 4, 5, 6]), TypeError);
  assert.throws(() => new ImproperList([1], [2]), TypeError);
  assert.throws(() => new BitString(Buffer.from([1]), 9), TypeError);
  const pid = new Pid(node, 1, 2, 3);
  assert.ok(Object.isFrozen(pid) && pid.equals(new Pid(node, 1, 2, 3)) && !pid.equals(new Pid(node, 1, 2, 4)));
  assert.equal(+new Float(2) + 1, 3);
  assert.equal(JSON.stringify({ f: new Float(2), a: atom('x') }), '{"f":2,"a":"x"}');
  throwsMessage(() => decode(term(77, 0, 0, 0, 1, 9, 0), exact), 'Invalid bit binary');
  throwsMessage(() => decode(term(90, 0, 6, 119, 1, 97, 0, 0, 0, 0), exact), 'Invalid length for newer_reference id');
});

test('atoms nothing holds any more are collected with their registry entries', () => {
  const result = spawnSync(process.execPath, ['--expose-gc', '-e', `
    const { decode, encode, atom } = require(${JSON.stringify(root)});
    const { setImmediate: tick } = require('node:timers/promises');
    const settle = async () => { for (let i = 0; i < 4; i++) { gc(); await tick(); } };
    (async () => {
      const chunk = (k) => encode(Array.from({ length: 100000 }, (_, i) => atom('atom' + k + '_' + i)), { exact: true });
      await settle();
      const before = process.memoryUsage().heapUsed;
      for (let k = 0; k < 10; k++) decode(chunk(k), { exact: true });   // a million distinct atoms
      await settle();
      const after = process.memoryUsage().heapUsed;
      console.log(JSON.stringify({ grown: after - before, same: atom('atom0_1') === atom('atom0_1') }));
    })();`], { encoding: 'utf8', env: process.env });
  assert.equal(result.status, 0, result.stderr);
  const { grown, same } = JSON.parse(result.stdout);
  assert.ok(grown < 16 * 1024 * 1024, `the heap grew by ${grown} bytes`);
  assert.equal(same, true);
});

test('an object key of more than 255 characters is no atom: exact encode refuses it, walked or not', () => {
  const script = `
    const { encode, decode } = require(${JSON.stringify(root)});
    const out = [];
    for (const char of ['a', 'é', '\\u{1F600}', '\\ud800']) {
      for (const n of [255, 256]) {
        const key = char.repeat(n);
        try {
          // (a lone surrogate is written as U+FFFD: one character still)
          out.push([...Object.keys(decode(encode({ [key]: 1 }, { exact: true }), { exact: true }))[0]].length);
        } catch (error) {
          out.push(error.message);
        }
      }
    }
    console.log(JSON.stringify(out));`;
  const expected = JSON.stringify([255, 'Atom too long', 255, 'Atom too long', 255, 'Atom too long', 255, 'Atom too long']);
  for (const helpers of ['strict', 'off']) {
    const result = spawnSync(process.execPath, ['-e', script],
      { encoding: 'utf8', env: { ...process.env, VANTREL_HELPERS: helpers } });
    assert.equal(result.status, 0, result.stderr);
    assert.equal(result.stdout.trim(), expected, helpers);
  }
});

// Identifiers are written by one writer for both encoders; their fields'
// edges pick the tag (NEW_PORT_EXT to 32 bits, V4_PORT_EXT past them).
// Every whole number is an integer in the exact mapping, at any magnitude:
// past 2^53 the double's exact value, as a big integer; only Float writes
// a whole float.
test('whole numbers past 2^53 encode as the integers they are, walked and value by value, and Erlang reads them so', () => {
  const whole = [2 ** 53 - 1, 2 ** 53, -(2 ** 53), 2 ** 53 + 2, 2 ** 64, -(2 ** 64), 1e300, -1e300, Number.MAX_VALUE];
  const script = `
    const { encode } = require(${JSON.stringify(root)});
    const values = ${JSON.stringify(whole.map(String))}.map(Number);
    const one = values.map((n) => encode(n, { exact: true }).toString('hex'));
    // In a run of numbers, and inside a container.
    const run = encode([1, 2, 3, 4, 5, 6, 7, 8, ...values, 9], { exact: true }).toString('hex');
    console.log(JSON.stringify({ one, run }));`;
  const expected = whole.map((n) => hex(encode(Number.isSafeInteger(n) ? n : BigInt(n), exact)));
  const listOf = (items) => '836c' + items.length.toString(16).padStart(8, '0') + items.join('') + '6a';
  const run = listOf([...[1, 2, 3, 4, 5, 6, 7, 8].map((i) => `610${i}`), ...expected.map((e) => e.slice(2)), '6109']);
  for (const helpers of ['strict', 'off']) {
    const result = spawnSync(process.execPath, ['-e', script],
      { encoding: 'utf8', env: { ...process.env, VANTREL_HELPERS: helpers } });
    assert.equal(result.status, 0, result.stderr);
    assert.deepEqual(JSON.parse(result.stdout), { one: expected, run }, helpers);
  }
  assert.equal(encode(1e300, exact)[1], 110, 'SMALL_BIG_EXT');
  assert.equal(decode(encode(2 ** 64, exact), exact), 2n ** 64n);
  for (const notWhole of [Infinity, -Infinity, NaN, -0]) assert.equal(encode(notWhole, exact)[1], 70, String(notWhole));
  assert.equal(hex(encode(new Float(2 ** 53), exact)), '8346' + '4340000000000000');
  if (noErlang) return;
  const check = whole.map((n, i) => `binary_to_term(binary:decode_hex(<<"${expected[i]}">>)) =:= ${BigInt(n)}`).join(', ');
  const erl = spawnSync('erl', ['-noshell', '-eval', `io:format("~p~n", [[${check}]]), halt().`], { encoding: 'utf8', env: erlangEnv() });
  assert.equal(erl.stdout.trim(), `[${whole.map(() => 'true').join(',')}]`);
});

test('charlist and text: Erlang strings to and from JavaScript strings, and what is no character list', () => {
  const { charlist, text } = vantrel;
  const samples = ['', 'hello', 'héllo', 'Жук', '世界', 'a🙂b', '\u0000\u{10ffff}'];
  for (const s of samples) {
    assert.equal(text(charlist(s)), s, s);
    assert.deepEqual(charlist(s), [...s].map((c) => c.codePointAt(0)), s);
  }
  // What Erlang writes for a string is what text reads; long ones too.
  assert.equal(text(decode(Buffer.from([131, 107, 0, 2, 50, 53]), exact)), '25');
  const long = 'x'.repeat(10000) + '🙂';
  assert.equal(text(charlist(long)), long);
  for (const bad of [[-1], [0x110000], [0xd800], [1.5], ['a'], [1n], [null]]) {
    assert.throws(() => text(bad), { name: 'TypeError', message: /^text: element 0 is no character code/ }, String(bad));
  }
  assert.throws(() => text(Buffer.from('ab')), /text needs a list/);
  assert.throws(() => charlist('a\ud800'), { message: 'charlist: a lone surrogate at index 1 is no character' });
  assert.throws(() => charlist(['a']), TypeError);
  if (noErlang) return;
  const bytes = encode(charlist('héllo 🙂'), exact).toString('hex');
  const erl = spawnSync('erl', ['-noshell', '-eval',
    `T = binary_to_term(binary:decode_hex(<<"${bytes}">>)), io:format("~p ~p~n", [T =:= "héllo 🙂", list_to_atom(T) =:= 'héllo 🙂']), halt().`],
  { encoding: 'utf8', env: erlangEnv() });
  assert.equal(erl.stdout.trim(), 'true true');
});

test('identifiers at the edges of their fields: the same bytes walked and value by value', () => {
  const script = `
    const { encode, atom, Pid, Port, Reference, ExportFun } = require(${JSON.stringify(root)});
    const n = atom('n@h');
    const terms = [new Port(n, 2 ** 32 - 1, 7), new Port(n, 2 ** 32, 7), new Port(n, 2n ** 64n - 1n, 7),
      new Pid(n, 2 ** 32 - 1, 0, 2 ** 32 - 1), new Reference(n, 3, []), new Reference(n, 3, [1, 2, 3, 4, 5]),
      new ExportFun(atom('m'), atom('f'), 255)];
    console.log(JSON.stringify(terms.map((t) => encode(t, { exact: true }).toString('hex'))));`;
  const node = '7703' + Buffer.from('n@h').toString('hex');
  const expected = [
    '8359' + node + 'ffffffff' + '00000007',
    '8378' + node + '0000000100000000' + '00000007',
    '8378' + node + 'ffffffffffffffff' + '00000007',
    '8358' + node + 'ffffffff' + '00000000' + 'ffffffff',
    '835a0000' + node + '00000003',
    '835a0005' + node + '00000003' + '0000000100000002000000030000000400000005',
    '8371' + '77016d' + '770166' + '61ff',
  ];
  for (const helpers of ['strict', 'off']) {
    const result = spawnSync(process.execPath, ['-e', script],
      { encoding: 'utf8', env: { ...process.env, VANTREL_HELPERS: helpers } });
    assert.equal(result.status, 0, result.stderr);
    assert.deepEqual(JSON.parse(result.stdout), expected, helpers);
  }
});

test('atoms repeated across a long list are the same atom, and the decode keeps none of them alive', () => {
  const result = spawnSync(process.execPath, ['--expose-gc', '-e', `
    const { decode, encode, atom } = require(${JSON.stringify(root)});
    const { setImmediate: tick } = require('node:timers/promises');
    // 5000 elements: decoded a chunk at a time, each chunk in its own handle scope.
    const bytes = encode(Array.from({ length: 5000 }, (_, i) => atom('only_here_' + (i % 7))), { exact: true });
    let list = decode(bytes, { exact: true });
    const same = list.every((a, i) => a === list[i % 7]) && list[6].name === 'only_here_6';
    const weak = new WeakRef(list[4999]);
    list = null;
    (async () => {
      for (let i = 0; i < 4; i++) { gc(); await tick(); }
      console.log(JSON.stringify({ same, collected: weak.deref() === undefined }));
    })();`], { encoding: 'utf8', env: process.env });
  assert.equal(result.status, 0, result.stderr);
  assert.deepEqual(JSON.parse(result.stdout), { same: true, collected: true });
});

test('small binaries share a kept block, which is left alone once user code transfers it away', () => {
  const one = (bytes) => decode(encode([Buffer.from(bytes)], exact), exact)[0];
  const a = one('abc');
  const b = one('def');
  assert.equal(b.buffer, a.buffer, 'the next call takes up the same block');
  assert.equal(b.byteOffset, a.byteOffset + 3);
  const moved = structuredClone(a.buffer, { transfer: [a.buffer] });
  const snapshot = Buffer.from(moved);
  const c = one('xyz');
  assert.equal(c.toString(), 'xyz');
  assert.notEqual(c.buffer, a.buffer);
  assert.deepEqual(Buffer.from(moved), snapshot, 'nothing is written into the transferred block');
});
