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
// own stack, not recursion, so the deepest terms decode accepts fit.

const isTagShape = (keys) => keys.length === 1 && keys[0].startsWith('$');

class JSONFormError extends Error {}

// ------------------------------------------------------------ value -> JSON

function toJSONText(root, { indent = 2 } = {}) {
  const newline = indent > 0 ? '\n' : '';
  const colon = indent > 0 ? ': ' : ':';
  const pad = (depth) => (indent > 0 ? ' '.repeat(depth * indent) : '');
  const tagged = (tag, text) => `{${JSON.stringify(tag)}${colon}${JSON.stringify(text)}}`;

  // The text of a value that is not a container, or undefined for one that is.
  const leafText = (value) => {
    switch (typeof value) {
      case 'string': return JSON.stringify(value);
      case 'boolean': return value ? 'true' : 'false';
      case 'number':
        if (Object.is(value, -0)) return tagged('$float', '-0');
        return Number.isFinite(value) ? JSON.stringify(value) : tagged('$float', String(value));
      case 'bigint': return tagged('$bigint', value.toString());
      case 'undefined': return 'null';
      case 'object': return value === null ? 'null' : undefined;
      default: throw new TypeError(`a ${typeof value} has no JSON form`);
    }
  };

  const out = [];
  const stack = [];
  // Writes `value`; a non-empty container is opened and its frame pushed.
  const open = (value, depth, literal) => {
    const text = leafText(value);
    if (text !== undefined) {
      out.push(text);
      return;
    }
    if (Array.isArray(value)) {
      if (value.length === 0) {
        out.push('[]');
        return;
      }
      out.push('[');
      stack.push({ holder: value, keys: null, length: value.length, index: 0, depth, close: ']' });
      return;
    }
    const keys = Object.keys(value);
    if (!literal && isTagShape(keys)) {
      out.push('{');
      stack.push({ holder: { $object: value }, keys: ['$object'], length: 1, index: 0, depth,
        close: '}', literalChildren: true });
      return;
    }
    if (keys.length === 0) {
      out.push('{}');
      return;
    }
    out.push('{');
    stack.push({ holder: value, keys, length: keys.length, index: 0, depth, close: '}' });
  };

  open(root, 0, false);
  while (stack.length > 0) {
    const frame = stack[stack.length - 1];
    if (frame.index === frame.length) {
      out.push(newline + pad(frame.depth) + frame.close);
      stack.pop();
      continue;
    }
    const i = frame.index++;
    const key = frame.keys === null ? i : frame.keys[i];
    out.push((i > 0 ? ',' : '') + newline + pad(frame.depth + 1)
      + (frame.keys === null ? '' : JSON.stringify(key) + colon));
    open(frame.holder[key], frame.depth + 1, frame.literalChildren === true);
  }
  return out.join('');
}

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

// The value a parsed JSON value stands for, one level deep: a tag becomes
// what it names; anything else is itself.
function resolveTag(value, path) {
  if (value === null || typeof value !== 'object' || Array.isArray(value)) return value;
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
      return fail(`unknown tag ${JSON.stringify(tag)} (an object whose only key begins with "$" `
        + 'is written {"$object": {...}})');
  }
}

// Converts a value made by JSON.parse, in place, into the value it stands for.
function fromJSON(root) {
  const top = { value: root };
  const stack = [{ holder: top, key: 'value', path: null }];
  while (stack.length > 0) {
    const { holder, key, path } = stack.pop();
    const value = holder[key];
    const resolved = resolveTag(value, path);
    if (resolved !== value) {
      // Not an assignment: the key "__proto__" must stay an own property.
      Object.defineProperty(holder, key,
        { value: resolved, writable: true, enumerable: true, configurable: true });
    }
    if (resolved === null || typeof resolved !== 'object') continue;
    if (Array.isArray(resolved)) {
      for (let i = resolved.length - 1; i >= 0; i--) {
        stack.push({ holder: resolved, key: i, path: { parent: path, key: i } });
      }
    } else {
      const keys = Object.keys(resolved);
      for (let i = keys.length - 1; i >= 0; i--) {
        stack.push({ holder: resolved, key: keys[i], path: { parent: path, key: keys[i] } });
      }
    }
  }
  return top.value;
}

const fromJSONText = (text) => fromJSON(JSON.parse(text));

module.exports = { toJSONText, fromJSON, fromJSONText, JSONFormError };
