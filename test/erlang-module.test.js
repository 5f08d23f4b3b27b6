'use strict';
// vantrel/erlang against Erlang itself: format as ~0tp prints, compare as
// Erlang's term order (<, ==, >), equals as =:=, on the same terms, made by
// Erlang; and parse(format(t)) is t.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const { decode, encode, atom, tuple, Float, Pid, TermMap } = require('..');
const { format, parse, compare, equals } = require('../lib/erlang/index');
const { onPath } = require('./helpers');
const { erlangEnv } = require('./erlang/nodes');

const exact = { exact: true };
const noErlang = onPath('erl') ? false : 'erl not on PATH: needs erlang-base (apt-get install erlang-base)';

// Every kind of term the exact mapping makes, numbers of both types at the
// same values, maps whose keys Erlang orders, identifiers of this node.
const TERMS = `[1, 1.0, -1, 0, 0.0, 2.5, -2.5, 3, 1 bsl 70, -(1 bsl 70), 1.0e300, 16#7fffffff, 9007199254740993,
  a, b, 'A', '', 'héllo', true, false, nil, [], [1], [1.0], [1,2], [a|b], "abc", "héllo", {}, {1}, {1.0}, {1,2}, {a,[b]},
  #{}, #{a => 1}, #{1 => a, 1.0 => b}, #{b => 1, a => 2}, #{a => 1, b => 2}, #{1 => x}, #{1.0 => x},
  <<>>, <<1,2>>, <<"abc">>, <<1:3>>, <<"héllo"/utf8>>, <<255>>,
  self(), make_ref(), hd(erlang:ports()), fun lists:map/2, fun erlang:abs/1]`;

// The terms, then Erlang's answers about them: their order, =:= between
// each two, their ~0tp text, and a map with every one of them as a key.
let made;
function fromErlang() {
  if (made) return made;
  const program = `Terms = ${TERMS},
    Cmp = fun(A, B) when A < B -> -1; (A, B) when A == B -> 0; (_, _) -> 1 end,
    Keyed = maps:from_list(lists:zip(Terms, lists:seq(0, length(Terms) - 1))),
    Out = {Terms, [[Cmp(A, B) || B <- Terms] || A <- Terms], [[A =:= B || B <- Terms] || A <- Terms],
           [unicode:characters_to_binary(io_lib:format("~0tp", [T])) || T <- Terms], Keyed},
    io:format("~s", [binary:encode_hex(term_to_binary(Out))]), halt().`;
  const run = spawnSync('erl', ['-noshell', '+pc', 'unicode', '-eval', program], { encoding: 'utf8', env: erlangEnv() });
  assert.equal(run.status, 0, run.stderr);
  made = decode(Buffer.from(run.stdout.trim(), 'hex'), exact);
  return made;
}

test('format, compare and equals agree with Erlang on every kind of term', { skip: noErlang }, () => {
  const [terms, order, exactly, printed] = fromErlang();
  assert.ok(terms.length > 50);
  const disagree = [];
  for (let i = 0; i < terms.length; i++) {
    for (let j = 0; j < terms.length; j++) {
      if (compare(terms[i], terms[j]) !== order[i][j]) disagree.push(`compare ${printed[i]} ${printed[j]}`);
      if (equals(terms[i], terms[j]) !== exactly[i][j]) disagree.push(`equals ${printed[i]} ${printed[j]}`);
    }
    if (format(terms[i]) !== printed[i].toString()) disagree.push(`format ${printed[i]}: ${format(terms[i])}`);
  }
  assert.deepEqual(disagree, []);
});

test('a decoded map finds each key by value, and a TermMap tells keys apart as =:= does', { skip: noErlang }, () => {
  // The terms come from a decode of their own: every key is looked up with
  // a value other than the one the map holds.
  const [terms, , exactly, printed, keyed] = fromErlang();
  assert.ok(keyed instanceof TermMap);
  const disagree = [];
  for (let i = 0; i < terms.length; i++) {
    // The last of the terms =:= to this one is the one Erlang kept.
    const last = exactly[i].lastIndexOf(true);
    if (keyed.get(terms[i]) !== last) disagree.push(`get ${printed[i]}: ${keyed.get(terms[i])}, not ${last}`);
    const one = new TermMap([[terms[i], i]]);
    for (let j = 0; j < terms.length; j++) {
      if (one.has(terms[j]) !== exactly[i][j]) disagree.push(`has ${printed[i]} ${printed[j]}`);
    }
  }
  assert.deepEqual(disagree, []);
  assert.equal(keyed.size, new Set(terms.map((_, i) => exactly[i].indexOf(true))).size);
});

test('parse reads what format prints back to the same term (=:=)', () => {
  const readable = [1, new Float(1), -0.5, 2n ** 70n, 2 ** 53, atom('ok'), atom('héllo wörld'), true, null, [],
    [1, [2, [3]]], tuple(), tuple(atom('a'), Buffer.from('héllo'), [104, 105]), new Map([[tuple(1, 2), 'x'], [1, 2]]),
    { a: 1, b: [atom('c')] }, Buffer.from([0, 255]), 'text'];
  for (const term of readable) {
    const text = format(term);
    assert.ok(equals(parse(text), term), text);
    assert.ok(equals(parse(`${text}.`), term), `${text}.`);
  }
  // 1 and 1.0 are == but not =:=; a JavaScript string is a binary.
  assert.equal(compare(1, new Float(1)), 0);
  assert.equal(equals(1, new Float(1)), false);
  assert.equal(equals('ab', Buffer.from('ab')), true);
  assert.equal(equals(2 ** 53, 2n ** 53n), true, 'a whole number past 2^53 is that integer');
  assert.throws(() => parse(42), TypeError);
  assert.throws(() => format(Symbol('s')), /no term/);
  assert.equal(format(new Pid(atom('n@h'), 5, 1, 0)), '<0.5.1>');
  assert.deepEqual(decode(encode(parse('{ok, [1, 2.5, "hi"]}'), exact), exact), tuple(atom('ok'), [1, 2.5, [104, 105]]));
});
