'use strict';
// Erlang's own syntax for terms, both ways, over the values of the exact
// mapping (decode(bytes, { exact: true }), encode(value, { exact: true })).
//
// toErlangText prints a term as io:format("~tp~n", [Term]) prints it in a
// node started with `erl +pc unicode`, on one line (as ~0tp does): strings
// and binaries of printable Unicode text as "text" and <<"text"/utf8>>,
// floats in their shortest round-trip form, map keys in the order Erlang
// sorts them. Three choices of its own, each so that Erlang reads the text
// back as the same term on any release: the atoms maybe and else are
// quoted (they are reserved words from OTP 27 on); a fun's module and
// function are quoted as atoms are (~p writes fun fun:end/3, and non-ASCII
// names as their UTF-8 bytes); and a map of more than 32 keys is printed
// in key order too, where ~p shows its hash order. Pids, ports,
// references and local funs print as ~p shows them (<0.9.0>, #Port<0.3>,
// #Ref<0.1.2.3>, #Fun<m.0.123>): Erlang has no literal for them, so that
// text cannot be read back.
//
// fromErlangText reads what erl_parse:parse_term reads: numbers (16#FF,
// $a, 1_000, -1.5e3), atoms, strings, binaries with literal segments,
// lists (proper or not), tuples, maps and fun M:F/A, with or without a
// final dot.
//
// Both walk the term with a stack of their own, not recursion, so the
// deepest terms decode accepts fit.

let lib;
const vantrel = () => (lib ??= require('..'));

// A value that has no Erlang text, or a text that is no term.
class ErlangFormError extends Error {}

// ------------------------------------------------------------ characters

// The characters of an unquoted atom: a lower-case first letter, then
// letters, digits, _ and @ (Latin-1 letters included, as Erlang has them).
const isLower = (c) => (c >= 0x61 && c <= 0x7a) || (c >= 0xdf && c <= 0xff && c !== 0xf7);
const isUpper = (c) => (c >= 0x41 && c <= 0x5a) || (c >= 0xc0 && c <= 0xde && c !== 0xd7);
const isDigit = (c) => c >= 0x30 && c <= 0x39;
const isNameChar = (c) => isLower(c) || isUpper(c) || isDigit(c) || c === 0x5f || c === 0x40;

const RESERVED = new Set(['after', 'and', 'andalso', 'band', 'begin', 'bnot', 'bor', 'bsl', 'bsr',
  'bxor', 'case', 'catch', 'cond', 'div', 'else', 'end', 'fun', 'if', 'let', 'maybe', 'not', 'of',
  'or', 'orelse', 'receive', 'rem', 'try', 'when', 'xor']);

// The escapes Erlang writes inside quotes; other controls are octal.
const ESCAPES = new Map([[8, '\\b'], [9, '\\t'], [10, '\\n'], [11, '\\v'], [12, '\\f'], [13, '\\r'],
  [27, '\\e'], [127, '\\d']]);

// Printable for ~tp under +pc unicode: what a string may hold to print as
// "...". (Erlang's printable Latin-1 is the same test up to 255.)
const isPrintable = (c) => (c >= 32 && c <= 126) || (c >= 8 && c <= 13) || c === 27 ||
  (c >= 0xa0 && c < 0xd800) || (c > 0xdfff && c < 0xfffe) || (c > 0xffff && c <= 0x10ffff);

// Text in quotes: the quote and backslash escaped, controls as Erlang writes them,
// everything else (0xA0 up) as it is.
const ESCAPED = { '"': /[\x00-\x1f\x7f-\x9f"\\]/g, "'": /[\x00-\x1f\x7f-\x9f'\\]/g };
function quoted(text, quote) {
  return quote + text.replace(ESCAPED[quote], (ch) => {
    const c = ch.charCodeAt(0);
    if (ch === quote || ch === '\\') return `\\${ch}`;
    return ESCAPES.get(c) ?? `\\${c.toString(8).padStart(3, '0')}`;
  }) + quote;
}

const codePoints = (text) => Array.from(text, (ch) => ch.codePointAt(0));

// The text of character codes (in slices, for lists longer than an
// argument list may be).
function textOf(codes) {
  let text = '';
  for (let i = 0; i < codes.length; i += 8192) text += String.fromCodePoint(...codes.slice(i, i + 8192));
  return text;
}

function atomText(name) {
  const codes = codePoints(name);
  const bare = codes.length > 0 && isLower(codes[0]) && codes.every(isNameChar) && !RESERVED.has(name);
  return bare ? name : quoted(name, "'");
}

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

// ------------------------------------------------------------ kinds

// Ranks in Erlang's term order: number < atom < reference < fun < port <
// pid < tuple < map < [] < list < bit string.
const NUMBER = 0, ATOM = 1, REFERENCE = 2, FUN = 3, PORT = 4, PID = 5, TUPLE = 6, MAP = 7,
  NIL = 8, LIST = 9, BITS = 10;

const utf8 = new TextEncoder();

// A list seen from its nth cell on, for comparing lists cell by cell.
class ListRest {
  constructor(items, from, tail) {
    this.items = items;
    this.from = from;
    this.tail = tail;
  }
}

// What a value is, as a term: { rank, ... } with what comparing and
// printing need.
function kindOf(v) {
  const t = vantrel();
  switch (typeof v) {
    case 'number':
      // As encode writes a number in exact mode: an integer when it is a
      // safe one, a float otherwise (-0 and whole numbers past 2^53 too).
      if (Number.isSafeInteger(v) && !Object.is(v, -0)) return { rank: NUMBER, int: true, value: BigInt(v) };
      return { rank: NUMBER, int: false, value: v };
    case 'bigint': return { rank: NUMBER, int: true, value: v };
    case 'boolean': return { rank: ATOM, name: v ? 'true' : 'false' };
    case 'string': {
      const bytes = utf8.encode(v);
      return { rank: BITS, bytes, bits: bytes.length * 8 };
    }
    case 'object': break;
    default: throw new ErlangFormError(`a ${typeof v} is no term`);
  }
  if (v === null) return { rank: ATOM, name: 'nil' };
  if (v instanceof t.Atom) return { rank: ATOM, name: v.name };
  if (v instanceof t.Float) return { rank: NUMBER, int: false, value: v.value };
  if (v instanceof Uint8Array) return { rank: BITS, bytes: v, bits: v.length * 8 };
  if (v instanceof t.BitString) return { rank: BITS, bytes: v.data, bits: v.bitLength };
  if (v instanceof t.Tuple) return { rank: TUPLE, items: v };
  if (v instanceof ListRest) {
    if (v.from < v.items.length) return { rank: LIST, items: v.items, from: v.from, tail: v.tail };
    return v.tail === undefined ? { rank: NIL } : kindOf(v.tail);
  }
  // (tail: undefined for a proper list)
  if (Array.isArray(v)) return v.length === 0 ? { rank: NIL } : { rank: LIST, items: v, from: 0, tail: undefined };
  if (v instanceof t.ImproperList) return { rank: LIST, items: v.items, from: 0, tail: v.tail };
  if (v instanceof t.Pid) return { rank: PID, value: v };
  if (v instanceof t.Port) return { rank: PORT, value: v };
  if (v instanceof t.Reference) return { rank: REFERENCE, value: v };
  if (v instanceof t.ExportFun) return { rank: FUN, value: v, exported: true };
  if (v instanceof t.LocalFun) return { rank: FUN, value: v, exported: false };
  if (v instanceof Map) return { rank: MAP, entries: [...v.entries()] };
  if (Object.getPrototypeOf(v) === Object.prototype || Object.getPrototypeOf(v) === null) {
    return { rank: MAP, entries: Object.keys(v).map((key) => [t.atom(key), v[key]]) };
  }
  throw new ErlangFormError(`a ${v.constructor?.name ?? 'value'} is no term`);
}

const sign = (d) => (d < 0 ? -1 : d > 0 ? 1 : 0);
const compareNumbers = (a, b) => (a < b ? -1 : a > b ? 1 : 0);

function compareCodePoints(a, b) {
  const x = codePoints(a), y = codePoints(b);
  for (let i = 0; i < x.length && i < y.length; i++) if (x[i] !== y[i]) return sign(x[i] - y[i]);
  return sign(x.length - y.length);
}

// Bit strings compare bit by bit; a prefix comes first.
function compareBits(a, b) {
  const common = Math.min(a.bits, b.bits);
  const whole = common >> 3;
  for (let i = 0; i < whole; i++) if (a.bytes[i] !== b.bytes[i]) return sign(a.bytes[i] - b.bytes[i]);
  const rest = common & 7;
  if (rest > 0) {
    const x = a.bytes[whole] >> (8 - rest), y = b.bytes[whole] >> (8 - rest);
    if (x !== y) return sign(x - y);
  }
  return sign(a.bits - b.bits);
}

function compareIdentifiers(ka, kb) {
  const a = ka.value, b = kb.value;
  const node = compareCodePoints(a.node.name, b.node.name);
  if (node !== 0) return node;
  if (ka.rank === REFERENCE) {
    if (a.ids.length !== b.ids.length) return sign(a.ids.length - b.ids.length);
    for (let i = a.ids.length - 1; i >= 0; i--) if (a.ids[i] !== b.ids[i]) return sign(a.ids[i] - b.ids[i]);
    return sign(a.creation - b.creation);
  }
  const fields = ka.rank === PID ? ['id', 'serial', 'creation'] : ['id', 'creation'];
  for (const f of fields) {
    const d = compareNumbers(BigInt(a[f]), BigInt(b[f]));
    if (d !== 0) return d;
  }
  return 0;
}

function compareFuns(ka, kb) {
  if (ka.exported !== kb.exported) return ka.exported ? 1 : -1;
  const a = ka.value, b = kb.value;
  const module = compareCodePoints(a.module.name, b.module.name);
  if (module !== 0) return module;
  if (ka.exported) return compareCodePoints(a.function.name, b.function.name) || sign(a.arity - b.arity);
  return sign(a.oldIndex - b.oldIndex) || sign(a.oldUniq - b.oldUniq) || sign(a.index - b.index);
}

// Erlang's order of map keys: its term order, with every integer before
// every float (1 and 1.0 are different keys). Sub-terms are compared
// from a stack of pairs, first pair on top.
function compareTerms(a, b) {
  const pairs = [[a, b]];
  while (pairs.length > 0) {
    const [x, y] = pairs.pop();
    const kx = kindOf(x), ky = kindOf(y);
    if (kx.rank !== ky.rank) return sign(kx.rank - ky.rank);
    let d = 0;
    switch (kx.rank) {
      case NUMBER:
        d = kx.int !== ky.int ? (kx.int ? -1 : 1) : compareNumbers(kx.value, ky.value);
        break;
      case ATOM: d = compareCodePoints(kx.name, ky.name); break;
      case BITS: d = compareBits(kx, ky); break;
      case NIL: break;
      case PID: case PORT: case REFERENCE: d = compareIdentifiers(kx, ky); break;
      case FUN: d = compareFuns(kx, ky); break;
      case TUPLE:
        d = sign(kx.items.length - ky.items.length);
        for (let i = kx.items.length - 1; d === 0 && i >= 0; i--) pairs.push([kx.items[i], ky.items[i]]);
        break;
      case LIST: {
        // Cell by cell: the heads, then what follows them.
        const n = Math.min(kx.items.length - kx.from, ky.items.length - ky.from);
        pairs.push([new ListRest(kx.items, kx.from + n, kx.tail), new ListRest(ky.items, ky.from + n, ky.tail)]);
        for (let i = n - 1; i >= 0; i--) pairs.push([kx.items[kx.from + i], ky.items[ky.from + i]]);
        break;
      }
      case MAP: {
        d = sign(kx.entries.length - ky.entries.length);
        if (d !== 0) break;
        const ex = sortedEntries(kx.entries), ey = sortedEntries(ky.entries);
        for (let i = ex.length - 1; i >= 0; i--) pairs.push([ex[i][1], ey[i][1]]);
        for (let i = ex.length - 1; i >= 0; i--) pairs.push([ex[i][0], ey[i][0]]);
        break;
      }
    }
    if (d !== 0) return d;
  }
  return 0;
}

const sortedEntries = (entries) => [...entries].sort((p, q) => compareTerms(p[0], q[0]));

// ------------------------------------------------------------ printing

class Text {
  constructor(text) { this.text = text; }
}
const COMMA = new Text(','), BAR = new Text('|'), ARROW = new Text(' => ');
const CLOSE_TUPLE = new Text('}'), CLOSE_LIST = new Text(']');

const integers = (bytes) => Array.prototype.join.call(bytes, ',');

// What isPrintable refuses, in text decoded from UTF-8 (which holds no
// lone surrogates).
const UNPRINTABLE = /[\x00-\x07\x0e-\x1a\x1c-\x1f\x7f-\x9f\ufffe\uffff]/;

// UTF-8 text as "..."/utf8 ("..." when it is ASCII), then Latin-1 text as
// "...", else the bytes.
function binaryText(bytes) {
  if (bytes.length === 0) return '<<>>';
  let text = null;
  try {
    text = new TextDecoder('utf-8', { fatal: true, ignoreBOM: true }).decode(bytes);
  } catch { /* not UTF-8 */ }
  if (text !== null) {
    if (UNPRINTABLE.test(text)) return `<<${integers(bytes)}>>`;
    return `<<${quoted(text, '"')}${text.length === bytes.length ? '' : '/utf8'}>>`;
  }
  const latin1 = Buffer.from(bytes.buffer, bytes.byteOffset, bytes.length).toString('latin1');
  return UNPRINTABLE.test(latin1) ? `<<${integers(bytes)}>>` : `<<${quoted(latin1, '"')}>>`;
}

function bitsText({ bytes, bits }) {
  const whole = bits >> 3, rest = bits & 7;
  if (rest === 0) return binaryText(bytes.length === whole ? bytes : bytes.subarray(0, whole));
  const head = whole > 0 ? `${integers(bytes.subarray(0, whole))},` : '';
  return `<<${head}${bytes[whole] >> (8 - rest)}:${rest}>>`;
}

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

function toErlangText(root) {
  const out = [];
  const work = [root];
  // Pushes items (and a tail) to print between separators, then `close`.
  const sequence = (items, close, tail) => {
    work.push(close);
    if (tail !== undefined) work.push(tail, BAR);
    for (let i = items.length - 1; i >= 0; i--) {
      work.push(items[i]);
      if (i > 0) work.push(COMMA);
    }
  };
  while (work.length > 0) {
    const item = work.pop();
    if (item instanceof Text) {
      out.push(item.text);
      continue;
    }
    const k = kindOf(item);
    switch (k.rank) {
      case NUMBER: out.push(k.int ? k.value.toString() : floatText(k.value)); break;
      case ATOM: out.push(atomText(k.name)); break;
      case BITS: out.push(bitsText(k)); break;
      case NIL: out.push('[]'); break;
      case TUPLE:
        out.push('{');
        sequence(k.items, CLOSE_TUPLE);
        break;
      case LIST: {
        const { items, tail } = k;
        if (tail === undefined && items.every((c) => typeof c === 'number' && isPrintable(c))) {
          out.push(quoted(textOf(items), '"'));
          break;
        }
        out.push('[');
        sequence(items, CLOSE_LIST, tail);
        break;
      }
      case MAP: {
        out.push('#{');
        work.push(CLOSE_TUPLE);
        const entries = sortedEntries(k.entries);
        for (let i = entries.length - 1; i >= 0; i--) {
          work.push(entries[i][1], ARROW, entries[i][0]);
          if (i > 0) work.push(COMMA);
        }
        break;
      }
      default: out.push(identifierText(k));
    }
  }
  return out.join('');
}

// ------------------------------------------------------------ reading

// The characters Erlang skips between tokens.
const isSpace = (c) => c <= 32 || (c >= 0x80 && c <= 0xa0);
const isIllegal = (c) => (c >= 0xd800 && c <= 0xdfff) || c === 0xfffe || c === 0xffff || c > 0x10ffff;

const SIMPLE_ESCAPES = new Map([[0x62, 8], [0x64, 127], [0x65, 27], [0x66, 12], [0x6e, 10],
  [0x72, 13], [0x73, 32], [0x74, 9], [0x76, 11]]);

// Punctuation by its first character, the longer first.
const PUNCTUATION = new Map();
for (const p of ['<<', '>>', '=>', ':=', '||', '{', '}', '[', ']', '(', ')', '|', ',', '#', ':', '/',
  '-', '+', '=', '<', '>', '*', ';', '!', '?']) {
  const first = p.codePointAt(0);
  if (!PUNCTUATION.has(first)) PUNCTUATION.set(first, []);
  PUNCTUATION.get(first).push(p);
}

function digitValue(c) {
  if (isDigit(c)) return c - 0x30;
  if (c >= 0x61 && c <= 0x7a) return c - 0x61 + 10;
  if (c >= 0x41 && c <= 0x5a) return c - 0x41 + 10;
  return 99;
}

class Lexer {
  constructor(text) {
    this.codes = codePoints(text);
    this.i = 0;
    this.line = 1;
    this.column = 1;
    this.ahead = null;
  }

  fail(line, column, message) {
    throw new ErlangFormError(`at line ${line}, column ${column}: ${message}`);
  }

  peekCode(offset = 0) { return this.codes[this.i + offset]; }

  take() {
    const c = this.codes[this.i++];
    if (c === 10) {
      this.line++;
      this.column = 1;
    } else {
      this.column++;
    }
    return c;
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

  // Digits of a base, with single underscores between them.
  digits(base) {
    let text = '';
    while (this.i < this.codes.length) {
      const c = this.peekCode();
      if (digitValue(c) < base) {
        text += String.fromCodePoint(this.take());
      } else if (c === 0x5f && text !== '' && digitValue(this.peekCode(1) ?? -1) < base) {
        this.take();
      } else {
        break;
      }
    }
    return text;
  }

  number(token) {
    const whole = this.digits(10);
    if (this.peekCode() === 0x23) {
      const base = Number(whole);
      if (base < 2 || base > 36) this.fail(token.line, token.column, `${whole}# is no base (bases are 2 to 36)`);
      this.take();
      const digits = this.digits(base);
      if (digits === '') this.fail(this.line, this.column, `expected a digit of base ${base}`);
      let value = 0n;
      for (const ch of digits) value = value * BigInt(base) + BigInt(digitValue(ch.codePointAt(0)));
      return token('integer', value, `${whole}#${digits}`);
    }
    if (this.peekCode() === 0x2e && isDigit(this.peekCode(1) ?? -1)) {
      this.take();
      let text = `${whole}.${this.digits(10)}`;
      const e = this.peekCode();
      if (e === 0x65 || e === 0x45) {
        const s = this.peekCode(1);
        const signed = s === 0x2b || s === 0x2d;
        if (isDigit(this.peekCode(signed ? 2 : 1) ?? -1)) {
          this.take();
          text += `e${signed ? String.fromCodePoint(this.take()) : ''}${this.digits(10)}`;
        }
      }
      const value = Number(text);
      if (!Number.isFinite(value)) this.fail(token.line, token.column, `the float ${text} is out of range`);
      return token('float', value, text);
    }
    return token('integer', BigInt(whole), whole);
  }

  // One character of a quoted atom, string or $ character: its code.
  character(what, start) {
    const line = this.line, column = this.column;
    const unterminated = () => this.fail(start.line, start.column, `unterminated ${what}`);
    if (this.i >= this.codes.length) unterminated();
    let c = this.take();
    if (c === 0x5c) {
      if (this.i >= this.codes.length) unterminated();
      const e = this.take();
      if (e >= 0x30 && e <= 0x37) {
        c = e - 0x30;
        for (let n = 1; n < 3 && this.peekCode() >= 0x30 && this.peekCode() <= 0x37; n++) {
          c = c * 8 + this.take() - 0x30;
        }
      } else if (e === 0x78) {
        let hex = '';
        if (this.peekCode() === 0x7b) {
          this.take();
          while (digitValue(this.peekCode() ?? -1) < 16) hex += String.fromCodePoint(this.take());
          if (hex === '' || this.peekCode() !== 0x7d) this.fail(line, column, 'bad escape: \\x{...} holds hex digits');
          this.take();
        } else {
          while (hex.length < 2 && digitValue(this.peekCode() ?? -1) < 16) hex += String.fromCodePoint(this.take());
          if (hex.length < 2) this.fail(line, column, 'bad escape: \\x takes two hex digits or {...}');
        }
        c = hex.length > 8 ? Infinity : parseInt(hex, 16);
      } else if (e === 0x5e) {
        if (this.i >= this.codes.length) unterminated();
        c = this.take() & 31;
      } else {
        c = SIMPLE_ESCAPES.get(e) ?? e;
      }
    }
    if (isIllegal(c)) this.fail(line, column, `illegal character in ${what}`);
    return c;
  }

  quoted(quote, what, start) {
    const codes = [];
    for (;;) {
      if (this.peekCode() === quote) {
        this.take();
        return codes;
      }
      codes.push(this.character(what, start));
    }
  }

  scan() {
    // Blanks and % comments.
    for (;;) {
      const c = this.peekCode();
      if (c === undefined) break;
      if (isSpace(c)) {
        this.take();
      } else if (c === 0x25) {
        while (this.i < this.codes.length && this.peekCode() !== 10) this.take();
      } else {
        break;
      }
    }
    const line = this.line, column = this.column;
    const token = (type, value, text) => ({ type, value, text, line, column });
    token.line = line;
    token.column = column;
    const c = this.peekCode();
    if (c === undefined) return token('end');
    if (isDigit(c)) return this.number(token);
    if (isLower(c) || isUpper(c) || c === 0x5f) {
      let name = '';
      while (this.i < this.codes.length && isNameChar(this.peekCode())) name += String.fromCodePoint(this.take());
      if (!isLower(c)) return token('variable', name, name);
      // (Bare maybe and else are atoms up to OTP 26, so they are read as atoms.)
      const reserved = RESERVED.has(name) && name !== 'maybe' && name !== 'else';
      return token(reserved ? 'keyword' : 'atom', name, name);
    }
    if (c === 0x27) {
      this.take();
      const codes = this.quoted(0x27, 'atom', token);
      if (codes.length > 255) this.fail(token.line, token.column, 'an atom has at most 255 characters');
      const name = String.fromCodePoint(...codes);
      return token('atom', name, atomText(name));
    }
    if (c === 0x22) {
      this.take();
      const codes = this.quoted(0x22, 'string', token);
      return token('string', codes, 'a string');
    }
    if (c === 0x24) {
      this.take();
      const code = this.character('character', token);
      return token('integer', BigInt(code), `$${String.fromCodePoint(code)}`);
    }
    if (c === 0x2e) {
      this.take();
      const after = this.peekCode();
      return token(after === undefined || isSpace(after) || after === 0x25 ? 'dot' : 'punct', '.', "'.'");
    }
    for (const p of PUNCTUATION.get(c) ?? []) {
      if (p.length === 1 || this.peekCode(1) === p.charCodeAt(1)) {
        this.i += p.length;
        this.column += p.length;
        return token('punct', p, `'${p}'`);
      }
    }
    this.take();
    return this.fail(token.line, token.column, `unexpected character ${JSON.stringify(String.fromCodePoint(c))}`);
  }
}

const isPunct = (token, value) => token.type === 'punct' && token.value === value;

function tokenName(token) {
  switch (token.type) {
    case 'end': return 'end of input';
    case 'variable': return `the variable ${token.text} (a variable is no term)`;
    case 'keyword': return `the reserved word ${token.text}`;
    case 'integer': return `the integer ${token.text}`;
    case 'float': return `the float ${token.text}`;
    case 'atom': return `the atom ${token.text.length > 40 ? `${token.text.slice(0, 40)}...` : token.text}`;
    case 'string': return 'a string';
    default: return token.text;
  }
}

const MAX_SAFE = BigInt(Number.MAX_SAFE_INTEGER);

// The values of the exact mapping.
function integerValue(n) {
  return n <= MAX_SAFE && n >= -MAX_SAFE ? Number(n) : n;
}

function floatValue(x) {
  return Number.isInteger(x) ? new (vantrel().Float)(x) : x;
}

function atomValue(name) {
  if (name === 'true') return true;
  if (name === 'false') return false;
  return vantrel().atom(name);
}

// ---- binaries

class BitWriter {
  constructor() {
    this.bytes = [];
    this.bits = 0;
  }

  // The low n bits of value (a BigInt), most significant first.
  write(value, n) {
    if ((this.bits & 7) === 0 && n === 8) {
      this.byte(Number(value & 255n));
      return;
    }
    for (let i = n - 1; i >= 0; i--) {
      const bit = Number((value >> BigInt(i)) & 1n);
      if ((this.bits & 7) === 0) this.bytes.push(0);
      if (bit) this.bytes[this.bytes.length - 1] |= 0x80 >> (this.bits & 7);
      this.bits++;
    }
  }

  // One byte (a number from 0 to 255).
  byte(b) {
    if ((this.bits & 7) === 0) {
      this.bytes.push(b);
      this.bits += 8;
    } else {
      this.write(BigInt(b), 8);
    }
  }

  writeBytes(bytes) {
    for (const b of bytes) this.byte(b);
  }

  value() {
    const data = Buffer.from(this.bytes);
    return this.bits % 8 === 0 ? data : new (vantrel().BitString)(data, this.bits);
  }
}

const TYPES = new Set(['integer', 'float', 'binary', 'bytes', 'bitstring', 'bits', 'utf8', 'utf16', 'utf32']);
const SIGNS = new Set(['signed', 'unsigned']);
const ENDIANS = new Set(['big', 'little', 'native']);
const NATIVE = require('node:os').endianness() === 'LE' ? 'little' : 'big';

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

// Writes one value of a segment: a number (a character of a string), a
// BigInt (an integer) or, when isFloat, a float.
function segmentBits(lexer, spec, value, isFloat, writer) {
  const { type, size, unit, endian, at } = spec;
  const fail = (message) => lexer.fail(at.line, at.column, message);
  const little = (endian ?? 'big') === 'native' ? NATIVE === 'little' : endian === 'little';
  switch (type) {
    case 'integer': {
      if (isFloat) fail('a float needs the segment type float');
      const n = (size ?? 8) * (unit ?? 1);
      if (n === 8 && typeof value === 'number') {
        writer.byte(value & 255);
        return;
      }
      const v = BigInt.asUintN(n, BigInt(value));
      if (!little || n < 8) {
        writer.write(v, n);
      } else {
        let i = 0;
        for (; i + 8 <= n; i += 8) writer.write((v >> BigInt(i)) & 255n, 8);
        if (i < n) writer.write(v >> BigInt(i), n - i);
      }
      return;
    }
    case 'float': {
      const n = (size ?? 64) * (unit ?? 1);
      const x = Number(value);
      const view = new DataView(new ArrayBuffer(8));
      if (n === 64) {
        view.setFloat64(0, x, little);
      } else if (n === 32) {
        view.setFloat32(0, x, little);
      } else if (n === 16) {
        view.setUint16(0, halfBits(x), little);
      } else {
        fail(`a float segment has 16, 32 or 64 bits, not ${n}`);
      }
      writer.writeBytes(new Uint8Array(view.buffer, 0, n / 8));
      return;
    }
    case 'utf8': case 'utf16': case 'utf32': {
      const c = Number(value);
      if (isFloat || !(c >= 0 && c <= 0x10ffff) || (c >= 0xd800 && c <= 0xdfff)) {
        fail(`a ${type} segment needs a character code`);
      }
      if (type === 'utf8') {
        writer.writeBytes(utf8.encode(String.fromCodePoint(c)));
      } else if (type === 'utf16') {
        const units = c > 0xffff ? [0xd800 + ((c - 0x10000) >> 10), 0xdc00 + ((c - 0x10000) & 0x3ff)] : [c];
        for (const u of units) writer.writeBytes(little ? [u & 255, u >> 8] : [u >> 8, u & 255]);
      } else {
        const b = [c >>> 24, (c >> 16) & 255, (c >> 8) & 255, c & 255];
        writer.writeBytes(little ? b.reverse() : b);
      }
      return;
    }
    default:
      fail(`a ${type} segment needs a binary value, which a literal cannot give`);
  }
}

function readSpecs(lexer, at) {
  const spec = { at };
  const set = (field, value, token) => {
    if (spec[field] !== undefined && spec[field] !== value) {
      lexer.fail(token.line, token.column, `${spec[field]} and ${value} in one segment`);
    }
    spec[field] = value;
  };
  for (;;) {
    const token = lexer.next();
    if (token.type !== 'atom') lexer.fail(token.line, token.column, `expected a type specifier, got ${tokenName(token)}`);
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
      if (n.type !== 'integer' || n.value < 1n || n.value > 256n) {
        lexer.fail(n.line, n.column, `expected a unit from 1 to 256, got ${tokenName(n)}`);
      }
      set('unit', Number(n.value), n);
    } else {
      lexer.fail(token.line, token.column, `expected a type specifier, got ${tokenName(token)}`);
    }
    if (!isPunct(lexer.peek(), '-')) return spec;
    lexer.next();
  }
}

function readSegment(lexer, writer) {
  const start = lexer.next();
  // (a string is a segment for each of its characters)
  let values, isFloat = false;
  if (start.type === 'string') {
    values = strings(lexer, start);
  } else {
    const literal = signedNumber(lexer, start, 'a number, character or string in a binary segment');
    values = [literal.value];
    isFloat = literal.type === 'float';
  }
  let size;
  if (lexer.peek().type === 'punct' && lexer.peek().value === ':') {
    lexer.next();
    const n = lexer.next();
    if (n.type !== 'integer') lexer.fail(n.line, n.column, `expected a segment size, got ${tokenName(n)}`);
    size = Number(n.value);
  }
  let spec = { at: start };
  if (lexer.peek().type === 'punct' && lexer.peek().value === '/') {
    lexer.next();
    spec = readSpecs(lexer, start);
  }
  spec.size = size;
  spec.type ??= 'integer';
  const fail = (message) => lexer.fail(start.line, start.column, message);
  if (spec.type.startsWith('utf') && (size !== undefined || spec.unit !== undefined)) {
    fail(`a ${spec.type} segment takes no size or unit`);
  }
  if (spec.unit !== undefined && size === undefined) fail('a unit needs a size');
  for (const v of values) segmentBits(lexer, spec, v, isFloat, writer);
}

function readBinary(lexer) {
  const writer = new BitWriter();
  if (lexer.peek().type === 'punct' && lexer.peek().value === '>>') {
    lexer.next();
    return writer.value();
  }
  for (;;) {
    readSegment(lexer, writer);
    const token = lexer.next();
    if (token.type === 'punct' && token.value === '>>') return writer.value();
    if (!(token.type === 'punct' && token.value === ',')) {
      lexer.fail(token.line, token.column, `expected ',' or '>>', got ${tokenName(token)}`);
    }
  }
}

// ---- terms

// The codes of a string token and of the string tokens right after it
// ("ab" "c" is "abc").
function strings(lexer, first) {
  const codes = [...first.value];
  while (lexer.peek().type === 'string') {
    for (const c of lexer.next().value) codes.push(c);
  }
  return codes;
}

function expect(lexer, punct, what) {
  const token = lexer.next();
  if (token.type !== 'punct' || token.value !== punct) {
    lexer.fail(token.line, token.column, `expected ${what}, got ${tokenName(token)}`);
  }
  return token;
}

// A number, after one optional sign: { type, value } (value a BigInt for
// integers and characters).
function signedNumber(lexer, token, what) {
  let negative = false;
  let t = token;
  if (t.type === 'punct' && (t.value === '-' || t.value === '+')) {
    negative = t.value === '-';
    t = lexer.next();
    if (t.type !== 'integer' && t.type !== 'float') {
      lexer.fail(t.line, t.column, `expected a number after '${token.value}', got ${tokenName(t)}`);
    }
  }
  if (t.type !== 'integer' && t.type !== 'float') lexer.fail(t.line, t.column, `expected ${what}, got ${tokenName(t)}`);
  return { type: t.type, value: negative ? -t.value : t.value };
}

function readFun(lexer) {
  const parts = [];
  for (const [what, after] of [['a module name', ':'], ['a function name', '/']]) {
    const t = lexer.next();
    if (t.type !== 'atom') lexer.fail(t.line, t.column, `expected ${what} (an atom), got ${tokenName(t)}`);
    parts.push(t.value);
    expect(lexer, after, `'${after}'`);
  }
  const arity = lexer.next();
  if (arity.type !== 'integer' || arity.value > 255n) {
    lexer.fail(arity.line, arity.column, `expected an arity from 0 to 255, got ${tokenName(arity)}`);
  }
  const t = vantrel();
  return new t.ExportFun(t.atom(parts[0]), t.atom(parts[1]), Number(arity.value));
}

function improper(items, tail) {
  const t = vantrel();
  if (Array.isArray(tail) && !(tail instanceof t.Tuple)) return items.concat(tail);
  if (tail instanceof t.ImproperList) return new t.ImproperList(items.concat(tail.items), tail.tail);
  return new t.ImproperList(items, tail);
}

function fromErlangText(text) {
  const lexer = new Lexer(text);
  const t = vantrel();
  const stack = [];
  let value;
  for (;;) {
    // A term begins: a leaf gives `value`; a container opens a frame.
    const token = lexer.next();
    let opened = null;
    if (token.type === 'punct') {
      switch (token.value) {
        case '{': opened = { kind: 'tuple', items: [], close: '}' }; break;
        case '[': opened = { kind: 'list', items: [], close: ']' }; break;
        case '#':
          expect(lexer, '{', "'{' after '#'");
          opened = { kind: 'map', entries: new Map(), key: undefined, close: '}' };
          break;
        case '<<': value = readBinary(lexer); break;
        default: {
          const n = signedNumber(lexer, token, 'a term');
          value = n.type === 'float' ? floatValue(n.value) : integerValue(n.value);
        }
      }
    } else if (token.type === 'integer') {
      value = integerValue(token.value);
    } else if (token.type === 'float') {
      value = floatValue(token.value);
    } else if (token.type === 'atom') {
      value = atomValue(token.value);
    } else if (token.type === 'string') {
      value = strings(lexer, token);
    } else if (token.type === 'keyword' && token.value === 'fun') {
      value = readFun(lexer);
    } else {
      lexer.fail(token.line, token.column, `expected a term, got ${tokenName(token)}`);
    }
    if (opened !== null) {
      if (isPunct(lexer.peek(), opened.close)) {
        lexer.next();
        value = opened.kind === 'tuple' ? t.tuple() : opened.kind === 'list' ? [] : new Map();
      } else {
        stack.push(opened);
        continue;
      }
    }
    // The term is whole: give it to the frames it closes.
    for (;;) {
      const frame = stack[stack.length - 1];
      if (frame === undefined) {
        let end = lexer.next();
        if (end.type === 'dot') end = lexer.next();
        if (end.type !== 'end') lexer.fail(end.line, end.column, `expected the end of the term, got ${tokenName(end)}`);
        return value;
      }
      if (frame.kind === 'map' && frame.key === undefined) {
        frame.key = { value };
        const arrow = lexer.next();
        if (!isPunct(arrow, '=>')) {
          const why = isPunct(arrow, ':=') ? " (':=' updates a map; a term has '=>')" : '';
          lexer.fail(arrow.line, arrow.column, `expected '=>', got ${tokenName(arrow)}${why}`);
        }
        break;
      }
      if (frame.kind === 'map') {
        // A repeated key: the later value, as Erlang has it.
        frame.entries.set(toErlangText(frame.key.value), [frame.key.value, value]);
        frame.key = undefined;
      } else if (frame.tail !== undefined) {
        frame.tail = { value };
      } else {
        frame.items.push(value);
      }
      const next = lexer.next();
      if (isPunct(next, ',') && frame.tail === undefined) break;
      if (isPunct(next, '|') && frame.kind === 'list' && frame.tail === undefined) {
        frame.tail = null;
        break;
      }
      if (!isPunct(next, frame.close)) {
        const options = frame.tail !== undefined ? `'${frame.close}'`
          : frame.kind === 'list' ? "',', '|' or ']'" : `',' or '${frame.close}'`;
        lexer.fail(next.line, next.column, `expected ${options}, got ${tokenName(next)}`);
      }
      stack.pop();
      if (frame.kind === 'tuple') value = Object.setPrototypeOf(frame.items, t.Tuple.prototype);
      else if (frame.kind === 'map') value = new Map(frame.entries.values());
      else value = frame.tail !== undefined ? improper(frame.items, frame.tail.value) : frame.items;
    }
  }
}

module.exports = { toErlangText, fromErlangText, floatText, atomText, ErlangFormError };
