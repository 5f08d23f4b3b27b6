'use strict';
// The JSON form the command line uses for values, both ways.
//
// Plain JSON holds strings, booleans, null, arrays, objects and the finite
// numbers other than -0. What JSON lacks is written as an object with one
// key that begins with "$":
//
//   {"$bigint": "-123"}        a BigInt (its decimal text)
//   {"$float": "-0"}           -0; likewise "NaN", "Infinity", "-Infinity"
//   {"$object": {...}}         the object inside, its keys taken as they are
//
// Every object whose only key begins with "$" is a tag, so a real object of
// that shape (say { $bigint: 1 }) is written inside "$object". Reading JSON,
// an unknown tag is an error rather than a guess. With these rules, reading
// back what toJSONText wrote gives a value deepStrictEqual to the one written,
// for every value decode returns. Both directions walk the value with their
// own stack, not recursion, so the deepest terms decode accepts fit; the
// text is written in chunks, so its length is bounded by nothing.

const { TextBuilder, joinChunks } = require('../chunks');

// The exact mapping's forms (exact-json.js), loaded with the native library
// only when asked for.
let exactForms;
const exactJSON = () => (exactForms ??= require('./exact-json'));

const isTagShape = (keys) => keys.length === 1 && keys[0].startsWith('$');

class JSONFormError extends Error {}

// ------------------------------------------------------------ value -> JSON

// Strings longer than this are written a slice at a time.
const STRING_SLICE = 1 << 16;

// JSON.stringify of a string, in slices that never part a surrogate pair.
function* stringPieces(text) {
  if (text.length <= STRING_SLICE) {
    yield JSON.stringify(text);
    return;
  }
  yield '"';
  for (let i = 0; i < text.length;) {
    let end = Math.min(i + STRING_SLICE, text.length);
    const last = text.charCodeAt(end - 1);
    if (last >= 0xd800 && last <= 0xdbff && end < text.length) end++;
    yield JSON.stringify(text.slice(i, end)).slice(1, -1);
    i = end;
  }
  yield '"';
}

// The text of a value that is not a container, or undefined for one that is.
function leafText(value, colon) {
  const tagged = (tag, text) => `{${JSON.stringify(tag)}${colon}${JSON.stringify(text)}}`;
  switch (typeof value) {
    case 'boolean': return value ? 'true' : 'false';
    case 'number':
      if (Object.is(value, -0)) return tagged('$float', '-0');
      return Number.isFinite(value) ? JSON.stringify(value) : tagged('$float', String(value));
    case 'bigint': return tagged('$bigint', value.toString());
    case 'undefined': return 'null';
    case 'object': return value === null ? 'null' : undefined;
    default: throw new TypeError(`a ${typeof value} has no JSON form`);
  }
}

// An open array or object: { holder, keys (null for an array), length,
// index, depth, close, literalChildren }.
function containerFrame(value, depth, literal) {
  if (Array.isArray(value)) {
    return { holder: value, keys: null, length: value.length, index: 0, depth, close: ']' };
  }
  const keys = Object.keys(value);
  if (!literal && isTagShape(keys)) {
    return { holder: { $object: value }, keys: ['$object'], length: 1, index: 0, depth, close: '}',
      literalChildren: true };
  }
  return { holder: value, keys, length: keys.length, index: 0, depth, close: '}' };
}

// A tag whose value is a string, written on one line as a leaf is.
const inlineTag = (value, colon) => {
  const keys = Object.keys(value);
  const inner = value[keys[0]];
  return keys.length === 1 && typeof inner === 'string' ? `{${JSON.stringify(keys[0])}${colon}${JSON.stringify(inner)}}` : undefined;
};

// The JSON text of a value, in chunks of about CHUNK_SIZE; with `exact`, of
// a value of the exact mapping, in the forms of exact-json.js.
function* jsonChunks(root, { indent = 2, exact = false } = {}) {
  const toExact = exact ? exactJSON().toExactJSON : null;
  const newline = indent > 0 ? '\n' : '';
  const colon = indent > 0 ? ': ' : ':';
  const pad = (depth) => (indent > 0 ? ' '.repeat(depth * indent) : '');
  const out = new TextBuilder();
  const stack = [];
  let value = root, depth = 0, literal = false;
  for (;;) {
    if (toExact !== null) {
      const form = toExact(value);
      if (form !== value) { value = form; literal = true; }
    }
    if (typeof value === 'string') {
      for (const piece of stringPieces(value)) out.add(piece);
    } else {
      const text = literal && value !== null && typeof value === 'object' && !Array.isArray(value)
        ? inlineTag(value, colon) : leafText(value, colon);
      if (text !== undefined) {
        out.add(text);
      } else {
        const frame = containerFrame(value, depth, literal);
        const open = frame.close === ']' ? '[' : '{';
        if (frame.length === 0) {
          out.add(open + frame.close);
        } else {
          out.add(open);
          stack.push(frame);
        }
      }
    }
    if (out.full) yield out.take();
    // The next value to write, closing the containers that are done.
    let frame = stack[stack.length - 1];
    while (frame !== undefined && frame.index === frame.length) {
      out.add(newline + pad(frame.depth) + frame.close);
      stack.pop();
      frame = stack[stack.length - 1];
    }
    if (frame === undefined) break;
    const i = frame.index++;
    const key = frame.keys === null ? i : frame.keys[i];
    out.add((i > 0 ? ',' : '') + newline + pad(frame.depth + 1)
      + (frame.keys === null ? '' : JSON.stringify(key) + colon));
    value = frame.holder[key];
    depth = frame.depth + 1;
    literal = frame.literalChildren === true;
  }
  yield out.take();
}

const toJSONText = (value, options) => joinChunks(jsonChunks(value, options));

// ------------------------------------------------------------ JSON -> value

function pathText(path) {
  const parts = [];
  for (let p = path; p !== null; p = p.parent) {
    parts.push(typeof p.key === 'number' ? `[${p.key}]`
      : /^[A-Za-z_$][\w$]*$/.test(p.key) ? `.${p.key}` : `[${JSON.stringify(p.key)}]`);
  }
  return `$${parts.reverse().join('')}`;
}

const FLOATS = new Map([['-0', -0], ['NaN', NaN], ['Infinity', Infinity], ['-Infinity', -Infinity]]);

// The value a parsed JSON value stands for, its own values already what
// they stand for: a tag becomes what it names; anything else is itself.
function resolveTag(value, path, exact) {
  const keys = Object.keys(value);
  if (!isTagShape(keys)) return value;
  const [tag] = keys;
  const inner = value[tag];
  const fail = (message) => {
    throw new JSONFormError(`at ${pathText(path)}: ${message}`);
  };
  switch (tag) {
    case '$bigint':
      if (typeof inner !== 'string' || !/^-?[0-9]+$/.test(inner)) {
        fail(`{"$bigint": ...} needs a string of decimal digits, got ${JSON.stringify(inner)}`);
      }
      return BigInt(inner);
    case '$float':
      if (exact && !FLOATS.has(inner)) return exactJSON().fromExactTag(tag, inner, fail);
      if (!FLOATS.has(inner)) {
        fail(`{"$float": ...} needs "-0", "NaN", "Infinity" or "-Infinity", got ${JSON.stringify(inner)}`);
      }
      return FLOATS.get(inner);
    case '$object':
      if (inner === null || typeof inner !== 'object' || Array.isArray(inner)) {
        fail(`{"$object": ...} needs an object, got ${JSON.stringify(inner)}`);
      }
      return inner;
    default:
      if (exact && exactJSON().EXACT_TAGS.has(tag)) return exactJSON().fromExactTag(tag, inner, fail);
      return fail(`unknown tag ${JSON.stringify(tag)} (an object whose only key begins with "$" `
        + 'is written {"$object": {...}})');
  }
}

// Converts a value made by JSON.parse, in place, into the value it stands
// for: each object after the values inside it, so that a tag is made of
// what they stand for (a map's keys, an improper list's items). The object
// inside {"$object": ...} is taken as it is, its values still converted.
function fromJSON(root, { exact = false } = {}) {
  const top = { value: root };
  const stack = [{ holder: top, key: 'value', path: null, literal: false, done: false }];
  while (stack.length > 0) {
    const frame = stack.pop();
    const { holder, key, path } = frame;
    const value = holder[key];
    if (value === null || typeof value !== 'object') continue;
    const array = Array.isArray(value);
    if (!frame.done) {
      frame.done = true;
      stack.push(frame);
      const keys = array ? null : Object.keys(value);
      const wrapper = !frame.literal && keys !== null && keys.length === 1 && keys[0] === '$object';
      for (let i = (array ? value.length : keys.length) - 1; i >= 0; i--) {
        const k = array ? i : keys[i];
        stack.push({ holder: value, key: k, path: { parent: path, key: k }, literal: wrapper, done: false });
      }
      continue;
    }
    if (array || frame.literal) continue;
    const resolved = resolveTag(value, path, exact);
    if (resolved !== value) {
      // Not an assignment: the key "__proto__" must stay an own property.
      Object.defineProperty(holder, key,
        { value: resolved, writable: true, enumerable: true, configurable: true });
    }
  }
  return top.value;
}

const fromJSONText = (text, options) => fromJSON(JSON.parse(text), options);

module.exports = { toJSONText, jsonChunks, fromJSON, fromJSONText, JSONFormError };
