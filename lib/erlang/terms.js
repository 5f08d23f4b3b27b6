'use strict';
// What a value of the exact mapping is as an Erlang term, and Erlang's
// order of map keys: its term order, number < atom < reference < fun <
// port < pid < tuple < map < [] < list < bit string, with every integer
// before every float (1 and 1.0 are different keys) and -0.0 before 0.0
// (different keys from OTP 27 on, as they are different texts here).

let lib;
const vantrel = () => (lib ??= require('../index.js'));

// A value that has no Erlang text, or a text that is no term.
class ErlangFormError extends Error {}

// ------------------------------------------------------------ characters

// The characters of an unquoted atom: a lower-case first letter, then
// letters, digits, _ and @ (Latin-1 letters included, as Erlang has them).
const isLower = (c) => (c >= 0x61 && c <= 0x7a) || (c >= 0xdf && c <= 0xff && c !== 0xf7);
const isUpper = (c) => (c >= 0x41 && c <= 0x5a) || (c >= 0xc0 && c <= 0xde && c !== 0xd7);
const isDigit = (c) => c >= 0x30 && c <= 0x39;
const isNameChar = (c) => isLower(c) || isUpper(c) || isDigit(c) || c === 0x5f || c === 0x40;

const RESERVED = new Set(['after', 'and', 'andalso', 'band', 'begin', 'bnot', 'bor', 'bsl', 'bsr',
  'bxor', 'case', 'catch', 'cond', 'div', 'else', 'end', 'fun', 'if', 'let', 'maybe', 'not', 'of',
  'or', 'orelse', 'receive', 'rem', 'try', 'when', 'xor']);

// ------------------------------------------------------------ kinds

const NUMBER = 0, ATOM = 1, REFERENCE = 2, FUN = 3, PORT = 4, PID = 5, TUPLE = 6, MAP = 7,
  NIL = 8, LIST = 9, BITS = 10;
const NIL_KIND = { rank: NIL };

const utf8 = new TextEncoder();

// A list seen from its nth cell on, for comparing lists cell by cell.
class ListRest {
  constructor(items, from, tail) {
    this.items = items;
    this.from = from;
    this.tail = tail;
  }
}

const isPlainObject = (v) => Object.getPrototypeOf(v) === Object.prototype || Object.getPrototypeOf(v) === null;

// What a value is, as a term: { rank, ... } with what comparing and
// printing need.
function kindOf(v) {
  switch (typeof v) {
    case 'number':
      // As encode writes a number in exact mode: an integer when it is
      // whole, at any magnitude (past 2^53 its exact value), a float
      // otherwise (-0, NaN and the infinities too).
      if (Number.isSafeInteger(v) && !Object.is(v, -0)) return { rank: NUMBER, int: true, value: v };
      if (Number.isFinite(v) && Number.isInteger(v) && !Object.is(v, -0)) return { rank: NUMBER, int: true, value: BigInt(v) };
      return { rank: NUMBER, int: false, value: v };
    case 'bigint': return { rank: NUMBER, int: true, value: v };
    case 'boolean': return { rank: ATOM, name: v ? 'true' : 'false' };
    case 'string': {
      const bytes = utf8.encode(v);
      return { rank: BITS, bytes, bits: bytes.length * 8 };
    }
    case 'object': return v === null ? { rank: ATOM, name: 'nil' } : objectKind(v);
    default: throw new ErlangFormError(`a ${typeof v} is no term`);
  }
}

function objectKind(v) {
  const t = vantrel();
  if (v instanceof t.Atom) return { rank: ATOM, name: v.name };
  if (v instanceof t.Float) return { rank: NUMBER, int: false, value: v.value };
  if (v instanceof Uint8Array) return { rank: BITS, bytes: v, bits: v.length * 8 };
  if (v instanceof t.BitString) return { rank: BITS, bytes: v.data, bits: v.bitLength };
  if (v instanceof t.Tuple) return { rank: TUPLE, items: v };
  if (v instanceof ListRest) return listKind(v.items, v.from, v.tail);
  // (tail: undefined for a proper list)
  if (Array.isArray(v)) return listKind(v, 0, undefined);
  if (v instanceof t.ImproperList) return listKind(v.items, 0, v.tail);
  if (v instanceof t.Pid) return { rank: PID, value: v };
  if (v instanceof t.Port) return { rank: PORT, value: v };
  if (v instanceof t.Reference) return { rank: REFERENCE, value: v };
  if (v instanceof t.ExportFun) return { rank: FUN, value: v, exported: true };
  if (v instanceof t.LocalFun) return { rank: FUN, value: v, exported: false };
  if (v instanceof Map || isPlainObject(v)) return { rank: MAP, map: v, size: mapSize(v) };
  throw new ErlangFormError(`a ${v.constructor?.name ?? 'value'} is no term`);
}

function listKind(items, from, tail) {
  if (from < items.length) return { rank: LIST, items, from, tail };
  return tail === undefined ? NIL_KIND : kindOf(tail);
}

const mapSize = (v) => (v instanceof Map ? v.size : Object.keys(v).length);

// A map's [key, value] pairs as they are stored.
function mapEntries(v) {
  if (v instanceof Map) return [...v.entries()];
  const { atom } = vantrel();
  return Object.keys(v).map((key) => [atom(key), v[key]]);
}

// ------------------------------------------------------------ order

const sign = (d) => (d < 0 ? -1 : d > 0 ? 1 : 0);
const compareNumbers = (a, b) => (a < b ? -1 : a > b ? 1 : 0);

// A surrogate stands for a code point above every unit outside the range.
const codePointRank = (u) => (u >= 0xd800 && u <= 0xdfff ? u + 0x10000 : u);

// Strings in code point order, without splitting them into code points.
function compareCodePoints(a, b) {
  const n = Math.min(a.length, b.length);
  for (let i = 0; i < n; i++) {
    const x = a.charCodeAt(i), y = b.charCodeAt(i);
    if (x !== y) return sign(codePointRank(x) - codePointRank(y));
  }
  return sign(a.length - b.length);
}

function compareFloats(a, b) {
  if (a === 0 && b === 0) return sign(Object.is(b, -0) - Object.is(a, -0));
  return compareNumbers(a, b);
}

// Bit strings compare bit by bit; a prefix comes first.
function compareBits(a, b) {
  const common = Math.min(a.bits, b.bits);
  const whole = common >> 3;
  const bytes = Buffer.compare(a.bytes.subarray(0, whole), b.bytes.subarray(0, whole));
  if (bytes !== 0) return bytes;
  const rest = common & 7;
  if (rest > 0) {
    const x = a.bytes[whole] >> (8 - rest), y = b.bytes[whole] >> (8 - rest);
    if (x !== y) return sign(x - y);
  }
  return sign(a.bits - b.bits);
}

function compareIdentifiers(ka, kb) {
  const a = ka.value, b = kb.value;
  const node = compareCodePoints(a.node.name, b.node.name);
  if (node !== 0) return node;
  if (ka.rank === REFERENCE) {
    if (a.ids.length !== b.ids.length) return sign(a.ids.length - b.ids.length);
    for (let i = a.ids.length - 1; i >= 0; i--) if (a.ids[i] !== b.ids[i]) return sign(a.ids[i] - b.ids[i]);
    return sign(a.creation - b.creation);
  }
  const fields = ka.rank === PID ? ['id', 'serial', 'creation'] : ['id', 'creation'];
  for (const f of fields) {
    const d = compareNumbers(BigInt(a[f]), BigInt(b[f]));
    if (d !== 0) return d;
  }
  return 0;
}

function compareFuns(ka, kb) {
  if (ka.exported !== kb.exported) return ka.exported ? 1 : -1;
  const a = ka.value, b = kb.value;
  const module = compareCodePoints(a.module.name, b.module.name);
  if (module !== 0) return module;
  if (ka.exported) return compareCodePoints(a.function.name, b.function.name) || sign(a.arity - b.arity);
  return sign(a.oldIndex - b.oldIndex) || sign(a.oldUniq - b.oldUniq) || sign(a.index - b.index);
}

function compareLeaves(kx, ky) {
  switch (kx.rank) {
    case NUMBER:
      if (kx.int !== ky.int) return kx.int ? -1 : 1;
      return kx.int ? compareNumbers(kx.value, ky.value) : compareFloats(kx.value, ky.value);
    case ATOM: return compareCodePoints(kx.name, ky.name);
    case BITS: return compareBits(kx, ky);
    case PID: case PORT: case REFERENCE: return compareIdentifiers(kx, ky);
    case FUN: return compareFuns(kx, ky);
    default: return 0;
  }
}

// The order of one walk (a print, a read): each map met is sorted once,
// and its sorted pairs kept for every later comparison and for printing.
// Maps must not change during the walk.
class TermOrder {
  constructor() {
    this.sortedPairs = new WeakMap();
  }

  // The [key, value] pairs of a map, keys in order.
  sorted(map) {
    let pairs = this.sortedPairs.get(map);
    if (pairs === undefined) {
      const keyed = mapEntries(map).map(([key, value]) => ({ kind: kindOf(key), key, value }));
      keyed.sort((p, q) => this.compareKinds(p.kind, q.kind));
      pairs = keyed.map(({ key, value }) => [key, value]);
      this.sortedPairs.set(map, pairs);
    }
    return pairs;
  }

  // The order of a map just built from pairs already sorted.
  remember(map, pairs) {
    this.sortedPairs.set(map, pairs);
  }

  compare(a, b) {
    return this.compareKinds(kindOf(a), kindOf(b));
  }

  // Sub-terms are compared from a stack of pairs, the next pair on top.
  compareKinds(kx, ky) {
    const pending = [];
    for (;;) {
      const d = kx.rank !== ky.rank ? sign(kx.rank - ky.rank) : this.compareSame(kx, ky, pending);
      if (d !== 0) return d;
      if (pending.length === 0) return 0;
      kx = kindOf(pending.pop());
      ky = kindOf(pending.pop());
    }
  }

  // Two kinds of one rank: their order, or 0 with the pairs of sub-terms
  // that decide it pushed (each as y, then x).
  compareSame(kx, ky, pending) {
    switch (kx.rank) {
      case TUPLE: {
        const d = sign(kx.items.length - ky.items.length);
        if (d === 0) for (let i = kx.items.length - 1; i >= 0; i--) pending.push(ky.items[i], kx.items[i]);
        return d;
      }
      case LIST: {
        // Cell by cell: the heads, then what follows them.
        const n = Math.min(kx.items.length - kx.from, ky.items.length - ky.from);
        pending.push(new ListRest(ky.items, ky.from + n, ky.tail), new ListRest(kx.items, kx.from + n, kx.tail));
        for (let i = n - 1; i >= 0; i--) pending.push(ky.items[ky.from + i], kx.items[kx.from + i]);
        return 0;
      }
      case MAP: {
        const d = sign(kx.size - ky.size);
        if (d !== 0) return d;
        // Every key, in order, then every value.
        const ex = this.sorted(kx.map), ey = this.sorted(ky.map);
        for (let i = ex.length - 1; i >= 0; i--) pending.push(ey[i][1], ex[i][1]);
        for (let i = ex.length - 1; i >= 0; i--) pending.push(ey[i][0], ex[i][0]);
        return 0;
      }
      default: return compareLeaves(kx, ky);
    }
  }
}

module.exports = {
  vantrel, ErlangFormError, isLower, isUpper, isDigit, isNameChar, RESERVED,
  NUMBER, ATOM, REFERENCE, FUN, PORT, PID, TUPLE, MAP, NIL, LIST, BITS, kindOf, TermOrder,
};
