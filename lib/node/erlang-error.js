'use strict';
const { formatTerm } = require('./format');

const CLASSES = new Set(['error', 'exit', 'throw']);

function shown(reason) {
  try {
    return formatTerm(reason);
  } catch {
    return String(reason);
  }
}

/**
 * An Erlang exception: `reason` is its term and `class` its class (error,
 * exit or throw). Calls into Erlang reject with one; an exposed function
 * throws one to raise that exception in its Erlang caller:
 * `new ErlangError(reason)` is error:Reason, `{ class: 'exit' }` or
 * `{ class: 'throw' }` the others.
 */
class ErlangError extends Error {
  constructor(reason, { class: kind = 'error', message } = {}) {
    if (!CLASSES.has(kind)) throw new TypeError(`an ErlangError's class is error, exit or throw, got ${String(kind)}`);
    super(message ?? `${kind}: ${shown(reason)}`);
    this.name = 'ErlangError';
    this.reason = reason;
    this.class = kind;
  }
}

module.exports = { ErlangError };
