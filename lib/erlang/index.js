'use strict';
// vantrel/erlang: terms of the exact mapping as Erlang text, and Erlang's
// own comparisons of them. format(term) prints a term on one line as
// io_lib:format("~0tp", [Term]) prints it under `erl +pc unicode`; parse(text)
// reads what erl_parse:parse_term reads; compare(a, b) orders two terms as
// Erlang's term order does (numbers by value: 1 == 1.0), and equals(a, b)
// is =:=, under which 1 and 1.0 differ. The command line prints and reads
// with the same functions.
const { toErlangText, fromErlangText, ErlangFormError } = require('./text');
const { TermOrder, NUMBER, MAP } = require('./terms');

/** A term as Erlang prints it with ~0tp (see docs/erlang.md for pids, ports, references and funs). */
function format(term) {
  return toErlangText(term);
}

/** The term an Erlang text stands for, with or without its final dot. */
function parse(text) {
  if (typeof text !== 'string') throw new TypeError(`parse needs a string, got ${typeof text}`);
  return fromErlangText(text);
}

const sign = (d) => (d < 0 ? -1 : d > 0 ? 1 : 0);

// An integer (number or BigInt) against a float, by value.
function compareIntFloat(i, f) {
  if (Number.isNaN(f)) return 0;
  if (!Number.isFinite(f)) return f > 0 ? -1 : 1;
  const whole = BigInt(Math.floor(f));
  const n = BigInt(i);
  if (n !== whole) return n < whole ? -1 : 1;
  return f > Math.floor(f) ? -1 : 0;
}

// Erlang's term order: numbers compare by value, whatever their type (as
// ==); maps by size, then their keys, sorted and compared in map-key order
// (where integers come before floats), then their values. The rest as the
// order of map keys (terms.js).
class StandardOrder extends TermOrder {
  constructor() {
    super();
    this.keyOrder = new TermOrder();
  }

  sorted(map) {
    return this.keyOrder.sorted(map);
  }

  compareSame(kx, ky, pending) {
    if (kx.rank === NUMBER && kx.int !== ky.int) {
      return kx.int ? compareIntFloat(kx.value, ky.value) : -compareIntFloat(ky.value, kx.value);
    }
    if (kx.rank === NUMBER && !kx.int) {
      return kx.value === ky.value ? 0 : sign(kx.value - ky.value); // 0.0 == -0.0
    }
    if (kx.rank === MAP) {
      const d = sign(kx.size - ky.size);
      if (d !== 0) return d;
      const ex = this.sorted(kx.map), ey = this.sorted(ky.map);
      for (let i = 0; i < ex.length; i++) {
        const k = this.keyOrder.compare(ex[i][0], ey[i][0]);
        if (k !== 0) return k;
      }
      for (let i = ex.length - 1; i >= 0; i--) pending.push(ey[i][1], ex[i][1]);
      return 0;
    }
    return super.compareSame(kx, ky, pending);
  }
}

/** -1, 0 or 1: a before, as, or after b in Erlang's term order (0 for a == b). */
function compare(a, b) {
  return new StandardOrder().compare(a, b);
}

/** Whether a =:= b: the same term, 1 and 1.0 told apart. */
function equals(a, b) {
  return new TermOrder().compare(a, b) === 0;
}

module.exports = { format, parse, compare, equals, ErlangFormError };
