'use strict';
// Processes that Erlang spawns on this node (SPAWN_REQUEST): the JavaScript
// functions a program exposed, run as an Erlang node runs a process.
//
// erpc:call, rpc:call and their kin spawn erpc:execute_call(Ref, M, F, A)
// on the target node, monitor it, and read the result from its exit reason:
// {Ref, return, Value}, {Ref, throw, Reason}, {Ref, exit, Reason} or
// {Ref, error, Reason, Stack}. erpc:cast and rpc:cast spawn
// erpc:execute_cast(M, F, A) and want nothing back. spawn(Node, M, F, A)
// spawns M:F itself. This node does what OTP's erpc module does in each
// case, with exposed functions for M:F; anything not exposed is undefined,
// as an Erlang node answers a function it does not have.
const { atom, tuple, Atom, Tuple } = require('../index.js');
const { ErlangError } = require('./erlang-error');

const A = {
  erpc: atom('erpc'), execute_call: atom('execute_call'), execute_cast: atom('execute_cast'),
  return: atom('return'), throw: atom('throw'), exit: atom('exit'), error: atom('error'),
  undef: atom('undef'), normal: atom('normal'), nocatch: atom('nocatch'), exception: atom('exception'),
  js_error: atom('js_error'), file: atom('file'), line: atom('line'), link: atom('link'),
  monitor: atom('monitor'),
};

/** The functions exposed to Erlang, by module name, then function name. */
class Exposed {
  #modules = new Map();

  expose(module, functions) {
    const name = moduleName(module);
    if (functions === null || typeof functions !== 'object') {
      throw new TypeError('expose needs an object of functions, as { name: function }');
    }
    const table = new Map();
    for (const key of Object.keys(functions)) {
      const fn = functions[key];
      if (typeof fn !== 'function') throw new TypeError(`${name}:${key} is not a function`);
      table.set(key, fn);
    }
    this.#modules.set(name, table);
  }

  unexpose(module) {
    return this.#modules.delete(moduleName(module));
  }

  lookup(module, fn) {
    return this.#modules.get(module.name)?.get(fn.name);
  }
}

function moduleName(module) {
  if (module instanceof Atom) return module.name;
  if (typeof module === 'string' && module !== '') return module;
  throw new TypeError(`a module name is a string or an atom, got ${String(module)}`);
}

/**
 * What a spawn request's options ask of the new process: a link, a
 * monitor (whose reference is the request's), or null for options this
 * node cannot honour. Options that only the requesting node reads (reply,
 * reply_tag, a monitor's tag) and ones about the process's heap or
 * priority change nothing here.
 */
function spawnOptions(options) {
  if (!Array.isArray(options)) return null;
  const wanted = { link: false, monitor: false };
  for (const option of options) {
    if (option === A.link) wanted.link = true;
    else if (option === A.monitor) wanted.monitor = true;
    else if (option instanceof Tuple && option.length === 2 && option[0] === A.monitor) wanted.monitor = true;
    else if (!(option instanceof Tuple || option instanceof Atom)) return null;
  }
  return wanted;
}

/** The Erlang stack frame for a call of an exposed function, where the JavaScript error says. */
function stackOf(module, fn, arity, error = null) {
  const location = [];
  const where = typeof error?.stack === 'string' ? /\(?([^\s()]+):(\d+):\d+\)?\s*$/m.exec(error.stack.split('\n').slice(1).join('\n')) : null;
  if (where) {
    location.push(tuple(A.file, [...where[1]].map((c) => c.codePointAt(0))));
    location.push(tuple(A.line, Number(where[2])));
  }
  return [tuple(module, fn, arity, location)];
}

/** {js_error, Message}: how Erlang sees a JavaScript error, its message a binary. */
function jsError(text) {
  return tuple(A.js_error, Buffer.from(text, 'utf8'));
}

const messageOf = (error) => (error instanceof Error ? error.message : String(error));

/**
 * Runs `fn` with the process's mailbox as `this`: { kind, value, stack }
 * as Erlang would see its outcome, class and all; at once when `fn`
 * returns, as a Promise when it returns one (so that a call that needs no
 * wait is answered in the same write as its spawn reply).
 */
function outcomeOf(fn, box, module, name, args) {
  const failed = (error) => {
    const stack = stackOf(module, name, args.length, error);
    if (error instanceof ErlangError) return { kind: error.class, value: error.reason, stack };
    return { kind: 'js', value: jsError(messageOf(error)), stack };
  };
  let result;
  try {
    result = fn.apply(box, args);
  } catch (error) {
    return failed(error);
  }
  if (result === null || (typeof result !== 'object' && typeof result !== 'function')) return { kind: 'return', value: result };
  let then;
  try {
    then = result.then;
  } catch (error) {
    return failed(error);
  }
  if (typeof then !== 'function') return { kind: 'return', value: result };
  return Promise.resolve(result).then((value) => ({ kind: 'return', value }), failed);
}

function undefinedCall(module, fn, args) {
  return { kind: 'error', value: A.undef, stack: [tuple(module, fn, args, [])] };
}

const isCall = (m, f, a) => m instanceof Atom && f instanceof Atom && Array.isArray(a);

/**
 * The exit reason of a process spawned to run `entry` ({M, F, Arity})
 * with `args`, once it has run (a Promise of it while the function's
 * Promise is pending): what OTP's erpc module or the function itself would
 * exit with. `unsendable(message)` is the reason to exit with
 * instead when that reason cannot be sent (a result no term can hold):
 * the error {js_error, Message}, raised where the function was called.
 */
function run(exposed, box, entry, args) {
  const [module, fn, arity] = entry;
  if (module === A.erpc && fn === A.execute_call && arity === 4 && isCall(args[1], args[2], args[3])) {
    const [ref, m, f, a] = args;
    const unsendable = (text) => tuple(ref, A.error, jsError(text), stackOf(m, f, a.length));
    return settle(called(exposed, box, m, f, a), (out) => {
      if (out.kind === 'return') return { reason: tuple(ref, A.return, out.value), unsendable };
      if (out.kind === 'throw' || out.kind === 'exit') return { reason: tuple(ref, A[out.kind], out.value), unsendable };
      return { reason: tuple(ref, A.error, out.value, out.stack), unsendable };
    });
  }
  if (module === A.erpc && fn === A.execute_cast && arity === 3 && isCall(args[0], args[1], args[2])) {
    const [m, f, a] = args;
    return settle(called(exposed, box, m, f, a), (out) => ({
      reason: out.kind === 'return' ? A.normal : processExit(out, [tuple(A.erpc, A.execute_cast, 3, [])], true),
      unsendable: jsError,
    }));
  }
  return settle(called(exposed, box, module, fn, args), (out) => ({
    reason: out.kind === 'return' ? A.normal : processExit(out, out.stack, false), unsendable: jsError,
  }));
}

function called(exposed, box, module, fn, args) {
  const found = exposed.lookup(module, fn);
  return found ? outcomeOf(found, box, module, fn, args) : undefinedCall(module, fn, args);
}

const settle = (out, then) => (out instanceof Promise ? out.then(then) : then(out));

/**
 * A process's exit reason for an exception it did not catch: exit:R is R,
 * error:R is {R, Stack}, throw:R is {{nocatch, R}, Stack}; a JavaScript
 * error is {js_error, Message}. erpc:execute_cast raises errors again as
 * {exception, {Reason, Stack}}.
 */
function processExit(out, stack, cast) {
  if (out.kind === 'exit') return out.value;
  if (out.kind === 'throw') return tuple(tuple(A.nocatch, out.value), stack);
  if (out.kind === 'js' && !cast) return out.value;
  const reason = cast ? tuple(A.exception, tuple(out.value, out.stack)) : out.value;
  return tuple(reason, stack);
}

module.exports = { Exposed, spawnOptions, run, jsError, messageOf };
