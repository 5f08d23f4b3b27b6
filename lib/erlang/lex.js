'use strict';
// The tokens of Erlang's syntax, as erl_scan makes them, read from a string
// in place: positions are UTF-16 indexes, columns count code points.

const { ErlangFormError, isLower, isUpper, isDigit, isNameChar, RESERVED } = require('./terms');
const { TextBuilder } = require('../chunks');

// What a text may make, checked before it is made: the bounds of the
// codec and of the host.
const LIMITS = {
  integerBits: 2 ** 30, // the widest BigInt the host makes
  atomCharacters: 255,
  binaryBytes: 2 ** 32 - 1, // BINARY_EXT's length field
  listElements: 2 ** 26, // more than decode takes ("List or tuple too long")
  mapPairs: 2 ** 24, // the same ("Map too large"), and the host's Map
  depth: 2 ** 24, // the deepest term the exact encode writes
};

// The characters Erlang skips between tokens.
const isSpace = (c) => c <= 32 || (c >= 0x80 && c <= 0xa0);

const SIMPLE_ESCAPES = new Map([[0x62, 8], [0x64, 127], [0x65, 27], [0x66, 12], [0x6e, 10],
  [0x72, 13], [0x73, 32], [0x74, 9], [0x76, 11]]);

// Punctuation by its first character, the longer first.
const PUNCTUATION = new Map();
for (const p of ['<<', '>>', '=>', ':=', '||', '{', '}', '[', ']', '(', ')', '|', ',', '#', ':', '/',
  '-', '+', '=', '<', '>', '*', ';', '!', '?']) {
  const first = p.charCodeAt(0);
  if (!PUNCTUATION.has(first)) PUNCTUATION.set(first, []);
  PUNCTUATION.get(first).push(p);
}

function digitValue(c) {
  if (isDigit(c)) return c - 0x30;
  if (c >= 0x61 && c <= 0x7a) return c - 0x61 + 10;
  if (c >= 0x41 && c <= 0x5a) return c - 0x41 + 10;
  return 99;
}

// A long text shortened for a message.
const brief = (text) => (text.length > 40 ? `${text.slice(0, 40)}...` : text);

// ------------------------------------------------------------ integers

// Whether digits of a base hold an integer of at most maxBits bits: true,
// false, or undefined when only making it tells.
function fitsIntegerBits(digits, base, maxBits) {
  let first = 0;
  while (first < digits.length - 1 && digits.charCodeAt(first) === 0x30) first++;
  const significant = digits.length - first;
  const bitsPerDigit = Math.log2(base);
  if (significant * bitsPerDigit <= maxBits - 1) return true;
  if ((significant - 1) * bitsPerDigit >= maxBits + 1) return false;
  return undefined;
}

const PREFIXES = { 2: '0b', 8: '0o', 16: '0x' };

// Digits of any base: chunks that a double holds exactly, joined pairwise,
// so the multiplications are few and large (which the host does in
// near-linear time) instead of one per digit.
function joinDigits(digits, base) {
  const perChunk = Math.floor(52 / Math.log2(base));
  const first = digits.length % perChunk || perChunk;
  let parts = [BigInt(parseInt(digits.slice(0, first), base))];
  for (let i = first; i < digits.length; i += perChunk) {
    parts.push(BigInt(parseInt(digits.slice(i, i + perChunk), base)));
  }
  // Every part but the first (the most significant) is `scale` wide.
  let scale = BigInt(base) ** BigInt(perChunk);
  while (parts.length > 1) {
    const joined = parts.length % 2 === 1 ? [parts[0]] : [];
    for (let i = parts.length % 2; i < parts.length; i += 2) joined.push(parts[i] * scale + parts[i + 1]);
    parts = joined;
    if (parts.length > 1) scale *= scale;
  }
  return parts[0];
}

// Whether an integer needs more than `bits` bits (its sign aside).
function widerThan(value, bits) {
  if (typeof value === 'number') return Math.abs(value) >= 2 ** bits;
  return (value < 0n ? -value : value) >> BigInt(bits) > 0n;
}

// The value of digits: a number when it is exact as one, a BigInt
// otherwise. Throws a RangeError past the host's BigInt.
function integerFromDigits(digits, base) {
  if (digits.length * Math.log2(base) <= 53) return parseInt(digits, base);
  if (base === 10) return BigInt(digits);
  if (PREFIXES[base] !== undefined) return BigInt(PREFIXES[base] + digits);
  return joinDigits(digits, base);
}

// ------------------------------------------------------------ the lexer

class Lexer {
  constructor(text, limits = LIMITS) {
    this.text = text;
    this.limits = limits;
    this.i = 0;
    this.line = 1;
    this.column = 1;
    this.ahead = null;
  }

  fail(line, column, message) {
    throw new ErlangFormError(`at line ${line}, column ${column}: ${message}`);
  }

  failAt(token, message) {
    this.fail(token.line, token.column, message);
  }

  // The code unit `offset` units on (NaN past the end).
  unit(offset = 0) { return this.text.charCodeAt(this.i + offset); }

  get atEnd() { return this.i >= this.text.length; }

  // Takes one code point.
  take() {
    const c = this.text.codePointAt(this.i);
    this.i += c > 0xffff ? 2 : 1;
    if (c === 10) {
      this.line++;
      this.column = 1;
    } else {
      this.column++;
    }
    return c;
  }

  // Takes `n` code units that hold no line break and no surrogate.
  skipPlain(n) {
    this.i += n;
    this.column += n;
  }

  peek() {
    this.ahead ??= this.scan();
    return this.ahead;
  }

  next() {
    const token = this.peek();
    this.ahead = null;
    return token;
  }

  // Where the lexer is, to read the same tokens again from there.
  mark() { return { i: this.i, line: this.line, column: this.column, ahead: this.ahead }; }

  reset(mark) { Object.assign(this, mark); }

  // Digits of a base, with single underscores between them (dropped).
  digits(base) {
    const start = this.i;
    let end = start, underscores = false;
    for (;;) {
      const c = this.text.charCodeAt(end);
      if (digitValue(c) < base) {
        end++;
      } else if (c === 0x5f && end > start && digitValue(this.text.charCodeAt(end + 1)) < base) {
        end++;
        underscores = true;
      } else {
        break;
      }
    }
    this.skipPlain(end - start);
    const digits = this.text.slice(start, end);
    return underscores ? digits.replaceAll('_', '') : digits;
  }

  integer(token, digits, base) {
    const { integerBits } = this.limits;
    const refuse = () => this.failAt(token, `an integer has at most ${integerBits} bits`);
    const fits = fitsIntegerBits(digits, base, integerBits);
    if (fits === false) refuse();
    let value;
    try {
      value = integerFromDigits(digits, base);
    } catch (error) {
      if (error instanceof RangeError) refuse();
      throw error;
    }
    if (fits === undefined && widerThan(value, integerBits)) refuse();
    return value;
  }

  number(token) {
    const whole = this.digits(10);
    if (this.unit() === 0x23) {
      const base = Number(whole);
      if (base < 2 || base > 36) this.failAt(token, `${brief(whole)}# is no base (bases are 2 to 36)`);
      this.skipPlain(1);
      const digits = this.digits(base);
      if (digits === '') this.fail(this.line, this.column, `expected a digit of base ${base}`);
      return token('integer', this.integer(token, digits, base), `${whole}#${brief(digits)}`);
    }
    if (this.unit() === 0x2e && isDigit(this.unit(1))) return this.float(token, whole);
    return token('integer', this.integer(token, whole, 10), brief(whole));
  }

  float(token, whole) {
    this.skipPlain(1);
    let text = `${whole}.${this.digits(10)}`;
    const e = this.unit();
    if (e === 0x65 || e === 0x45) {
      const s = this.unit(1);
      const signed = s === 0x2b || s === 0x2d;
      if (isDigit(this.unit(signed ? 2 : 1))) {
        this.skipPlain(signed ? 2 : 1);
        text += `e${signed ? String.fromCharCode(s) : ''}${this.digits(10)}`;
      }
    }
    const value = Number(text);
    if (!Number.isFinite(value)) this.failAt(token, `the float ${brief(text)} is out of range`);
    return token('float', value, brief(text));
  }

  // The hex digits of a \x escape.
  hexEscape(line, column) {
    if (this.unit() !== 0x7b) {
      const hex = this.text.slice(this.i, this.i + 2);
      if (!/^[0-9a-fA-F]{2}$/.test(hex)) this.fail(line, column, 'bad escape: \\x takes two hex digits or {...}');
      this.skipPlain(2);
      return parseInt(hex, 16);
    }
    this.skipPlain(1);
    const start = this.i;
    while (digitValue(this.unit()) < 16) this.skipPlain(1);
    const hex = this.text.slice(start, this.i);
    if (hex === '' || this.unit() !== 0x7d) this.fail(line, column, 'bad escape: \\x{...} holds hex digits');
    this.skipPlain(1);
    const value = parseInt(hex.replace(/^0+(?=.)/, ''), 16);
    return value > 0x10ffff ? Infinity : value;
  }

  // The code of an escape, the backslash taken.
  escape(line, column, unterminated) {
    if (this.atEnd) unterminated();
    const e = this.take();
    if (e >= 0x30 && e <= 0x37) {
      let c = e - 0x30;
      for (let n = 1; n < 3 && this.unit() >= 0x30 && this.unit() <= 0x37; n++) {
        c = c * 8 + this.unit() - 0x30;
        this.skipPlain(1);
      }
      return c;
    }
    if (e === 0x78) return this.hexEscape(line, column);
    if (e === 0x5e) {
      if (this.atEnd) unterminated();
      return this.take() & 31;
    }
    return SIMPLE_ESCAPES.get(e) ?? e;
  }

  // One character of a quoted atom, string or $ character: its code.
  character(what, start) {
    const line = this.line, column = this.column;
    const unterminated = () => this.failAt(start, `unterminated ${what}`);
    if (this.atEnd) unterminated();
    let c = this.take();
    if (c === 0x5c) c = this.escape(line, column, unterminated);
    if (isIllegal(c)) this.fail(line, column, `illegal character in ${what}`);
    return c;
  }

  // The text between quotes, escapes resolved: { text, count } with its
  // count of code points, at most `limit` of them.
  quoted(quote, what, start, limit, tooLong) {
    const text = new TextBuilder();
    let count = 0;
    for (;;) {
      const run = this.plainRun(quote);
      count += run.count;
      if (count > limit) this.failAt(start, tooLong);
      if (run.end > run.start) text.add(this.text.slice(run.start, run.end));
      if (this.unit() === quote) {
        this.skipPlain(1);
        return { text: text.take(), count };
      }
      text.add(String.fromCodePoint(this.character(what, start)));
      count++;
    }
  }

  // Takes the characters up to the next quote, backslash or illegal
  // character (or the end), keeping the line and column.
  plainRun(quote) {
    const { text } = this;
    const start = this.i;
    let i = start, count = 0, lines = 0, lineStart = 0;
    for (; i < text.length; i++) {
      const u = text.charCodeAt(i);
      if (u === quote || u === 0x5c || u === 0xfffe || u === 0xffff) break;
      if (u >= 0xd800 && u <= 0xdfff) {
        const low = text.charCodeAt(i + 1);
        if (u >= 0xdc00 || !(low >= 0xdc00 && low <= 0xdfff)) break; // a lone surrogate
        i++;
      }
      count++;
      if (u === 10) {
        lines++;
        lineStart = count;
      }
    }
    this.i = i;
    this.line += lines;
    this.column = lines > 0 ? 1 + count - lineStart : this.column + count;
    return { start, end: i, count };
  }

  // Takes the characters up to `end`, which hold no line break.
  skipTo(end) {
    for (let i = this.i; i < end; i++) {
      const u = this.text.charCodeAt(i);
      if (u < 0xdc00 || u > 0xdfff) this.column++;
    }
    this.i = end;
  }

  skipBlanks() {
    for (;;) {
      const c = this.unit();
      if (isSpace(c)) {
        this.take();
      } else if (c === 0x25) {
        const end = this.text.indexOf('\n', this.i);
        this.skipTo(end < 0 ? this.text.length : end);
      } else {
        return;
      }
    }
  }

  scan() {
    this.skipBlanks();
    const line = this.line, column = this.column;
    const token = (type, value, text) => ({ type, value, text, line, column });
    token.line = line;
    token.column = column;
    const c = this.unit();
    if (Number.isNaN(c)) return token('end');
    if (isDigit(c)) return this.number(token);
    if (isLower(c) || isUpper(c) || c === 0x5f) return this.name(token);
    if (c === 0x27) {
      this.skipPlain(1);
      const { atomCharacters } = this.limits;
      const { text } = this.quoted(0x27, 'atom', token, atomCharacters, `an atom has at most ${atomCharacters} characters`);
      return token('atom', text, text);
    }
    if (c === 0x22) {
      this.skipPlain(1);
      const { listElements } = this.limits;
      const tooLong = `a string has at most ${listElements} characters`;
      const { text, count } = this.quoted(0x22, 'string', token, listElements, tooLong);
      return { ...token('string', text, 'a string'), count };
    }
    if (c === 0x24) {
      this.skipPlain(1);
      const code = this.character('character', token);
      return token('integer', code, `$${String.fromCodePoint(code)}`);
    }
    return this.punctuation(token, c);
  }

  name(token) {
    const start = this.i;
    let end = start;
    while (isNameChar(this.text.charCodeAt(end))) end++;
    this.skipPlain(end - start);
    const name = this.text.slice(start, end);
    if (!isLower(name.charCodeAt(0))) return token('variable', name, brief(name));
    const { atomCharacters } = this.limits;
    if (name.length > atomCharacters) this.failAt(token, `an atom has at most ${atomCharacters} characters`);
    // (Bare maybe and else are atoms up to OTP 26, so they are read as atoms.)
    const reserved = RESERVED.has(name) && name !== 'maybe' && name !== 'else';
    return token(reserved ? 'keyword' : 'atom', name, name);
  }

  punctuation(token, c) {
    if (c === 0x2e) {
      this.skipPlain(1);
      const after = this.unit();
      return token(Number.isNaN(after) || isSpace(after) || after === 0x25 ? 'dot' : 'punct', '.', "'.'");
    }
    for (const p of PUNCTUATION.get(c) ?? []) {
      if (p.length === 1 || this.unit(1) === p.charCodeAt(1)) {
        this.skipPlain(p.length);
        return token('punct', p, `'${p}'`);
      }
    }
    const ch = String.fromCodePoint(this.take());
    return this.failAt(token, `unexpected character ${JSON.stringify(ch)}`);
  }
}

const isIllegal = (c) => (c >= 0xd800 && c <= 0xdfff) || c === 0xfffe || c === 0xffff || c > 0x10ffff;

// ------------------------------------------------------------ token helpers

const isPunct = (token, value) => token.type === 'punct' && token.value === value;

function tokenName(token) {
  switch (token.type) {
    case 'end': return 'end of input';
    case 'variable': return `the variable ${token.text} (a variable is no term)`;
    case 'keyword': return `the reserved word ${token.text}`;
    case 'integer': return `the integer ${token.text}`;
    case 'float': return `the float ${token.text}`;
    case 'atom': return `the atom ${brief(token.text)}`;
    case 'string': return 'a string';
    default: return token.text;
  }
}

function expect(lexer, punct, what) {
  const token = lexer.next();
  if (!isPunct(token, punct)) lexer.failAt(token, `expected ${what}, got ${tokenName(token)}`);
  return token;
}

// A number, after one optional sign: { type, value } (value a number or
// a BigInt for integers and characters).
function signedNumber(lexer, token, what) {
  let negative = false;
  let t = token;
  if (t.type === 'punct' && (t.value === '-' || t.value === '+')) {
    negative = t.value === '-';
    t = lexer.next();
    if (t.type !== 'integer' && t.type !== 'float') {
      lexer.failAt(t, `expected a number after '${token.value}', got ${tokenName(t)}`);
    }
  }
  if (t.type !== 'integer' && t.type !== 'float') lexer.failAt(t, `expected ${what}, got ${tokenName(t)}`);
  if (!negative) return { type: t.type, value: t.value };
  // (0 - 0 is 0, where -0 would be the float -0.0)
  return { type: t.type, value: typeof t.value === 'number' && t.type === 'integer' ? 0 - t.value : -t.value };
}

// A string token and the string tokens right after it ("ab" "c" is
// "abc"): { text, count }.
function joinedStrings(lexer, first) {
  if (lexer.peek().type !== 'string') return { text: first.value, count: first.count };
  const text = new TextBuilder();
  text.add(first.value);
  let count = first.count;
  while (lexer.peek().type === 'string') {
    const next = lexer.next();
    count += next.count;
    if (count > lexer.limits.listElements) {
      lexer.failAt(first, `a string has at most ${lexer.limits.listElements} characters`);
    }
    text.add(next.value);
  }
  return { text: text.take(), count };
}

module.exports = { Lexer, LIMITS, isPunct, tokenName, expect, signedNumber, joinedStrings };
