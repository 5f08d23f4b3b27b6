#!/usr/bin/env node
// Checks the stand-in host against Node: runs inputs through the fuzzer
// binary (VANTREL_FUZZ_DUMP makes it print each outcome) and through the
// real module, and reports every input whose outcome differs. Inputs whose
// mode bytes arm a refusal or a small stack are skipped: Node cannot be
// made to refuse, and its main thread's stack is another size. Exact-mode
// inputs are compared too: the term values written as fake_napi.h's dump()
// writes them, from the public classes here and from the stand-in makers
// there.
//   node fuzz/compare-hosts.js [files or directories...]   (default: fuzz/corpus)
'use strict';

const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { decode, Atom, Tuple, Pid, Port, Reference, ExportFun, LocalFun, BitString,
  ImproperList, Float } = require('..');

const root = path.resolve(__dirname, '..');
const binary = path.join(root, 'build-fuzz', 'decode_fuzzer');
if (!fs.existsSync(binary)) {
  console.error('compare-hosts: build the fuzzer first (bash fuzz/run.sh build)');
  process.exit(2);
}

const args = process.argv.slice(2);
const files = (args.length ? args : [path.join(__dirname, 'corpus')]).flatMap((p) =>
  fs.statSync(p).isDirectory() ? fs.readdirSync(p).sort().map((f) => path.join(p, f)) : [p]);
const inputs = files.map((f) => ({ file: f, bytes: fs.readFileSync(f) }))
  .filter(({ bytes }) => bytes.length >= 2 && (bytes[0] >> 4) === 0 && (bytes[1] & 2) === 0);

function quote(text) {
  let out = '"';
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    out += c >= 0x20 && c < 0x7f && c !== 0x22 && c !== 0x5c
      ? text[i] : `\\u${c.toString(16).padStart(4, '0')}`;
  }
  return `${out}"`;
}

// A term value's kind and fields, in dump()'s order; null for any other value.
function termFields(v) {
  if (v instanceof Atom) return ['atom', [v.name]];
  if (v instanceof Pid) return ['pid', [v.node, v.id, v.serial, v.creation]];
  if (v instanceof Port) return ['port', [v.node, v.id, v.creation]];
  if (v instanceof Reference) return ['ref', [v.node, v.creation, [...v.ids]]];
  if (v instanceof ExportFun) return ['export', [v.module, v.function, v.arity]];
  if (v instanceof LocalFun) {
    return ['fun', [v.module, v.arity, v.uniq, v.index, v.oldIndex, v.oldUniq, v.pid, [...v.free]]];
  }
  if (v instanceof BitString) return ['bits', [v.data, v.bitLength]];
  if (v instanceof ImproperList) return ['improper', [[...v.items], v.tail]];
  if (v instanceof Float) return ['float', [v.value]];
  return null;
}

function dump(v) {
  if (v === null) return 'null';
  if (v === undefined) return 'undefined';
  switch (typeof v) {
    case 'boolean': return String(v);
    case 'number': return Object.is(v, -0) ? '-0' : String(v);
    case 'string': return quote(v);
    case 'bigint': return `${v}n`;
    default: break;
  }
  if (Buffer.isBuffer(v)) return `buffer(${v.toString('hex')})`;
  const term = termFields(v);
  if (term !== null) return `${term[0]}(${term[1].map(dump).join(',')})`;
  if (v instanceof Map) return `map{${[...v].map(([k, x]) => `${dump(k)}=>${dump(x)}`).join(',')}}`;
  if (Array.isArray(v)) {
    const parts = [];
    for (let i = 0; i < v.length; i++) parts.push(i in v ? dump(v[i]) : '<hole>');
    return `${Object.getPrototypeOf(v) === Tuple.prototype ? 'tuple' : ''}[${parts.join(',')}]`;
  }
  const keys = Object.keys(v).sort((a, b) => (a < b ? -1 : a > b ? 1 : 0));
  return `{${keys.map((k) => `${quote(k)}:${dump(v[k])}`).join(',')}}`;
}

// The options of decode_fuzzer.cpp's mode bytes: byte 0's low bits, byte
// 1's bit 2 for exact mode and its bit 3 for compressed: false.
const optionsFor = (mode, environment) => {
  const args = shapeOptions(mode, environment);
  if ((environment & 8) === 0) return args;
  if (args.length === 0 || args[0] === undefined) return [{ compressed: false }];
  return args[0] !== null && typeof args[0] === 'object' ? [{ ...args[0], compressed: false }] : args;
};
const shapeOptions = (mode, environment) => ((environment & 4) === 0 ? [
  [], [undefined], [{ bigintsAsStrings: true }], [{ bigintsAsStrings: false }], [{}],
  [{ bigintsAsStrings: 1 }], [null], ['x'],
] : [
  [{ exact: true }], [{ exact: true }], [{ bigintsAsStrings: true, exact: true }],
  [{ bigintsAsStrings: false, exact: true }], [{ exact: true }],
  [{ bigintsAsStrings: 1, exact: true }], [{ exact: 1 }], [{ exact: false }],
])[mode & 7];

function real(bytes) {
  try {
    return `OK ${dump(decode(bytes.subarray(2), ...optionsFor(bytes[0], bytes[1])))}`;
  } catch (error) {
    if (error instanceof RangeError && /call stack/.test(error.message)) return null;
    return `ERR ${error.message}`;
  }
}

function fnv1a(bytes) {
  let h = 0xcbf29ce484222325n;
  for (const b of bytes) h = BigInt.asUintN(64, (h ^ BigInt(b)) * 0x100000001b3n);
  return h.toString(16).padStart(16, '0');
}

const run = spawnSync(binary, inputs.map((i) => i.file), {
  env: { ...process.env, VANTREL_FUZZ_DUMP: '1' }, maxBuffer: 1 << 30, encoding: 'utf8',
});
const outcomes = new Map();
for (const line of run.stdout.split('\n')) {
  if (line.length > 17) outcomes.set(line.slice(0, 16), line.slice(17));
}
if (run.status !== 0) {
  console.error(run.stderr.slice(-4000));
  console.error('compare-hosts: the fuzzer binary failed');
  process.exit(1);
}
let differences = 0;
let compared = 0;
for (const { file, bytes } of inputs) {
  const expected = real(bytes);
  if (expected === null) continue;  // too deep for this script's own recursion
  compared++;
  const fake = outcomes.get(fnv1a(bytes)) ?? '(no outcome)';
  if (fake !== expected) {
    differences++;
    console.log(`${path.relative(root, file)}\n  fake host: ${fake.slice(0, 300)}\n  node:      ${expected.slice(0, 300)}`);
  }
}
console.log(`${compared} inputs compared, ${differences} differ`);
if (compared === 0) console.error('compare-hosts: no input to compare');
process.exit(differences === 0 && compared > 0 ? 0 : 1);
