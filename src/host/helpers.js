// The module's JavaScript helpers, made once per environment: the module
// compiles this file (embedded at build time) and calls the function it
// evaluates to with the tape's header, its three arrays and the native grow
// function; the array it returns holds the helpers in the order of Helper
// (host/helpers.h).
//
// Every function the helpers call is taken when they are made, so user code
// that replaces a global or a prototype method later changes nothing. Values
// they build get their elements by definition, never through a setter an
// ancestor may hold: an array made by rest parameters is defined, and an
// index store into a fresh array is a definition exactly when no prototype
// of it holds an index key, which prototypesClean tells (the module asks
// once per call, and again after running user code). Their containers are
// objects without a prototype, and they read no typed array's length.
//
// walk visits a value exactly as the value-by-value encoder does: the same
// typeof classes (externals and proxies told apart with util.types, as the
// host's own checks tell them), arrays by length then element, objects by
// their own string keys (array-index keys as numbers, as the host lists
// them) then key, value, key, value; each property is read only
// after everything before it was written, and the walk stops at the first
// value that cannot be written, so getters run the same times in the same
// order and an error comes from the same place.
(function (header, codesArray, numbersArray, lengthsArray, grow, terms) {
  'use strict';
  const getPrototypeOf = Reflect.getPrototypeOf, defineProperty = Reflect.defineProperty;
  const ownNames = Object.getOwnPropertyNames, isArray = Array.isArray, ArrayCtor = Array;
  const arrayPrototype = getPrototypeOf([]), objectPrototype = getPrototypeOf({});
  // The walk needs the host's own tests for proxies and externals; without
  // them there is no walk and encode goes value by value.
  const builtin = typeof process === 'object' && process !== null &&
    typeof process.getBuiltinModule === 'function' ? process.getBuiltinModule('node:util') : null;
  const types = builtin !== null && typeof builtin === 'object' ? builtin.types : null;
  const usable = types !== null && typeof types === 'object' &&
    typeof types.isProxy === 'function' && typeof types.isExternal === 'function';
  const isProxy = usable && types.isProxy, isExternal = usable && types.isExternal;
  // The term values' brand test and Tuple.prototype (host/terms.js), and
  // what exact mode tells Buffers and Maps by.
  const kindOf = terms !== null && typeof terms === 'object' && typeof terms.kindOf === 'function'
    ? terms.kindOf : () => 0;
  const tuplePrototype = terms !== null && typeof terms === 'object' ? terms.tuplePrototype : undefined;
  const isUint8Array = usable && typeof types.isUint8Array === 'function' ? types.isUint8Array : () => false;
  const isMap = usable && typeof types.isMap === 'function' ? types.isMap : () => false;
  const mapEntries = Map.prototype.entries, mapSize = Reflect.getOwnPropertyDescriptor(Map.prototype, 'size').get;
  const mapIteratorNext = getPrototypeOf(new Map().entries()).next;
  const apply = Reflect.apply;
  const v8 = typeof process === 'object' && process !== null &&
    typeof process.getBuiltinModule === 'function' ? process.getBuiltinModule('node:v8') : null;
  const heapStatistics = v8 !== null && typeof v8 === 'object' &&
    typeof v8.getHeapStatistics === 'function' ? v8.getHeapStatistics : null;

  // Array.prototype is an array, so it holds an index key exactly when its
  // length is not 0; an object lists its index keys before all others.
  function prototypesClean() {
    if (getPrototypeOf(arrayPrototype) !== objectPrototype || arrayPrototype.length !== 0) {
      return false;
    }
    const names = ownNames(objectPrototype);
    if (names.length === 0) return true;
    const first = names[0];
    return typeof first === 'string' && !(first[0] >= '0' && first[0] <= '9');
  }
  // The part of the heap in use (the host stops the process when its heap
  // is nearly full and collecting frees too little).
  function heapUse() {
    if (heapStatistics === null) return 0;
    const stats = heapStatistics();
    return stats.used_heap_size / stats.heap_size_limit;
  }
  function define(target, index, value) {
    defineProperty(target, index,
      { __proto__: null, value, writable: true, enumerable: true, configurable: true });
  }
  function fill(target, offset, clean, ...items) {
    const count = items.length;
    if (clean === true) for (let i = 0; i < count; i++) target[offset + i] = items[i];
    else for (let i = 0; i < count; i++) define(target, offset + i, items[i]);
  }
  function fromTyped(typed, count, clean) {
    if (clean === true) {
      const out = new ArrayCtor(count);
      for (let i = 0; i < count; i++) out[i] = typed[i];
      return out;
    }
    const out = [];
    for (let i = 0; i < count; i++) define(out, i, typed[i]);
    return out;
  }

  // The tape. Its arrays are grown by the module, which doubles them and
  // writes their new capacities into the header.
  let codes = codesArray, numbers = numbersArray, lengths = lengthsArray;
  let codesCap = header[3], numbersCap = header[4], lengthsCap = header[5];
  const bigints = { __proto__: null }, strings = { __proto__: null }, buffers = { __proto__: null };
  let c = 0, n = 0, l = 0, b = 0, r = 0, u = 0, text = '', exact = false;
  // Strings this long, or that would make the run's text too long for one
  // host string, are handed over one by one instead of joined.
  const LONG = 4096, MAX_TEXT = 1 << 27;

  function code(x) {
    if (c === codesCap) { codes = grow(0); codesCap = header[3]; }
    codes[c++] = x;
  }
  function number(x) {
    if (n === numbersCap) { numbers = grow(1); numbersCap = header[4]; }
    numbers[n++] = x;
  }
  function length(x) {
    if (l === lengthsCap) { lengths = grow(2); lengthsCap = header[5]; }
    lengths[l++] = x;
  }
  function string(v) {
    if (v.length > LONG || text.length + v.length > MAX_TEXT) { code(14); strings[r++] = v; }
    else { code(5); length(v.length); text += v; }
  }

  // The canonical text of an array index (0 to 2**32 - 2) as that number.
  function indexKey(k) {
    const first = k[0];
    if (!(first >= '0' && first <= '9')) return -1;
    const i = +k;
    return (i >>> 0) === i && i !== 4294967295 && '' + i === k ? i : -1;
  }

  // An atom: its name, in the text.
  function atomCode(name) { code(15); length(name.length); text += name; }

  function value(v, budget) {
    if (budget <= 1) { code(10); return false; }
    switch (typeof v) {
      case 'undefined': code(1); return true;
      case 'boolean': code(v ? 2 : 3); return true;
      case 'number': code(4); number(v); return true;
      case 'string': string(v); return true;
      case 'bigint': code(6); bigints[b++] = v; return true;
      case 'symbol': code(11); return false;
      case 'function': code(12); return false;
    }
    if (v === null) { code(1); return true; }
    // A proxy is never an array to the host; Array.isArray says it is when
    // its target is, and throws for a revoked one, whose keys then throw.
    let array;
    try { array = isArray(v); } catch { array = false; }
    if (array && !isProxy(v)) {
      if (getPrototypeOf(v) === tuplePrototype) return tuple(v, budget - 1);
      return list(v, budget - 1);
    }
    // The term values' brand: no proxy forwards it, no trap runs for it.
    const kind = kindOf(v);
    if (kind !== 0) return term(v, kind, budget - 1);
    if (exact) {
      if (isUint8Array(v)) { code(17); buffers[u++] = v; return true; }
      if (isMap(v)) return mapEntriesOf(v, budget - 1);
      return atomKeyed(v, budget - 1);
    }
    return map(v, budget - 1);
  }
  function tuple(v, budget) {
    const count = v.length;
    code(16); length(count);
    return elements(v, count, budget);
  }
  // A container's elements, each read once. Numbers in a row go on the tape
  // as one run: their numbers, then one code for them all (a short run as
  // a code each, which costs the module less).
  const MIN_RUN = 8;
  function elements(v, count, budget) {
    if (budget <= 1) {
      for (let i = 0; i < count; i++) if (!value(v[i], budget)) return false;
      return true;
    }
    let run = 0;
    for (let i = 0; i < count; i++) {
      const x = v[i];
      if (typeof x === 'number') { number(x); run++; continue; }
      if (run !== 0) { endRun(run); run = 0; }
      if (!value(x, budget)) return false;
    }
    if (run !== 0) endRun(run);
    return true;
  }
  function endRun(run) {
    if (run >= MIN_RUN) { code(30); length(run); }
    else for (let i = 0; i < run; i++) code(4);
  }
  // The term classes, frozen with their fields checked when made, written
  // as their terms: a tag byte, then fields as the format lays them out.
  function tag(byte) { code(20); length(byte); }
  function words(...values) { code(21); length(values.length); for (let i = 0; i < values.length; i++) number(values[i]); }
  function term(v, kind, budget) {
    switch (kind) {
      case 1: atomCode(v.name); return true;  // Atom
      case 2:  // Pid: NEW_PID_EXT
        tag(88); atomCode(v.node.name); words(v.id, v.serial, v.creation); return true;
      case 3: {  // Port: NEW_PORT_EXT, V4_PORT_EXT past 32 bits
        const id = v.id;
        if (typeof id === 'bigint' || id > 4294967295) {
          tag(120); atomCode(v.node.name);
          if (typeof id === 'bigint') { code(25); bigints[b++] = id; } else { code(24); number(id); }
          words(v.creation);
        } else {
          tag(89); atomCode(v.node.name); words(id, v.creation);
        }
        return true;
      }
      case 4: {  // Reference: NEWER_REFERENCE_EXT
        const ids = v.ids;
        tag(90); code(22); length(ids.length); atomCode(v.node.name);
        code(21); length(1 + ids.length); number(v.creation);
        for (let i = 0; i < ids.length; i++) number(ids[i]);
        return true;
      }
      case 5:  // ExportFun: EXPORT_EXT
        tag(113); atomCode(v.module.name); atomCode(v.function.name); code(4); number(v.arity);
        return true;
      case 6: {  // LocalFun: NEW_FUN_EXT, its size set at the end
        const free = v.free;
        code(27); code(23); length(v.arity);
        code(28); buffers[u++] = v.uniq;
        words(v.index, free.length);
        atomCode(v.module.name);
        code(4); number(v.oldIndex); code(4); number(v.oldUniq);
        if (!value(v.pid, budget)) return false;
        for (let i = 0; i < free.length; i++) if (!value(free[i], budget)) return false;
        code(29);
        return true;
      }
      case 7:  // BitString: BIT_BINARY_EXT
        code(26); buffers[u++] = v.data; number(v.bitLength); return true;
      case 8: {  // ImproperList: its items, then the tail in place of []
        const items = v.items;
        code(7); length(items.length);
        for (let i = 0; i < items.length; i++) if (!value(items[i], budget)) return false;
        return value(v.tail, budget);
      }
      case 9: code(18); number(v.value); return true;  // Float
    }
    return map(v, budget);
  }
  // Exact mode: an object's own string keys are atoms.
  function atomKeyed(v, budget) {
    const names = ownNames(v);
    const count = names.length;
    if (count === 0 && isExternal(v)) { code(13); return false; }
    code(9); length(count);
    for (let i = 0; i < count; i++) {
      const name = names[i];
      atomCode(name);
      if (!value(v[name], budget)) return false;
    }
    return true;
  }
  // Exact mode: a Map's entries as they are when it is reached, keys and
  // values as terms.
  function mapEntriesOf(v, budget) {
    const count = apply(mapSize, v, []);
    const keys = { __proto__: null }, values = { __proto__: null };
    const it = apply(mapEntries, v, []);
    for (let i = 0; i < count; i++) {
      const step = apply(mapIteratorNext, it, []);
      const entry = step.value;
      keys[i] = entry[0]; values[i] = entry[1];
    }
    code(9); length(count);
    for (let i = 0; i < count; i++) if (!value(keys[i], budget) || !value(values[i], budget)) return false;
    return true;
  }
  function list(v, budget) {
    const count = v.length;
    code(7); length(count);
    if (!elements(v, count, budget)) return false;
    code(8);
    return true;
  }
  // Keys as the host lists them: every key that is the canonical text of an
  // array index becomes that number. Only an external has no keys, so only
  // an object without keys needs the external check.
  function map(v, budget) {
    const names = ownNames(v);
    const count = names.length;
    if (count === 0 && isExternal(v)) { code(13); return false; }
    code(9); length(count);
    for (let i = 0; i < count; i++) {
      const name = names[i];
      const index = indexKey(name);
      const key = index >= 0 ? index : name;
      if (!value(key, budget) || !value(v[key], budget)) return false;
    }
    return true;
  }

  // Some frames of room on the JavaScript stack: without it the walk is not
  // started, and the value-by-value encoder, which needs little JavaScript
  // stack, writes the value instead.
  function room(depth) { return depth === 0 ? 0 : room(depth - 1) + 1; }

  // roomKnown: the module saw a probe pass from as high up the stack.
  function walk(v, budget, exactMode, roomKnown) {
    if (roomKnown !== true) try { room(24); } catch { return ''; }
    header[2] = 1;
    for (let i = 0; i < b; i++) bigints[i] = undefined;
    for (let i = 0; i < r; i++) strings[i] = undefined;
    for (let i = 0; i < u; i++) buffers[i] = undefined;
    c = 0; n = 0; l = 0; b = 0; r = 0; u = 0; text = ''; exact = exactMode === true;
    try {
      if (value(v, budget)) code(0);
      header[0] = c;
      header[1] = text.length;
      return text;
    } finally {
      text = '';
    }
  }

  return [
    function arrayOf(...items) { return items; },
    fill,
    fromTyped,
    prototypesClean,
    heapUse,
    usable ? walk : null,
    bigints,
    strings,
    buffers,
  ];
})
