'use strict';
// Terms in Erlang's syntax, as io:format("~0tp", [Term]) prints them in a
// node started with `erl +pc unicode` (see text.js for the choices that
// differ). The text is made in chunks, so a term prints however large its
// text: its containers are walked with a stack of frames, and long strings
// and binaries are printed a slice at a time.

const { isUtf8, isAscii } = require('node:buffer');
const { TextBuilder, joinChunks } = require('../chunks');
const {
  ErlangFormError, isLower, isNameChar, RESERVED,
  NUMBER, ATOM, REFERENCE, PORT, PID, TUPLE, MAP, NIL, LIST, BITS, kindOf, TermOrder,
} = require('./terms');

// ------------------------------------------------------------ text

// The escapes Erlang writes inside quotes; other controls are octal.
const ESCAPES = new Map([[8, '\\b'], [9, '\\t'], [10, '\\n'], [11, '\\v'], [12, '\\f'], [13, '\\r'],
  [27, '\\e'], [127, '\\d']]);

// Printable for ~tp under +pc unicode: what a string may hold to print as
// "...". (Erlang's printable Latin-1 is the same test up to 255.)
const isPrintable = (c) => (c >= 32 && c <= 126) || (c >= 8 && c <= 13) || c === 27 ||
  (c >= 0xa0 && c < 0xd800) || (c > 0xdfff && c < 0xfffe) || (c > 0xffff && c <= 0x10ffff);

// Text between quotes: the quote and backslash escaped, controls as Erlang
// writes them, everything else (0xA0 up) as it is.
const ESCAPED = { '"': /[\x00-\x1f\x7f-\x9f"\\]/g, "'": /[\x00-\x1f\x7f-\x9f'\\]/g };
function escaped(text, quote) {
  return text.replace(ESCAPED[quote], (ch) => {
    const c = ch.charCodeAt(0);
    if (ch === quote || ch === '\\') return `\\${ch}`;
    return ESCAPES.get(c) ?? `\\${c.toString(8).padStart(3, '0')}`;
  });
}
const quoted = (text, quote) => quote + escaped(text, quote) + quote;

function isBareAtom(name) {
  if (name.length === 0 || !isLower(name.charCodeAt(0)) || RESERVED.has(name)) return false;
  for (let i = 1; i < name.length; i++) if (!isNameChar(name.charCodeAt(i))) return false;
  return true;
}

const atomText = (name) => (isBareAtom(name) ? name : quoted(name, "'"));

// ------------------------------------------------------------ numbers

// Erlang's shortest form of a float: the fewest digits that read back as
// the same float, in fixed notation when that is no longer than the
// scientific one and the value is below 2^53, in scientific otherwise.
function floatText(x) {
  if (!Number.isFinite(x)) {
    throw new ErlangFormError(`the float ${x} has no Erlang form (Erlang has no infinite or NaN floats)`);
  }
  if (x === 0) return Object.is(x, -0) ? '-0.0' : '0.0';
  const a = Math.abs(x);
  const [mantissa, exponent] = a.toExponential().split('e');
  const digits = mantissa.replace('.', '');
  const e = Number(exponent);
  const scientific = `${digits[0]}.${digits.length > 1 ? digits.slice(1) : '0'}e${e}`;
  let fixed;
  if (e < 0) fixed = `0.${'0'.repeat(-e - 1)}${digits}`;
  else if (digits.length <= e + 1) fixed = `${digits}${'0'.repeat(e + 1 - digits.length)}.0`;
  else fixed = `${digits.slice(0, e + 1)}.${digits.slice(e + 1)}`;
  return (x < 0 ? '-' : '') + (a < 2 ** 53 && fixed.length <= scientific.length ? fixed : scientific);
}

// ------------------------------------------------------------ strings and binaries

// Long strings and binaries are printed in slices of this many elements.
const SLICE = 1 << 13;

const isPrintableString = (items) => items.every((c) => typeof c === 'number' && isPrintable(c));

// A printable list of character codes as "...".
function* stringPieces(codes) {
  yield '"';
  for (let i = 0; i < codes.length; i += SLICE) {
    yield escaped(String.fromCodePoint(...codes.slice(i, i + SLICE)), '"');
  }
  yield '"';
}

// What isPrintable refuses, in text decoded from UTF-8 (which holds no
// lone surrogates) or from Latin-1.
const UNPRINTABLE = /[\x00-\x07\x0e-\x1a\x1c-\x1f\x7f-\x9f\ufffe\uffff]/;

// The text of bytes, a slice at a time (a UTF-8 sequence cut between
// slices is held back for the next).
function* decodedSlices(bytes, encoding) {
  const buffer = Buffer.from(bytes.buffer, bytes.byteOffset, bytes.length);
  const decoder = encoding === 'utf8' ? new TextDecoder('utf-8', { ignoreBOM: true }) : null;
  for (let i = 0; i < bytes.length; i += SLICE) {
    const slice = buffer.subarray(i, i + SLICE);
    yield decoder === null ? slice.toString('latin1') : decoder.decode(slice, { stream: true });
  }
}

const isPrintableText = (bytes, encoding) => {
  for (const text of decodedSlices(bytes, encoding)) if (UNPRINTABLE.test(text)) return false;
  return true;
};

// How Erlang prints the bytes of a binary: as UTF-8 text, as Latin-1
// text, or as the numbers.
function binaryForm(bytes) {
  if (isUtf8(bytes)) return isPrintableText(bytes, 'utf8') ? 'utf8' : 'numbers';
  return isPrintableText(bytes, 'latin1') ? 'latin1' : 'numbers';
}

function* numberPieces(bytes) {
  for (let i = 0; i < bytes.length; i += SLICE) {
    yield (i > 0 ? ',' : '') + Array.prototype.join.call(bytes.subarray(i, i + SLICE), ',');
  }
}

// UTF-8 text as "..."/utf8 ("..." when it is ASCII), then Latin-1 text as
// "...", else the bytes.
function* binaryPieces(bytes) {
  const form = bytes.length === 0 ? 'numbers' : binaryForm(bytes);
  yield '<<';
  if (form === 'numbers') {
    yield* numberPieces(bytes);
  } else {
    yield '"';
    for (const text of decodedSlices(bytes, form)) yield escaped(text, '"');
    yield form === 'utf8' && !isAscii(bytes) ? '"/utf8' : '"';
  }
  yield '>>';
}

// A bit string: the whole bytes, then the last bits as Value:Size.
function* bitsPieces({ bytes, bits }) {
  const whole = bits >> 3, rest = bits & 7;
  if (rest === 0) {
    yield* binaryPieces(bytes.length === whole ? bytes : bytes.subarray(0, whole));
    return;
  }
  yield '<<';
  if (whole > 0) {
    yield* numberPieces(bytes.subarray(0, whole));
    yield ',';
  }
  yield `${bytes[whole] >> (8 - rest)}:${rest}>>`;
}

// ------------------------------------------------------------ the rest

function identifierText(k) {
  const v = k.value;
  switch (k.rank) {
    case PID: return `<0.${v.id}.${v.serial}>`;
    case PORT: return `#Port<0.${v.id}>`;
    case REFERENCE: {
      const words = [...v.ids].reverse();
      while (words.length < 3) words.unshift(0);
      return `#Ref<0.${words.join('.')}>`;
    }
    default:
      return k.exported ? `fun ${atomText(v.module.name)}:${atomText(v.function.name)}/${v.arity}`
        : `#Fun<${atomText(v.module.name)}.${v.oldIndex}.${v.oldUniq}>`;
  }
}

// The text of a term that holds no other term, or undefined for one whose
// text comes in pieces.
function leafText(k) {
  switch (k.rank) {
    case NUMBER: return k.int ? k.value.toString() : floatText(k.value);
    case ATOM: return atomText(k.name);
    case NIL: return '[]';
    case BITS: return undefined;
    default: return identifierText(k);
  }
}

// ------------------------------------------------------------ containers

// An open tuple or list: its items (from `from` on) between commas, then
// `|` and the tail when it has one.
class SequenceFrame {
  constructor(items, from, tail, close) {
    this.items = items;
    this.index = from;
    this.from = from;
    this.tail = tail;
    this.close = close;
    this.value = undefined;
  }

  // Puts the next item in `value` and its separator in `out`; at the end,
  // writes the closing bracket and answers false.
  advance(out) {
    if (this.index < this.items.length) {
      if (this.index > this.from) out.add(',');
      this.value = this.items[this.index++];
      return true;
    }
    if (this.tail !== undefined) {
      out.add('|');
      this.value = this.tail;
      this.tail = undefined;
      return true;
    }
    out.add(this.close);
    return false;
  }
}

// An open map: key => value, keys in Erlang's order.
class MapFrame {
  constructor(pairs) {
    this.pairs = pairs;
    this.index = 0;
    this.value = undefined;
  }

  advance(out) {
    const i = this.index++;
    if (i === 2 * this.pairs.length) {
      out.add('}');
      return false;
    }
    if (i % 2 === 1) out.add(' => ');
    else if (i > 0) out.add(',');
    this.value = this.pairs[i >> 1][i % 2];
    return true;
  }
}

// Writes the opening of a container and returns its frame; null for a
// term printed whole (into `out`, or as the pieces it returns).
function opened(k, out, order) {
  switch (k.rank) {
    case TUPLE:
      out.add('{');
      return new SequenceFrame(k.items, 0, undefined, '}');
    case LIST:
      out.add('[');
      return new SequenceFrame(k.items, k.from, k.tail, ']');
    case MAP:
      out.add('#{');
      return new MapFrame(order.sorted(k.map));
    default:
      return null;
  }
}

// The pieces of a term printed in slices, or null.
function slicedPieces(k) {
  if (k.rank === BITS) return bitsPieces(k);
  if (k.rank === LIST && k.tail === undefined && k.from === 0 && isPrintableString(k.items)) {
    return stringPieces(k.items);
  }
  return null;
}

// The text of a term, in chunks of about CHUNK_SIZE.
function* erlangChunks(root) {
  const out = new TextBuilder();
  const order = new TermOrder();
  const frames = [];
  let value = root;
  for (;;) {
    const k = kindOf(value);
    const pieces = slicedPieces(k);
    if (pieces !== null) {
      for (const piece of pieces) {
        out.add(piece);
        if (out.full) yield out.take();
      }
    } else {
      const frame = opened(k, out, order);
      if (frame !== null) frames.push(frame);
      else out.add(leafText(k));
    }
    if (out.full) yield out.take();
    while (frames.length > 0 && !frames[frames.length - 1].advance(out)) frames.pop();
    if (frames.length === 0) break;
    value = frames[frames.length - 1].value;
  }
  yield out.take();
}

const toErlangText = (value) => joinChunks(erlangChunks(value));

// The text cut after `most` characters, with "..." in place of the rest:
// no more of a long term is printed than is shown.
function erlangTextUpTo(value, most) {
  let text = '';
  for (const chunk of erlangChunks(value)) {
    text += chunk;
    if (text.length > most) return `${text.slice(0, most)}...`;
  }
  return text;
}

module.exports = { toErlangText, erlangChunks, erlangTextUpTo, floatText, atomText };
