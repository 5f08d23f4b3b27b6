'use strict';
// The JavaScript helpers are the fast paths; every value has a way without
// them. The suite runs with VANTREL_HELPERS=strict (scripts/test.js), so a
// helper or shape builder that stops compiling fails the tests instead of
// falling back; here the fallback itself is held to the same results.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const path = require('node:path');

const root = path.resolve(__dirname, '..');

test('the helpers source is valid JavaScript', () => {
  const result = spawnSync(process.execPath, ['--check', path.join(root, 'src', 'host', 'helpers.js')],
    { encoding: 'utf8' });
  assert.equal(result.status, 0, result.stderr);
});

// Values and terms that take every helper and builder; the child prints the
// bytes and the decoded values, which must not depend on how they were made.
const WORKLOAD = `
const { decode, encode } = require(${JSON.stringify(root)});
const util = require('node:util');
const records = Array.from({ length: 40 }, (_, i) => ({ id: i, name: 'n' + i, tags: ['a', i], ok: i % 2 === 0 }));
const values = [records, Array.from({ length: 3000 }, (_, i) => (i % 5 ? i * 1.5 : 's' + i)),
  Array.from({ length: 100 }, (_, i) => i), { big: 2n ** 100n, long: 'é'.repeat(5000), holes: [1, , 3] },
  Object.fromEntries(Array.from({ length: 1500 }, (_, i) => ['k' + i, i]))];
const terms = [...values.map((v) => encode(v)), ...values.map((v) => encode(v, { compress: true })),
  Buffer.from('836b0005' + '6279746573', 'hex'),
  Buffer.from('8358770d6e6f6e6f6465406e6f686f7374000000090000000000000000', 'hex')];
// Maps of two keys: built by a shape builder, they get a map of their own.
const first = decode(encode(Array.from({ length: 40 }, (_, i) => ({ a: i, b: 'x' }))));
const out = [...values.map((v) => encode(v).toString('hex')),
  ...terms.map((t) => util.inspect(decode(t), { depth: null, maxArrayLength: null, breakLength: Infinity }))];
process.stdout.write(JSON.stringify({ out, built: !%HaveSameMap(first[0], first[39]) }));`;

function run(env, flags = []) {
  const result = spawnSync(process.execPath, ['--allow-natives-syntax', ...flags, '-e', WORKLOAD],
    { encoding: 'utf8', env: { ...process.env, ...env }, maxBuffer: 1 << 28 });
  assert.equal(result.status, 0, result.stderr);
  return JSON.parse(result.stdout);
}

test('without helpers, and with code generation from strings refused, results are the same', () => {
  const fast = run({ VANTREL_HELPERS: 'strict' });
  const plain = run({ VANTREL_HELPERS: 'off' });
  assert.deepEqual(plain.out, fast.out);
  // (Repeated maps were built by a shape builder only with the helpers: the
  // two runs did take different paths.)
  assert.equal(fast.built, true);
  assert.equal(plain.built, false);
  assert.deepEqual(run({ VANTREL_HELPERS: 'strict' }, ['--disallow-code-generation-from-strings']), fast);
});
