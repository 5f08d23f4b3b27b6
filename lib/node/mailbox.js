'use strict';
// A mailbox: what a process is to the rest of the cluster. It has a pid
// (and maybe a registered name), a queue of the messages sent to it, and
// the links and monitors it is in. Erlang sees it as a process
// that traps exits: exit signals arrive as {'EXIT', From, Reason} messages,
// except exit(Pid, kill), which closes it with the reason killed.
const { atom, tuple, Tuple, Pid, Reference, ImproperList } = require('../index.js');
const { formatTerm } = require('./format');

const EXIT = atom('EXIT');
const DOWN = atom('DOWN');
const PROCESS = atom('process');
const NORMAL = atom('normal');
const KILL = atom('kill');
const KILLED = atom('killed');
const GEN_CALL = atom('$gen_call');
const GEN_CAST = atom('$gen_cast');
const SYSTEM = atom('system');
const GET_STATE = atom('get_state');
const UNKNOWN_SYSTEM_MSG = atom('unknown_system_msg');
const ALIAS = atom('alias');
const ERROR = atom('error');

// What the node calls on a mailbox; not in its public face.
const DELIVER = Symbol('deliver');
const SIGNAL = Symbol('signal');
const LOST = Symbol('lost');

/** A key that tells pids (and references) apart by every field. */
const keyOf = (id) => (id instanceof Pid
  ? `${id.node.name}|${id.id}|${id.serial}|${id.creation}`
  : `${id.node.name}|${id.creation}|${id.ids.join('.')}`);

/** The node a monitored target lives on: a pid's, or that of {Name, Node}. */
const nodeOf = (target) => (target instanceof Pid ? target.node.name : target[1].name);

const NONE = Symbol('none');

/**
 * Messages in arrival order. Taking the first is O(1): the head moves and
 * the taken slots are dropped once they are half the array. A selective
 * take scans from the head, as Erlang's receive does.
 */
class MessageQueue {
  #items = [];
  #head = 0;

  get length() {
    return this.#items.length - this.#head;
  }

  push(message) {
    this.#items.push(message);
  }

  /** Removes and returns the first message `match` accepts (any, without it); NONE when none does. */
  take(match) {
    const items = this.#items;
    if (!match) {
      if (this.#head === items.length) return NONE;
      const message = items[this.#head];
      items[this.#head++] = undefined;
      this.#compact();
      return message;
    }
    for (let i = this.#head; i < items.length; i++) {
      if (!match(items[i])) continue;
      const message = items[i];
      if (i === this.#head) {
        items[this.#head++] = undefined;
        this.#compact();
      } else {
        items.splice(i, 1);
      }
      return message;
    }
    return NONE;
  }

  /** Keeps only the messages `keep` accepts. */
  filter(keep) {
    this.#items = this.#items.slice(this.#head).filter(keep);
    this.#head = 0;
  }

  clear() {
    this.#items = [];
    this.#head = 0;
  }

  #compact() {
    if (this.#head === this.#items.length) this.clear();
    else if (this.#head > 1024 && this.#head * 2 > this.#items.length) {
      this.#items = this.#items.slice(this.#head);
      this.#head = 0;
    }
  }
}

function timeoutError(ms) {
  const error = new Error(`no message within ${ms} ms`);
  error.code = 'ETIMEDOUT';
  return error;
}

class Mailbox {
  #kernel;
  #queue = new MessageQueue();
  #waiters = [];
  #unlinkIds = 0n;
  #links = new Map(); // peer key -> { pid, active, unlinkId, held }
  #monitors = new Map(); // ref key -> { ref, target }: what this mailbox watches
  #watchers = new Map(); // ref key -> { ref, watcher, as }: who watches this mailbox
  #serving = null;

  constructor(kernel, pid, name) {
    this.#kernel = kernel;
    this.pid = pid;
    this.name = name;
    this.closed = false;
    this.exitReason = undefined;
  }

  /** The pids this mailbox is linked to. */
  get links() {
    return [...this.#links.values()].filter((link) => link.active).map((link) => link.pid);
  }

  /** How many messages wait in the queue. */
  get queueLength() {
    return this.#queue.length;
  }

  /**
   * The next message (the first `match` accepts, when given), waiting for
   * it if none is queued. Rejects with an Error of code 'ETIMEDOUT' after
   * `timeout` ms, and with one that carries `reason` if the mailbox closes.
   */
  receive({ timeout = Infinity, match } = {}) {
    if (this.closed) return Promise.reject(this.#closedError());
    let queued;
    try {
      queued = this.#queue.take(match);
    } catch (error) {
      return Promise.reject(error);
    }
    if (queued !== NONE) return Promise.resolve(queued);
    return new Promise((resolve, reject) => {
      const waiter = { match, resolve, reject, timer: null };
      if (Number.isFinite(timeout)) {
        waiter.timer = setTimeout(() => {
          this.#waiters.splice(this.#waiters.indexOf(waiter), 1);
          reject(timeoutError(timeout));
        }, Math.max(0, timeout));
      }
      this.#waiters.push(waiter);
    });
  }

  /**
   * The messages as they come; the loop ends when the mailbox closes.
   * Leaving the loop in any other way (break, return, a throw) closes the
   * mailbox with reason normal, so that whoever links to it or monitors it
   * learns that nobody reads it any more.
   */
  async* [Symbol.asyncIterator]() {
    try {
      while (!this.closed) {
        let message;
        try {
          message = await this.receive();
        } catch (error) {
          if (this.closed) return;
          throw error;
        }
        yield message;
      }
    } finally {
      this.close(NORMAL);
    }
  }

  /**
   * Runs `handler(message)` for each message, one at a time (an async
   * handler is awaited before the next message is taken). When it throws
   * or rejects, the mailbox closes with reason {error, Message}, so links
   * and monitors fire. Resolves to the exit reason once the mailbox closes.
   */
  serve(handler) {
    if (handler !== null && typeof handler === 'object') handler = this.#server(handler);
    if (typeof handler !== 'function') {
      throw new TypeError('serve needs a function of one message, or an object of call, cast and info');
    }
    this.#checkOpen();
    if (this.#serving) throw new Error(`mailbox ${formatTerm(this.pid)} is served already`);
    this.#serving = (async () => {
      while (!this.closed) {
        let message;
        try {
          message = await this.receive();
        } catch {
          break; // closed
        }
        try {
          await handler(message);
        } catch (error) {
          const text = error instanceof Error ? error.message : String(error);
          this.close(tuple(ERROR, Buffer.from(text, 'utf8')));
        }
      }
      return this.exitReason;
    })();
    return this.#serving;
  }

  /**
   * The gen_server protocol over an object's methods: `call(request, from)`
   * answers {'$gen_call', From, Request} with what it returns or resolves
   * to, `cast(message)` takes {'$gen_cast', Message}, `info(message)` any
   * other message; and sys:get_state/1 is answered with the object's
   * `state`. A call with no `call` method fails the server, as a
   * gen_server without handle_call/3 fails; a cast or other message with
   * no method for it is dropped.
   */
  #server(server) {
    return async (message) => {
      const call = parseCall(message);
      if (call !== null) {
        if (typeof server.call !== 'function') throw new Error(`no call handler for ${formatTerm(call.request)}`);
        const reply = await server.call(call.request, call.from);
        if (!this.closed) this.reply(call.from, reply);
        return;
      }
      const system = parseSystem(message);
      if (system !== null) {
        this.reply(system.from, system.request === GET_STATE ? server.state
          : tuple(ERROR, tuple(UNKNOWN_SYSTEM_MSG, system.request)));
        return;
      }
      if (message instanceof Tuple && message.length === 2 && message[0] === GEN_CAST) {
        if (typeof server.cast === 'function') await server.cast(message[1]);
        return;
      }
      if (typeof server.info === 'function') await server.info(message);
    };
  }

  /** Sends `message` to a pid, [name, node] or name, from this mailbox. */
  send(to, message) {
    this.#checkOpen();
    return this.#kernel.send(this.pid, to, message);
  }

  /**
   * Answers a gen_server call: `from` is the {Pid, Tag} of the '$gen_call'.
   * A tag [alias | Ref] (OTP 24 and later) is answered through the alias,
   * so that a reply after the caller gave up is dropped by its node.
   */
  reply(from, value) {
    if (!(from instanceof Tuple) || from.length !== 2 || !(from[0] instanceof Pid)) {
      throw new TypeError(`reply needs the {Pid, Tag} of a '$gen_call', got ${formatTerm(from)}`);
    }
    const tag = from[1];
    const alias = tag instanceof ImproperList && tag.items.length === 1 && tag.items[0] === ALIAS
      && tag.tail instanceof Reference ? tag.tail : null;
    return this.send(alias ?? from[0], tuple(tag, value));
  }

  /** Links to `pid`: when either ends, the other gets an exit signal. */
  link(pid) {
    this.#checkOpen();
    checkPid(pid, 'link');
    const key = keyOf(pid);
    const old = this.#links.get(key);
    this.#links.set(key, { pid, active: true, unlinkId: null, held: old?.held ?? false });
    this.#kernel.signal({ kind: 'link', from: this.pid, to: pid });
  }

  unlink(pid) {
    this.#checkOpen();
    checkPid(pid, 'unlink');
    const link = this.#links.get(keyOf(pid));
    if (!link || !link.active) return;
    this.#unlinkIds += 1n;
    link.active = false;
    link.unlinkId = this.#unlinkIds;
    this.#kernel.signal({ kind: 'unlink', from: this.pid, to: pid, id: link.unlinkId });
  }

  /**
   * Monitors a pid, or a registered process as [name, node]: when it ends
   * (or its node cannot be reached), {'DOWN', Ref, process, Target, Reason}
   * arrives. Returns Ref.
   */
  monitor(target) {
    this.#checkOpen();
    const resolved = this.#kernel.monitorTarget(target);
    const ref = this.#kernel.makeRef();
    this.#monitors.set(keyOf(ref), { ref, target: resolved.asDown });
    this.#kernel.signal({ kind: 'monitor', from: this.pid, to: resolved.to, ref, node: nodeOf(resolved.asDown) });
    return ref;
  }

  /** Drops a monitor; a 'DOWN' already queued for it is removed too. */
  demonitor(ref) {
    const monitor = this.#monitors.get(keyOf(ref));
    if (!monitor) return false;
    this.#monitors.delete(keyOf(ref));
    this.#queue.filter((m) => !(m instanceof Tuple && m[0] === DOWN && ref.equals(m[1])));
    this.#kernel.signal({ kind: 'demonitor', from: this.pid, to: this.#kernel.monitorTarget(monitor.target).to, ref,
      node: nodeOf(monitor.target) });
    return true;
  }

  /** Sends an exit signal to `pid`, as erlang:exit(Pid, Reason) does. */
  exit(pid, reason) {
    this.#checkOpen();
    checkPid(pid, 'exit');
    this.#kernel.signal({ kind: 'exit2', from: this.pid, to: pid, reason: this.#kernel.copy(reason) });
  }

  /**
   * Ends the mailbox with `reason` (normal by default): linked processes
   * get an exit signal and monitors fire. Queued messages are dropped.
   */
  close(reason = NORMAL) {
    if (this.closed) return;
    reason = this.#kernel.copy(reason); // throws for a reason no term can carry
    this.closed = true;
    this.exitReason = reason;
    this.#kernel.forget(this);
    for (const link of this.#links.values()) {
      if (link.active) this.#kernel.signal({ kind: 'exit', from: this.pid, to: link.pid, reason });
    }
    for (const { ref, watcher, as } of this.#watchers.values()) {
      this.#kernel.signal({ kind: 'down', from: as, to: watcher, ref, reason });
    }
    for (const { ref, target } of this.#monitors.values()) {
      this.#kernel.signal({ kind: 'demonitor', from: this.pid, to: this.#kernel.monitorTarget(target).to, ref,
        node: nodeOf(target) });
    }
    for (const link of this.#links.values()) this.#release(link.held, link.pid);
    for (const { watcher } of this.#watchers.values()) this.#release(true, watcher);
    this.#links.clear();
    this.#watchers.clear();
    this.#monitors.clear();
    this.#queue.clear();
    const error = this.#closedError();
    for (const waiter of this.#waiters.splice(0)) {
      clearTimeout(waiter.timer);
      waiter.reject(error);
    }
  }

  /** Puts a message in the queue, or hands it to a receive waiting for it. */
  [DELIVER](message) {
    if (this.closed) return;
    for (let i = 0; i < this.#waiters.length; i++) {
      const waiter = this.#waiters[i];
      let wanted;
      try {
        wanted = !waiter.match || waiter.match(message);
      } catch (error) {
        this.#waiters.splice(i--, 1);
        clearTimeout(waiter.timer);
        waiter.reject(error);
        continue;
      }
      if (wanted) {
        this.#waiters.splice(i, 1);
        clearTimeout(waiter.timer);
        waiter.resolve(message);
        return;
      }
    }
    this.#queue.push(message);
  }

  /** A signal for this mailbox, from this node or from a peer. */
  [SIGNAL](signal) {
    switch (signal.kind) {
      case 'send': return this[DELIVER](signal.message());
      case 'link': return this.#linked(signal);
      case 'unlink': return this.#unlinked(signal);
      case 'unlinkAck': return this.#unlinkAcked(signal);
      case 'exit': return this.#linkExit(signal);
      case 'exit2': return this.#exitSignal(signal);
      case 'monitor': return this.#watched(signal);
      case 'demonitor': return this.#unwatched(signal);
      case 'down': return this.#down(signal);
      default: return undefined;
    }
  }

  // Links and monitors that other nodes' processes hold on this mailbox are
  // counted per node (the node limits what one peer may make it keep).
  #hold(pid) {
    this.#kernel.held(pid.node.name, 1);
    return true;
  }

  #release(held, pid) {
    if (held) this.#kernel.held(pid.node.name, -1);
  }

  #deleteLink(key) {
    const link = this.#links.get(key);
    this.#links.delete(key);
    this.#release(link.held, link.pid);
  }

  #linked({ from }) {
    const key = keyOf(from);
    if (!this.#links.has(key)) this.#links.set(key, { pid: from, active: true, unlinkId: null, held: this.#hold(from) });
  }

  #unlinked({ from, id }) {
    const key = keyOf(from);
    if (this.#links.get(key)?.active) this.#deleteLink(key);
    if (id !== null) this.#kernel.signal({ kind: 'unlinkAck', from: this.pid, to: from, id });
  }

  #unlinkAcked({ from, id }) {
    const key = keyOf(from);
    const link = this.#links.get(key);
    if (link && !link.active && BigInt(link.unlinkId) === BigInt(id)) this.#deleteLink(key);
  }

  #linkExit({ from, reason }) {
    const key = keyOf(from);
    if (!this.#links.get(key)?.active) return;
    this.#deleteLink(key);
    this[DELIVER](tuple(EXIT, from, reason));
  }

  #exitSignal({ from, reason }) {
    if (reason === KILL) this.close(KILLED);
    else this[DELIVER](tuple(EXIT, from, reason));
  }

  #watched({ from, to, ref }) {
    const key = keyOf(ref);
    if (!this.#watchers.has(key)) this.#hold(from);
    this.#watchers.set(key, { ref, watcher: from, as: to });
  }

  #unwatched({ ref }) {
    const key = keyOf(ref);
    const watch = this.#watchers.get(key);
    if (!watch) return;
    this.#watchers.delete(key);
    this.#release(true, watch.watcher);
  }

  #down({ ref, reason }) {
    const key = keyOf(ref);
    const monitor = this.#monitors.get(key);
    if (!monitor) return;
    this.#monitors.delete(key);
    this[DELIVER](tuple(DOWN, monitor.ref, PROCESS, monitor.target, reason));
  }

  /** The connection to `nodeName` is gone: what went through it ends with `reason`. */
  [LOST](nodeName, reason) {
    for (const [key, link] of this.#links) {
      if (link.pid.node.name !== nodeName) continue;
      this.#deleteLink(key);
      if (link.active) this[DELIVER](tuple(EXIT, link.pid, reason));
    }
    for (const [key, monitor] of this.#monitors) {
      if (nodeOf(monitor.target) !== nodeName) continue;
      this.#monitors.delete(key);
      this[DELIVER](tuple(DOWN, monitor.ref, PROCESS, monitor.target, reason));
    }
    for (const [key, { watcher }] of this.#watchers) {
      if (watcher.node.name !== nodeName) continue;
      this.#watchers.delete(key);
      this.#release(true, watcher);
    }
  }

  #checkOpen() {
    if (this.closed) throw this.#closedError();
  }

  #closedError() {
    const error = new Error(`mailbox ${formatTerm(this.pid)} is closed (${formatTerm(this.exitReason)})`);
    error.reason = this.exitReason;
    return error;
  }
}

function checkPid(pid, what) {
  if (!(pid instanceof Pid)) throw new TypeError(`${what} needs a Pid, got ${formatTerm(pid)}`);
}

// { from: {Pid, Tag}, request } of a message {Tag, From, Request} whose
// first element is `tag`, else null: gen_server's calls and sys's system
// messages have that shape.
function parseRequest(message, tag) {
  if (!(message instanceof Tuple) || message.length !== 3 || message[0] !== tag) return null;
  const from = message[1];
  if (!(from instanceof Tuple) || from.length !== 2 || !(from[0] instanceof Pid)) return null;
  return { from, request: message[2] };
}

/** { from: {Pid, Tag}, request } of a gen_server call message, else null. */
const parseCall = (message) => parseRequest(message, GEN_CALL);
/** The same of a system message ({system, From, Request}, as sys sends), else null. */
const parseSystem = (message) => parseRequest(message, SYSTEM);

module.exports = { Mailbox, parseCall, keyOf, nodeOf, DELIVER, SIGNAL, LOST };
