'use strict';
/**
 * A Node.js process as a hidden node of an Erlang cluster.
 *
 * `startNode({ name: 'js@localhost', cookie })` registers the name with the
 * local EPMD, listens for connections from other nodes, and connects to a
 * node the first time something is sent to it. Mailboxes are its
 * processes: each has a pid, receives messages, and is in links
 * and monitors. Every term crosses in vantrel's exact mapping.
 *
 * Erlang distribution is not encrypted: the traffic is plain TCP and the
 * cookie only authenticates the two ends.
 *
 * @module vantrel/node
 */
const { EventEmitter } = require('node:events');
const dns = require('node:dns');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const crypto = require('node:crypto');
const { atom, decode, encode, tuple, Atom, Tuple, Pid, Reference, ImproperList } = require('./index.js');
const epmd = require('./distribution/epmd');
const { handshake } = require('./distribution/handshake');
const { Connection } = require('./distribution/connection');
const { OFFERED, HEADER_FLAGS } = require('./distribution/flags');
const { encodeSignal, decodeSignal } = require('./distribution/control');
const { Mailbox, parseCall, keyOf, DELIVER, SIGNAL, LOST } = require('./distribution/mailbox');
const { formatTerm } = require('./distribution/format');

const EXACT = Object.freeze({ exact: true });
const A = Object.freeze(Object.fromEntries(['normal', 'noproc', 'noconnection', 'nodedown', 'timeout',
  'shutdown', 'badrpc', 'EXIT', 'DOWN', 'call', 'rex', 'net_kernel', 'is_auth', 'yes', 'notsup',
  '$gen_call', 'io_request', 'io_reply', 'put_chars', 'requests', 'unicode', 'latin1', 'ok', 'error',
  'enotsup'].map((name) => [name, atom(name)])));

const DEFAULTS = Object.freeze({
  host: '0.0.0.0',
  port: 0,
  tickTime: 60_000,
  handshakeTimeout: 7_000,
  maxPacketSize: 64 * 1024 * 1024,
  distHeader: false,
});

/** A call or rpc that Erlang answered with a failure: `reason` is its term. */
class ErlangError extends Error {
  constructor(message, reason) {
    super(message);
    this.name = 'ErlangError';
    this.reason = reason;
  }
}

// ------------------------------------------------------------- options

function fullName(name) {
  if (typeof name !== 'string' && !(name instanceof Atom)) {
    throw new TypeError('startNode needs a name, such as "js@localhost"');
  }
  const text = String(name);
  const full = text.includes('@') ? text : `${text}@${os.hostname().split('.')[0]}`;
  if (!/^[A-Za-z0-9_-]+@[^@\s]+$/.test(full) || Buffer.byteLength(full) > 255) {
    throw new TypeError(`"${text}" is not a node name: letters, digits, _ and - before the @, a host after it`);
  }
  return full;
}

function checkCookie(cookie, where) {
  if (typeof cookie !== 'string' || cookie.length === 0) throw new TypeError(`${where} must be a non-empty string`);
  if (!/^[\x20-\x7e\xa0-\xff]+$/.test(cookie)) {
    throw new TypeError(`${where} holds characters an Erlang cookie cannot (tabs, line breaks, or past Latin-1)`);
  }
  return cookie;
}

/** ~/.erlang.cookie, refused unless only its owner may read it, as Erlang does. */
function cookieFromFile() {
  const file = path.join(os.homedir(), '.erlang.cookie');
  let stat;
  try {
    stat = fs.statSync(file);
  } catch (error) {
    throw new Error(`no cookie given and ${file} cannot be read (${error.code}): pass the cookie option`);
  }
  if ((stat.mode & 0o077) !== 0) throw new Error(`${file} must be accessible by its owner only (chmod 400 ${file})`);
  return checkCookie(fs.readFileSync(file, 'latin1').replace(/[\r\n]+$/, ''), `the cookie in ${file}`);
}

function checkNumber(options, key, { min, integer = true, max = Infinity }) {
  const value = options[key] ?? DEFAULTS[key];
  if (typeof value !== 'number' || !(value >= min && value <= max) || (integer && !Number.isInteger(value))) {
    throw new TypeError(`${key} must be a${integer ? 'n integer' : ' number'} from ${min}${max < Infinity ? ` to ${max}` : ''}, got ${value}`);
  }
  return value;
}

function nodeSettings(options) {
  if (options === null || typeof options !== 'object') throw new TypeError('startNode needs an options object');
  const logger = options.logger ?? ((message) => console.error(message));
  if (typeof logger !== 'function') throw new TypeError('logger must be a function of one message');
  const output = options.output === undefined ? process.stdout : options.output;
  if (output !== null && typeof output?.write !== 'function') throw new TypeError('output must be a writable stream or null');
  const host = options.host ?? DEFAULTS.host;
  if (typeof host !== 'string') throw new TypeError('host must be a string (the address to listen on)');
  return {
    name: fullName(options.name),
    cookie: options.cookie === undefined ? cookieFromFile() : checkCookie(options.cookie, 'cookie'),
    host,
    port: checkNumber(options, 'port', { min: 0, max: 65535 }),
    epmdPort: options.epmdPort === undefined ? epmd.defaultEpmdPort()
      : checkNumber(options, 'epmdPort', { min: 1, max: 65535 }),
    tickTime: checkNumber(options, 'tickTime', { min: 100 }),
    handshakeTimeout: checkNumber(options, 'handshakeTimeout', { min: 1 }),
    maxPacketSize: checkNumber(options, 'maxPacketSize', { min: 1024, max: 2 ** 32 - 1 }),
    distHeader: Boolean(options.distHeader ?? DEFAULTS.distHeader),
    logger,
    output,
  };
}

// ------------------------------------------------------------- helpers

const toAtom = (name, what) => {
  if (name instanceof Atom) return name;
  if (typeof name === 'string') return atom(name);
  throw new TypeError(`${what} must be a string or an atom, got ${formatTerm(name)}`);
};

const nodeNameOf = (node) => (node instanceof Atom ? node.name : fullName(node));

/** A destination as { to: Pid | Atom | Reference, node: name of its node }. */
function destination(to, localNode) {
  if (to instanceof Pid || to instanceof Reference) return { to, node: to.node.name };
  if ((Array.isArray(to) || to instanceof Tuple) && to.length === 2) {
    return { to: toAtom(to[0], 'a registered name'), node: nodeNameOf(to[1]) };
  }
  if (typeof to === 'string' || to instanceof Atom) return { to: toAtom(to), node: localNode };
  throw new TypeError(`cannot send to ${formatTerm(to)}: give a Pid, [name, node] or a local name`);
}

/** Text of Erlang chardata (nested lists of code points and binaries). */
function chardata(value, encoding) {
  if (Buffer.isBuffer(value)) return value.toString(encoding === A.latin1 ? 'latin1' : 'utf8');
  if (typeof value === 'number') return String.fromCodePoint(value);
  if (Array.isArray(value)) return value.map((item) => chardata(item, encoding)).join('');
  if (value instanceof ImproperList) return chardata(value.items, encoding) + chardata(value.tail, encoding);
  throw new TypeError(`not chardata: ${formatTerm(value)}`);
}

function listen(server, port, host) {
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen({ port, host }, () => {
      server.removeListener('error', reject);
      resolve();
    });
  });
}

function connectTcp(port, address, timeout) {
  return new Promise((resolve, reject) => {
    const socket = net.connect({ port, host: address });
    socket.setTimeout(timeout, () => socket.destroy(new Error(`no TCP connection within ${timeout} ms`)));
    socket.on('error', reject); // and, once connected, errors end in 'close'
    socket.once('connect', () => {
      socket.setTimeout(0);
      resolve(socket);
    });
  });
}

const START = Symbol('start');
const TOKEN = Symbol('startNode');

// ---------------------------------------------------------------- node

/**
 * A running node. Made by startNode. Events: 'nodeup' (name) when a
 * connection to a node is up, 'nodedown' (name, reason) when it is gone.
 */
class Node extends EventEmitter {
  #settings;
  #flags;
  #atom;
  #server = null;
  #epmd = null;
  #stopping = null; // the promise stop() returns
  #stopped = false;
  #processes = new Map(); // "id.serial" -> Mailbox
  #names = new Map(); // registered name -> Mailbox
  #connections = new Map(); // node name -> Connection
  #dials = new Map(); // node name -> attempt to connect
  #handshaking = new Set(); // sockets whose handshake is under way
  #calls = new Map(); // monitor ref key -> settles the call
  #nextId = 1;
  #serial = 0;
  #refCount = 0;
  #refSalt = crypto.randomBytes(8);
  #system = null;
  #kernel;

  constructor(settings, token) {
    if (token !== TOKEN) throw new TypeError('a Node is made by startNode(options)');
    super();
    this.#settings = settings;
    this.#flags = OFFERED | (settings.distHeader ? HEADER_FLAGS : 0n);
    this.name = settings.name;
    this.creation = 0;
    this.port = 0;
    this.#kernel = {
      send: (from, to, message) => this.#send(from, to, message),
      signal: (signal) => this.#route(signal),
      monitorTarget: (target) => this.#monitorTarget(target),
      makeRef: () => this.makeRef(),
      copy: (term) => decode(encode(term, EXACT), EXACT),
      forget: (box) => this.#forget(box),
    };
  }

  async [START]() {
    const { host, port, epmdPort } = this.#settings;
    this.#server = net.createServer((socket) => this.#accept(socket));
    await listen(this.#server, port, host);
    this.port = this.#server.address().port;
    try {
      const registered = await epmd.register(this.name.split('@')[0], this.port, { epmdPort });
      this.#epmd = registered.socket;
      this.creation = registered.creation;
    } catch (error) {
      this.#server.close();
      throw error;
    }
    this.#epmd.on('close', () => {
      if (!this.#stopped) this.#log('EPMD closed its connection: the name is no longer registered');
    });
    this.#atom = atom(this.name);
    this.#system = new SystemProcess(this.#kernel, this.#newPid(), 'net_kernel', (message) => this.#systemMessage(message));
    this.#add(this.#system);
  }

  /** A new mailbox registered under `name`, which must be free. */
  register(name) {
    const registered = toAtom(name, 'a registered name');
    if (this.#names.has(registered.name)) throw new Error(`the name ${registered.name} is registered already`);
    return this.#add(new Mailbox(this.#kernel, this.#newPid(), registered.name));
  }

  /** A new mailbox with no name. */
  process() {
    return this.#add(new Mailbox(this.#kernel, this.#newPid(), undefined));
  }

  /** The pid registered under `name` on this node, or undefined. */
  whereis(name) {
    return this.#names.get(toAtom(name, 'a name').name)?.pid;
  }

  /**
   * Sends `message` to a Pid, to [name, node], or to a name on this node,
   * from the node's own process. Like Erlang's `!`, it never waits and
   * never fails for an unreachable peer: the message is then dropped.
   */
  send(to, message) {
    this.#checkRunning();
    this.#send(this.#system.pid, to, message);
  }

  /** Connects to `nodeName` now; rejects with the reason it cannot. */
  async connect(nodeName) {
    this.#checkRunning();
    const name = nodeNameOf(nodeName);
    if (name !== this.name) await this.#connection(name);
  }

  /** The names of the nodes connected now. */
  nodes() {
    return [...this.#connections.keys()];
  }

  /** A new reference of this node. */
  makeRef() {
    this.#checkRunning();
    this.#refCount += 1;
    const count = this.#refCount;
    return new Reference(this.#atom, this.creation, [count % 0x40000,
      (Math.floor(count / 0x40000) + this.#refSalt.readUInt32BE(0)) >>> 0, this.#refSalt.readUInt32BE(4)]);
  }

  /**
   * gen_server:call: sends {'$gen_call', {From, Ref}, Request} to `to` (a
   * Pid or [name, node]) and resolves to the reply. Rejects with an
   * ErlangError whose reason is `timeout`, or the reason the server ended
   * with (noproc, noconnection, ...).
   */
  call(to, request, { timeout = 5000 } = {}) {
    this.#checkRunning();
    return new Promise((resolve, reject) => {
      const ref = this.#system.monitor(to);
      const shown = formatTerm(this.#monitorTarget(to).asDown);
      const key = keyOf(ref);
      let timer = null;
      const settle = (reason, reply) => {
        this.#calls.delete(key);
        clearTimeout(timer);
        this.#system.demonitor(ref);
        if (reason === undefined) resolve(reply);
        else reject(reason instanceof Error ? reason : new ErlangError(`call to ${shown}: ${formatTerm(reason)}`, reason));
      };
      this.#calls.set(key, settle);
      if (Number.isFinite(timeout)) timer = setTimeout(() => settle(A.timeout), timeout);
      try {
        this.#system.send(to, tuple(A.$gen_call, tuple(this.#system.pid, ref), request));
      } catch (error) {
        settle(error);
      }
    });
  }

  /**
   * rpc:call(Node, Module, Function, Args) through the peer's rex server.
   * Resolves to the result; rejects with an ErlangError whose reason is the
   * Reason of {badrpc, Reason} (timeout after `timeout` ms; nodedown).
   */
  async rpc(nodeName, module, fn, args = [], { timeout = Infinity } = {}) {
    if (!Array.isArray(args)) throw new TypeError('rpc args must be an array (the list of arguments)');
    const request = tuple(A.call, toAtom(module, 'module'), toAtom(fn, 'function'), args, this.#system.pid);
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
   * Closes every mailbox (reason shutdown: links and monitors fire), every
   * connection, the listener and the EPMD registration.
   */
  stop() {
    if (!this.#stopped) {
      this.#stopped = true;
      this.#stopping = this.#shutdown();
    }
    return this.#stopping;
  }

  async #shutdown() {
    for (const settle of [...this.#calls.values()]) settle(new Error(`the node ${this.name} stopped`));
    for (const box of [...this.#processes.values()]) box.close(A.shutdown);
    for (const dial of this.#dials.values()) dial.settle(new Error(`the node ${this.name} stopped`));
    for (const socket of this.#handshaking) socket.destroy();
    const closed = [...this.#connections.values()].map((connection) => new Promise((resolve) => {
      connection.socket.once('close', resolve);
      connection.close('the node stopped', { destroy: false });
      setTimeout(() => connection.socket.destroy(), 2000).unref();
    }));
    await Promise.all([...closed, new Promise((resolve) => this.#server.close(resolve))]);
    this.#epmd.destroy();
  }

  // ---------------------------------------------------- processes

  #newPid() {
    for (;;) {
      const id = this.#nextId;
      const serial = this.#serial;
      this.#nextId += 1;
      if (this.#nextId > 0x7fff) { // the widest a pid without V4_NC may be
        this.#nextId = 1;
        this.#serial = (this.#serial + 1) % 0x2000;
      }
      if (!this.#processes.has(`${id}.${serial}`)) return new Pid(this.#atom, id, serial, this.creation);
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
    if (!(to instanceof Pid) || to.node.name !== this.name || to.creation !== this.creation) return undefined;
    return this.#processes.get(`${to.id}.${to.serial}`);
  }

  #monitorTarget(target) {
    if (target instanceof Pid) return { to: target, asDown: target };
    const { to, node } = destination(target, this.name);
    if (!(to instanceof Atom)) throw new TypeError(`cannot monitor ${formatTerm(target)}: give a Pid or [name, node]`);
    return { to, asDown: tuple(to, atom(node)) };
  }

  #checkRunning() {
    if (this.#stopped) throw new Error(`the node ${this.name} is stopped`);
  }

  // ------------------------------------------------------ signals

  // The message is encoded here, so a value no term can hold throws to the
  // sender; a mailbox on this node gets it decoded again, a copy as any
  // other node would get.
  #send(from, to, message) {
    const target = destination(to, this.name);
    const bytes = encode(message, EXACT);
    this.#route({ kind: 'send', from, to: target.to, node: target.node, bytes, message: () => decode(bytes, EXACT) });
  }

  /**
   * Sends a signal to the node of its target. One for this node is
   * delivered as a later microtask, as a peer's would be: never inside the
   * call that sent it.
   */
  #route(signal) {
    const node = signal.to instanceof Pid || signal.to instanceof Reference ? signal.to.node.name : signal.node;
    if (node !== this.name) return this.#toPeer(node, signal);
    queueMicrotask(() => {
      try {
        this.#deliver(signal);
      } catch (error) {
        this.#log(`a ${signal.kind} signal on this node failed: ${error?.stack ?? error}`);
      }
    });
    return undefined;
  }

  #deliver(signal) {
    const box = this.#local(signal.to);
    if (box) box[SIGNAL](signal);
    else this.#noProcess(signal);
  }

  /** What Erlang answers for a process that does not exist. */
  #noProcess(signal) {
    if (signal.kind === 'link') this.#route({ kind: 'exit', from: signal.to, to: signal.from, reason: A.noproc });
    if (signal.kind === 'monitor') {
      this.#route({ kind: 'down', from: signal.to, to: signal.from, ref: signal.ref, reason: A.noproc });
    }
  }

  #toPeer(node, signal) {
    const live = this.#connections.get(node);
    if (live) return this.#write(live, signal);
    // Signals that only tidy up after a link or monitor need no new connection.
    const dials = signal.kind === 'send' || signal.kind === 'link' || signal.kind === 'monitor' || signal.kind === 'exit2';
    if (!this.#dials.has(node) && (!dials || this.#stopped)) return undefined;
    return this.#connection(node).then((connection) => this.#writeLater(connection, signal), () => {});
  }

  #writeLater(connection, signal) {
    try {
      this.#write(connection, signal);
    } catch (error) {
      this.#log(`could not send a ${signal.kind} signal to ${connection.peer.name}: ${error.message}`);
    }
  }

  #write(connection, signal) {
    const { control, message } = encodeSignal(signal, connection);
    connection.send(control, message);
    // The old link protocol has no acknowledgement: the unlink is done once sent.
    if (signal.kind === 'unlink' && !connection.has('UNLINK_ID')) {
      this.#route({ kind: 'unlinkAck', from: signal.to, to: signal.from, id: signal.id });
    }
  }

  /** A signal from a peer, once its control message is read. */
  #fromPeer(connection, signal) {
    if (signal === null) return;
    if (signal.kind === 'unknown') {
      this.#log(`ignored a control message of unknown operation ${signal.op} from ${connection.peer.name}`);
    } else if (signal.kind === 'spawn') {
      this.#write(connection, { kind: 'spawnReply', id: signal.id, to: signal.from, result: A.notsup });
    } else if (!(signal.to instanceof Reference)) { // no aliases here: such a message has no one to go to
      this.#deliver(signal);
    }
  }

  // -------------------------------------------------- connections

  #accept(socket) {
    if (this.#stopped) return socket.destroy();
    socket.on('error', () => {}); // a socket's errors end in its 'close', which is what counts here
    this.#handshaking.add(socket);
    socket.once('close', () => this.#handshaking.delete(socket));
    const { name, cookie, handshakeTimeout: timeout } = this.#settings;
    handshake(socket, 'accept', {
      name, cookie, timeout, flags: this.#flags, creation: this.creation, decide: (peer) => this.#status(peer),
    }).then(({ peer, rest }) => {
      this.#handshaking.delete(socket);
      if (this.#stopped) socket.destroy();
      else this.#up(socket, peer, rest);
    }, (error) => {
      socket.destroy();
      if (error.status !== 'nok') {
        this.#log(`refused a connection from ${socket.remoteAddress}:${socket.remotePort}: ${error.message}`);
      }
    });
    return undefined;
  }

  /** The status to answer a node that connects to this one. */
  #status(peer) {
    if (this.#stopped || peer === this.name) return 'not_allowed';
    if (this.#connections.has(peer)) return 'alive';
    const dial = this.#dials.get(peer);
    if (!dial) return 'ok';
    // Both ends dial at once: the connection the greater name started wins.
    if (Buffer.compare(Buffer.from(peer), Buffer.from(this.name)) > 0) {
      dial.yielded = true;
      return 'ok_simultaneous';
    }
    return 'nok';
  }

  #up(socket, peer, rest) {
    this.#connections.get(peer.name)?.close('replaced by a new connection from the same node');
    const { maxPacketSize: maxPacket, tickTime } = this.#settings;
    const connection = new Connection(socket, { peer, ourFlags: this.#flags, rest, maxPacket, tickTime });
    this.#connections.set(peer.name, connection);
    connection.on('packet', (control, message) => this.#fromPeer(connection, decodeSignal(control, message)));
    connection.on('close', (reason) => this.#down(connection, reason));
    this.#dials.get(peer.name)?.settle(connection);
    this.#emit('nodeup', peer.name);
  }

  #down(connection, reason) {
    const { name } = connection.peer;
    if (this.#connections.get(name) !== connection) return;
    this.#connections.delete(name);
    if (!this.#stopped && reason !== 'connection closed') this.#log(`dropped the connection to ${name}: ${reason}`);
    this.#lost(name);
    this.#emit('nodedown', name, reason);
  }

  #lost(name) {
    for (const box of [...this.#processes.values()]) box[LOST](name, A.noconnection);
  }

  /** The connection to `name`: the live one, or one being made. */
  #connection(name) {
    const live = this.#connections.get(name);
    if (live) return Promise.resolve(live);
    return (this.#dials.get(name) ?? this.#dial(name)).promise;
  }

  #dial(name) {
    const dial = { yielded: false, done: false, socket: null, timer: null };
    dial.promise = new Promise((resolve, reject) => {
      dial.settle = (result) => {
        if (dial.done) return;
        dial.done = true;
        clearTimeout(dial.timer);
        this.#dials.delete(name);
        if (dial.socket && dial.socket !== result?.socket) dial.socket.destroy();
        if (result instanceof Connection) return resolve(result);
        if (!this.#stopped) this.#log(`cannot connect to ${name}: ${result.message}`);
        reject(result);
        this.#lost(name);
        return undefined;
      };
    });
    this.#dials.set(name, dial);
    this.#dialOut(name, dial).catch((error) => {
      if (dial.done) return;
      if (error.status !== 'nok') return dial.settle(error);
      // The peer keeps the connection it is making to us; wait for that one.
      dial.socket.destroy();
      dial.timer = setTimeout(() => dial.settle(new Error(`${name} said nok and did not connect`)),
        this.#settings.handshakeTimeout);
      return undefined;
    });
    return dial;
  }

  async #dialOut(name, dial) {
    const [alive, host] = name.split('@');
    const { address } = await dns.promises.lookup(host, { family: 4 });
    const port = await epmd.lookup(alive, address, { epmdPort: this.#settings.epmdPort });
    const { cookie, handshakeTimeout: timeout } = this.#settings;
    if (dial.done || dial.yielded) return;
    const socket = await connectTcp(port, address, timeout);
    if (dial.done || dial.yielded) {
      socket.destroy();
      return;
    }
    dial.socket = socket;
    const { peer, rest } = await handshake(socket, 'initiate', {
      name: this.name, cookie, timeout, flags: this.#flags, creation: this.creation, peer: name,
    });
    if (!dial.done) this.#up(socket, peer, rest);
  }

  // ------------------------------------------- the node's process

  /** Messages to the node's own process: call replies, net_kernel, io. */
  #systemMessage(message) {
    if (!(message instanceof Tuple)) return;
    if (message.length === 2 && message[0] instanceof Reference) {
      this.#calls.get(keyOf(message[0]))?.(undefined, message[1]);
    } else if (message.length === 5 && message[0] === A.DOWN) {
      this.#calls.get(keyOf(message[1]))?.(message[4]);
    } else if (message[0] === A.io_request && message.length === 4 && message[1] instanceof Pid) {
      this.#ioRequest(message[1], message[2], message[3]);
    } else {
      const call = parseCall(message);
      // net_adm:ping asks net_kernel {is_auth, Node}; the answer yes makes it pong.
      if (call && call.request instanceof Tuple && call.request[0] === A.is_auth) this.#system.reply(call.from, A.yes);
    }
  }

  /** The io protocol, for Erlang code this node runs by rpc (its group leader). */
  #ioRequest(from, replyAs, request) {
    this.#io(request, from).catch(() => tuple(A.error, A.enotsup)).then((reply) => {
      if (!this.#stopped) this.#system.send(from, tuple(A.io_reply, replyAs, reply));
    }).catch((error) => this.#log(`could not answer an io request: ${error.message}`));
  }

  async #io(request, from) {
    if (!(request instanceof Tuple)) return tuple(A.error, A.enotsup);
    const [op, ...fields] = request;
    if (op === A.requests && Array.isArray(fields[0])) {
      for (const each of fields[0]) {
        const reply = await this.#io(each, from);
        if (reply !== A.ok) return reply;
      }
      return A.ok;
    }
    if (op !== A.put_chars) return tuple(A.error, A.enotsup);
    const encoding = fields.length === 2 || fields.length === 4 ? fields.shift() : A.latin1;
    // {put_chars, Encoding, Module, Function, Args}: the text is what that
    // call returns (io_lib:format, for io:format), made on the caller's node.
    const chars = fields.length === 3
      ? await this.rpc(from.node.name, fields[0], fields[1], fields[2], { timeout: 10_000 })
      : fields[0];
    this.#settings.output?.write(chardata(chars, encoding));
    return A.ok;
  }

  #emit(event, ...args) {
    try {
      this.emit(event, ...args);
    } catch (error) {
      this.#log(`a '${event}' listener threw: ${error?.stack ?? error}`);
    }
  }

  #log(message) {
    try {
      this.#settings.logger(`vantrel/node ${this.name}: ${message}`);
    } catch {
      // a logger that fails has nowhere to report it
    }
  }
}

/** The node's own process: its messages are the node's to handle. */
class SystemProcess extends Mailbox {
  #handle;

  constructor(kernel, pid, name, handle) {
    super(kernel, pid, name);
    this.#handle = handle;
  }

  [DELIVER](message) {
    if (!this.closed) this.#handle(message);
  }
}

function badRpc(what, reason) {
  return new ErlangError(`${what}: ${formatTerm(tuple(A.badrpc, reason))}`, reason);
}

/**
 * Starts a hidden node: listens, registers with the local EPMD (which must
 * be running), and resolves to the Node.
 */
async function startNode(options) {
  const node = new Node(nodeSettings(options), TOKEN);
  await node[START]();
  return node;
}

module.exports = { startNode, Node, Mailbox, ErlangError, parseCall };
