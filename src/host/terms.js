// The values of the terms JavaScript has no value for: atoms, tuples,
// process identifiers, ports, references, funs, bit strings, improper lists
// and floats that are whole numbers. The module compiles this file
// (embedded at build time) once per environment and calls the function it
// evaluates to; the object it returns holds the public constructors, which
// the module installs on its exports, and the makers the decoder and the
// encoder use (host/terms.h names them).
//
// Every built-in these functions use is taken here, when they are made. An
// instance is told from other objects by a private field its class alone
// gives, which no proxy forwards and no user code can forge; a tuple, an
// array, by its prototype, which the encoder reads only after it has told
// the array is not a proxy.
(function () {
  'use strict';
  const freeze = Object.freeze, getPrototypeOf = Reflect.getPrototypeOf;
  const setPrototypeOf = Reflect.setPrototypeOf, apply = Reflect.apply;
  const isArray = Array.isArray, isInteger = Number.isInteger, is = Object.is;
  const MapCtor = Map, WeakRefCtor = WeakRef, Registry = FinalizationRegistry;
  const mapGet = Map.prototype.get, mapSet = Map.prototype.set, mapDelete = Map.prototype.delete;
  const weakDeref = WeakRef.prototype.deref, registryRegister = FinalizationRegistry.prototype.register;
  const inspect = Symbol.for('nodejs.util.inspect.custom');
  const Uint8 = Uint8Array, charCodeAt = String.prototype.charCodeAt;
  const defineProperty = Reflect.defineProperty;
  const copy = (array) => {
    const out = [];
    for (let i = 0; i < array.length; i++) {
      defineProperty(out, i, { __proto__: null, value: array[i], writable: true, enumerable: true, configurable: true });
    }
    return out;
  };
  const typedLength = Reflect.getOwnPropertyDescriptor(getPrototypeOf(Uint8Array.prototype), 'length').get;
  const builtin = typeof process === 'object' && process !== null &&
    typeof process.getBuiltinModule === 'function' ? process.getBuiltinModule('node:buffer') : null;
  const BufferCtor = builtin !== null && typeof builtin === 'object' ? builtin.Buffer : null;
  const bufferFrom = BufferCtor !== null ? BufferCtor.from : null;

  // Kinds, as the module numbers them (host/terms.h).
  const ATOM = 1, PID = 2, PORT = 3, REFERENCE = 4, EXPORT = 5, LOCAL_FUN = 6,
    BIT_STRING = 7, IMPROPER_LIST = 8, FLOAT = 9;
  const MAX_UINT32 = 4294967295;

  const fail = (message) => { throw new TypeError(message); };
  const uint32 = (what, v) => (isInteger(v) && v >= 0 && v <= MAX_UINT32 ? v : fail(`${what} must be an integer from 0 to 2^32 - 1`));
  const bytesOf = (what, v) => {
    if (!(v instanceof Uint8)) fail(`${what} must be a Buffer or Uint8Array`);
    return bufferFrom !== null ? apply(bufferFrom, BufferCtor, [v]) : new Uint8(v);
  };

  // Every term class but Tuple derives from Term, whose private field is
  // the brand; `kind` says which.
  class Term {
    #kind;
    constructor(kind) { this.#kind = kind; }
    static kindOf(v) { return v !== null && typeof v === 'object' && #kind in v ? v.#kind : 0; }
  }
  const kindOf = Term.kindOf;

  // Atoms are unique per name, so equal atoms are ===; the registry holds
  // them weakly, so atoms no longer used are collected with their entries.
  const atoms = new MapCtor();
  const unused = new Registry((name) => {
    const ref = apply(mapGet, atoms, [name]);
    if (ref !== undefined && apply(weakDeref, ref, []) === undefined) apply(mapDelete, atoms, [name]);
  });
  const making = {};
  class Atom extends Term {
    constructor(name, token) {
      if (token !== making) fail('atoms are made by atom(name)');
      super(ATOM);
      this.name = name;
      freeze(this);
    }
    toString() { return this.name; }
    toJSON() { return this.name; }
    [inspect]() { return `atom(${this.name})`; }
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

  const nodeAtom = (node) => (kindOf(node) === ATOM ? node : fail('a node must be an atom'));

  class Pid extends Term {
    constructor(node, id, serial, creation) {
      super(PID);
      this.node = nodeAtom(node);
      this.id = uint32('id', id);
      this.serial = uint32('serial', serial);
      this.creation = uint32('creation', creation);
      freeze(this);
    }
    equals(o) {
      return kindOf(o) === PID && o.node === this.node && o.id === this.id &&
        o.serial === this.serial && o.creation === this.creation;
    }
  }

  class Port extends Term {
    // An id past 2^32 - 1 (written as V4_PORT_EXT) may be a BigInt.
    constructor(node, id, creation) {
      super(PORT);
      this.node = nodeAtom(node);
      if (typeof id === 'bigint') {
        if (id < 0n || id > 18446744073709551615n) fail('a port id must fit 64 bits');
      } else if (!(isInteger(id) && id >= 0 && id <= Number.MAX_SAFE_INTEGER)) {
        fail('a port id must be a non-negative integer');
      }
      this.id = id;
      this.creation = uint32('creation', creation);
      freeze(this);
    }
    equals(o) {
      return kindOf(o) === PORT && o.node === this.node && o.id == this.id && // eslint-disable-line eqeqeq
        o.creation === this.creation;
    }
  }

  class Reference extends Term {
    // ids: the 32-bit words of the reference, at most five of them.
    constructor(node, creation, ids) {
      super(REFERENCE);
      this.node = nodeAtom(node);
      this.creation = uint32('creation', creation);
      if (!isArray(ids) || ids.length > 5) fail('a reference has at most five id words');
      const words = [];
      for (let i = 0; i < ids.length; i++) words[i] = uint32('an id word', ids[i]);
      this.ids = freeze(words);
      freeze(this);
    }
    equals(o) {
      if (kindOf(o) !== REFERENCE || o.node !== this.node || o.creation !== this.creation ||
        o.ids.length !== this.ids.length) return false;
      for (let i = 0; i < this.ids.length; i++) if (o.ids[i] !== this.ids[i]) return false;
      return true;
    }
  }

  // fun Module:Function/Arity
  class ExportFun extends Term {
    constructor(module, fn, arity) {
      super(EXPORT);
      this.module = kindOf(module) === ATOM ? module : fail('a module must be an atom');
      this.function = kindOf(fn) === ATOM ? fn : fail('a function name must be an atom');
      this.arity = isInteger(arity) && arity >= 0 && arity <= 255 ? arity : fail('an arity is 0 to 255');
      freeze(this);
    }
  }

  // A fun defined in a module, with the values it closed over (free).
  class LocalFun extends Term {
    constructor({ module, arity, uniq, index, oldIndex, oldUniq, pid, free }) {
      super(LOCAL_FUN);
      this.module = kindOf(module) === ATOM ? module : fail('a module must be an atom');
      this.arity = isInteger(arity) && arity >= 0 && arity <= 255 ? arity : fail('an arity is 0 to 255');
      const md5 = bytesOf('uniq', uniq);
      if (apply(typedLength, md5, []) !== 16) fail('uniq must be 16 bytes');
      this.uniq = md5;
      this.index = uint32('index', index);
      this.oldIndex = isInteger(oldIndex) ? oldIndex : fail('oldIndex must be an integer');
      this.oldUniq = isInteger(oldUniq) ? oldUniq : fail('oldUniq must be an integer');
      this.pid = kindOf(pid) === PID ? pid : fail('pid must be a Pid');
      if (!isArray(free)) fail('free must be an array');
      this.free = freeze(copy(free));
      freeze(this);
    }
  }

  // The first bitLength bits of data (8 * (bytes - 1) < bitLength <= 8 * bytes).
  class BitString extends Term {
    constructor(data, bitLength) {
      super(BIT_STRING);
      const bytes = bytesOf('data', data);
      const n = apply(typedLength, bytes, []);
      if (!(isInteger(bitLength) && bitLength > 8 * (n - 1) && bitLength <= 8 * n)) {
        fail('bitLength must be within the last byte of data');
      }
      this.data = bytes;
      this.bitLength = bitLength;
      freeze(this);
    }
  }

  // [a, b | tail]: at least one item, and a tail that is not a list.
  class ImproperList extends Term {
    constructor(items, tail) {
      super(IMPROPER_LIST);
      if (!isArray(items) || items.length === 0) fail('an improper list has at least one item');
      if (isArray(tail) && getPrototypeOf(tail) !== tuplePrototype) fail('the tail of an improper list is not a list');
      this.items = freeze(copy(items));
      this.tail = tail;
      freeze(this);
    }
  }

  // A float whose value is a whole number (JavaScript has one number type;
  // encode writes every whole number as an integer, so floats like 10.0
  // need this to stay floats).
  class Float extends Term {
    constructor(value) {
      super(FLOAT);
      this.value = typeof value === 'number' ? value : fail('a float is a number');
      freeze(this);
    }
    valueOf() { return this.value; }
    toString() {
      const v = this.value;
      if (is(v, -0)) return '-0.0';
      return isInteger(v) && v < 1e21 && v > -1e21 ? `${v}.0` : `${v}`;
    }
    toJSON() { return this.value; }
    [inspect]() { return `float(${this.toString()})`; }
  }

  // Binaries decode to Buffers over a shared block.
  const binary = bufferFrom !== null
    ? (block, offset, length) => apply(bufferFrom, BufferCtor, [block, offset, length])
    : (block, offset, length) => new Uint8(block, offset, length);
  const mapSetAll = (map, kv) => {
    for (let i = 0; i + 1 < kv.length; i += 2) apply(mapSet, map, [kv[i], kv[i + 1]]);
    return map;
  };

  // A list of items then tail, as binary_to_term makes it: no items is the
  // tail itself, and a tail that is a list continues the list.
  function improperOf(tail, items) {
    if (items.length === 0) return tail;
    if (isArray(tail) && getPrototypeOf(tail) !== tuplePrototype) {
      const out = copy(items);
      for (let i = 0; i < tail.length; i++) {
        defineProperty(out, items.length + i, { __proto__: null, value: tail[i], writable: true, enumerable: true, configurable: true });
      }
      return out;
    }
    if (kindOf(tail) === IMPROPER_LIST) {
      const all = copy(items);
      for (let i = 0; i < tail.items.length; i++) {
        defineProperty(all, items.length + i, { __proto__: null, value: tail.items[i], writable: true, enumerable: true, configurable: true });
      }
      return new ImproperList(all, tail.tail);
    }
    return new ImproperList(items, tail);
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
  function describe(v, exact) {
    switch (kindOf(v)) {
      case ATOM: return [ATOM, v.name];
      case PID: return [PID, v.node.name, v.id, v.serial, v.creation];
      case PORT: return [PORT, v.node.name, v.id, v.creation];
      case REFERENCE: {
        const out = [REFERENCE, v.node.name, v.creation];
        for (let i = 0; i < v.ids.length; i++) defineProperty(out, 3 + i, { __proto__: null, value: v.ids[i], writable: true, enumerable: true, configurable: true });
        return out;
      }
      case EXPORT: return [EXPORT, v.module.name, v.function.name, v.arity];
      case LOCAL_FUN: {
        const out = [LOCAL_FUN, v.module.name, v.arity, v.uniq, v.index, v.oldIndex, v.oldUniq, v.pid];
        for (let i = 0; i < v.free.length; i++) defineProperty(out, 8 + i, { __proto__: null, value: v.free[i], writable: true, enumerable: true, configurable: true });
        return out;
      }
      case BIT_STRING: return [BIT_STRING, v.data, v.bitLength];
      case IMPROPER_LIST: {
        const out = [IMPROPER_LIST, v.tail];
        for (let i = 0; i < v.items.length; i++) defineProperty(out, 2 + i, { __proto__: null, value: v.items[i], writable: true, enumerable: true, configurable: true });
        return out;
      }
      case FLOAT: return [FLOAT, v.value];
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

  // The makers, in the order of TermMaker (host/terms.h).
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
    binary,
    (array) => { setPrototypeOf(array, tuplePrototype); return array; },
    improperOf,
    kindOf,
    describe,
    () => new SetCtor(),
    enterPath,
    leavePath,
  ];

  return [
    { atom, tuple, Atom, Tuple, Pid, Port, Reference, ExportFun, LocalFun, BitString,
      ImproperList, Float },
    makers,
    tuplePrototype,
  ];
})
