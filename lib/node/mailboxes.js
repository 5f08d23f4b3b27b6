'use strict';
// The node's processes: its mailboxes by pid and by registered name, the
// signals between them and out to other nodes, and the links and monitors
// that other nodes' processes hold on them.
const crypto = require('node:crypto');
const { atom, decode, encode, tuple, Atom, Pid, Reference } = require('../index.js');
const { Mailbox, DELIVER, SIGNAL, LOST } = require('./mailbox');
const { formatTerm } = require('./format');
const { LimitError, encodeTerm } = require('./frames');
const { toAtom, destination } = require('./names');

const EXACT = Object.freeze({ exact: true });
const NOPROC = atom('noproc');
const NOCONNECTION = atom('noconnection');
const SHUTDOWN = atom('shutdown');

/**
 * The mailboxes of one node. `toPeer(node, signal)` sends a signal to
 * another node and says whether it may be sent more now; `checkRunning()`
 * throws once the node is stopped.
 */
class Mailboxes {
  #name;
  #limits;
  #log;
  #checkRunning;
  #toPeer;
  #kernel;
  #atom = null;
  #creation = 0;
  #system = null;
  #processes = new Map(); // "id.serial" -> Mailbox
  #names = new Map(); // registered name -> Mailbox
  #held = new Map(); // node name -> links and monitors its processes hold here
  #nextId = 1;
  #serial = 0;
  #refCount = 0;
  #refSalt = crypto.randomBytes(8);

  constructor({ name, limits }, { log, checkRunning, toPeer }) {
    this.#name = name;
    this.#limits = limits;
    this.#log = log;
    this.#checkRunning = checkRunning;
    this.#toPeer = toPeer;
    // What a mailbox may ask of its node.
    this.#kernel = {
      send: (from, to, message) => this.send(from, to, message),
      signal: (signal) => this.route(signal),
      monitorTarget: (target) => this.monitorTarget(target),
      makeRef: () => this.makeRef(),
      copy: (term) => decode(encode(term, EXACT), EXACT),
      forget: (box) => this.#forget(box),
      held: (node, delta) => this.#hold(node, delta),
    };
  }

  /**
   * Opens the registry once EPMD has given the node its creation, with the
   * node's own process, whose messages go to `handle(message, via)`.
   */
  start(creation, handle) {
    this.#atom = atom(this.#name);
    this.#creation = creation;
    this.#system = this.#add(new SystemProcess(this.#kernel, this.#newPid(), 'net_kernel', handle));
  }

  /** The node's own process: the sender of what the node itself sends. */
  get system() {
    return this.#system;
  }

  register(name) {
    const registered = toAtom(name, 'a registered name');
    if (this.#names.has(registered.name)) throw new Error(`the name ${registered.name} is registered already`);
    return this.#add(new Mailbox(this.#kernel, this.#newPid(), registered.name));
  }

  process() {
    return this.#add(new Mailbox(this.#kernel, this.#newPid(), undefined));
  }

  whereis(name) {
    return this.#names.get(toAtom(name, 'a name').name)?.pid;
  }

  makeRef() {
    this.#checkRunning();
    this.#refCount += 1;
    const count = this.#refCount;
    return new Reference(this.#atom, this.#creation, [count % 0x40000,
      (Math.floor(count / 0x40000) + this.#refSalt.readUInt32BE(0)) >>> 0, this.#refSalt.readUInt32BE(4)]);
  }

  /** `to` resolved for a monitor: the target to signal, and how its 'DOWN' names it. */
  monitorTarget(target) {
    if (target instanceof Pid) return { to: target, asDown: target };
    const { to, node } = destination(target, this.#name);
    if (!(to instanceof Atom)) throw new TypeError(`cannot monitor ${formatTerm(target)}: give a Pid or [name, node]`);
    return { to, asDown: tuple(to, atom(node)) };
  }

  // The message is encoded here, so a value no term can hold throws to the
  // sender; a mailbox on this node gets it decoded again, a copy as any
  // other node would get.
  send(from, to, message) {
    const target = destination(to, this.#name);
    const bytes = encodeTerm(message);
    return this.route({ kind: 'send', from, to: target.to, node: target.node, bytes,
      message: () => decode(bytes, EXACT) });
  }

  /**
   * Sends a signal to the node of its target, and says whether that node
   * may be sent more now (false: past the high-water mark). One for this
   * node is delivered as a later microtask, as a peer's would be: never
   * inside the call that sent it.
   */
  route(signal) {
    const node = signal.to instanceof Pid || signal.to instanceof Reference ? signal.to.node.name : signal.node;
    if (node !== this.#name) return this.#toPeer(node, signal);
    queueMicrotask(() => {
      try {
        this.#deliver(signal);
      } catch (error) {
        this.#log.line(`a ${signal.kind} signal on this node failed: ${error?.stack ?? error}`);
      }
    });
    return true;
  }

  /** A signal from a process of `peer` (a spawn request aside), its origin checked. */
  fromPeer(peer, signal) {
    if (signal.kind === 'link' || signal.kind === 'monitor') this.checkHolds(peer, 1);
    if (signal.to instanceof Reference) return; // no aliases here: such a message has no one to go to
    signal.via = peer;
    this.#deliver(signal);
  }

  /** Throws when `count` more links and monitors would put `peer`'s past maxLinks. */
  checkHolds(peer, count) {
    const { maxLinks } = this.#limits;
    if ((this.#held.get(peer) ?? 0) + count > maxLinks) {
      throw new LimitError('maxLinks', `its processes hold ${maxLinks} links and monitors here, the limit`);
    }
  }

  /** The links and monitors that processes of `node` hold here. */
  heldBy(node) {
    return this.#held.get(node) ?? 0;
  }

  /** The connection to `node` is gone: links and monitors through it fire. */
  lost(node) {
    for (const box of [...this.#processes.values()]) box[LOST](node, NOCONNECTION);
  }

  /** Closes every mailbox, reason shutdown: links and monitors fire. */
  closeAll() {
    for (const box of [...this.#processes.values()]) box.close(SHUTDOWN);
  }

  stats() {
    return [...this.#processes.values()].map((box) => ({ pid: box.pid, name: box.name, queueLength: box.queueLength }));
  }

  #newPid() {
    for (;;) {
      const id = this.#nextId;
      const serial = this.#serial;
      this.#nextId += 1;
      if (this.#nextId > 0x7fff) { // the widest a pid without V4_NC may be
        this.#nextId = 1;
        this.#serial = (this.#serial + 1) % 0x2000;
      }
      if (!this.#processes.has(`${id}.${serial}`)) return new Pid(this.#atom, id, serial, this.#creation);
    }
  }

  #add(box) {
    this.#checkRunning();
    this.#processes.set(`${box.pid.id}.${box.pid.serial}`, box);
    if (box.name !== undefined) this.#names.set(box.name, box);
    return box;
  }

  #forget(box) {
    this.#processes.delete(`${box.pid.id}.${box.pid.serial}`);
    if (box.name !== undefined && this.#names.get(box.name) === box) this.#names.delete(box.name);
  }

  /** The mailbox a Pid or registered name names on this node, if any. */
  #local(to) {
    if (to instanceof Atom) return this.#names.get(to.name);
    if (!(to instanceof Pid) || to.node.name !== this.#name || to.creation !== this.#creation) return undefined;
    return this.#processes.get(`${to.id}.${to.serial}`);
  }

  #deliver(signal) {
    const box = this.#local(signal.to);
    if (box) box[SIGNAL](signal);
    else this.#noProcess(signal);
  }

  /** What Erlang answers for a process that does not exist. */
  #noProcess(signal) {
    if (signal.kind === 'link') this.route({ kind: 'exit', from: signal.to, to: signal.from, reason: NOPROC });
    if (signal.kind === 'monitor') {
      this.route({ kind: 'down', from: signal.to, to: signal.from, ref: signal.ref, reason: NOPROC });
    }
  }

  /** Counts the links and monitors that processes of `node` hold here. */
  #hold(node, delta) {
    if (node === this.#name) return;
    const count = (this.#held.get(node) ?? 0) + delta;
    if (count > 0) this.#held.set(node, count);
    else this.#held.delete(node);
  }
}

/**
 * The node's own process, behind net_kernel, calls, rpc and the io
 * protocol: its messages are the node's to handle, and exit signals do not
 * end it (a peer cannot take the node's services away).
 */
class SystemProcess extends Mailbox {
  #handle;

  constructor(kernel, pid, name, handle) {
    super(kernel, pid, name);
    this.#handle = handle;
  }

  [SIGNAL](signal) {
    if (signal.kind === 'exit' || signal.kind === 'exit2') return undefined;
    if (signal.kind === 'send') return this.closed ? undefined : this.#handle(signal.message(), signal.via);
    return super[SIGNAL](signal);
  }

  [DELIVER](message) {
    if (!this.closed) this.#handle(message, undefined);
  }
}

module.exports = { Mailboxes };
