'use strict';
// Hostile input. A child process feeds decode many thousands of mutated,
// truncated, spliced and re-nested terms, and encode many hostile values
// (throwing getters and traps, cycles, values changed while they are walked,
// proxies, sparse arrays, huge big integers, lone surrogates, getters that
// start encodes and decodes of their own). Every call must return, or throw
// an Error with one of the documented messages; a crash or a hang of the
// child is a failure, reported with the input that caused it. Every decoded
// input is decoded in exact mode too, where a value must encode (exactly)
// to bytes that decode to the same value again. Then calls
// started from getters, traps and map-key conversion in the middle of
// another call, with exact results.
//
// The cases come from a seeded generator, so a run is reproducible:
//   VANTREL_MUTATIONS=N       random cases (default 40000)
//   VANTREL_MUTATION_SEED=S   another seed (default 1)
//   VANTREL_MUTATION_ONLY=I   run case I alone (as a failure report names it)
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const util = require('node:util');
const zlib = require('node:zlib');
const { erlangOutput } = require('./erlang/corpus');

const root = path.resolve(__dirname, '..');

// ------------------------------------------------------------ what may be thrown

const SANITIZED = process.env.VANTREL_SANITIZED === '1';
const DECODE_MESSAGES = new Set([
  'Buffer is empty', 'WrongFormatVersion', 'BufferSizeMismatch',
  'BufferSizeMismatch: Items leftover.', 'Unknown tag', 'Distribution header is not supported',
  'Bit binary is not supported', 'Atom cache ref is not supported', 'Invalid tail', 'WrongTag',
  'SignificantBitError', 'Invalid length for new_reference id',
  'Invalid length for newer_reference id', 'Failed to parse old float', 'Failed to uncompress',
  'Out of memory', 'Reached nesting limit',
]);
const ENCODE_MESSAGES = new Set([
  'Reached nesting limit', 'Symbols are not supported', 'Functions are not supported',
]);
// What the host throws while a map key is made a property key: a decoded
// object with an own "toString" that is not a function, or a key nested so
// deep that String() runs out of stack.
const KEY_CONVERSION = new Map([
  [TypeError, new Set(['Cannot convert object to primitive value'])],
  [RangeError, new Set(['Maximum call stack size exceeded'])],
]);

// Exact mode reads what the plain mapping refuses, with refusals of its
// own; it converts no map keys, but its atom maker refuses a name Erlang
// would (host/terms.js).
const EXACT_MESSAGES = new Set([...DECODE_MESSAGES, 'Invalid bit binary', 'Invalid fun']);
const EXACT_TYPE_ERRORS = new Set(['an atom name has at most 255 characters']);

// null when `error` is acceptable from decode, else what is wrong with it.
function decodeErrorProblem(error, exact = false) {
  if (!(error instanceof Error)) return `threw a non-Error: ${String(error)}`;
  if (error.constructor === Error && (exact ? EXACT_MESSAGES : DECODE_MESSAGES).has(error.message)) {
    return Object.hasOwn(error, 'code') ? `Error "${error.message}" has a code` : null;
  }
  if (exact && error.constructor === TypeError && EXACT_TYPE_ERRORS.has(error.message)) return null;
  if (!exact && KEY_CONVERSION.get(error.constructor)?.has(error.message)) return null;
  return `threw ${error.constructor.name}${exact ? ' in exact mode' : ''}: ${error.message}`;
}

// ------------------------------------------------------------ seeded randomness

function fmix(h) {
  h ^= h >>> 16;
  h = Math.imul(h, 0x85ebca6b);
  h ^= h >>> 13;
  h = Math.imul(h, 0xc2b2ae35);
  h ^= h >>> 16;
  return h >>> 0;
}

// sfc32, seeded from (run seed, case index): any case can be made alone.
function makeRng(seed, index) {
  let a = fmix(seed ^ 0x9e3779b9);
  let b = fmix(index + 0x7f4a7c15);
  let c = fmix(Math.imul(seed + 1, 0x27d4eb2f) ^ index);
  let d = 1;
  const u32 = () => {
    const t = (((a + b) | 0) + d) | 0;
    d = (d + 1) | 0;
    a = b ^ (b >>> 9);
    b = (c + (c << 3)) | 0;
    c = (c << 21) | (c >>> 11);
    c = (c + t) | 0;
    return t >>> 0;
  };
  for (let i = 0; i < 15; i++) u32();
  const int = (n) => Math.floor((u32() / 4294967296) * n);
  return {
    u32,
    int,
    chance: (p) => u32() / 4294967296 < p,
    pick: (list) => list[int(list.length)],
    bytes: (n) => Buffer.from(Array.from({ length: n }, () => int(256))),
  };
}

// ------------------------------------------------------------ term layout

// Where the parts of a well-formed term are: every term's span and tag,
// the count and fixed-size fields (to overwrite), and the inflated bytes of
// compressed terms. Throws on anything it cannot follow.
function layout(bytes) {
  const nodes = [];
  const fields = [];
  let compressed = false;
  const visit = (pos, depth) => {
    if (depth > 2000 || pos >= bytes.length) throw new Error('unfollowable');
    const node = { start: pos, end: 0, tag: bytes[pos], kids: [] };
    nodes.push(node);
    pos++;
    const field = (size) => {
      fields.push({ at: pos, size });
      let value = 0;
      for (let i = 0; i < size; i++) value = value * 256 + bytes[pos + i];
      pos += size;
      return value;
    };
    const kid = () => {
      const child = visit(pos, depth + 1);
      node.kids.push(child);
      pos = child.end;
    };
    const kids = (n) => { for (let i = 0; i < n; i++) kid(); };
    switch (node.tag) {
      case 97: field(1); break;
      case 98: field(4); break;
      case 70: pos += 8; break;
      case 99: pos += 31; break;
      case 100: case 118: case 107: pos += field(2); break;
      case 115: case 119: pos += field(1); break;
      case 109: pos += field(4); break;
      case 106: break;
      case 104: kids(field(1)); break;
      case 105: kids(field(4)); break;
      case 108: kids(field(4) + 1); break;
      case 116: kids(2 * field(4)); break;
      case 103: kid(); field(4); field(4); field(1); break;
      case 88: kid(); field(4); field(4); field(4); break;
      case 102: kid(); field(4); field(1); break;
      case 89: kid(); field(4); field(4); break;
      case 101: kid(); field(4); field(1); break;
      case 114: case 90: {
        const n = field(2);
        kid();
        field(node.tag === 114 ? 1 : 4);
        for (let i = 0; i < n; i++) field(4);
        break;
      }
      case 113: kids(3); break;
      case 110: { const n = field(1); field(1); pos += n; break; }
      case 111: { const n = field(4); field(1); pos += n; break; }
      case 80: {
        field(4);
        const { buffer, engine } = zlib.inflateSync(bytes.subarray(pos), { info: true });
        node.inner = buffer;
        pos += engine.bytesWritten;
        compressed = true;
        break;
      }
      default: throw new Error('unfollowable');
    }
    if (pos > bytes.length) throw new Error('unfollowable');
    node.end = pos;
    return node;
  };
  if (bytes[0] !== 131) throw new Error('unfollowable');
  visit(1, 0);
  return { nodes, fields, compressed };
}

function tryLayout(bytes) {
  try { return layout(bytes); } catch { return null; }
}

// ------------------------------------------------------------ mutations

const TAGS = [68, 69, 70, 77, 80, 82, 88, 89, 90, 97, 98, 99, 100, 101, 102, 103, 104, 105,
  106, 107, 108, 109, 110, 111, 112, 113, 114, 115, 116, 117, 118, 119, 131];
const INTERESTING = [0, 1, 2, 3, 4, 0x7f, 0x80, 0xfe, 0xff, ...TAGS];
const NEST_DEPTHS = [2, 3, 50, 253, 254, 255, 256];
const DEEP_NEST_DEPTHS = [9998, 9999, 10000, 10001, 30000];

const cat = (...parts) => Buffer.concat(parts.map((p) => Buffer.from(p)));
const u32 = (n) => [(n >>> 24) & 255, (n >>> 16) & 255, (n >>> 8) & 255, n & 255];

function fieldValues(rng, old, size, room) {
  const max = 2 ** (8 * size) - 1;
  return rng.pick([0, 1, max, Math.floor(max / 2), Math.ceil(max / 2), old + 1, old - 1,
    room, room + 1, old * 2]);
}

function writeField(bytes, at, size, value) {
  let v = ((value % 2 ** (8 * size)) + 2 ** (8 * size)) % 2 ** (8 * size);
  for (let i = size - 1; i >= 0; i--) {
    bytes[at + i] = v % 256;
    v = Math.floor(v / 256);
  }
}

// A compressed term around `body` (a term without its version byte); its
// declared size is right unless `skew` says otherwise.
const compressedTerm = (body, skew = 0) =>
  cat([80], u32(Math.max(0, body.length + skew)), zlib.deflateSync(body));

// Blind edits that need no knowledge of the layout.
const blind = {
  flipBit(rng, b) {
    if (b.length < 2) return b;
    const out = Buffer.from(b);
    out[1 + rng.int(b.length - 1)] ^= 1 << rng.int(8);
    return out;
  },
  setByte(rng, b) {
    if (b.length < 2) return b;
    const out = Buffer.from(b);
    out[1 + rng.int(b.length - 1)] = rng.chance(0.5) ? rng.pick(INTERESTING) : rng.int(256);
    return out;
  },
  insert(rng, b) {
    const at = 1 + rng.int(b.length);
    const extra = rng.chance(0.5) ? [rng.pick(INTERESTING)] : rng.bytes(1 + rng.int(8));
    return cat(b.subarray(0, at), extra, b.subarray(at));
  },
  remove(rng, b) {
    if (b.length < 2) return b;
    const at = 1 + rng.int(b.length - 1);
    return cat(b.subarray(0, at), b.subarray(Math.min(b.length, at + 1 + rng.int(8))));
  },
  truncate(rng, b) { return b.subarray(0, rng.int(b.length + 1)); },
  duplicate(rng, b) {
    const from = rng.int(b.length);
    const to = Math.min(b.length, from + 1 + rng.int(64));
    const at = rng.int(b.length + 1);
    return cat(b.subarray(0, at), b.subarray(from, to), b.subarray(at));
  },
  overwrite(rng, b) {
    if (b.length < 2) return b;
    const out = Buffer.from(b);
    const at = 1 + rng.int(b.length - 1);
    rng.bytes(Math.min(out.length - at, 1 + rng.int(16))).copy(out, at);
    return out;
  },
  join(rng, b, other) {
    if (rng.chance(0.5)) return cat(b, other.subarray(1));  // a term, then another
    return cat(b.subarray(0, rng.int(b.length + 1)), other.subarray(rng.int(other.length)));
  },
  compressAll(rng, b) {
    const skew = rng.pick([0, 0, 0, -1, 1, 1000, -b.length]);
    return cat([131], compressedTerm(b.subarray(1), skew));
  },
};

// Edits guided by the layout of a well-formed seed.
const guided = {
  field(rng, b, shape) {
    if (shape.fields.length === 0) return null;
    const { at, size } = rng.pick(shape.fields);
    let old = 0;
    for (let i = 0; i < size; i++) old = old * 256 + b[at + i];
    const out = Buffer.from(b);
    writeField(out, at, size, fieldValues(rng, old, size, b.length - at - size));
    return out;
  },
  retag(rng, b, shape) {
    const out = Buffer.from(b);
    out[rng.pick(shape.nodes).start] = rng.chance(0.9) ? rng.pick(TAGS) : rng.int(256);
    return out;
  },
  splice(rng, b, shape, other, otherShape) {
    const into = rng.pick(shape.nodes);
    const from = otherShape ? rng.pick(otherShape.nodes) : rng.pick(shape.nodes);
    const source = otherShape ? other : b;
    return cat(b.subarray(0, into.start), source.subarray(from.start, from.end),
      b.subarray(into.end));
  },
  dropKid(rng, b, shape) {
    const parents = shape.nodes.filter((n) => n.kids.length > 0);
    if (parents.length === 0) return null;
    const kid = rng.pick(rng.pick(parents).kids);
    return cat(b.subarray(0, kid.start), b.subarray(kid.end));
  },
  repeatKid(rng, b, shape) {
    const parents = shape.nodes.filter((n) => n.kids.length > 0);
    if (parents.length === 0) return null;
    const kid = rng.pick(rng.pick(parents).kids);
    const copies = Array(1 + rng.int(3)).fill(b.subarray(kid.start, kid.end));
    return cat(b.subarray(0, kid.end), ...copies, b.subarray(kid.end));
  },
  // The bytes of a container around one of its items, repeated so that the
  // item ends up deep inside many copies of the container.
  nest(rng, b, shape) {
    const parents = shape.nodes.filter((n) => n.kids.length > 0);
    if (parents.length === 0) return null;
    const parent = rng.pick(parents);
    const kid = rng.pick(parent.kids);
    const n = rng.pick(rng.chance(0.15) ? DEEP_NEST_DEPTHS : NEST_DEPTHS);
    const head = b.subarray(parent.start, kid.start);
    const tail = b.subarray(kid.end, parent.end);
    return cat(b.subarray(0, parent.start), Buffer.alloc(n * head.length).fill(head),
      b.subarray(kid.start, kid.end), Buffer.alloc(n * tail.length).fill(tail),
      b.subarray(parent.end));
  },
  // A term wrapped in many compressed terms, each inside the next.
  nestCompressed(rng, b, shape) {
    const node = rng.pick(shape.nodes);
    let body = b.subarray(node.start, node.end);
    const layers = rng.chance(0.9) ? 1 + rng.int(3) : 30;
    for (let i = 0; i < layers; i++) body = compressedTerm(body, rng.chance(0.05) ? 1 : 0);
    return cat(b.subarray(0, node.start), body, b.subarray(node.end));
  },
  // Mutates what a compressed term inflates to, then compresses it again.
  inner(rng, b, shape) {
    const packed = shape.nodes.filter((n) => n.inner);
    if (packed.length === 0) return null;
    const node = rng.pick(packed);
    const op = rng.pick(Object.values(blind));
    const body = op(rng, cat([131], node.inner), b).subarray(1);
    return cat(b.subarray(0, node.start), compressedTerm(body, rng.chance(0.1) ? 1 : 0),
      b.subarray(node.end));
  },
};

// The costly edits (deep nesting, compressing again) less often.
const GUIDED_MIX = [guided.field, guided.field, guided.field, guided.retag, guided.retag,
  guided.splice, guided.splice, guided.dropKid, guided.repeatKid, guided.nest,
  guided.nestCompressed, guided.inner];

function mutate(rng, seeds) {
  const seed = rng.pick(seeds);
  const other = rng.pick(seeds);
  let bytes = seed.bytes;
  if (seed.shape && rng.chance(0.7)) {
    const edit = rng.pick(GUIDED_MIX);
    bytes = edit(rng, bytes, seed.shape, other.bytes, other.shape) ?? bytes;
  }
  const blindOps = Object.values(blind);
  for (let i = rng.int(3); i > 0 || bytes === seed.bytes; i--) {
    bytes = rng.pick(blindOps)(rng, bytes, other.bytes);
  }
  return bytes;
}

// ------------------------------------------------------------ hostile values

class Planted extends Error {}

// A value for encode; `flags` records what may make the call throw.
function hostileValue(rng, depth, flags, ancestors) {
  const leaf = () => {
    switch (rng.int(9)) {
      case 0: return rng.pick([0, -0, 1, 255, 256, -1, 2 ** 31 - 1, -(2 ** 31), 2 ** 31,
        2 ** 32 - 1, 2 ** 32, 2 ** 53, 1.5, -1e-300, NaN, Infinity, -Infinity, 5e-324,
        Number.MAX_VALUE]);
      case 1: return new Float64Array(new Uint32Array([rng.u32(), rng.u32()]).buffer)[0];
      case 2: {
        const bits = rng.chance(0.02) ? 1 + rng.int(200000) : rng.int(3000);
        const n = (1n << BigInt(bits)) - BigInt(rng.int(1000));
        return rng.chance(0.5) ? -n : n;
      }
      case 3: {
        const length = rng.chance(0.01) ? 20000 : rng.int(40);
        const units = Array.from({ length }, () =>
          rng.chance(0.2) ? 0xd800 + rng.int(0x800) : rng.int(0x10000));
        return String.fromCharCode(...units);
      }
      case 4: return rng.pick(['', '__proto__', 'toString', 'nil', 'true', '\u0000', 'é']);
      case 5: return rng.pick([true, false, null, undefined]);
      case 6:
        flags.mayThrow = true;
        return rng.chance(0.5) ? Symbol('s') : () => 1;
      default: return rng.int(1000);
    }
  };
  if (depth <= 0 || rng.chance(0.3)) return leaf();
  const child = (holder) => hostileValue(rng, depth - 1, flags, [...ancestors, holder]);
  const keys = ['a', 'b', '0', '7', '4294967294', '4294967295', '-1', '01', '1.5', '__proto__',
    'toString', 'length', ''];
  const fillObject = (object) => {
    for (let i = rng.int(5); i > 0; i--) {
      const key = rng.pick(keys);
      // (An array would take the length 2^32 - 1 from the largest index.)
      if (Array.isArray(object) && (key === 'length' || key === '4294967294')) continue;
      Object.defineProperty(object, key, {
        value: child(object), enumerable: rng.chance(0.8), configurable: true, writable: true,
      });
    }
    return object;
  };
  switch (rng.int(16)) {
    case 0: case 1: {
      const array = [];
      for (let i = rng.int(6); i > 0; i--) array.push(child(array));
      return array;
    }
    case 2: {
      const array = [];
      if (rng.chance(0.003)) array[1e6] = 1;  // a million holes
      else array[rng.int(3000)] = child(array);
      return array;
    }
    case 3: case 4: return fillObject(rng.chance(0.7) ? {} : Object.create(null));
    case 5: {
      // Getters: plain, throwing, changing the object being walked, or
      // starting an encode and a decode of their own in the middle of it.
      const object = fillObject({});
      const kind = rng.int(5);
      if (kind === 1) flags.mayThrow = true;
      if (kind === 4) flags.reentrant = true;
      const own = kind === 4 ? child(object) : undefined;
      const compress = rng.chance(0.3);
      Object.defineProperty(object, rng.pick(['g', '3', 'x']), {
        enumerable: true,
        configurable: true,
        get() {
          if (kind === 1) throw new Planted('getter');
          if (kind === 2) {
            // (A deleted key is still read, and one that Object.prototype
            // also has would then reach a function.)
            for (const key of Object.keys(this)) {
              if (key !== 'g' && !(key in Object.prototype)) delete this[key];
            }
          }
          if (kind === 3) for (let i = 0; i < 20; i++) this[`extra${i}`] = i;
          if (kind === 4) {
            const { decode, encode } = require('..');
            return decode(encode([own, 'inner', own], { compress }));
          }
          return 'got';
        },
      });
      return object;
    }
    case 6: {
      // An array whose element getter throws, shrinks it or grows it.
      const array = [child(null), child(null), child(null)];
      const kind = rng.int(3);
      if (kind === 0) flags.mayThrow = true;
      Object.defineProperty(array, rng.int(3), {
        configurable: true,
        get() {
          if (kind === 0) throw new Planted('element getter');
          if (kind === 1) array.length = 0;
          else for (let i = 0; i < 50; i++) array.push(i);
          return 1;
        },
      });
      return array;
    }
    case 7: {
      const target = fillObject(rng.chance(0.5) ? {} : []);
      const kind = rng.int(6);
      const handler = {};
      if (kind === 1) handler.get = () => { throw new Planted('get trap'); };
      if (kind === 2) handler.ownKeys = () => { throw new Planted('ownKeys trap'); };
      if (kind === 3) handler.ownKeys = () => [...Reflect.ownKeys(target), 'ghost', '12'];
      if (kind === 4) {
        handler.get = (t, key) => (key === 'a' ? require('..').encode([t]) : Reflect.get(t, key));
      }
      if (kind === 1 || kind === 2 || kind === 4) flags.mayThrow = true;
      if (kind === 4) flags.reentrant = true;
      if (kind === 5) {
        const { proxy, revoke } = Proxy.revocable(target, handler);
        revoke();
        flags.mayThrow = true;
        flags.hostTypeError = true;
        return proxy;
      }
      return new Proxy(target, handler);
    }
    case 8: {
      if (ancestors.length === 0) return leaf();
      flags.mayThrow = true;  // a cycle
      flags.cycle = true;
      const up = ancestors[rng.int(ancestors.length)];
      return up === null ? leaf() : [up];
    }
    case 9: {
      let value = leaf();
      const levels = rng.pick([200, 250, 253, 254, 255, 300]);
      if (levels + ancestors.length >= 250) flags.mayThrow = true;
      flags.deep = true;
      for (let i = 0; i < levels; i++) value = rng.chance(0.5) ? [value] : { k: value };
      return value;
    }
    case 10: return rng.pick([() => new Date(0), () => new Map([[1, 2]]),
      () => new Uint8Array(rng.int(50)), () => Buffer.from('abc'), () => new String('xy'),
      () => new Error('e'), () => /re/g, () => Object.freeze({ f: 1 }), () => new Number(5),
      () => Promise.resolve(), () => new WeakMap(), () => new ArrayBuffer(8)])();
    case 11: {
      const object = fillObject({});
      object[Symbol('hidden')] = child(object);
      Object.defineProperty(object, '__proto__', { value: child(object), enumerable: true });
      return object;
    }
    default: {
      // Plain assignment; "__proto__" sets the prototype, whose properties
      // are inherited and so left out.
      const object = {};
      for (let i = rng.int(4); i > 0; i--) {
        const key = rng.pick(keys);
        const value = child(object);
        if (key !== '__proto__') Object.defineProperty(object, key,
          { value, enumerable: true, configurable: true, writable: true });
        else if (typeof value === 'object' && value !== null) Object.setPrototypeOf(object, value);
      }
      return object;
    }
  }
}

// ------------------------------------------------------------ the child

// Deep equality of two decoded values, keys in the same order, without
// recursion (they may be nested 9999 levels deep). Values of the same
// prototype (so a tuple is no array, a Pid no Port) with the same own
// enumerable properties; Buffers by their bytes, Maps by their entries in
// order; NaN equal to itself and -0 not to 0, as Object.is tells them.
function sameDecoded(a, b) {
  const pending = [[a, b]];
  while (pending.length > 0) {
    const [x, y] = pending.pop();
    if (Object.is(x, y)) continue;
    if (typeof x !== 'object' || typeof y !== 'object' || x === null || y === null ||
      Array.isArray(x) !== Array.isArray(y) ||
      Object.getPrototypeOf(x) !== Object.getPrototypeOf(y)) return false;
    if (ArrayBuffer.isView(x)) {
      if (Buffer.compare(x, y) !== 0) return false;
      continue;
    }
    if (x instanceof Map) {
      if (x.size !== y.size) return false;
      const ours = [...x];
      const theirs = [...y];
      for (let i = 0; i < ours.length; i++) pending.push([ours[i][0], theirs[i][0]], [ours[i][1], theirs[i][1]]);
      continue;
    }
    const keys = Object.keys(x);
    const otherKeys = Object.keys(y);
    if (keys.length !== otherKeys.length) return false;
    for (let i = 0; i < keys.length; i++) {
      if (keys[i] !== otherKeys[i]) return false;
      pending.push([x[keys[i]], y[keys[i]]]);
    }
  }
  return true;
}

function childMain(jobFile) {
  const { decode, encode } = require('..');
  const job = JSON.parse(fs.readFileSync(jobFile, 'utf8'));
  const seeds = job.seeds.map((text) => {
    const bytes = Buffer.from(text, 'base64');
    return { bytes, shape: tryLayout(bytes) };
  });
  const truncations = [];
  for (const [seedIndex, decodes] of job.decodable.entries()) {
    const { shape } = seeds[seedIndex];
    if (!decodes || !shape) continue;
    // Up to the end of the term: bytes after a compressed term that is the
    // whole input are ignored, so cutting those off changes nothing.
    const end = shape.nodes[0].end;
    if (end > 300 || truncations.length > 12000) continue;
    for (let cut = 1; cut < end; cut++) truncations.push([seedIndex, cut]);
  }
  const total = truncations.length + job.count;
  const from = job.from ?? 0;
  const to = Math.min(job.to ?? total, total);
  const problems = [];
  const say = (record) => fs.writeSync(1, `${JSON.stringify(record)}\n`);
  const note = (index, what, input) => {
    if (problems.length < 25) {
      problems.push({ index, what, input: input && input.subarray(0, 4096).toString('hex') });
    }
  };
  // An outcome: a value, or what was thrown.
  const run = (fn) => {
    try { return { value: fn() }; } catch (error) { return { error }; }
  };
  const sameOutcome = (a, b) => ('error' in a
    ? 'error' in b && a.error?.constructor === b.error?.constructor &&
      a.error?.message === b.error?.message
    : 'value' in b && sameDecoded(a.value, b.value));

  const checkDecode = (index, input, options, expectMessages) => {
    // An allocation of exactly the input's size, so that a read past its end
    // is one the sanitizers see.
    const exact = new Uint8Array(input);
    const first = run(() => decode(exact, options));
    // The same bytes inside a larger buffer, with other bytes on both sides:
    // the outcome must not depend on anything outside the view.
    const padded = Buffer.concat([Buffer.from([131, 97, 1]), input, Buffer.from([97, 131, 0, 255])]);
    const second = run(() => decode(padded.subarray(3, 3 + input.length), options));
    if (!sameOutcome(first, second)) {
      note(index, 'outcome depends on bytes outside the input', input);
    }
    if ('error' in first) {
      const problem = decodeErrorProblem(first.error);
      if (problem) note(index, problem, input);
      else if (expectMessages && !expectMessages.includes(first.error.message)) {
        note(index, `expected ${expectMessages.join(' or ')}, got ${first.error.message}`, input);
      }
      return;
    }
    if (expectMessages) note(index, 'a cut-short term decoded', input);
    const again = run(() => encode(first.value));
    if ('error' in again) {
      if (again.error?.message !== 'Reached nesting limit') {
        note(index, `decoded value does not encode: ${again.error}`, input);
      }
    } else if ('error' in run(() => decode(again.value))) {
      note(index, 'decoded value re-encodes to bytes that do not decode', input);
    }
  };

  // Exact mode: a value or an acceptable error, alike for the same bytes
  // anywhere; a value encodes exactly and decodes back to itself.
  const EXACT = { exact: true };
  const checkExact = (index, input, cutShort) => {
    const first = run(() => decode(new Uint8Array(input), EXACT));
    const padded = Buffer.concat([Buffer.from([131, 97, 1]), input, Buffer.from([97, 131, 0, 255])]);
    const second = run(() => decode(padded.subarray(3, 3 + input.length), EXACT));
    if (!sameOutcome(first, second)) {
      note(index, 'exact outcome depends on bytes outside the input', input);
    }
    if ('error' in first) {
      const problem = decodeErrorProblem(first.error, true);
      if (problem) note(index, problem, input);
      return;
    }
    if (cutShort) note(index, 'a cut-short term decoded in exact mode', input);
    const bytes = run(() => encode(first.value, EXACT));
    if ('error' in bytes) {
      if (bytes.error?.message !== 'Reached nesting limit') {
        note(index, `exact value does not encode exactly: ${bytes.error}`, input);
      }
      return;
    }
    const back = run(() => decode(bytes.value, EXACT));
    if ('error' in back) {
      note(index, `exact value encodes to bytes that do not decode: ${back.error}`, input);
    } else if (!sameDecoded(first.value, back.value)) {
      note(index, `exact value comes back another: ${util.inspect(first.value, { depth: 4 }).slice(0, 300)}` +
        ` / ${util.inspect(back.value, { depth: 4 }).slice(0, 300)}`, input);
    }
  };

  const checkEncode = (index, rng) => {
    const flags = { mayThrow: false, hostTypeError: false, reentrant: false, cycle: false, deep: false };
    const value = hostileValue(rng, 4, flags, []);
    const options = rng.chance(0.2) ? { compress: true } : undefined;
    const outcome = run(() => encode(value, options));
    if ('error' in outcome) {
      const { error } = outcome;
      const documented = error instanceof Error && error.constructor === Error &&
        ENCODE_MESSAGES.has(error.message) && !Object.hasOwn(error, 'code');
      // A getter that encodes a value holding the getter's own object
      // starts encodes without end, until the host's stack runs out.
      const hostError = (flags.hostTypeError && error instanceof TypeError &&
        !/^[a-z_]+$/.test(error.message)) || (flags.reentrant && flags.cycle &&
        error instanceof RangeError && error.message === 'Maximum call stack size exceeded');
      // The sanitizers' larger frames can run the host's stack out before
      // a value hundreds of levels deep reaches the nesting limit.
      const sanitizedDepth = SANITIZED && flags.deep && error instanceof RangeError &&
        error.message === 'Maximum call stack size exceeded';
      if (sanitizedDepth) return;
      if (!(error instanceof Planted || documented || hostError)) {
        note(index, `encode threw ${error?.constructor?.name}: ${error?.message ?? error}`);
      } else if (!flags.mayThrow) {
        note(index, `encode of a value without hostile parts threw ${error.message}`);
      }
      return;
    }
    if (!Buffer.isBuffer(outcome.value)) {
      note(index, 'encode returned something other than a Buffer');
      return;
    }
    const back = run(() => decode(outcome.value));
    if ('error' in back) note(index, `encode output does not decode: ${back.error}`, outcome.value);
  };

  const options = [undefined, undefined, { bigintsAsStrings: true }, { bigintsAsStrings: false }];
  for (let index = from; index < to; index++) {
    if (index % 500 === 0) say({ at: index });
    if (index < truncations.length) {
      const [seedIndex, cut] = truncations[index];
      const seed = seeds[seedIndex];
      const input = seed.bytes.subarray(0, cut);
      if (job.trace) say({ trying: index, input: input.toString('hex') });
      checkDecode(index, input, undefined, seed.shape?.compressed
        ? ['BufferSizeMismatch', 'Failed to uncompress'] : ['BufferSizeMismatch']);
      checkExact(index, input, true);
      continue;
    }
    const rng = makeRng(job.seed, index);
    if (index % 10 === 9) {
      if (job.trace) say({ trying: index, input: 'an encode case' });
      checkEncode(index, rng);
      continue;
    }
    const input = mutate(rng, seeds);
    if (job.trace) say({ trying: index, input: input.toString('hex') });
    checkDecode(index, input, rng.pick(options));
    checkExact(index, input, false);
  }
  // The module still works after all of that.
  const after = decode(encode({ list: [1, 'two', 3n ** 50n], ok: true }));
  const healthy = util.isDeepStrictEqual(after, { list: [1, 'two', 3n ** 50n], ok: true });
  say({ done: { cases: to - from, truncations: truncations.length, healthy, problems } });
}

// ------------------------------------------------------------ seeds

function seedTerms() {
  const { encode } = require('..');
  const seeds = [];
  const corpus = path.join(root, 'fuzz', 'corpus');
  if (fs.existsSync(corpus)) {
    for (const name of fs.readdirSync(corpus).sort()) {
      const file = fs.readFileSync(path.join(corpus, name));
      // The term after its two mode bytes (fuzz/decode_fuzzer.cpp); the
      // few seeds past 2 KiB are left out, as nesting edits of those make
      // inputs of megabytes that take most of the run.
      if (file.length > 2 && file.length <= 2050) seeds.push(file.subarray(2));
    }
  }
  let deep = 'leaf';
  for (let i = 0; i < 20; i++) deep = i % 2 ? [deep] : { k: deep };
  const values = [null, true, 0, 255, 256, -1, 2 ** 31, 2 ** 32, 1.5, NaN, -0, 2n ** 64n,
    -(2n ** 300n), '', 'héllo', '\ud800x', [], [1, [2, [3]]], {}, { a: 1, 7: 'x', b: [null] },
    { __proto__: null, toString: 'x' }, JSON.parse('{"__proto__": [1]}'), deep,
    Array.from({ length: 40 }, (_, i) => ({ [`k${i}`]: i % 3 ? i : `v${i}` }))];
  for (const value of values) {
    seeds.push(encode(value), encode(value, { compress: true }));
  }
  const atom = (text) => [119, text.length, ...Buffer.from(text)];
  const node = atom('n@h');
  const floatText = [...Buffer.from('1.50000000000000000000e+00'), 0, 0, 0, 0, 0];
  seeds.push(...[
    [103, ...node, 0, 0, 0, 5, 0, 0, 0, 1, 2],
    [88, ...node, 0, 0, 0, 5, 0, 0, 0, 1, 0, 0, 0, 9],
    [102, ...node, 0, 0, 0, 7, 1],
    [89, ...node, 0, 0, 0, 7, 0, 0, 1, 0],
    [101, ...node, 0, 0, 0, 3, 1],
    [114, 0, 3, ...node, 1, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3],
    [90, 0, 2, ...node, 0, 0, 0, 4, 0, 0, 0, 1, 0, 0, 0, 2],
    [113, 100, 0, 5, ...Buffer.from('lists'), 115, 3, ...Buffer.from('map'), 97, 2],
    [99, ...floatText],
    [104, 3, 100, 0, 3, 0x63, 0x61, 0xe9, 118, 0, 2, 0xc3, 0xa9, 115, 4, ...Buffer.from('true')],
    [105, 0, 0, 0, 2, 107, 0, 3, 1, 2, 3, 106],
    [108, 0, 0, 0, 2, 97, 1, 104, 0, 106],
    [116, 0, 0, 0, 2, 104, 1, 97, 1, 97, 2, 108, 0, 0, 0, 1, 97, 3, 106, 109, 0, 0, 0, 0],
    // A map key that is a map with an own "toString": String() of it throws.
    [116, 0, 0, 0, 1, 116, 0, 0, 0, 1, 109, 0, 0, 0, 8, ...Buffer.from('toString'), 97, 1, 97, 2],
    [108, 0, 0, 0, 1, 97, 1, 97, 2],  // improper
  ].map((body) => Buffer.from([131, ...body])));
  seeds.push(Buffer.from([131, 108, 0, 0, 0, 1, ...compressedTerm(Buffer.from([97, 7])), 106]));
  seeds.push(...erlangTerms());
  const seen = new Set();
  return seeds.filter((s) => {
    const key = s.toString('base64');
    if (seen.has(key)) return false;
    seen.add(key);
    return true;
  });
}

// A few terms made by a real Erlang node, where one is installed
// (test/erlang/seeds.escript, run once per run of the suite:
// test/erlang/corpus.js).
function erlangTerms() {
  let result;
  try {
    result = erlangOutput('seeds.escript', { timeout: 30000 });
  } catch {
    return [];
  }
  if (result.status !== 0) return [];
  return result.stdout.split('\n').filter(Boolean).map((line) => Buffer.from(line, 'base64'));
}

// ------------------------------------------------------------ the parent

function runChild(job, jobFile, timeout) {
  fs.writeFileSync(jobFile, JSON.stringify(job));
  const result = spawnSync(process.execPath, [__filename, '--child', jobFile],
    { cwd: root, encoding: 'utf8', timeout, maxBuffer: 1 << 30, env: process.env });
  const records = result.stdout.split('\n').filter(Boolean).map((line) => JSON.parse(line));
  return { result, records };
}

function parentMain() {
  const { test } = require('node:test');
  const count = Number(process.env.VANTREL_MUTATIONS || 40000);
  const seed = Number(process.env.VANTREL_MUTATION_SEED || 1);
  const only = process.env.VANTREL_MUTATION_ONLY;

  test(`decode and encode survive hostile input (seed ${seed}, ${count} random cases)`,
    { timeout: 3600000 }, () => {
      const { decode } = require('..');
      const seeds = seedTerms();
      assert.ok(seeds.length >= 60, `only ${seeds.length} seed terms`);
      const decodable = seeds.map((s) => { try { decode(s); return true; } catch { return false; } });
      assert.ok(decodable.filter(Boolean).length >= 50);
      const job = { seed, count, seeds: seeds.map((s) => s.toString('base64')), decodable };
      if (only !== undefined) Object.assign(job, { from: Number(only), to: Number(only) + 1 });
      const jobFile = path.join(os.tmpdir(), `vantrel-mutation-${process.pid}.json`);
      try {
        const timeout = Math.max(120000, count * 5);
        const { result, records } = runChild(job, jobFile, timeout);
        const done = records.find((r) => r.done)?.done;
        if (!done) {
          const last = records.filter((r) => 'at' in r).pop()?.at ?? job.from ?? 0;
          const how = result.signal ? `was killed by ${result.signal}` : `exited with ${result.status}`;
          // Run the stretch since the last checkpoint again, case by case, to
          // name the input that brings the child down.
          const replay = runChild({ ...job, from: last, to: last + 500, trace: true }, jobFile,
            timeout);
          const tried = replay.records.filter((r) => 'trying' in r).pop();
          let detail = `somewhere in cases ${last}..${last + 499} (not reproduced alone)`;
          if (tried && !replay.records.some((r) => r.done)) {
            const saved = path.join(os.tmpdir(), `vantrel-mutation-${seed}-${tried.trying}.bin`);
            if (/^[0-9a-f]*$/.test(tried.input)) fs.writeFileSync(saved, Buffer.from(tried.input, 'hex'));
            detail = `at case ${tried.trying} (VANTREL_MUTATION_SEED=${seed} ` +
              `VANTREL_MUTATION_ONLY=${tried.trying}), input ${tried.input.slice(0, 2000)}, ` +
              `saved to ${saved}`;
          }
          assert.fail(`the child ${how} ${detail}\n${result.stderr.slice(-4000)}`);
        }
        assert.equal(done.healthy, true, 'the module misbehaves after the run');
        assert.deepEqual(done.problems, [], `problems:\n${done.problems.map((p) =>
          `case ${p.index}: ${p.what}${p.input ? ` (input ${p.input.slice(0, 400)})` : ''}`)
          .join('\n')}`);
        if (only === undefined) assert.ok(done.cases >= count + done.truncations);
      } finally {
        fs.rmSync(jobFile, { force: true });
      }
    });
}

function reentrancyTest() {
  const { test } = require('node:test');
  const { decode, encode } = require('..');
  const records = (n, tag) => Array.from({ length: n }, (_, i) => ({ id: i, name: `${tag}${i}`, f: i + 0.5 }));

  test('encodes and decodes started by getters and traps in the middle of an encode', () => {
    const big = records(3000, 'big');
    const bigBytes = encode(big);
    const value = {
      before: ['x', 1, 2n ** 80n, { k: 'v' }],
      get middle() {
        return decode(encode(big, { compress: true })).length + decode(bigBytes)[2999].id;
      },
      after: [3.5, 'tail', { name: 'last' }],
    };
    assert.deepStrictEqual(decode(encode(value)), {
      before: ['x', 1, 2n ** 80n, { k: 'v' }], middle: 5999, after: [3.5, 'tail', { name: 'last' }],
    });
    // Two levels: the getter encodes an object whose own getter encodes.
    const inner = { get deeper() { return [...encode(['deepest', 7])]; }, z: 'z' };
    const outer = { a: 'A', get b() { return decode(encode(inner)); }, c: ['C', 'C'] };
    assert.deepStrictEqual(decode(encode(outer, { compress: true })),
      { a: 'A', b: { deeper: [...encode(['deepest', 7])], z: 'z' }, c: ['C', 'C'] });
    const target = { p: 1, q: [2, 'two'] };
    const proxy = new Proxy(target, { get: (t, k) => [k, decode(encode(t[k]))] });
    assert.deepStrictEqual(decode(encode([proxy, proxy])), Array(2).fill({ p: ['p', 1], q: ['q', [2, 'two']] }));
  });

  test("a decode started by a map key's String() in the middle of a decode", () => {
    // #{<<"alpha">> => Records, [1, 2] => Records, <<"omega">> => Records}:
    // the list key is converted once its value is read, by the patched
    // Array.prototype.toString below, which decodes other maps meanwhile.
    const body = (v) => encode(v).subarray(1);
    const list = encode(records(40, 'r'));
    const term = Buffer.concat([Buffer.from([131, 116, 0, 0, 0, 3]), body('alpha'), list.subarray(1),
      Buffer.from([108, 0, 0, 0, 2, 97, 1, 97, 2, 106]), list.subarray(1), body('omega'),
      list.subarray(1)]);
    const innerTerm = encode(records(30, 'inner'));
    const saved = Object.getOwnPropertyDescriptor(Array.prototype, 'toString');
    let decoded;
    try {
      Array.prototype.toString = function () {
        return `${this.join('-')}|${decode(innerTerm).map((r) => r.name).join(',')}`;
      };
      decoded = decode(term);
    } finally {
      Object.defineProperty(Array.prototype, 'toString', saved);
    }
    const innerNames = records(30, 'inner').map((r) => r.name).join(',');
    assert.deepStrictEqual(decoded, {
      alpha: records(40, 'r'), [`1-2|${innerNames}`]: records(40, 'r'), omega: records(40, 'r'),
    });
  });
}

if (process.argv[2] === '--child') {
  childMain(process.argv[3]);
} else {
  parentMain();
  if (!process.env.VANTREL_MUTATION_ONLY) reentrancyTest();
}
