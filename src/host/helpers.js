// The module's JavaScript helpers, made once per environment: the module
// compiles this file (embedded at build time) and calls the function it
// evaluates to with the tape's header, its three arrays and the native grow
// function; the array it returns holds the helpers in the order of Helper
// (host/helpers.h).
//
// TAG.<NAME> and TAPE.<Name> are the tags of core/tags.h and the tape's
// numbers of host/helpers.h: the embedding replaces each with its number
// (cmake/embed.cmake), so this file names them and never repeats them.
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
// order and an error comes from the same place. It recurses through 255
// levels; past them the default mapping stops, and the exact one goes on
// with frames of its own, in the same order, so that any depth takes no
// more of the JavaScript stack.
(function (header, codesArray, numbersArray, lengthsArray, grow, terms, flushText) {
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
  // The term values' brand test and their fields as their constructors
  // checked them, Tuple.prototype (host/terms.js), and what exact mode tells
  // Buffers and Maps by.
  const termFunctions = terms !== null && typeof terms === 'object' &&
    typeof terms.kindOf === 'function' && typeof terms.fieldsOf === 'function';
  const kindOf = termFunctions ? terms.kindOf : () => 0, fieldsOf = termFunctions ? terms.fieldsOf : null;
  const tuplePrototype = terms !== null && typeof terms === 'object' ? terms.tuplePrototype : undefined;
  const termFunction = (name) => (terms !== null && typeof terms === 'object' &&
    typeof terms[name] === 'function' ? terms[name] : null);
  const newPath = termFunction('newPath'), enterPath = termFunction('enterPath');
  const leavePath = termFunction('leavePath');
  const pathUsable = newPath !== null && enterPath !== null && leavePath !== null;
  const isUint8Array = usable && typeof types.isUint8Array === 'function' ? types.isUint8Array : () => false;
  const isMap = usable && typeof types.isMap === 'function' ? types.isMap : () => false;
  const mapEntries = Map.prototype.entries, mapSize = Reflect.getOwnPropertyDescriptor(Map.prototype, 'size').get;
  const mapIteratorNext = getPrototypeOf(new Map().entries()).next;
  const apply = Reflect.apply, Float64 = Float64Array;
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
  let codesCap = header[TAPE.CodesCapacity], numbersCap = header[TAPE.NumbersCapacity];
  let lengthsCap = header[TAPE.LengthsCapacity];
  const bigints = { __proto__: null }, strings = { __proto__: null }, buffers = { __proto__: null };
  let c = 0, n = 0, l = 0, b = 0, r = 0, u = 0, text = '', flushed = 0, exact = false;
  // Strings this long, or that would make the run's text longer than the
  // module takes, are handed over one by one instead of joined. The joined
  // text goes to the module in pieces of about PIECE units, so that no long
  // string of many parts is ever held (its parts would outlive collections).
  // (Smaller pieces cost more: each is made flat when the module copies it.)
  const LONG = 4096, MAX_TEXT = 1 << 27, PIECE = 1 << 18, LARGE_TAPE = 1 << 16;
  function flushPiece() { flushText(text); flushed += text.length; text = ''; }

  function code(x) {
    if (c === codesCap) { codes = grow(TAPE.CodesArray); codesCap = header[TAPE.CodesCapacity]; }
    codes[c++] = x;
  }
  function number(x) {
    if (n === numbersCap) { numbers = grow(TAPE.NumbersArray); numbersCap = header[TAPE.NumbersCapacity]; }
    numbers[n++] = x;
  }
  // Every string and atom joined to the text puts its length here, so the
  // text's own length is looked at every CHECK_EVERY lengths, where the
  // fast path stops anyway to see whether the array must grow: between two
  // looks the text grows by at most CHECK_EVERY strings of LONG units.
  const CHECK_EVERY = 1024;
  let lengthsStop = 0;
  function length(x) {
    if (l === lengthsStop) lengthsCheck();
    lengths[l++] = x;
  }
  function lengthsCheck() {
    if (l === lengthsCap) { lengths = grow(TAPE.LengthsArray); lengthsCap = header[TAPE.LengthsCapacity]; }
    if (text.length >= PIECE) flushPiece();
    lengthsStop = l + CHECK_EVERY < lengthsCap ? l + CHECK_EVERY : lengthsCap;
  }
  function string(v) {
    if (v.length > LONG || flushed + text.length + v.length > MAX_TEXT) { code(TAPE.LongString); strings[r++] = v; }
    else { code(TAPE.String); length(v.length); text += v; }
  }

  // Where the walk stopped, leaf first, gathered as a failed walk unwinds
  // (nothing is kept while it succeeds): an index, or a key's text. Inside
  // a Map, an improper list's tail or a fun the path stops at that
  // container; the module reads the steps (header[TAPE.PathSteps] of them)
  // and writes the error's path.
  const failurePath = { __proto__: null };
  let steps = 0;
  function step(s) { failurePath[steps++] = s; }
  function cutPath() { for (let i = 0; i < steps; i++) failurePath[i] = undefined; steps = 0; }
  function stepOf(kind, source, i) {
    if (kind === LIST || kind === TUPLE) step(i);
    else if (kind === MAP || kind === ATOM_KEYED) step(source[i]);
    else if (kind === IMPROPER && i < source.length) step(i);
    else cutPath();
  }

  // The canonical text of an array index (0 to 2**32 - 2) as that number.
  function indexKey(k) {
    const first = k[0];
    if (!(first >= '0' && first <= '9')) return -1;
    const i = +k;
    return (i >>> 0) === i && i !== 4294967295 && '' + i === k ? i : -1;
  }

  // An atom: its name, in the text.
  function atomCode(name) { code(TAPE.Atom); length(name.length); text += name; }

  // A step of the walk answers 1 when its value is on the tape, 0 when the
  // value cannot be written (the tape ends with why), and 2 when, past the
  // levels the walk recurses through, it left a container open on the
  // frames for the driver to go on with.
  function value(v, budget) {
    if (budget <= 1 && !exact) { code(TAPE.NestingLimit); return 0; }
    switch (typeof v) {
      case 'undefined': code(TAPE.Nil); return 1;
      case 'boolean': code(v ? TAPE.True : TAPE.False); return 1;
      case 'number': code(TAPE.Number); number(v); return 1;
      case 'string': string(v); return 1;
      case 'bigint': code(TAPE.BigInt); bigints[b++] = v; return 1;
      case 'symbol': code(TAPE.Symbol); return 0;
      case 'function': code(TAPE.Function); return 0;
    }
    if (v === null) { code(TAPE.Nil); return 1; }
    // A proxy is never an array to the host; Array.isArray says it is when
    // its target is, and throws for a revoked one, whose keys then throw.
    let array;
    try { array = isArray(v); } catch { array = false; }
    if (array && !isProxy(v)) return getPrototypeOf(v) === tuplePrototype ? tuple(v, budget) : list(v, budget);
    // The term values' brand: no proxy forwards it, no trap runs for it.
    const kind = kindOf(v);
    if (kind !== 0) return term(v, kind, budget);
    if (exact) {
      if (isUint8Array(v)) { code(TAPE.Binary); buffers[u++] = v; return 1; }
      return isMap(v) ? container(ENTRIES, v, budget) : atomKeyed(v, budget);
    }
    return map(v, budget);
  }
  // Numbers in a row in a list or tuple go on the tape as one run: their
  // numbers, then one code for them all (a short run as a code each, which
  // costs the module less).
  const MIN_RUN = 8;
  function endRun(run) {
    if (run >= MIN_RUN) { code(TAPE.NumberRun); length(run); }
    else for (let i = 0; i < run; i++) code(TAPE.Number);
  }
  // The term values, from the fields their constructors checked and sealed
  // (never through a getter): a code per kind and its fields, whose bytes
  // the module writes as the value-by-value encoder writes them (one writer
  // for both, writer/terms.h). Each field is checked again as that encoder
  // checks it, and a value that fails stops the walk as that encoder stops.
  function atomText(s) { length(s.length); text += s; }
  function words(...values) { code(TAPE.Words); length(values.length); for (let i = 0; i < values.length; i++) number(values[i]); }
  const isWord = (x) => typeof x === 'number' && (x >>> 0) === x;
  const isAtom = (a) => kindOf(a) === 1 && typeof fieldsOf(a) === 'string';
  const isWhole = (x) => typeof x === 'number' && x - x === 0 && x % 1 === 0;
  function invalid() { code(TAPE.InvalidTerm); return 0; }
  function term(v, kind, budget) {
    if (kind === 6) return container(FUN, v, budget);  // LocalFun
    if (kind === 8) return container(IMPROPER, v, budget);  // ImproperList
    const f = fieldsOf(v);
    switch (kind) {
      case 1:  // Atom
        if (typeof f !== 'string') return invalid();
        atomCode(f); return 1;
      case 2:  // Pid
        if (!isAtom(f[0]) || !isWord(f[1]) || !isWord(f[2]) || !isWord(f[3])) return invalid();
        code(TAPE.Pid); atomText(fieldsOf(f[0])); number(f[1]); number(f[2]); number(f[3]); return 1;
      case 3: {  // Port (the module picks its tag by the id)
        const id = f[1];
        const wide = typeof id === 'bigint' ? id >= 0n && id <= 18446744073709551615n
          : isWhole(id) && id >= 0 && id <= 9007199254740991;
        if (!isAtom(f[0]) || !wide || !isWord(f[2])) return invalid();
        if (typeof id === 'bigint') { code(TAPE.BigPort); bigints[b++] = id; } else { code(TAPE.Port); number(id); }
        atomText(fieldsOf(f[0])); number(f[2]);
        return 1;
      }
      case 4: {  // Reference
        const ids = f[2];
        if (!isAtom(f[0]) || !isWord(f[1]) || ids.length > 5) return invalid();
        for (let i = 0; i < ids.length; i++) if (!isWord(ids[i])) return invalid();
        code(TAPE.Reference); atomText(fieldsOf(f[0])); length(ids.length); number(f[1]);
        for (let i = 0; i < ids.length; i++) number(ids[i]);
        return 1;
      }
      case 5:  // ExportFun
        if (!isAtom(f[0]) || !isAtom(f[1]) || !isWord(f[2]) || f[2] > 255) return invalid();
        code(TAPE.ExportFun); atomText(fieldsOf(f[0])); atomText(fieldsOf(f[1])); number(f[2]);
        return 1;
      case 7:  // BitString: BIT_BINARY_EXT (its bytes and bits are checked as written)
        code(TAPE.BitString); buffers[u++] = f[0]; number(f[1]); return 1;
      case 9:  // Float
        if (typeof f !== 'number') return invalid();
        code(TAPE.Float); number(f); return 1;
    }
    return invalid();
  }

  // The containers: each has a head, children one level down, and an end.
  const LIST = 0, TUPLE = 1, MAP = 2, ATOM_KEYED = 3, ENTRIES = 4, IMPROPER = 5, FUN = 6;
  // Within the levels the walk recurses through, a container is written
  // here; past them (the exact mapping only: the default one stops there)
  // it is left open on the frames. The kinds most values hold go straight
  // to their parts.
  function list(v, budget) {
    if (budget <= 1) return frame(LIST, v, budget);
    const done = elements(v, 0, openList(v), budget - 1);
    if (done === 1) close(LIST);
    return done;
  }
  function tuple(v, budget) {
    return budget <= 1 ? frame(TUPLE, v, budget) : elements(v, 0, openTuple(v), budget - 1);
  }
  function atomKeyed(v, budget) {
    if (budget <= 1) return frame(ATOM_KEYED, v, budget);
    const count = openKeyed(v);
    return count < 0 ? 0 : atomPairs(v, opened, 0, count, budget - 1);
  }
  // (The default mapping's: never past the recursion.)
  function map(v, budget) {
    const count = openKeyed(v);
    return count < 0 ? 0 : pairs(v, opened, count, budget - 1);
  }
  function container(kind, v, budget) {
    if (budget <= 1) return frame(kind, v, budget);
    const count = open(kind, v);
    if (count < 0) return 0;
    const done = children(kind, v, opened, 0, count, budget - 1);
    if (done === 1) close(kind);
    return done;
  }
  // Writes a container's head and returns how many children follow, or -1
  // when it cannot be written; what they are read from is left in opened.
  let opened = null;
  function open(kind, v) {
    switch (kind) {
      case LIST: opened = null; return openList(v);
      case TUPLE: opened = null; return openTuple(v);
      case MAP: case ATOM_KEYED: return openKeyed(v);
      case ENTRIES: return openEntries(v);
      case IMPROPER: {  // its items, then the tail in place of []
        const items = fieldsOf(v)[0];
        code(TAPE.List); length(items.length);
        opened = items;
        return items.length + 1;
      }
      case FUN: return openFun(v);
    }
    return -1;
  }
  function openList(v) { const count = v.length; code(TAPE.List); length(count); return count; }
  function openTuple(v) { const count = v.length; code(TAPE.Tuple); length(count); return count; }
  // Only an external has no keys, so only an object without keys needs the
  // external check.
  function openKeyed(v) {
    const names = ownNames(v);
    const count = names.length;
    if (count === 0 && isExternal(v)) { code(TAPE.External); return -1; }
    code(TAPE.Map); length(count);
    opened = names;
    return count;
  }
  // Exact mode: a Map's entries as they are when it is reached, its keys
  // and values in turn.
  function openEntries(v) {
    const count = apply(mapSize, v, []);
    const entries = { __proto__: null };
    const it = apply(mapEntries, v, []);
    for (let i = 0; i < count; i++) {
      const entry = apply(mapIteratorNext, it, []).value;
      entries[2 * i] = entry[0]; entries[2 * i + 1] = entry[1];
    }
    code(TAPE.Map); length(count);
    opened = entries;
    return 2 * count;
  }
  // NEW_FUN_EXT, its size set at the end; the pid and the free values
  // follow. (The uniq's 16 bytes are checked as written.)
  function openFun(v) {
    const f = fieldsOf(v);
    const module = f[0], arity = f[1], uniq = f[2], index = f[3], oldIndex = f[4], oldUniq = f[5];
    const free = f[7];
    if (!isAtom(module) || !isWord(arity) || arity > 255 || !isWord(index) || !isWhole(oldIndex) ||
      !isWhole(oldUniq) || kindOf(f[6]) !== 2) {
      code(TAPE.InvalidTerm);
      return -1;
    }
    code(TAPE.FunStart); code(TAPE.Byte); length(arity);
    code(TAPE.Uniq); buffers[u++] = uniq;
    words(index, free.length);
    atomCode(fieldsOf(module));
    code(TAPE.Number); number(oldIndex); code(TAPE.Number); number(oldUniq);
    opened = free;
    return free.length + 1;
  }
  function close(kind) {
    if (kind === LIST) code(TAPE.ListEnd);
    else if (kind === FUN) code(TAPE.FunEnd);
  }
  // A container's children from position `from` on, each read only after
  // everything before it was written. Answers as value does; after a 2 the
  // driver resumes at resumeAt. (A position is below 2^31, as the tape holds
  // fewer steps; `from | 0` tells the compiler so, and keeps its loops fast.)
  let resumeAt = 0;
  function children(kind, v, source, from, count, budget) {
    switch (kind) {
      case LIST: case TUPLE: return elements(v, from, count, budget);
      case MAP: return pairs(v, source, count, budget);
      case ATOM_KEYED: return atomPairs(v, source, from, count, budget);
    }
    for (let i = from | 0; i < count; i++) {
      const done = value(childOf(kind, v, source, i), budget);
      if (done !== 1) {
        resumeAt = i + 1;
        if (done === 0) stepOf(kind, source, i);
        return done;
      }
    }
    return 1;
  }
  function childOf(kind, v, source, i) {
    if (kind === ENTRIES) return source[i];
    if (kind === IMPROPER) return i < source.length ? source[i] : fieldsOf(v)[1];
    return i === 0 ? fieldsOf(v)[6] : source[i - 1];  // FUN
  }
  function elements(v, from, count, budget) {
    if (budget <= 1 && !exact) {
      for (let i = from | 0; i < count; i++) {
        if (value(v[i], budget) !== 1) { step(i); return 0; }
      }
      return 1;
    }
    let run = 0;
    for (let i = from | 0; i < count; i++) {
      const x = v[i];
      if (typeof x === 'number') { number(x); run++; continue; }
      if (run !== 0) { endRun(run); run = 0; }
      const done = value(x, budget);
      if (done !== 1) {
        resumeAt = i + 1;
        if (done === 0) step(i);
        return done;
      }
    }
    if (run !== 0) endRun(run);
    return 1;
  }
  // Exact mode: an object's own string keys are atoms.
  function atomPairs(v, names, from, count, budget) {
    for (let i = from | 0; i < count; i++) {
      const name = names[i];
      atomCode(name);
      const done = value(v[name], budget);
      if (done !== 1) {
        resumeAt = i + 1;
        if (done === 0) step(name);
        return done;
      }
    }
    return 1;
  }
  // Keys as the host lists them: every key that is the canonical text of an
  // array index becomes that number. (The default mapping, so never past
  // the recursion.)
  function pairs(v, names, count, budget) {
    for (let i = 0; i < count; i++) {
      const name = names[i];
      const index = indexKey(name);
      const key = index >= 0 ? index : name;
      if (value(key, budget) !== 1 || value(v[key], budget) !== 1) { step(name); return 0; }
    }
    return 1;
  }

  // Past the recursion: the containers open there and what their children
  // are read from, two slots a frame; their kinds, next positions and
  // counts, three numbers a frame, outside the heap; and the path of
  // terms.js, which tells a cycle from a deep value. Without the path, the
  // old limit stands.
  let frameValues = null, frameState = null, stateCapacity = 0, sp = 0, path = null;
  function frame(kind, v, budget) {
    if (!pathUsable) { code(TAPE.NestingLimit); return 0; }
    const count = open(kind, v);
    if (count < 0) return 0;
    if (path === null) {
      path = newPath();
      frameValues = { __proto__: null };
      stateCapacity = 3 * 1024;
      frameState = new Float64(stateCapacity);
    }
    const entry = enterPath(path, v);
    if (entry !== 0) { code(entry === 3 ? TAPE.OutOfMemory : TAPE.NestingLimit); return 0; }
    if (3 * sp === stateCapacity) growFrameState();
    const f = sp++;
    frameValues[2 * f] = v; frameValues[2 * f + 1] = opened;
    frameState[3 * f] = kind; frameState[3 * f + 1] = 0; frameState[3 * f + 2] = count;
    return budget === 0 ? 2 : drain();
  }
  function growFrameState() {
    const grown = new Float64(2 * stateCapacity);
    for (let i = 0; i < stateCapacity; i++) grown[i] = frameState[i];
    frameState = grown;
    stateCapacity *= 2;
  }
  // Writes the children of the top frame until every frame is closed; a
  // child that is a container opens a frame above its parent's.
  function drain() {
    while (sp !== 0) {
      const f = sp - 1;
      const kind = frameState[3 * f], v = frameValues[2 * f];
      const done = children(kind, v, frameValues[2 * f + 1], frameState[3 * f + 1], frameState[3 * f + 2], 0);
      if (done === 2) { frameState[3 * f + 1] = resumeAt; continue; }
      if (done === 0) { framesPath(f); return 0; }
      close(kind);
      leavePath(path, v);
      frameValues[2 * f] = undefined; frameValues[2 * f + 1] = undefined;
      sp--;
    }
    return 1;
  }

  // The steps through the frames below the one that failed.
  function framesPath(failed) {
    for (let f = failed - 1; f >= 0; f--) {
      stepOf(frameState[3 * f], frameValues[2 * f + 1], frameState[3 * f + 1] - 1);
    }
  }

  // Some frames of room on the JavaScript stack: without it the walk is not
  // started, and the value-by-value encoder, which needs little JavaScript
  // stack, writes the value instead.
  function room(depth) { return depth === 0 ? 0 : room(depth - 1) + 1; }

  // roomKnown: the module saw a probe pass from as high up the stack.
  function walk(v, budget, exactMode, roomKnown) {
    if (roomKnown !== true) try { room(24); } catch { return ''; }
    header[TAPE.Started] = 1;
    if (codes === null || header[TAPE.Replaced] !== 0) {  // arrays let go after a large walk
      codes = grow(TAPE.kArrays + TAPE.CodesArray); codesCap = header[TAPE.CodesCapacity];
      numbers = grow(TAPE.kArrays + TAPE.NumbersArray); numbersCap = header[TAPE.NumbersCapacity];
      lengths = grow(TAPE.kArrays + TAPE.LengthsArray); lengthsCap = header[TAPE.LengthsCapacity];
      header[TAPE.Replaced] = 0;
    }
    for (let i = 0; i < b; i++) bigints[i] = undefined;
    for (let i = 0; i < r; i++) strings[i] = undefined;
    for (let i = 0; i < u; i++) buffers[i] = undefined;
    c = 0; n = 0; l = 0; b = 0; r = 0; u = 0; text = ''; flushed = 0; exact = exactMode === true;
    lengthsStop = CHECK_EVERY < lengthsCap ? CHECK_EVERY : lengthsCap;
    if (steps !== 0) cutPath();
    try {
      if (value(v, budget) === 1) code(TAPE.End);
      header[TAPE.Codes] = c;
      header[TAPE.PathSteps] = steps;
      header[TAPE.TextUnits] = flushed + text.length;
      return text;
    } finally {
      // Arrays grown large are let go here, and made small again by the
      // module once it has read them.
      if (codesCap > LARGE_TAPE || numbersCap > LARGE_TAPE || lengthsCap > LARGE_TAPE) {
        codes = null; numbers = null; lengths = null;
      }
      text = '';
      opened = null;
      if (path !== null) { frameValues = null; frameState = null; sp = 0; path = null; }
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
    failurePath,
  ];
})
