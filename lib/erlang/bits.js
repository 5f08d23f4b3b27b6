'use strict';
// Binaries of literal segments: <<1, 2:3, "é"/utf8, 1.5:32/float, -1:16/little>>.
//
// A binary is read twice: once to check every segment and add up their
// bits, then, when the total is within bounds, again to write them into
// one block of exactly that size. So nothing is made for a binary that is
// refused, and no value is kept per segment.

const { vantrel } = require('./terms');
const { isPunct, tokenName, expect, signedNumber, joinedStrings } = require('./lex');

const TYPES = new Set(['integer', 'float', 'binary', 'bytes', 'bitstring', 'bits', 'utf8', 'utf16', 'utf32']);
const SIGNS = new Set(['signed', 'unsigned']);
const ENDIANS = new Set(['big', 'little', 'native']);
const NATIVE = require('node:os').endianness() === 'LE' ? 'little' : 'big';

// ------------------------------------------------------------ the writer

// Bits written one after the other, most significant first, into a block
// of known size (zeroed, so writing ORs bits in).
class BitWriter {
  constructor(bits) {
    this.bytes = Buffer.alloc(Math.ceil(bits / 8));
    this.bit = 0;
  }

  // The low k bits of v, k from 0 to 8.
  small(v, k) {
    const index = this.bit >> 3, room = 8 - (this.bit & 7);
    if (k <= room) {
      this.bytes[index] |= v << (room - k);
    } else {
      this.bytes[index] |= v >> (k - room);
      this.bytes[index + 1] |= (v << (8 - k + room)) & 255;
    }
    this.bit += k;
  }

  // The low n bits of u, a number below 2^32, n from 0 to 32.
  uint(u, n) {
    for (let s = n; s > 0;) {
      const take = Math.min(8, s);
      s -= take;
      this.small((u >>> s) & ((1 << take) - 1), take);
    }
  }

  // The low n bits of a big-endian block of ceil(n / 8) bytes.
  block(source, n) {
    if (n === 0) return;
    const lead = source.length * 8 - n;
    if (lead > 0 || (this.bit & 7) !== 0) {
      this.small(source[0] & (255 >> lead), 8 - lead);
      source = source.subarray(1);
    }
    if ((this.bit & 7) === 0) {
      this.bytes.set(source, this.bit >> 3);
      this.bit += source.length * 8;
    } else {
      for (const b of source) this.small(b, 8);
    }
  }

  // Characters as their low bytes (text without surrogates), aligned.
  latin1(text) {
    this.bytes.write(text, this.bit >> 3, 'latin1');
    this.bit += text.length * 8;
  }

  get aligned() { return (this.bit & 7) === 0; }

  value() {
    return this.bit % 8 === 0 ? this.bytes : new (vantrel().BitString)(this.bytes, this.bit);
  }
}

// ------------------------------------------------------------ values

// v mod 2^n as a big-endian block of ceil(n / 8) bytes, v a BigInt. The
// bytes above v's own are its sign, so a wide field of a small value costs
// no wide integer.
function integerBlock(v, n) {
  const size = Math.ceil(n / 8);
  const negative = v < 0n;
  const digits = (negative ? -v : v).toString(16).length;
  const low = Math.min(size, Math.ceil((digits * 4 + 1) / 8));
  const block = Buffer.alloc(size, negative ? 255 : 0);
  block.write(BigInt.asUintN(8 * low, v).toString(16).padStart(2 * low, '0'), size - low, 'hex');
  return block;
}

// Little-endian: the whole low bytes first, then the bits left above them.
function writeLittleBlock(writer, block, n) {
  const rest = n & 7;
  if (rest === 0) {
    writer.block(block.reverse(), n);
    return;
  }
  writer.block(block.subarray(1).reverse(), n - rest);
  writer.small(block[0] & ((1 << rest) - 1), rest);
}

function writeInteger(writer, v, n, little) {
  if (typeof v === 'number' && n <= 32) {
    const u = (v >>> 0) % 2 ** n;
    if (!little || n < 8) {
      writer.uint(u, n);
      return;
    }
    let i = 0;
    for (; i + 8 <= n; i += 8) writer.small((u >>> i) & 255, 8);
    if (i < n) writer.small(u >>> i, n - i);
    return;
  }
  const block = integerBlock(BigInt(v), n);
  if (little && n >= 8) writeLittleBlock(writer, block, n);
  else writer.block(block, n);
}

// Halves to even.
function roundEven(y) {
  const f = Math.floor(y);
  const d = y - f;
  return d > 0.5 || (d === 0.5 && f % 2 === 1) ? f + 1 : f;
}

// The IEEE half-precision bits of x, rounded to nearest even (an infinity
// when x is too large for them, as Erlang writes it).
function halfBits(x) {
  const s = x < 0 || Object.is(x, -0) ? 0x8000 : 0;
  const a = Math.abs(x);
  // Subnormal: a count of 2^-24 (rounding up to 2^-14 gives the first normal).
  if (a < 2 ** -14) return s | roundEven(a * 2 ** 24);
  let e = Math.floor(Math.log2(a));
  if (2 ** e > a) e--;
  if (2 ** (e + 1) <= a) e++;
  let mantissa = roundEven((a / 2 ** e - 1) * 1024);
  let biased = e + 15;
  if (mantissa === 1024) {
    mantissa = 0;
    biased++;
  }
  return biased >= 31 ? s | 0x7c00 : s | (biased << 10) | mantissa;
}

function writeFloat(writer, value, n, little) {
  const x = Number(value);
  const view = new DataView(new ArrayBuffer(8));
  if (n === 64) view.setFloat64(0, x, little);
  else if (n === 32) view.setFloat32(0, x, little);
  else view.setUint16(0, halfBits(x), little);
  writer.block(new Uint8Array(view.buffer, 0, n / 8), n);
}

const utf8Length = (c) => (c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4);

function writeCharacter(writer, c, type, little) {
  if (type === 'utf8') {
    writer.block(Buffer.from(String.fromCodePoint(c), 'utf8'), 8 * utf8Length(c));
  } else if (type === 'utf16') {
    const units = c > 0xffff ? [0xd800 + ((c - 0x10000) >> 10), 0xdc00 + ((c - 0x10000) & 0x3ff)] : [c];
    for (const u of units) writeInteger(writer, u, 16, little);
  } else {
    writeInteger(writer, c, 32, little);
  }
}

// ------------------------------------------------------------ segments

function readSpecs(lexer, at) {
  const spec = { at };
  const set = (field, value, token) => {
    if (spec[field] !== undefined && spec[field] !== value) lexer.failAt(token, `${spec[field]} and ${value} in one segment`);
    spec[field] = value;
  };
  for (;;) {
    const token = lexer.next();
    if (token.type !== 'atom') lexer.failAt(token, `expected a type specifier, got ${tokenName(token)}`);
    const name = token.value;
    if (TYPES.has(name)) {
      set('type', { bytes: 'binary', bits: 'bitstring' }[name] ?? name, token);
    } else if (SIGNS.has(name)) {
      set('sign', name, token);
    } else if (ENDIANS.has(name)) {
      set('endian', name, token);
    } else if (name === 'unit') {
      expect(lexer, ':', "':' after unit");
      const n = lexer.next();
      if (n.type !== 'integer' || n.value < 1 || n.value > 256) {
        lexer.failAt(n, `expected a unit from 1 to 256, got ${tokenName(n)}`);
      }
      set('unit', Number(n.value), n);
    } else {
      lexer.failAt(token, `expected a type specifier, got ${tokenName(token)}`);
    }
    if (!isPunct(lexer.peek(), '-')) return spec;
    lexer.next();
  }
}

// One segment: { at, spec, text, count } for a string (a segment for each
// of its characters), { at, spec, value, isFloat } for a number.
function readSegment(lexer) {
  const at = lexer.next();
  const segment = { at };
  if (at.type === 'string') {
    Object.assign(segment, joinedStrings(lexer, at));
  } else {
    const literal = signedNumber(lexer, at, 'a number, character or string in a binary segment');
    segment.value = literal.value;
    segment.isFloat = literal.type === 'float';
  }
  let size;
  if (isPunct(lexer.peek(), ':')) {
    lexer.next();
    const n = lexer.next();
    if (n.type !== 'integer') lexer.failAt(n, `expected a segment size, got ${tokenName(n)}`);
    size = Number(n.value);
  }
  let spec = {};
  if (isPunct(lexer.peek(), '/')) {
    lexer.next();
    spec = readSpecs(lexer, at);
  }
  spec.size = size;
  spec.type ??= 'integer';
  if (spec.type.startsWith('utf') && (size !== undefined || spec.unit !== undefined)) {
    lexer.failAt(at, `a ${spec.type} segment takes no size or unit`);
  }
  if (spec.unit !== undefined && size === undefined) lexer.failAt(at, 'a unit needs a size');
  spec.little = (spec.endian ?? 'big') === 'native' ? NATIVE === 'little' : spec.endian === 'little';
  segment.spec = spec;
  return segment;
}

function characterBits(type, c) {
  if (type === 'utf8') return 8 * utf8Length(c);
  return type === 'utf16' && c <= 0xffff ? 16 : 32;
}

// (text: a string token's, so every character is a valid one)
function stringBits(type, text, count) {
  if (type === 'utf8') return 8 * Buffer.byteLength(text, 'utf8');
  return type === 'utf16' ? 16 * text.length : 32 * count;
}

const isCharacter = (c) => c >= 0 && c <= 0x10ffff && !(c >= 0xd800 && c <= 0xdfff);

// The bits of a segment, all of its values checked.
function segmentBits(lexer, { at, spec, text, count, value, isFloat }) {
  const fail = (message) => lexer.failAt(at, message);
  const isString = text !== undefined;
  switch (spec.type) {
    case 'integer': {
      if (isFloat) fail('a float needs the segment type float');
      const n = (spec.size ?? 8) * (spec.unit ?? 1);
      const { integerBits } = lexer.limits;
      if (n > integerBits) fail(`an integer segment has at most ${integerBits} bits`);
      return isString ? n * count : n;
    }
    case 'float': {
      const n = (spec.size ?? 64) * (spec.unit ?? 1);
      if (n !== 16 && n !== 32 && n !== 64) fail(`a float segment has 16, 32 or 64 bits, not ${n}`);
      return isString ? n * count : n;
    }
    case 'utf8': case 'utf16': case 'utf32': {
      if (isString) return stringBits(spec.type, text, count);
      const c = Number(value);
      if (isFloat || !isCharacter(c)) fail(`a ${spec.type} segment needs a character code`);
      return characterBits(spec.type, c);
    }
    default:
      return fail(`a ${spec.type} segment needs a binary value, which a literal cannot give`);
  }
}

function writeValue(writer, spec, v) {
  switch (spec.type) {
    case 'integer': writeInteger(writer, v, (spec.size ?? 8) * (spec.unit ?? 1), spec.little); break;
    case 'float': writeFloat(writer, v, (spec.size ?? 64) * (spec.unit ?? 1), spec.little); break;
    default: writeCharacter(writer, Number(v), spec.type, spec.little);
  }
}

function writeSegment(writer, { spec, text, count, value }) {
  if (text === undefined) {
    writeValue(writer, spec, value);
  } else if (spec.type === 'utf8') {
    const bytes = Buffer.from(text, 'utf8');
    writer.block(bytes, bytes.length * 8);
  } else if (spec.type === 'integer' && (spec.size ?? 8) * (spec.unit ?? 1) === 8 && count === text.length
    && writer.aligned) {
    writer.latin1(text);
  } else {
    for (const ch of text) writeValue(writer, spec, ch.codePointAt(0));
  }
}

// Calls visit(segment) for each segment up to the closing >>.
function eachSegment(lexer, visit) {
  if (isPunct(lexer.peek(), '>>')) {
    lexer.next();
    return;
  }
  for (;;) {
    visit(readSegment(lexer));
    const token = lexer.next();
    if (isPunct(token, '>>')) return;
    if (!isPunct(token, ',')) lexer.failAt(token, `expected ',' or '>>', got ${tokenName(token)}`);
  }
}

// A binary or bit string, its << taken: a Buffer or a BitString.
function readBinary(lexer) {
  const start = lexer.mark();
  const { binaryBytes } = lexer.limits;
  let bits = 0;
  eachSegment(lexer, (segment) => {
    bits += segmentBits(lexer, segment);
    if (bits > binaryBytes * 8) lexer.failAt(segment.at, `a binary has at most ${binaryBytes} bytes`);
  });
  lexer.reset(start);
  const writer = new BitWriter(bits);
  eachSegment(lexer, (segment) => writeSegment(writer, segment));
  return writer.value();
}

module.exports = { readBinary };
