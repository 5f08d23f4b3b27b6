'use strict';
// Terms as Erlang prints them (vantrel/erlang's format, ~0tp), for error
// messages and logs. A long term is cut after MAX_CHARS characters, with
// "..." in place of the rest, so that a message stays readable.
const { erlangTextUpTo } = require('../erlang/text');

const MAX_CHARS = 400;

/** An exact-mapping value as Erlang text, cut past MAX_CHARS; anything else as String gives it. */
function formatTerm(value) {
  try {
    return erlangTextUpTo(value, MAX_CHARS);
  } catch {
    return String(value);
  }
}

module.exports = { formatTerm };
