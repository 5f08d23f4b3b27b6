'use strict';
// Erlang strings (lists of character codes) to and from JavaScript strings:
// the exact mapping decodes "25" (os:getpid/0, a STRING_EXT) to [50, 53],
// and writes a JavaScript string as a binary, which list_to_atom/1 and
// the like refuse.

const isCharacter = (c) => Number.isInteger(c) && c >= 0 && c <= 0x10ffff && !(c >= 0xd800 && c <= 0xdfff);

/** The Erlang string of `text`: its code points, as an array. */
function charlist(text) {
  if (typeof text !== 'string') throw new TypeError(`charlist needs a string, got ${typeof text}`);
  const out = [];
  for (let i = 0; i < text.length; i++) {
    const c = text.codePointAt(i);
    if (c >= 0xd800 && c <= 0xdfff) throw new TypeError(`charlist: a lone surrogate at index ${i} is no character`);
    out.push(c);
    if (c > 0xffff) i++;
  }
  return out;
}

/** The JavaScript string of an Erlang string: a list of character codes. */
function text(list) {
  if (!Array.isArray(list)) throw new TypeError('text needs a list of character codes (an array)');
  let out = '';
  const CHUNK = 4096; // String.fromCodePoint takes its codes as arguments
  for (let start = 0; start < list.length; start += CHUNK) {
    const codes = list.slice(start, start + CHUNK);
    const bad = codes.findIndex((c) => !isCharacter(c));
    if (bad >= 0) throw new TypeError(`text: element ${start + bad} is no character code: ${String(codes[bad])}`);
    out += String.fromCodePoint(...codes);
  }
  return out;
}

module.exports = { charlist, text };
