// The values of the terms JavaScript has no value for: atoms, tuples,
// process identifiers, ports, references, funs, bit strings, improper lists
// floats that are whole numbers, and maps keyed by value. The module compiles this file
// (embedded at build time) once per environment and calls the function it
// evaluates to; the frozen kit it returns holds the public constructors,
// which the module installs on its exports, the makers the decoder and the
// encoder use (host/terms.h names them) and Tuple.prototype.
//
// Every built-in these functions use is taken here, when they are made, and
// the makers call nothing user code can replace: no setter, getter,
// Symbol.hasInstance or species runs while a decode makes its values. An
// instance is told from other objects by a private field only the term
// classes' constructors give, which no proxy forwards and no user code can
// forge; a tuple, an array, by its prototype, which the encoder reads only
// after it has told the array is not a proxy.
//
// isGenuine(value) and seal(value) are the module's: whether the value is
// one seal marked, and the mark (a type tag, host/terms.cpp).
(function (isGenuine, seal) {
  'use strict';
  const freeze = Object.freeze, getPrototypeOf = Reflect.getPrototypeOf;
  const setPrototypeOf = Reflect.setPrototypeOf, apply = Reflect.apply;
  const isArray = Array.isArray, isInteger = Number.isInteger, is = Object.is;
  const MapCtor = Map, WeakRefCtor = WeakRef, Registry = FinalizationRegistry;
  const mapGet = Map.prototype.get, mapSet = Map.prototype.set, mapDelete = Map.prototype.delete;
  const weakDeref = WeakRef.prototype.deref, registryRegister = FinalizationRegistry.prototype.register;
  const inspect = Symbol.for('nodejs.util.inspect.custom');
  const Uint8 = Uint8Array, charCodeAt = String.prototype.charCodeAt;
  const defineProperty = Reflect.defineProperty, ownDescriptor = Reflect.getOwnPropertyDescriptor;
  const hasOwn = Object.hasOwn;
  const define = (target, key, value) => defineProperty(target, key,
    { __proto__: null, value, writable: true, enumerable: true, configurable: true });
  const copy = (array) => {
    const out = [];
    for (let i = 0; i < array.length; i++) define(out, i, array[i]);
    return out;
  };

  // The term values are shared by every copy of the module loaded into this
  // realm (duplicate installs): the first copy leaves them, frozen and
  // tagged by the module's native code, under this key, and the others take
  // them from there, so that atoms, tuples and the other values of one copy
  // are what they are to another. What is found there and not tagged (user
  // code put it there) is left alone: this copy then keeps values of its own.
  // (A kit of another layout takes another key and tag: MAKER_COUNT is
  // checked all the same.)
  const KEY = Symbol.for('vantrel.terms.2'), MAKER_COUNT = 23;
  const found = ownDescriptor(globalThis, KEY);
  if (found !== undefined && hasOwn(found, 'value') && isGenuine(found.value) === true &&
    found.value[1].length === MAKER_COUNT) {
    return found.value;
  }

  // Typed arrays are told and measured by their internal slots, through
  // getters taken here: no instanceof, so no Symbol.hasInstance.
  const typedPrototype = getPrototypeOf(Uint8Array.prototype);
  const typedLength = ownDescriptor(typedPrototype, 'length').get;
  const typedName = ownDescriptor(typedPrototype, Symbol.toStringTag).get;
  const typedSet = typedPrototype.set;
  const isUint8Array = (v) => apply(typedName, v, []) === 'Uint8Array';
  const builtin = typeof process === 'object' && process !== null &&
    typeof process.getBuiltinModule === 'function' ? process.getBuiltinModule('node:buffer') : null;
  const BufferCtor = builtin !== null && typeof builtin === 'object' ? builtin.Buffer : null;
  const usable = typeof BufferCtor === 'function' && typeof BufferCtor.from === 'function' &&
    typeof BufferCtor.alloc === 'function';
  const bufferFrom = usable ? BufferCtor.from : null, bufferAlloc = usable ? BufferCtor.alloc : null;
  // A copy of a Uint8Array's bytes. Buffer.alloc reads nothing user code can
  // replace (Buffer.from(bytes) reads valueOf and length).
  const copyBytes = (v) => {
    const n = apply(typedLength, v, []);
    const out = bufferAlloc !== null ? apply(bufferAlloc, BufferCtor, [n]) : new Uint8(n);
    apply(typedSet, out, [v]);
    return out;
  };
  // A Buffer over part of a block of the decoder's. Buffer.from(block, ...)
  // reads block.byteLength, which user code may redefine on
  // ArrayBuffer.prototype or on the block itself (a decoded Buffer's .buffer):
  // a block is pinned before its first Buffer is made, its byteLength an own
  // accessor of the host's getter that cannot be redefined, so that the
  // lookup runs that getter whatever user code does later.
  const byteLength = ownDescriptor(ArrayBuffer.prototype, 'byteLength').get;
  const pin = (block) => { defineProperty(block, 'byteLength', { __proto__: null, get: byteLength }); };
  const bytesOver = bufferFrom !== null
    ? (block, offset, length) => apply(bufferFrom, BufferCtor, [block, offset, length])
    : (block, offset, length) => new Uint8(block, offset, length);

  // Maps, and what node:util tells of values (both the encoder's describe
  // and TermMap read them).
  const mapEntries = Map.prototype.entries;
  const mapSize = Reflect.getOwnPropertyDescriptor(Map.prototype, 'size').get;
  const mapIteratorNext = getPrototypeOf(new MapCtor().entries()).next;
  const builtinUtil = typeof process === 'object' && process !== null &&
    typeof process.getBuiltinModule === 'function' ? process.getBuiltinModule('node:util') : null;
  const utilTypes = builtinUtil !== null && typeof builtinUtil === 'object' &&
    builtinUtil.types !== null && typeof builtinUtil.types === 'object' ? builtinUtil.types : {};
  const isMap = typeof utilTypes.isMap === 'function' ? utilTypes.isMap : () => false;
  const isProxy = typeof utilTypes.isProxy === 'function' ? utilTypes.isProxy : () => true;

  // Kinds, as the module numbers them (host/terms.h).
  const ATOM = 1, PID = 2, PORT = 3, REFERENCE = 4, EXPORT = 5, LOCAL_FUN = 6,
    BIT_STRING = 7, IMPROPER_LIST = 8, FLOAT = 9;
  const MAX_UINT32 = 4294967295;

  const fail = (message) => { throw new TypeError(message); };
  const uint32 = (what, v) => (isInteger(v) && v >= 0 && v <= MAX_UINT32 ? v : fail(`${what} must be an integer from 0 to 2^32 - 1`));
  const bytesOf = (what, v) => {
    if (!isUint8Array(v)) fail(`${what} must be a Buffer or Uint8Array`);
    return copyBytes(v);
  };

  // Every term class but Tuple derives from Term, whose private fields hold
  // the value's kind and its fields as its constructor checked them (an
  // atom's name, or a frozen array): the brand, which no proxy forwards, and
  // what the encoders write, which no getter, subclass or prototype can
  // change. Term makes nothing without the token only the classes here
  // pass, and the classes are frozen, so no user code can stand in as their
  // super constructor and see it.
  const sealing = {};
  let kindOf, fieldsOf;
  class Term {
    #kind = 0;
    #fields;
    constructor(token, kind, fields) {
      if (token !== sealing) fail('term values are made by their own classes');
      this.#fields = fields;
      this.#kind = kind;
    }
    static {
      kindOf = (v) => (v !== null && typeof v === 'object' && #kind in v ? v.#kind : 0);
      fieldsOf = (v) => v.#fields;  // of a value kindOf tells
    }
  }
  const nameOf = (atom) => fieldsOf(atom);
  // The fields of a value of that kind; undefined for anything else (the
  // classes' methods called on their prototypes, say).
  const fieldsIf = (v, kind) => (kindOf(v) === kind ? fieldsOf(v) : undefined);

  // Atoms are unique per name, so equal atoms are ===; the registry holds
  // them weakly, so atoms no longer used are collected with their entries.
  const atoms = new MapCtor();
  const unused = new Registry((name) => {
    const ref = apply(mapGet, atoms, [name]);
    if (ref !== undefined && apply(weakDeref, ref, []) === undefined) apply(mapDelete, atoms, [name]);
  });
  const making = {};
  // Public fields are defined, never assigned through a setter; then frozen.
  class Atom extends Term {
    name;
    constructor(name, token) {
      if (token !== making || typeof name !== 'string') fail('atoms are made by atom(name)');
      super(sealing, ATOM, name);
      this.name = name;
      freeze(this);
    }
    toString() { return fieldsIf(this, ATOM); }
    toJSON() { return fieldsIf(this, ATOM); }
    [inspect]() { return `atom(${fieldsIf(this, ATOM)})`; }
  }
  // Erlang takes atoms of up to 255 characters.
  function atom(name) {
    if (typeof name !== 'string') fail('an atom name must be a string');
    if (name.length > 255) {
      // Characters: UTF-16 units less the low halves of surrogate pairs.
      let count = 0;
      for (let i = 0; i < name.length; i++) {
        const c = apply(charCodeAt, name, [i]);
        const low = c >= 0xdc00 && c <= 0xdfff;
        const previous = i > 0 ? apply(charCodeAt, name, [i - 1]) : 0;
        if (!(low && previous >= 0xd800 && previous <= 0xdbff)) count++;
      }
      if (count > 255) fail('an atom name has at most 255 characters');
    }
    const ref = apply(mapGet, atoms, [name]);
    let a = ref !== undefined ? apply(weakDeref, ref, []) : undefined;
    if (a === undefined) {
      a = new Atom(name, making);
      apply(mapSet, atoms, [name, new WeakRefCtor(a)]);
      apply(registryRegister, unused, [a, name]);
    }
    return a;
  }

  // A tuple is an array with Tuple.prototype; its methods that make new
  // arrays make plain ones.
  class Tuple extends Array {
    static get [Symbol.species]() { return Array; }
  }
  const tuplePrototype = Tuple.prototype;
  function tuple(...items) { setPrototypeOf(items, tuplePrototype); return items; }

  const atomField = (what, v) => (kindOf(v) === ATOM ? v : fail(`${what} must be an atom`));
  const nodeAtom = (node) => atomField('a node', node);
  const arityOf = (arity) => (isInteger(arity) && arity >= 0 && arity <= 255 ? arity : fail('an arity is 0 to 255'));
  const same = (a, b) => {
    for (let i = 0; i < a.length; i++) if (a[i] !== b[i]) return false;
    return true;
  };

  class Pid extends Term {
    node; id; serial; creation;
    constructor(node, id, serial, creation) {
      const fields = freeze([nodeAtom(node), uint32('id', id), uint32('serial', serial),
        uint32('creation', creation)]);
      super(sealing, PID, fields);
      this.node = fields[0]; this.id = fields[1]; this.serial = fields[2]; this.creation = fields[3];
      freeze(this);
    }
    equals(o) { return kindOf(o) === PID && kindOf(this) === PID && same(fieldsOf(o), fieldsOf(this)); }
  }

  class Port extends Term {
    node; id; creation;
    // An id past 2^32 - 1 (written as V4_PORT_EXT) may be a BigInt.
    constructor(node, id, creation) {
      const at = nodeAtom(node);
      if (typeof id === 'bigint') {
        if (id < 0n || id > 18446744073709551615n) fail('a port id must fit 64 bits');
      } else if (!(isInteger(id) && id >= 0 && id <= Number.MAX_SAFE_INTEGER)) {
        fail('a port id must be a non-negative integer');
      }
      const fields = freeze([at, id, uint32('creation', creation)]);
      super(sealing, PORT, fields);
      this.node = at; this.id = id; this.creation = fields[2];
      freeze(this);
    }
    equals(o) {
      if (kindOf(o) !== PORT || kindOf(this) !== PORT) return false;
      const a = fieldsOf(o), b = fieldsOf(this);
      return a[0] === b[0] && a[1] == b[1] && a[2] === b[2]; // eslint-disable-line eqeqeq
    }
  }

  class Reference extends Term {
    node; creation; ids;
    // ids: the 32-bit words of the reference, at most five of them.
    constructor(node, creation, ids) {
      const at = nodeAtom(node);
      const c = uint32('creation', creation);
      if (!isArray(ids) || ids.length > 5) fail('a reference has at most five id words');
      const words = [];
      for (let i = 0; i < ids.length; i++) define(words, i, uint32('an id word', ids[i]));
      freeze(words);
      super(sealing, REFERENCE, freeze([at, c, words]));
      this.node = at; this.creation = c; this.ids = words;
      freeze(this);
    }
    equals(o) {
      if (kindOf(o) !== REFERENCE || kindOf(this) !== REFERENCE) return false;
      const a = fieldsOf(o), b = fieldsOf(this);
      return a[0] === b[0] && a[1] === b[1] && a[2].length === b[2].length && same(a[2], b[2]);
    }
  }

  // fun Module:Function/Arity
  class ExportFun extends Term {
    module; function; arity;
    constructor(module, fn, arity) {
      const fields = freeze([atomField('a module', module), atomField('a function name', fn),
        arityOf(arity)]);
      super(sealing, EXPORT, fields);
      this.module = fields[0]; this.function = fields[1]; this.arity = fields[2];
      freeze(this);
    }
  }

  // A fun defined in a module, with the values it closed over (free).
  class LocalFun extends Term {
    module; arity; uniq; index; oldIndex; oldUniq; pid; free;
    constructor({ module, arity, uniq, index, oldIndex, oldUniq, pid, free }) {
      const m = atomField('a module', module), a = arityOf(arity);
      const md5 = bytesOf('uniq', uniq);
      if (apply(typedLength, md5, []) !== 16) fail('uniq must be 16 bytes');
      const i = uint32('index', index);
      const oi = isInteger(oldIndex) ? oldIndex : fail('oldIndex must be an integer');
      const ou = isInteger(oldUniq) ? oldUniq : fail('oldUniq must be an integer');
      const p = kindOf(pid) === PID ? pid : fail('pid must be a Pid');
      if (!isArray(free)) fail('free must be an array');
      const values = freeze(copy(free));
      super(sealing, LOCAL_FUN, freeze([m, a, md5, i, oi, ou, p, values]));
      this.module = m; this.arity = a; this.uniq = md5; this.index = i;
      this.oldIndex = oi; this.oldUniq = ou; this.pid = p; this.free = values;
      freeze(this);
    }
  }

  // The first bitLength bits of data (8 * (bytes - 1) < bitLength <= 8 * bytes).
  class BitString extends Term {
    data; bitLength;
    constructor(data, bitLength) {
      const bytes = bytesOf('data', data);
      const n = apply(typedLength, bytes, []);
      if (!(isInteger(bitLength) && bitLength > 8 * (n - 1) && bitLength <= 8 * n)) {
        fail('bitLength must be within the last byte of data');
      }
      super(sealing, BIT_STRING, freeze([bytes, bitLength]));
      this.data = bytes; this.bitLength = bitLength;
      freeze(this);
    }
  }

  // [a, b | tail]: at least one item, and a tail that is not a list.
  class ImproperList extends Term {
    items; tail;
    constructor(items, tail) {
      if (!isArray(items) || items.length === 0) fail('an improper list has at least one item');
      if (isArray(tail) && getPrototypeOf(tail) !== tuplePrototype) fail('the tail of an improper list is not a list');
      const values = freeze(copy(items));
      super(sealing, IMPROPER_LIST, freeze([values, tail]));
      this.items = values; this.tail = tail;
      freeze(this);
    }
  }

  // A float whose value is a whole number (JavaScript has one number type;
  // encode writes every whole number as an integer, so floats like 10.0
  // need this to stay floats).
  class Float extends Term {
    value;
    constructor(value) {
      if (typeof value !== 'number') fail('a float is a number');
      super(sealing, FLOAT, value);
      this.value = value;
      freeze(this);
    }
    valueOf() { return fieldsIf(this, FLOAT); }
    toString() {
      const v = fieldsIf(this, FLOAT);
      if (is(v, -0)) return '-0.0';
      return isInteger(v) && v < 1e21 && v > -1e21 ? `${v}.0` : `${v}`;
    }
    toJSON() { return fieldsIf(this, FLOAT); }
    [inspect]() { return `float(${this.toString()})`; }
  }
  // ------------------------------------------------------------ TermMap

  // A Map whose keys are found by the term they are (=:=), not by identity:
  // two tuples of the same items are one key, 1 and 1.0 are two. Each key
  // stands in an index for a JavaScript value that is the same for equal
  // terms: the key itself where that is so already (atoms, which are unique;
  // integers; binaries, as their text when it is UTF-8), and a text of its
  // structure otherwise. The entries themselves are the Map's own, so that
  // iteration, size and forEach are Map's. A map the decoder makes has no
  // index yet: the first lookup builds it, so a decode pays nothing for it.
  const BigIntCtor = BigInt, NumberCtor = Number, MAX_SAFE = Number.MAX_SAFE_INTEGER;
  const fromCharCode = String.fromCharCode, ownKeys = Reflect.ownKeys;
  const arraySort = Array.prototype.sort;
  const mapClear = Map.prototype.clear, mapHas = Map.prototype.has;
  const mapKeys = Map.prototype.keys;
  const builtinBuffer = builtin !== null && typeof builtin === 'object' ? builtin : {};
  const Decoder = builtinUtil !== null && typeof builtinUtil === 'object' &&
    typeof builtinUtil.TextDecoder === 'function' ? builtinUtil.TextDecoder : TextDecoder;
  const utf8Decoder = new Decoder('utf-8', { fatal: true, ignoreBOM: true });
  const utf8Decode = Decoder.prototype.decode;
  const isValidUtf8 = typeof builtinBuffer.isUtf8 === 'function' ? builtinBuffer.isUtf8 : null;
  // A binary's text when it is UTF-8, else undefined.
  const textOf = (bytes) => {
    if (isValidUtf8 !== null) return isValidUtf8(bytes) ? apply(utf8Decode, utf8Decoder, [bytes]) : undefined;
    try { return apply(utf8Decode, utf8Decoder, [bytes]); } catch { return undefined; }
  };
  const MISSING = {}, NO_TERM = {};
  // Deeper keys are refused by a lookup, before the stack runs out.
  const MAX_KEY_DEPTH = 1000;

  // bytes as one character each, the last byte's bits past `bits` cleared.
  function latin1(bytes, bits) {
    const n = apply(typedLength, bytes, []);
    let out = '';
    for (let from = 0; from < n; from += 4096) {
      const codes = [];
      for (let i = from; i < n && i < from + 4096; i++) define(codes, i - from, bytes[i]);
      if (bits % 8 !== 0 && from + codes.length === n) codes[codes.length - 1] &= (0xff << (8 - bits % 8)) & 0xff;
      out += apply(fromCharCode, null, codes);
    }
    return out;
  }

  // A whole number as its decimal digits (past 2^53, its exact value's).
  const integerText = (v) => (typeof v === 'number' && (v > MAX_SAFE || v < -MAX_SAFE) ? `${BigIntCtor(v)}` : `${v}`);
  const isWhole = (v) => isInteger(v) && !is(v, -0);
  const atomPiece = (name) => `a${name.length}:${name}`;
  const binaryPiece = (text) => `b${text.length}:${text}`;

  // The stand-in of a key that is its own: undefined for the rest.
  function plainStandIn(v) {
    switch (typeof v) {
      case 'string': return v;
      case 'number':
        if (!isWhole(v)) return undefined;
        return v > MAX_SAFE || v < -MAX_SAFE ? BigIntCtor(v) : v;
      case 'bigint': return v >= -MAX_SAFE && v <= MAX_SAFE ? NumberCtor(v) : v;
      case 'boolean': return atom(v ? 'true' : 'false');
      case 'undefined': return atom('nil');
      case 'object': {
        if (v === null) return atom('nil');
        if (isArray(v)) return undefined;
        const kind = kindOf(v);
        if (kind === ATOM) return v;
        if (kind === BIT_STRING && fieldsOf(v)[1] % 8 === 0) return textOf(fieldsOf(v)[0]);
        if (kind === 0 && !isProxy(v) && isUint8Array(v)) return textOf(v);
        return undefined;
      }
      default: return undefined;
    }
  }

  // The text of a key's structure, or NO_TERM for a value no term is. Every
  // piece says where it ends, so that two different terms never make one
  // text.
  function shapeOf(v, depth) {
    if (depth > MAX_KEY_DEPTH) throw new RangeError('a TermMap key nests more than 1000 levels deep (a cycle?)');
    switch (typeof v) {
      case 'string': return binaryPiece(v);
      case 'number': return isWhole(v) ? `i${integerText(v)};` : `f${is(v, -0) ? '-0' : `${v}`};`;
      case 'bigint': return `i${v};`;
      case 'boolean': return atomPiece(v ? 'true' : 'false');
      case 'undefined': return atomPiece('nil');
      case 'object': return v === null ? atomPiece('nil') : objectShape(v, depth);
      default: return NO_TERM;
    }
  }

  // The shapes of items one after the other, or NO_TERM.
  function itemsShape(items, depth) {
    let text = '';
    for (let i = 0; i < items.length; i++) {
      const item = shapeOf(items[i], depth + 1);
      if (item === NO_TERM) return NO_TERM;
      text += item;
    }
    return text;
  }

  function objectShape(v, depth) {
    if (isArray(v)) {
      if (getPrototypeOf(v) !== tuplePrototype) return listShape(v, undefined, depth);
      const items = itemsShape(v, depth);
      return items === NO_TERM ? NO_TERM : `t${v.length}(${items})`;
    }
    const kind = kindOf(v);
    if (kind !== 0) return termShape(v, kind, depth);
    if (isProxy(v)) return NO_TERM;
    if (isUint8Array(v)) {
      const text = textOf(v);
      return text !== undefined ? binaryPiece(text) : `x${apply(typedLength, v, [])}:${latin1(v, 0)}`;
    }
    if (isMap(v)) return mapShape(v, depth);
    if (typeof v === 'function') return NO_TERM;
    // Any other object is a map of its own string-keyed properties, its
    // keys atoms.
    const keys = ownKeys(v), pairs = [];
    for (let i = 0; i < keys.length; i++) {
      if (typeof keys[i] !== 'string') continue;
      const value = shapeOf(v[keys[i]], depth + 1);
      if (value === NO_TERM) return NO_TERM;
      define(pairs, pairs.length, [atomPiece(keys[i]), value]);
    }
    return pairsShape(pairs);
  }

  function mapShape(map, depth) {
    const pairs = [];
    const count = apply(mapSize, map, []);
    const it = apply(mapEntries, map, []);
    for (let i = 0; i < count; i++) {
      const entry = apply(mapIteratorNext, it, []).value;
      const k = shapeOf(entry[0], depth + 1), value = shapeOf(entry[1], depth + 1);
      if (k === NO_TERM || value === NO_TERM) return NO_TERM;
      define(pairs, i, [k, value]);
    }
    return pairsShape(pairs);
  }

  // A map's pairs in the order of their keys' texts: the same map whatever
  // order its keys were put in.
  function pairsShape(pairs) {
    apply(arraySort, pairs, [(a, b) => (a[0] < b[0] ? -1 : a[0] > b[0] ? 1 : 0)]);
    let text = `m${pairs.length}(`;
    for (let i = 0; i < pairs.length; i++) text += pairs[i][0] + pairs[i][1];
    return `${text})`;
  }

  // A list as its items, whatever cells they came in, then its tail.
  function listShape(items, tail, depth) {
    if (items.length === 0 && tail === undefined) return 'n';
    let text = 'l', rest = tail;
    for (;;) {
      const more = itemsShape(items, depth);
      if (more === NO_TERM) return NO_TERM;
      text += more;
      if (kindOf(rest) !== IMPROPER_LIST) break;
      const f = fieldsOf(rest);
      items = f[0]; rest = f[1];
    }
    if (rest === undefined) return `${text}|n`;
    const end = shapeOf(rest, depth + 1);
    return end === NO_TERM ? NO_TERM : `${text}|${end}`;
  }

  function termShape(v, kind, depth) {
    const f = fieldsOf(v);
    switch (kind) {
      case ATOM: return atomPiece(f);
      case FLOAT: return `f${is(f, -0) ? '-0' : `${f}`};`;
      case PID: return `P${atomPiece(nameOf(f[0]))}${f[1]}.${f[2]}.${f[3]};`;
      case PORT: return `O${atomPiece(nameOf(f[0]))}${f[1]}.${f[2]};`;
      case REFERENCE: {
        let ids = '';
        for (let i = 0; i < f[2].length; i++) ids += `.${f[2][i]}`;
        return `R${atomPiece(nameOf(f[0]))}${f[1]}.${f[2].length}${ids};`;
      }
      case EXPORT: return `E${atomPiece(nameOf(f[0]))}${atomPiece(nameOf(f[1]))}${f[2]};`;
      case LOCAL_FUN: {
        const free = itemsShape(f[7], depth);
        if (free === NO_TERM) return NO_TERM;
        return `F${atomPiece(nameOf(f[0]))}${f[1]};${latin1(f[2], 0)}${f[3]}.${f[4]}.${f[5]};` +
          `${termShape(f[6], PID, depth)}${f[7].length}(${free})`;
      }
      case BIT_STRING:
        return f[1] % 8 === 0 ? shapeOf(f[0], depth) : `B${f[1]}:${latin1(f[0], f[1])}`;
      case IMPROPER_LIST: return listShape(f[0], f[1], depth);
    }
    return NO_TERM;
  }

  // A key's stand-in in one of the two indexes (byShape set when it is a
  // text of structure), or NO_TERM.
  let byShape = false;
  function standIn(key) {
    const plain = plainStandIn(key);
    if (plain !== undefined) { byShape = false; return plain; }
    const text = shapeOf(key, 0);
    byShape = true;  // (after: a getter the shape ran may have looked up a key too)
    return text;
  }

  // A held key's stand-in, NO_TERM (byShape set) for one too deep to have
  // one: the map's other keys are still found.
  const RangeErrorCtor = RangeError;
  function standInOrSelf(key) {
    try {
      return standIn(key);
    } catch (error) {
      if (!(error instanceof RangeErrorCtor)) throw error;
      byShape = true;
      return NO_TERM;
    }
  }

  class TermMap extends MapCtor {
    // stand-in => the key as the Map holds it, for plain and structured keys
    #plain = null;
    #shaped = null;

    constructor(entries) {
      super();
      if (entries !== undefined && entries !== null) {
        for (const entry of entries) this.set(entry[0], entry[1]);
      }
    }

    get(key) {
      const at = this.#find(key);
      return at === MISSING ? undefined : apply(mapGet, this, [at]);
    }

    has(key) { return this.#find(key) !== MISSING; }

    set(key, value) {
      this.#sync();
      const s = standIn(key);
      if (s === NO_TERM) fail('a TermMap key must be a term');
      const index = byShape ? this.#shaped : this.#plain;
      let stored = key;
      if (apply(mapHas, index, [s])) stored = apply(mapGet, index, [s]);
      else apply(mapSet, index, [s, key]);
      apply(mapSet, this, [stored, value]);
      return this;
    }

    delete(key) {
      this.#sync();
      const s = standIn(key);
      if (s === NO_TERM) return false;
      const index = byShape ? this.#shaped : this.#plain;
      if (!apply(mapHas, index, [s])) return false;
      const stored = apply(mapGet, index, [s]);
      apply(mapDelete, index, [s]);
      return apply(mapDelete, this, [stored]);
    }

    clear() {
      apply(mapClear, this, []);
      this.#plain = null;
      this.#shaped = null;
    }

    // The key as the Map holds it, or MISSING.
    #find(key) {
      this.#sync();
      const at = this.#lookup(key);
      // An index the Map's own methods changed the entries behind, the size
      // kept, finds a key the Map no longer holds or misses one it holds:
      // built again, it answers.
      const stale = at === MISSING ? apply(mapHas, this, [key]) : !apply(mapHas, this, [at]);
      if (!stale) return at;
      this.#plain = null;
      this.#sync();
      return this.#lookup(key);
    }

    #lookup(key) {
      const s = standIn(key);
      if (s === NO_TERM) return MISSING;
      const index = byShape ? this.#shaped : this.#plain;
      const at = apply(mapGet, index, [s]);
      // (one lookup, but for a key held as undefined)
      return at !== undefined || apply(mapHas, index, [s]) ? at : MISSING;
    }

    // The index, built again when it does not hold as many keys as the Map
    // (a decoded map, or one changed through Map.prototype's own methods).
    // Of keys that are one term the first stays, with the last one's value,
    // as when they are set one after the other.
    #sync() {
      const size = apply(mapSize, this, []);
      if (this.#plain !== null && apply(mapSize, this.#plain, []) + apply(mapSize, this.#shaped, []) === size) return;
      const plain = new MapCtor(), shaped = new MapCtor();
      const keys = [];
      const it = apply(mapKeys, this, []);
      for (let i = 0; i < size; i++) define(keys, i, apply(mapIteratorNext, it, []).value);
      for (let i = 0; i < keys.length; i++) {
        const s = standInOrSelf(keys[i]);
        const index = byShape ? shaped : plain;
        // (a key that no term is, put in through Map.prototype.set, or one
        // too deep to look up: by identity)
        const at = s === NO_TERM ? keys[i] : s;
        if (apply(mapHas, index, [at])) {
          const earlier = apply(mapGet, index, [at]);
          const value = apply(mapGet, this, [keys[i]]);
          apply(mapDelete, this, [keys[i]]);
          apply(mapSet, this, [earlier, value]);
        } else {
          apply(mapSet, index, [at, keys[i]]);
        }
      }
      this.#plain = plain;
      this.#shaped = shaped;
    }
  }

  // Frozen, so that no super constructor can be swapped in under them.
  for (const c of [Term, Atom, Tuple, Pid, Port, Reference, ExportFun, LocalFun, BitString, ImproperList, Float, TermMap]) {
    freeze(c);
  }

  // Binaries decode to Buffers over a shared block.
  const mapSetAll = (map, kv) => {
    for (let i = 0; i + 1 < kv.length; i += 2) apply(mapSet, map, [kv[i], kv[i + 1]]);
    return map;
  };

  // A list of items then tail, as binary_to_term makes it: no items is the
  // tail itself, and a tail that is a list continues the list. (The decoder
  // reads list and compressed tails into the list itself, so a tail here
  // is a leaf: a STRING_EXT's numbers at most.)
  function improperOf(tail, items) {
    if (items.length === 0) return tail;
    if (isArray(tail) && getPrototypeOf(tail) !== tuplePrototype) return appendTo(copy(items), tail);
    if (kindOf(tail) === IMPROPER_LIST) {
      const f = fieldsOf(tail);
      return new ImproperList(appendTo(copy(items), f[0]), f[1]);
    }
    return new ImproperList(items, tail);
  }
  function appendTo(out, more) {
    const n = out.length;
    for (let i = 0; i < more.length; i++) define(out, n + i, more[i]);
    return out;
  }

  // For the encoder that goes value by value: what a value is, as an array
  // of its kind and fields (the names of atoms as strings), or null for a
  // value of no kind of its own. Tuples are [TUPLE] (their items are read
  // as an array's); in exact mode, Maps are [MAP, key, value, ...] as they
  // are now.
  const TUPLE = 10, MAP = 11;
  // Fields are read from the sealed copy the constructor checked.
  function describe(v, exact) {
    const kind = kindOf(v);
    const f = kind !== 0 ? fieldsOf(v) : null;
    switch (kind) {
      case ATOM: case FLOAT: return [kind, f];
      case PID: return [PID, nameOf(f[0]), f[1], f[2], f[3]];
      case PORT: return [PORT, nameOf(f[0]), f[1], f[2]];
      case REFERENCE: return appendTo([REFERENCE, nameOf(f[0]), f[1]], f[2]);
      case EXPORT: return [EXPORT, nameOf(f[0]), nameOf(f[1]), f[2]];
      case LOCAL_FUN: return appendTo([LOCAL_FUN, nameOf(f[0]), f[1], f[2], f[3], f[4], f[5], f[6]], f[7]);
      case BIT_STRING: return [BIT_STRING, f[0], f[1]];
      case IMPROPER_LIST: return appendTo([IMPROPER_LIST, f[1]], f[0]);
    }
    // (A proxy is no tuple or Map, and its traps must not run here.)
    if (isProxy(v)) return null;
    if (isArray(v)) return getPrototypeOf(v) === tuplePrototype ? [TUPLE] : null;
    if (exact === true && isMap(v)) {
      const out = [MAP];
      const count = apply(mapSize, v, []);
      const it = apply(mapEntries, v, []);
      for (let i = 0; i < count; i++) {
        const entry = apply(mapIteratorNext, it, []).value;
        defineProperty(out, 1 + 2 * i, { __proto__: null, value: entry[0], writable: true, enumerable: true, configurable: true });
        defineProperty(out, 2 + 2 * i, { __proto__: null, value: entry[1], writable: true, enumerable: true, configurable: true });
      }
      return out;
    }
    return null;
  }

  // The containers open on an encode's path below the levels it recurses
  // through (both encoders recurse, or stack their frames, through 255
  // levels before they keep a path): a container met again on its own
  // path is a cycle. Each encode that goes that deep makes its own path.
  // enterPath answers PATH_OK, PATH_CYCLE, PATH_TOO_DEEP (a set holds
  // 2^24 values, so containers nest at most 2^24 levels) or PATH_HEAP (the
  // heap would be three quarters full once the path and the walk's frames
  // grow again, each by copying itself into a block half as large again or
  // twice as large, about PATH_GROWTH bytes a container together: past its
  // limit the host stops the process); host/terms.h's PathEntry numbers
  // them.
  const SetCtor = Set, setHas = Set.prototype.has, setAdd = Set.prototype.add;
  const setDelete = Set.prototype.delete;
  const setSize = Reflect.getOwnPropertyDescriptor(Set.prototype, 'size').get;
  const builtinV8 = typeof process === 'object' && process !== null &&
    typeof process.getBuiltinModule === 'function' ? process.getBuiltinModule('node:v8') : null;
  const heapStatistics = builtinV8 !== null && typeof builtinV8 === 'object' &&
    typeof builtinV8.getHeapStatistics === 'function' ? builtinV8.getHeapStatistics : null;
  const PATH_OK = 0, PATH_CYCLE = 1, PATH_TOO_DEEP = 2, PATH_HEAP = 3;
  const MAX_PATH = 2 ** 24 - 255, HEAP_CHECK_EVERY = 4096, PATH_GROWTH = 64;
  function heapNearlyFull(size) {
    if (heapStatistics === null) return false;
    const stats = heapStatistics();
    return stats.used_heap_size + PATH_GROWTH * size > 0.75 * stats.heap_size_limit;
  }
  function enterPath(path, v) {
    if (apply(setHas, path, [v])) return PATH_CYCLE;
    const size = apply(setSize, path, []);
    if (size >= MAX_PATH) return PATH_TOO_DEEP;
    if (size % HEAP_CHECK_EVERY === HEAP_CHECK_EVERY - 1 && heapNearlyFull(size)) return PATH_HEAP;
    apply(setAdd, path, [v]);
    return PATH_OK;
  }
  function leavePath(path, v) { apply(setDelete, path, [v]); }

  // The makers, in the order of TermMaker (host/terms.h). Every one that
  // makes a term value goes through its class's checks: the makers are
  // reachable by user code (below), and must not be a way around them.
  const makers = [
    atom,
    tuple,
    (node, id, serial, creation) => new Pid(node, id, serial, creation),
    (node, id, creation) => new Port(node, id, creation),
    (node, creation, ...ids) => new Reference(node, creation, ids),
    (module, fn, arity) => new ExportFun(module, fn, arity),
    (module, arity, uniq, index, oldIndex, oldUniq, pid, ...free) =>
      new LocalFun({ module, arity, uniq, index, oldIndex, oldUniq, pid, free }),
    (data, bitLength) => new BitString(data, bitLength),
    (tail, ...items) => new ImproperList(items, tail),
    (value) => new Float(value),
    (...kv) => mapSetAll(new TermMap(), kv),
    (map, ...kv) => { mapSetAll(map, kv); },
    bytesOver,
    (array) => { setPrototypeOf(array, tuplePrototype); return array; },
    improperOf,
    kindOf,
    describe,
    () => new SetCtor(),
    enterPath,
    leavePath,
    fieldsOf,
    pin,
    // place[0]: offset * 4096 + length (a Uint32Array of the module's, so
    // the read runs no user code).
    bufferFrom !== null
      ? (block, place) => { const at = place[0]; return apply(bufferFrom, BufferCtor, [block, at >>> 12, at & 4095]); }
      : (block, place) => { const at = place[0]; return new Uint8(block, at >>> 12, at & 4095); },
  ];

  const kit = freeze([
    freeze({ atom, tuple, Atom, Tuple, Pid, Port, Reference, ExportFun, LocalFun, BitString,
      ImproperList, Float, TermMap }),
    freeze(makers),
    tuplePrototype,
  ]);
  seal(kit);
  // Kept for the copies loaded after this one, where nothing can replace it.
  if (found === undefined) defineProperty(globalThis, KEY, { __proto__: null, value: kit });
  return kit;
})
