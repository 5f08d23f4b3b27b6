'use strict';
// Terms as Erlang writes them (`~p`, roughly), for error messages and logs.
// Long and deep terms are cut with "...", so a message stays readable.
const { atom, Atom, Tuple, Pid, Port, Reference, ExportFun, LocalFun, BitString, ImproperList, Float } = require('../index.js');

const MAX_ITEMS = 20;
const MAX_DEPTH = 8;
const MAX_BYTES = 40;

function formatAtom(name) {
  return /^[a-z][A-Za-z0-9_@]*$/.test(name) ? name : `'${name.replace(/['\\]/g, '\\$&')}'`;
}

function formatItems(items, depth) {
  const shown = items.slice(0, MAX_ITEMS).map((item) => formatTerm(item, depth + 1));
  if (items.length > MAX_ITEMS) shown.push('...');
  return shown.join(',');
}

function formatBinary(bytes) {
  const text = bytes.subarray(0, MAX_BYTES).toString('utf8');
  const printable = /^[\x20-\x7e\u00a0-\uffff]*$/u.test(text) && !text.includes('\ufffd');
  const more = bytes.length > MAX_BYTES ? '...' : '';
  if (printable) return `<<${JSON.stringify(text)}${more}>>`;
  return `<<${[...bytes.subarray(0, MAX_BYTES)].join(',')}${more}>>`;
}

function formatMap(entries, depth) {
  const shown = entries.slice(0, MAX_ITEMS)
    .map(([key, value]) => `${formatTerm(key, depth + 1)} => ${formatTerm(value, depth + 1)}`);
  if (entries.length > MAX_ITEMS) shown.push('...');
  return `#{${shown.join(',')}}`;
}

/** An exact-mapping value as Erlang text. */
function formatTerm(value, depth = 0) {
  if (depth > MAX_DEPTH) return '...';
  if (value === null) return 'nil';
  if (typeof value === 'boolean' || typeof value === 'number' || typeof value === 'bigint') return String(value);
  if (typeof value === 'string') return JSON.stringify(value);
  if (value instanceof Atom) return formatAtom(value.name);
  if (value instanceof Tuple) return `{${formatItems(value, depth)}}`;
  if (Array.isArray(value)) return `[${formatItems(value, depth)}]`;
  if (Buffer.isBuffer(value)) return formatBinary(value);
  if (value instanceof Float) return value.value.toFixed(1);
  if (value instanceof Pid) return `<${value.node.name}.${value.id}.${value.serial}>`;
  if (value instanceof Reference) return `#Ref<${value.node.name}.${value.ids.join('.')}>`;
  if (value instanceof Port) return `#Port<${value.node.name}.${value.id}>`;
  if (value instanceof ExportFun) return `fun ${formatAtom(value.module.name)}:${formatAtom(value.function.name)}/${value.arity}`;
  if (value instanceof LocalFun) return `#Fun<${formatAtom(value.module.name)}.${value.index}.${value.oldUniq}>`;
  if (value instanceof BitString) return `<<...:${value.bitLength}>>`;
  if (value instanceof ImproperList) return `[${formatItems(value.items, depth)}|${formatTerm(value.tail, depth + 1)}]`;
  if (value instanceof Map) return formatMap([...value], depth);
  if (typeof value === 'object') return formatMap(Object.entries(value).map(([k, v]) => [atom(k), v]), depth);
  return String(value);
}

module.exports = { formatTerm };
