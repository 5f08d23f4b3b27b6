'use strict';
// The JSON form of the exact mapping's values (vantrel decode --exact,
// vantrel encode --exact): every term, each kind JSON has no value for as
// an object with one key that begins with "$", as json.js does for BigInts:
//
//   {"$atom": "ok"}                      an atom (true, false: JSON's own; nil: null)
//   {"$tuple": [1, 2]}                   a tuple
//   "text"                               a binary of UTF-8 text
//   {"$binary": "ff00"}                  any other binary, in hex
//   {"$bits": {"data": "e0", "bits": 3}} a bit string
//   {"$float": "10.0"}                   a float that is a whole number ("-0.0" too)
//   {"$improper": {"items": [1], "tail": {"$atom": "t"}}}
//   {"$map": [[key, value], ...]}        a map whose keys are not all atoms
//   {"$pid": {"node": "a@h", "id": 1, "serial": 0, "creation": 3}}
//   {"$port": {"node": "a@h", "id": 1, "creation": 3}}
//   {"$ref": {"node": "a@h", "creation": 3, "ids": [1, 2, 3]}}
//   {"$fun": {"module": "lists", "function": "map", "arity": 2}}
//   {"$localfun": {"module", "arity", "uniq" (hex), "index", "oldIndex",
//                  "oldUniq", "pid" (a $pid), "free" [...]}}
//
// Lists are arrays, maps of atom keys objects, numbers numbers (integers
// past 2^53 as {"$bigint": "..."}, floats that JSON cannot write as
// {"$float": ...}). Reading back what toExactJSON wrote gives the same
// terms (=:=).

const { isUtf8 } = require('node:buffer');
const vantrel = require('../index.js');
const { floatText } = require('../erlang/print');

const {
  atom, Atom, Tuple, Pid, Port, Reference, ExportFun, LocalFun, BitString, ImproperList, Float, TermMap,
} = vantrel;

const hex = (bytes) => Buffer.from(bytes.buffer, bytes.byteOffset, bytes.length).toString('hex');

// ------------------------------------------------------------ term -> JSON

// The JSON-shaped stand-in of a term value: the value itself for what JSON
// (and json.js) write as they are.
function toExactJSON(value) {
  if (value === null || typeof value !== 'object') return value;
  if (value instanceof Atom) return { $atom: value.name };
  if (value instanceof Float) return { $float: floatText(value.value) };
  if (value instanceof Tuple) return { $tuple: Array.from(value) };
  if (Array.isArray(value)) return value;
  if (value instanceof Uint8Array) return isUtf8(value) ? Buffer.from(value).toString('utf8') : { $binary: hex(value) };
  if (value instanceof BitString) return { $bits: { data: hex(value.data), bits: value.bitLength } };
  if (value instanceof ImproperList) return { $improper: { items: Array.from(value.items), tail: value.tail } };
  if (value instanceof Map) return { $map: Array.from(value, ([k, v]) => [k, v]) };
  if (value instanceof Pid) return { $pid: { node: value.node.name, id: value.id, serial: value.serial, creation: value.creation } };
  if (value instanceof Port) return { $port: { node: value.node.name, id: value.id, creation: value.creation } };
  if (value instanceof Reference) return { $ref: { node: value.node.name, creation: value.creation, ids: Array.from(value.ids) } };
  if (value instanceof ExportFun) {
    return { $fun: { module: value.module.name, function: value.function.name, arity: value.arity } };
  }
  if (value instanceof LocalFun) {
    return {
      $localfun: {
        module: value.module.name, arity: value.arity, uniq: hex(value.uniq), index: value.index,
        oldIndex: value.oldIndex, oldUniq: value.oldUniq, pid: value.pid, free: Array.from(value.free),
      },
    };
  }
  return value;
}

// ------------------------------------------------------------ JSON -> term

const TAGS = new Set(['$atom', '$tuple', '$binary', '$bits', '$float', '$improper', '$map', '$pid', '$port',
  '$ref', '$fun', '$localfun']);

const HEX = /^(?:[0-9a-fA-F]{2})*$/;

// The term a tag stands for, its inner values already terms.
function fromExactTag(tag, inner, fail) {
  const field = (object, name, type) => {
    if (object === null || typeof object !== 'object' || Array.isArray(object)) fail(`{"${tag}": ...} needs an object`);
    const v = object[name];
    const ok = type === 'array' ? Array.isArray(v) : type === 'integer' ? Number.isInteger(v) || typeof v === 'bigint'
      : typeof v === type; // eslint-disable-line valid-typeof
    if (!ok) fail(`{"${tag}": ...} needs "${name}", a${type === 'integer' || type === 'array' ? 'n' : ''} ${type}`);
    return v;
  };
  const bytes = (text) => {
    if (typeof text !== 'string' || !HEX.test(text)) fail(`{"${tag}": ...} needs hex digits, got ${JSON.stringify(text)}`);
    return Buffer.from(text, 'hex');
  };
  const node = (object) => atom(field(object, 'node', 'string'));
  // The term classes' own checks say what else is wrong.
  const made = (make) => {
    try {
      return make();
    } catch (error) {
      return fail(error.message);
    }
  };
  switch (tag) {
    case '$atom':
      if (typeof inner !== 'string') fail('{"$atom": ...} needs a string');
      return made(() => atom(inner));
    case '$tuple':
      if (!Array.isArray(inner)) fail('{"$tuple": ...} needs an array');
      // (the array JSON.parse made, however long: no spread)
      return Reflect.setPrototypeOf(inner, Tuple.prototype) && inner;
    case '$binary': return bytes(inner);
    case '$bits': return made(() => new BitString(bytes(field(inner, 'data', 'string')), field(inner, 'bits', 'integer')));
    case '$float': {
      const value = typeof inner === 'string' && /^-?[0-9]+\.[0-9]+(e[+-]?[0-9]+)?$/.test(inner) ? Number(inner) : NaN;
      if (Number.isNaN(value)) fail(`{"$float": ...} needs "-0", "NaN", "Infinity", "-Infinity" or a float's text, got ${JSON.stringify(inner)}`);
      return new Float(value);
    }
    case '$improper': return made(() => new ImproperList(field(inner, 'items', 'array'), inner.tail));
    case '$map': {
      if (!Array.isArray(inner) || !inner.every((pair) => Array.isArray(pair) && pair.length === 2)) {
        fail('{"$map": ...} needs an array of [key, value] pairs');
      }
      return new TermMap(inner);
    }
    case '$pid':
      return made(() => new Pid(node(inner), field(inner, 'id', 'integer'), field(inner, 'serial', 'integer'),
        field(inner, 'creation', 'integer')));
    case '$port': return made(() => new Port(node(inner), field(inner, 'id', 'integer'), field(inner, 'creation', 'integer')));
    case '$ref': return made(() => new Reference(node(inner), field(inner, 'creation', 'integer'), field(inner, 'ids', 'array')));
    case '$fun':
      return made(() => new ExportFun(atom(field(inner, 'module', 'string')), atom(field(inner, 'function', 'string')),
        field(inner, 'arity', 'integer')));
    default: {
      const fields = { ...inner, module: atom(field(inner, 'module', 'string')), uniq: bytes(field(inner, 'uniq', 'string')) };
      return made(() => new LocalFun(fields));
    }
  }
}

module.exports = { toExactJSON, fromExactTag, EXACT_TAGS: TAGS };
