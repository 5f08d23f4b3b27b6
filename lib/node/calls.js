'use strict';
// The calls this node makes: gen_server calls to processes of any node, and
// rpc through a node's rex server. Each is made by the node's own process,
// which monitors the server until the reply (or its 'DOWN') comes.
const { atom, tuple, Tuple, Reference } = require('../index.js');
const { keyOf } = require('./mailbox');
const { ErlangError } = require('./erlang-error');
const { formatTerm } = require('./format');
const { toAtom, nodeNameOf } = require('./names');

const A = Object.freeze(Object.fromEntries(['timeout', 'noconnection', 'nodedown', 'badrpc', 'EXIT', 'DOWN',
  'call', 'rex', '$gen_call'].map((name) => [name, atom(name)])));

/**
 * The calls under way, by the key of the monitor each holds.
 * `checkRunning()` throws once the node is stopped.
 */
class Calls {
  #mailboxes;
  #checkRunning;
  #pending = new Map(); // monitor ref key -> settles the call

  constructor(mailboxes, checkRunning) {
    this.#mailboxes = mailboxes;
    this.#checkRunning = checkRunning;
  }

  call(to, request, { timeout = 5000 } = {}) {
    this.#checkRunning();
    const { system } = this.#mailboxes;
    return new Promise((resolve, reject) => {
      const ref = system.monitor(to);
      const shown = formatTerm(this.#mailboxes.monitorTarget(to).asDown);
      const key = keyOf(ref);
      let timer = null;
      const settle = (reason, reply) => {
        this.#pending.delete(key);
        clearTimeout(timer);
        system.demonitor(ref);
        if (reason === undefined) resolve(reply);
        else reject(reason instanceof Error ? reason : new ErlangError(reason, { class: 'exit', message: `call to ${shown}: ${formatTerm(reason)}` }));
      };
      this.#pending.set(key, settle);
      if (Number.isFinite(timeout)) timer = setTimeout(() => settle(A.timeout), timeout);
      try {
        system.send(to, tuple(A.$gen_call, tuple(system.pid, ref), request));
      } catch (error) {
        settle(error);
      }
    });
  }

  async rpc(nodeName, module, fn, args = [], { timeout = Infinity } = {}) {
    if (!Array.isArray(args)) throw new TypeError('rpc args must be an array (the list of arguments)');
    const request = tuple(A.call, toAtom(module, 'module'), toAtom(fn, 'function'), args, this.#mailboxes.system.pid);
    const what = `rpc ${formatTerm(toAtom(module))}:${formatTerm(toAtom(fn))}/${args.length} on ${nodeNameOf(nodeName)}`;
    let result;
    try {
      result = await this.call([A.rex, nodeName], request, { timeout });
    } catch (error) {
      if (!(error instanceof ErlangError)) throw error;
      const { reason } = error;
      throw badRpc(what, reason === A.noconnection ? A.nodedown : reason === A.timeout ? reason : tuple(A.EXIT, reason));
    }
    if (result instanceof Tuple && result.length === 2 && result[0] === A.badrpc) throw badRpc(what, result[1]);
    return result;
  }

  /**
   * Settles the call that a message to the node's own process answers: a
   * reply {Ref, Reply}, or the 'DOWN' of the server. Says whether the
   * message has either shape (whether or not a call still waits for it);
   * any peer may send such a message, so a 'DOWN' without a reference is
   * not one.
   */
  answer(message) {
    if (message.length === 2 && message[0] instanceof Reference) {
      this.#pending.get(keyOf(message[0]))?.(undefined, message[1]);
      return true;
    }
    if (message.length === 5 && message[0] === A.DOWN && message[1] instanceof Reference) {
      this.#pending.get(keyOf(message[1]))?.(message[4]);
      return true;
    }
    return false;
  }

  /** Rejects every call under way, each with an Error of `message`. */
  cancel(message) {
    for (const settle of [...this.#pending.values()]) settle(new Error(message));
  }
}

function badRpc(what, reason) {
  return new ErlangError(reason, { message: `${what}: ${formatTerm(tuple(A.badrpc, reason))}` });
}

module.exports = { Calls };
