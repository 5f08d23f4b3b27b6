'use strict';
// A term in Erlang's syntax, read as erl_parse:parse_term reads it, to the
// values of the exact mapping. The containers still open are kept on a
// stack of frames, not in recursion; a list's tail that is a list
// ([1|[2|[3|x]]]) goes on in the same frame, so no list is copied into
// another. Every bound under LIMITS is checked before what it bounds is
// made.

const { vantrel, kindOf, TermOrder } = require('./terms');
const { Lexer, LIMITS, isPunct, tokenName, expect, signedNumber, joinedStrings } = require('./lex');
const { readBinary } = require('./bits');

// ------------------------------------------------------------ leaves

const MAX_SAFE = BigInt(Number.MAX_SAFE_INTEGER);

function integerValue(n) {
  if (typeof n === 'number') return n;
  return n <= MAX_SAFE && n >= -MAX_SAFE ? Number(n) : n;
}

function floatValue(x) {
  return Number.isInteger(x) ? new (vantrel().Float)(x) : x;
}

function atomValue(name) {
  if (name === 'true') return true;
  if (name === 'false') return false;
  return vantrel().atom(name);
}

// The host's arrays are made in parts of this many elements at most, so
// each part is one block of the right size (a longer new Array(n) is a
// slow dictionary).
const ARRAY_PART = 1 << 24;

// A string's character codes, as a list.
function codesOf(text, count) {
  const parts = [];
  let j = 0;
  for (let done = 0; done < count; done += ARRAY_PART) {
    const part = new Array(Math.min(ARRAY_PART, count - done));
    for (let k = 0; k < part.length; k++) {
      const c = text.codePointAt(j);
      j += c > 0xffff ? 2 : 1;
      part[k] = c;
    }
    parts.push(part);
  }
  return parts.length === 1 ? parts[0] : [].concat(...parts);
}

function readFun(lexer) {
  const parts = [];
  for (const [what, after] of [['a module name', ':'], ['a function name', '/']]) {
    const t = lexer.next();
    if (t.type !== 'atom') lexer.failAt(t, `expected ${what} (an atom), got ${tokenName(t)}`);
    parts.push(t.value);
    expect(lexer, after, `'${after}'`);
  }
  const arity = lexer.next();
  if (arity.type !== 'integer' || arity.value > 255) {
    lexer.failAt(arity, `expected an arity from 0 to 255, got ${tokenName(arity)}`);
  }
  const t = vantrel();
  return new t.ExportFun(t.atom(parts[0]), t.atom(parts[1]), Number(arity.value));
}

// ------------------------------------------------------------ maps

// Keys the host's Map tells apart exactly as Erlang does.
const isPlainKey = (k) => typeof k === 'number' || typeof k === 'bigint' || typeof k === 'boolean'
  || k instanceof vantrel().Atom;

// Maps are TermMaps, filled as a decode fills them, through Map's own set:
// the keys are told apart here already, and a TermMap reads its keys only
// once a lookup needs them (a key nested thousands of levels deep reads
// fine, and cannot be looked up).
const mapSet = Map.prototype.set;

// A map of [k0, v0, k1, v1, ...]: a repeated key keeps its first place and
// its last value, as Erlang has it.
function mapOf(pairs, order) {
  let plain = true;
  for (let i = 0; i < pairs.length && plain; i += 2) plain = isPlainKey(pairs[i]);
  if (!plain) return sortedMap(pairs, order);
  const map = new (vantrel().TermMap)();
  for (let i = 0; i < pairs.length; i += 2) mapSet.call(map, pairs[i], pairs[i + 1]);
  return map;
}

// Equal keys found by sorting the keys once, which also gives the order
// the map prints in and compares by.
function sortedMap(pairs, order) {
  const n = pairs.length / 2;
  const kinds = Array.from({ length: n }, (_, i) => kindOf(pairs[2 * i]));
  const byKey = Array.from({ length: n }, (_, i) => i)
    .sort((a, b) => order.compareKinds(kinds[a], kinds[b]) || a - b);
  const chosen = new Int32Array(n).fill(-1);
  const sorted = [];
  for (let s = 0; s < n;) {
    let e = s + 1;
    while (e < n && order.compareKinds(kinds[byKey[s]], kinds[byKey[e]]) === 0) e++;
    const last = byKey[e - 1];
    chosen[byKey[s]] = last;
    sorted.push([pairs[2 * last], pairs[2 * last + 1]]);
    s = e;
  }
  const map = new (vantrel().TermMap)();
  for (let i = 0; i < n; i++) if (chosen[i] >= 0) mapSet.call(map, pairs[2 * chosen[i]], pairs[2 * chosen[i] + 1]);
  order.remember(map, sorted);
  return map;
}

// ------------------------------------------------------------ frames

// What an open container waits for.
const TUPLE = 1, LIST = 2, LIST_TAIL = 3, MAP_KEY = 4, MAP_VALUE = 5;

// The open containers, a few bytes each until their second item comes
// (one item is held as it is), so a deep term costs little before it is
// refused.
class Frames {
  constructor() {
    this.states = new Uint8Array(1024);
    // Per list: its brackets still open ([1|[2|... opens them in one frame).
    this.brackets = new Uint32Array(1024);
    this.counts = new Uint32Array(1024);
    // The item when there is one, the array of them from the second on.
    this.slots = [];
    this.tails = new Map();
  }

  get length() { return this.slots.length; }

  get top() { return this.slots.length - 1; }

  push(state) {
    const f = this.slots.length;
    if (f === this.states.length) {
      this.states = grown(this.states);
      this.brackets = grown(this.brackets);
      this.counts = grown(this.counts);
    }
    this.states[f] = state;
    this.brackets[f] = 1;
    this.counts[f] = 0;
    this.slots.push(undefined);
  }

  // Its items; the frame is gone.
  pop() {
    const f = this.top;
    this.tails.delete(f);
    const slot = this.slots.pop();
    return this.counts[f] === 0 ? [] : this.counts[f] === 1 ? [slot] : slot;
  }

  add(f, value) {
    const n = this.counts[f]++;
    if (n === 0) this.slots[f] = value;
    else if (n === 1) this.slots[f] = [this.slots[f], value];
    else this.slots[f].push(value);
  }

  count(f) { return this.counts[f]; }
}

function grown(array) {
  const bigger = new array.constructor(array.length * 2);
  bigger.set(array);
  return bigger;
}

// ------------------------------------------------------------ the reader

// What a frame answers when it wants another term.
const MORE = Symbol('more');

class Reader {
  constructor(text, limits) {
    this.lexer = new Lexer(text, limits);
    this.limits = limits;
    this.frames = new Frames();
    this.order = new TermOrder();
    this.bar = null;
  }

  read() {
    for (;;) {
      let value = this.term();
      while (value !== MORE) {
        if (this.frames.length === 0) return this.end(value);
        value = this.give(value);
      }
    }
  }

  end(value) {
    const { lexer } = this;
    let end = lexer.next();
    if (end.type === 'dot') end = lexer.next();
    if (end.type !== 'end') lexer.failAt(end, `expected the end of the term, got ${tokenName(end)}`);
    return value;
  }

  // The next term: a whole one, or MORE when it opened a container.
  term() {
    const { lexer } = this;
    const token = lexer.next();
    switch (token.type) {
      case 'punct': return this.punctuated(token);
      case 'integer': return integerValue(token.value);
      case 'float': return floatValue(token.value);
      case 'atom': return atomValue(token.value);
      case 'string': {
        this.checkDepth(token);
        const { text, count } = joinedStrings(lexer, token);
        return codesOf(text, count);
      }
      case 'keyword': if (token.value === 'fun') return readFun(lexer);
      // falls through
      default: return lexer.failAt(token, `expected a term, got ${tokenName(token)}`);
    }
  }

  punctuated(token) {
    const { lexer } = this;
    switch (token.value) {
      case '{': return this.open(token, TUPLE, '}');
      case '[': return this.open(token, LIST, ']');
      case '#':
        expect(lexer, '{', "'{' after '#'");
        return this.open(token, MAP_KEY, '}');
      case '<<': return readBinary(lexer);
      default: {
        const n = signedNumber(lexer, token, 'a term');
        return n.type === 'float' ? floatValue(n.value) : integerValue(n.value);
      }
    }
  }

  checkDepth(token) {
    const { depth } = this.limits;
    if (this.frames.length >= depth) this.lexer.failAt(token, `a term nests at most ${depth} levels deep`);
  }

  open(token, state, close) {
    this.checkDepth(token);
    if (isPunct(this.lexer.peek(), close)) {
      this.lexer.next();
      return state === TUPLE ? vantrel().tuple() : state === LIST ? [] : new (vantrel().TermMap)();
    }
    this.frames.push(state);
    return MORE;
  }

  // Gives a whole term to the innermost frame: MORE, or the value of the
  // container it closed.
  give(value) {
    const { frames } = this;
    const f = frames.top;
    switch (frames.states[f]) {
      case TUPLE: frames.add(f, value); return this.afterItem(f, '}');
      case LIST: frames.add(f, value); return this.afterItem(f, ']');
      case LIST_TAIL: return this.closeList(f, value);
      case MAP_KEY: return this.afterKey(f, value);
      default: frames.add(f, value); return this.afterValue(f);
    }
  }

  afterItem(f, close) {
    const { lexer, frames } = this;
    const isList = close === ']';
    const next = lexer.next();
    if (isPunct(next, ',')) {
      const { listElements } = this.limits;
      if (frames.count(f) === listElements) {
        lexer.failAt(next, `a ${isList ? 'list' : 'tuple'} has at most ${listElements} elements`);
      }
      return MORE;
    }
    if (isList && isPunct(next, '|')) return this.tail(f, next);
    if (!isPunct(next, close)) {
      lexer.failAt(next, `expected ${isList ? "',', '|' or ']'" : "',' or '}'"}, got ${tokenName(next)}`);
    }
    if (!isList) return Object.setPrototypeOf(frames.pop(), vantrel().Tuple.prototype);
    frames.brackets[f]--;
    return this.closeList(f, undefined);
  }

  // After a |: a tail that is a list of its own goes on in this frame.
  tail(f, bar) {
    const { lexer, frames } = this;
    this.bar = bar;
    if (isPunct(lexer.peek(), '[')) {
      const open = lexer.next();
      if (!isPunct(lexer.peek(), ']')) {
        const { listElements } = this.limits;
        if (frames.count(f) === listElements) lexer.failAt(open, `a list has at most ${listElements} elements`);
        frames.brackets[f]++;
        return MORE;
      }
      lexer.next();
      return this.closeList(f, []);
    }
    frames.states[f] = LIST_TAIL;
    return MORE;
  }

  // The list's items are all there: its tail (undefined when it has
  // none), then the brackets still open.
  closeList(f, tail) {
    const { lexer, frames } = this;
    if (Array.isArray(tail) && !(tail instanceof vantrel().Tuple)) {
      const { listElements } = this.limits;
      if (frames.count(f) + tail.length > listElements) {
        lexer.failAt(this.bar, `a list has at most ${listElements} elements`);
      }
      for (const item of tail) frames.add(f, item);
    } else if (tail !== undefined) {
      frames.tails.set(f, tail);
    }
    for (; frames.brackets[f] > 0; frames.brackets[f]--) {
      const next = lexer.next();
      if (!isPunct(next, ']')) lexer.failAt(next, `expected ']', got ${tokenName(next)}`);
    }
    const end = frames.tails.get(f);
    const items = frames.pop();
    return end === undefined ? items : new (vantrel().ImproperList)(items, end);
  }

  afterKey(f, key) {
    const { lexer, frames } = this;
    frames.add(f, key);
    const arrow = lexer.next();
    if (!isPunct(arrow, '=>')) {
      const why = isPunct(arrow, ':=') ? " (':=' updates a map; a term has '=>')" : '';
      lexer.failAt(arrow, `expected '=>', got ${tokenName(arrow)}${why}`);
    }
    frames.states[f] = MAP_VALUE;
    return MORE;
  }

  afterValue(f) {
    const { lexer, frames } = this;
    const next = lexer.next();
    if (isPunct(next, ',')) {
      const { mapPairs } = this.limits;
      if (frames.count(f) === 2 * mapPairs) lexer.failAt(next, `a map has at most ${mapPairs} pairs`);
      frames.states[f] = MAP_KEY;
      return MORE;
    }
    if (!isPunct(next, '}')) lexer.failAt(next, `expected ',' or '}', got ${tokenName(next)}`);
    return mapOf(frames.pop(), this.order);
  }
}

// The term a text stands for. `limits` may lower any of LIMITS.
const fromErlangText = (text, { limits } = {}) => new Reader(text, { ...LIMITS, ...limits }).read();

module.exports = { fromErlangText };
