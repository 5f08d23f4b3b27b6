'use strict';
// Term values under util.inspect and String(): the Erlang text format gives
// (which erlang-module.test.js holds to Erlang's own ~0tp).
const { test } = require('node:test');
const assert = require('node:assert/strict');
const util = require('node:util');
const {
  decode, encode, atom, tuple, Atom, Pid, Port, Reference, ExportFun, BitString, ImproperList, Float, TermMap,
} = require('..');
const { format } = require('../lib/erlang/index');

const node = atom('a@h');
const values = [
  atom('ok'), atom('hello world'), tuple(atom('ok'), 3), tuple(), new Pid(node, 81, 0, 1), new Port(node, 3, 1),
  new Reference(node, 1, [1, 2, 3]), new ExportFun(atom('lists'), atom('map'), 2),
  new BitString(Buffer.from([0xe0]), 3), new ImproperList([1, 2], atom('t')), new Float(10), new Float(1e21),
  new TermMap([[tuple(1, 2), Buffer.from('x')], [1, 2]]),
];

test('term values print as their Erlang text, nested in other values too', () => {
  for (const value of values) {
    const text = format(value);
    assert.equal(util.inspect(value), text);
    assert.equal(String(value), value instanceof Atom ? value.name : text);
  }
  assert.equal(util.inspect({ reply: tuple(atom('ok'), [1, 2]) }), '{ reply: {ok,[1,2]} }');
  const decoded = decode(encode(tuple(atom('error'), new Map([[tuple(1), 'why']])), { exact: true }), { exact: true });
  assert.equal(`${decoded}`, '{error,#{{1} => <<"why">>}}');
});

test('a long term is cut where util.inspect cuts strings; one holding a non-term prints as Node shows it', () => {
  const long = tuple(Buffer.alloc(50000, 97));
  assert.equal(util.inspect(long), `${format(long).slice(0, 10000)}...`);
  assert.equal(util.inspect(long, { maxStringLength: 8 }), '{<<"aaaa...');
  assert.equal(util.inspect(long, { maxStringLength: Infinity }), format(long));
  const odd = tuple(1, () => 2);
  assert.match(util.inspect(odd), /^Tuple\(2\) \[ 1, \[Function \(anonymous\)\] \]$/);
  assert.equal(String(odd), Array.prototype.join.call(odd));
});
