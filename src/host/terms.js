// The values of the terms JavaScript has no value for: atoms, tuples,
// process identifiers, ports, references, funs, bit strings, improper lists
// and floats that are whole numbers. The module compiles this file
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
  const KEY = Symbol.for('vantrel.terms.1'), MAKER_COUNT = 23;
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
  // Frozen, so that no super constructor can be swapped in under them.
  for (const c of [Term, Atom, Tuple, Pid, Port, Reference, ExportFun, LocalFun, BitString, ImproperList, Float]) {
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
  const mapEntries = Map.prototype.entries;
  const mapSize = Reflect.getOwnPropertyDescriptor(Map.prototype, 'size').get;
  const mapIteratorNext = getPrototypeOf(new MapCtor().entries()).next;
  const builtinUtil = typeof process === 'object' && process !== null &&
    typeof process.getBuiltinModule === 'function' ? process.getBuiltinModule('node:util') : null;
  const utilTypes = builtinUtil !== null && typeof builtinUtil === 'object' &&
    builtinUtil.types !== null && typeof builtinUtil.types === 'object' ? builtinUtil.types : {};
  const isMap = typeof utilTypes.isMap === 'function' ? utilTypes.isMap : () => false;
  const isProxy = typeof utilTypes.isProxy === 'function' ? utilTypes.isProxy : () => true;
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
    (...kv) => mapSetAll(new MapCtor(), kv),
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
      ImproperList, Float }),
    freeze(makers),
    tuplePrototype,
  ]);
  seal(kit);
  // Kept for the copies loaded after this one, where nothing can replace it.
  if (found === undefined) defineProperty(globalThis, KEY, { __proto__: null, value: kit });
  return kit;
})
