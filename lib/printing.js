'use strict';
// Term values print in Erlang's syntax: util.inspect (console.log, the
// REPL) and String() show {ok,3}, <0.81.0>, #{{1,2} => <<"x">>}, as
// vantrel/erlang's format does. An atom's String() stays its name. A value
// holding something no term is (a function in a tuple) is shown as Node
// shows it. util.inspect cuts the text after maxStringLength characters
// (10,000 unless the options say otherwise).
const { inspect } = require('node:util');

// The printer, loaded the first time a value is printed: not with the codec.
let printer;
const text = () => (printer ??= require('./erlang/text'));

const DEFAULT_LENGTH = 10000;

function erlangInspect(depth, options, nodeInspect) {
  const most = typeof options?.maxStringLength === 'number' ? options.maxStringLength : DEFAULT_LENGTH;
  try {
    return text().erlangTextUpTo(this, most);
  } catch {
    return (nodeInspect ?? inspect)(this, { ...options, customInspect: false });
  }
}

// String() of a term value: its whole Erlang text.
function erlangString() {
  try {
    return text().toErlangText(this);
  } catch {
    return Array.isArray(this) ? Array.prototype.join.call(this) : Object.prototype.toString.call(this);
  }
}

const define = (prototype, key, value) => Object.defineProperty(prototype, key,
  { value, writable: true, configurable: true, enumerable: false });

function installPrinting(vantrel) {
  const { Atom, Tuple, Pid, Port, Reference, ExportFun, LocalFun, BitString, ImproperList, Float, TermMap } = vantrel;
  for (const Class of [Atom, Tuple, Pid, Port, Reference, ExportFun, LocalFun, BitString, ImproperList, Float, TermMap]) {
    define(Class.prototype, inspect.custom, erlangInspect);
    if (Class !== Atom) define(Class.prototype, 'toString', erlangString);
  }
}

module.exports = { installPrinting };
