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
const diagnostics = require('node:diagnostics_channel');
const { EventEmitter } = require('node:events');
const dns = require('node:dns');
const net = require('node:net');
const tls = require('node:tls');
const { Tuple, Pid } = require('../index.js');
const epmd = require('./epmd');
const { handshake } = require('./handshake');
const { Connection } = require('./connection');
const { OFFERED, HEADER_FLAGS } = require('./flags');
const { encodeSignal, decodeSignal } = require('./control');
const { Mailbox, parseCall } = require('./mailbox');
const { Mailboxes } = require('./mailboxes');
const { Calls } = require('./calls');
const { Services } = require('./services');
const { formatTerm } = require('./format');
const { ProtocolError } = require('./frames');
const { RateLimitedLog } = require('./log');
const { ErlangError } = require('./erlang-error');
const { nodeSettings, LIMITS } = require('./options');
const { nodeNameOf } = require('./names');

// ------------------------------------------------------------- helpers

// Where a service can watch the node's connections and limits.
const CHANNELS = Object.freeze({
  open: diagnostics.channel('vantrel:node:connection:open'),
  close: diagnostics.channel('vantrel:node:connection:close'),
  limit: diagnostics.channel('vantrel:node:limit'),
});

function listen(server, port, host) {
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen({ port, host }, () => {
      server.removeListener('error', reject);
      resolve();
    });
  });
}

/** A TLS connection to `address` whose certificate must be `host`'s (the host of the peer's name). */
function connectTls(port, address, host, timeout, options) {
  return new Promise((resolve, reject) => {
    const socket = tls.connect({ ...options, port, host: address, servername: net.isIP(host) ? undefined : host });
    socket.setTimeout(timeout, () => socket.destroy(new Error(`no TLS connection within ${timeout} ms`)));
    socket.on('error', reject); // and, once connected, errors end in 'close'
    socket.once('secureConnect', () => {
      socket.setTimeout(0);
      resolve(socket);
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
 * connection to a node is up, 'nodedown' (name, reason) when it is gone,
 * 'drain' (name) when what waits to be sent to that node is below the
 * high-water mark again after a send said false.
 */
class Node extends EventEmitter {
  #settings;
  #flags;
  #server = null;
  #epmd = null;
  #stopping = null; // the promise stop() returns
  #stopped = false;
  #connections = new Map(); // node name -> Connection
  #dials = new Map(); // node name -> attempt to connect
  #handshaking = new Set(); // sockets whose handshake is under way
  #challenges = new Set(); // challenges this node's handshakes have out
  #drainWaiters = new Map(); // node name -> drained() promises to resolve
  #limitHits = Object.fromEntries(LIMITS.map((limit) => [limit, 0]));
  #log;
  #mailboxes;
  #calls;
  #services;

  constructor(settings, token) {
    if (token !== TOKEN) throw new TypeError('a Node is made by startNode(options)');
    super();
    this.#settings = settings;
    this.#flags = OFFERED | (settings.distHeader ? HEADER_FLAGS : 0n);
    this.name = settings.name;
    this.creation = 0;
    this.port = 0;
    this.#log = new RateLimitedLog((line) => {
      try {
        settings.logger(`vantrel/node ${this.name}: ${line}`);
      } catch {
        // a logger that fails has nowhere to report it
      }
    });
    this.#mailboxes = new Mailboxes(settings, {
      log: this.#log,
      checkRunning: () => this.#checkRunning(),
      toPeer: (node, signal) => this.#toPeer(node, signal),
    });
    this.#calls = new Calls(this.#mailboxes, () => this.#checkRunning());
    this.#services = new Services(settings, {
      mailboxes: this.#mailboxes,
      log: this.#log,
      stopped: () => this.#stopped,
      write: (connection, signal) => this.#write(connection, signal),
      limitHit: (limit, connection, reason) => this.#limit(limit, connection, reason),
      rpc: (...args) => this.#calls.rpc(...args),
    });
  }

  async [START]() {
    const { host, port, epmdPort, tls: secure, handshakeTimeout } = this.#settings;
    this.#server = secure === null ? net.createServer((socket) => this.#accept(socket))
      : this.#tlsServer(secure, handshakeTimeout);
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
      if (!this.#stopped) this.#log.line('EPMD closed its connection: the name is no longer registered');
    });
    this.#mailboxes.start(this.creation, (message, via) => this.#systemMessage(message, via));
  }

  // With tls, every connection is TLS: a peer that cannot show a
  // certificate the ca signed (a cleartext node among them) never reaches
  // the distribution handshake.
  #tlsServer(secure, handshakeTimeout) {
    if (!secure.rejectUnauthorized) {
      this.#log.line('tls: rejectUnauthorized is false, so a peer with any certificate is accepted');
    }
    const server = tls.createServer({ ...secure, requestCert: true, handshakeTimeout },
      (socket) => this.#accept(socket));
    server.on('tlsClientError', (error, socket) => {
      const from = socket?.remoteAddress;
      this.#log.line(`refused a TLS connection from ${from ?? 'a peer'}: ${error.message}`, from);
    });
    return server;
  }

  /** A new mailbox registered under `name`, which must be free. */
  register(name) {
    return this.#mailboxes.register(name);
  }

  /** A new mailbox with no name. */
  process() {
    return this.#mailboxes.process();
  }

  /**
   * Makes `functions` ({ name: function }) callable from Erlang as
   * module:name, by erpc, rpc and spawn; an exposed module of the same name
   * is replaced. Each call runs as a process of its own, whose mailbox is
   * the function's `this`.
   */
  expose(module, functions) {
    this.#services.expose(module, functions);
  }

  /** Takes an exposed module back; says whether there was one. */
  unexpose(module) {
    return this.#services.unexpose(module);
  }

  /** The pid registered under `name` on this node, or undefined. */
  whereis(name) {
    return this.#mailboxes.whereis(name);
  }

  /**
   * Sends `message` to a Pid, to [name, node], or to a name on this node,
   * from the node's own process. Like Erlang's `!`, it never waits and
   * never fails for an unreachable peer: the message is then dropped. Says
   * false once what waits to be sent to that node is past the high-water
   * mark: wait for 'drain' (or `drained(node)`) before sending more.
   */
  send(to, message) {
    this.#checkRunning();
    return this.#mailboxes.send(this.#mailboxes.system.pid, to, message);
  }

  /**
   * Resolves once what waits to be sent to `nodeName` is below the
   * high-water mark (at once when it is), or the connection is gone.
   */
  drained(nodeName) {
    const name = nodeNameOf(nodeName);
    if (!this.#busy(name)) return Promise.resolve();
    return new Promise((resolve) => {
      const waiting = this.#drainWaiters.get(name);
      if (waiting) waiting.push(resolve);
      else this.#drainWaiters.set(name, [resolve]);
    });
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

  /**
   * What the node holds now: per connection its traffic and what its peer
   * makes the node keep, the mailboxes' queues, and how often each limit
   * has dropped a peer since the node started.
   */
  stats() {
    const connections = [...this.#connections.values()].map((connection) => ({
      node: connection.peer.name,
      address: connection.address,
      ...connection.stats,
      unsent: connection.unsent,
      held: {
        packet: connection.packets.held,
        fragments: connection.reader.held,
        fragmentedMessages: connection.reader.sequences.size,
        linksAndMonitors: this.#mailboxes.heldBy(connection.peer.name),
      },
    }));
    const mailboxes = this.#mailboxes.stats();
    const dials = [...this.#dials.entries()].map(([node, dial]) => ({ node, unsent: dial.bytes }));
    return { connections, dials, mailboxes, limitHits: { ...this.#limitHits }, suppressedLogLines: this.#log.suppressed };
  }

  /** A new reference of this node. */
  makeRef() {
    return this.#mailboxes.makeRef();
  }

  /**
   * gen_server:call: sends {'$gen_call', {From, Ref}, Request} to `to` (a
   * Pid or [name, node]) and resolves to the reply. Rejects with an
   * ErlangError whose reason is `timeout`, or the reason the server ended
   * with (noproc, noconnection, ...).
   */
  call(to, request, options = {}) {
    return this.#calls.call(to, request, options);
  }

  /**
   * rpc:call(Node, Module, Function, Args) through the peer's rex server.
   * Resolves to the result; rejects with an ErlangError whose reason is the
   * Reason of {badrpc, Reason} (timeout after `timeout` ms; nodedown).
   */
  rpc(nodeName, module, fn, args = [], options = {}) {
    return this.#calls.rpc(nodeName, module, fn, args, options);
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
    this.#calls.cancel(`the node ${this.name} stopped`);
    this.#mailboxes.closeAll();
    for (const dial of [...this.#dials.values()]) dial.settle(new Error(`the node ${this.name} stopped`));
    for (const socket of this.#handshaking) socket.destroy();
    const closed = [...this.#connections.values()].map((connection) => new Promise((resolve) => {
      connection.socket.once('close', resolve);
      connection.close('the node stopped', undefined, { destroy: false });
      setTimeout(() => connection.socket.destroy(), 2000).unref();
    }));
    await Promise.all([...closed, new Promise((resolve) => this.#server.close(resolve))]);
    this.#epmd.destroy();
  }

  #checkRunning() {
    if (this.#stopped) throw new Error(`the node ${this.name} is stopped`);
  }

  // ------------------------------------------------------ signals

  #toPeer(node, signal) {
    const live = this.#connections.get(node);
    if (live) return this.#write(live, signal);
    // Signals that only tidy up after a link or monitor need no new connection.
    const dials = signal.kind === 'send' || signal.kind === 'link' || signal.kind === 'monitor' || signal.kind === 'exit2';
    if (!this.#dials.has(node) && (!dials || this.#stopped)) return true;
    const dial = this.#dials.get(node) ?? this.#dial(node);
    return dial.hold(signal);
  }

  #write(connection, signal) {
    let below;
    try {
      const { control, message } = encodeSignal(signal, connection);
      below = connection.send(control, message);
    } catch (error) {
      this.#log.line(`could not send a ${signal.kind} signal to ${connection.peer.name}: ${error.message}`);
      return true;
    }
    // The old link protocol has no acknowledgement: the unlink is done once sent.
    if (signal.kind === 'unlink' && !connection.has('UNLINK_ID')) {
      this.#mailboxes.route({ kind: 'unlinkAck', from: signal.to, to: signal.from, id: signal.id });
    }
    return below;
  }

  /** What waits to be sent to `name` is below the high-water mark again (or gone). */
  #drain(name) {
    const waiting = this.#drainWaiters.get(name);
    this.#drainWaiters.delete(name);
    for (const resolve of waiting ?? []) resolve();
    this.#emit('drain', name);
  }

  #busy(name) {
    return this.#connections.get(name)?.busy ?? this.#dials.get(name)?.busy ?? false;
  }

  /** A signal from a peer, once its control message is read. */
  #fromPeer(connection, signal) {
    if (signal === null) return;
    this.#checkSignal(connection, signal);
    if (signal.kind === 'spawn') this.#services.spawn(connection, signal);
    else this.#mailboxes.fromPeer(connection.peer.name, signal);
  }

  /**
   * Links, monitors, exit signals and spawn requests (whose process links
   * to or is watched by its requester) come from the peer's own processes,
   * to processes of this node: one from or to a pid of another node breaks the
   * protocol, and Erlang drops such a connection too. A message is another
   * matter, as in Erlang: whatever its sender says, it is delivered (or
   * dropped, when it names a process elsewhere).
   */
  #checkSignal(connection, { kind, from, to }) {
    if (kind === 'send') return;
    const peer = connection.peer.name;
    if (from instanceof Pid && from.node.name !== peer) {
      throw new ProtocolError(`a ${kind} signal from ${formatTerm(from)}, a process of another node`);
    }
    if (to instanceof Pid && to.node.name !== this.name) {
      throw new ProtocolError(`a ${kind} signal to ${formatTerm(to)}, a process of another node`);
    }
  }

  // -------------------------------------------------- connections

  #accept(socket) {
    if (this.#stopped) return socket.destroy();
    // Read now: once the socket is closed it no longer says.
    const host = socket.remoteAddress;
    const address = `${host}:${socket.remotePort}`;
    socket.on('error', () => {}); // a socket's errors end in its 'close', which is what counts here
    this.#handshaking.add(socket);
    socket.once('close', () => this.#handshaking.delete(socket));
    const { name, cookie, handshakeTimeout: timeout } = this.#settings;
    handshake(socket, 'accept', {
      name, cookie, timeout, flags: this.#flags, creation: this.creation, issued: this.#challenges,
      decide: (peer) => this.#status(peer), tls: this.#settings.tls !== null,
    }).then(({ peer, rest }) => {
      this.#handshaking.delete(socket);
      if (this.#stopped) socket.destroy();
      else this.#up(socket, peer, rest, { address, host });
    }, (error) => {
      socket.destroy();
      if (error.status !== 'nok') this.#log.line(`refused a connection from ${address}: ${error.message}`, host);
    });
    return undefined;
  }

  /**
   * The status to answer a node that connects to this one. When both ends
   * dial at once, the connection the greater name started wins: such a
   * peer is told ok_simultaneous, and this node's own attempt goes on until
   * the peer answers it nok, as a real one will. The name is not proven
   * yet, so a stranger who claims it cannot stop the dial.
   */
  #status(peer) {
    if (this.#stopped || peer === this.name) return 'not_allowed';
    if (this.#connections.has(peer)) return 'alive';
    if (!this.#dials.has(peer)) return 'ok';
    return Buffer.compare(Buffer.from(peer), Buffer.from(this.name)) > 0 ? 'ok_simultaneous' : 'nok';
  }

  #up(socket, peer, rest, { address, host }) {
    this.#connections.get(peer.name)?.close('replaced by a new connection from the same node');
    const { limits, tickTime } = this.#settings;
    const connection = new Connection(socket, { peer, ourFlags: this.#flags, rest, limits, tickTime, address });
    connection.host = host;
    this.#connections.set(peer.name, connection);
    connection.on('packet', (control, message) => this.#fromPeer(connection, decodeSignal(control, message)));
    connection.on('drain', () => this.#drain(peer.name));
    connection.on('close', (reason, limit) => this.#down(connection, reason, limit));
    this.#dials.get(peer.name)?.settle(connection);
    this.#publish(CHANNELS.open, () => ({ node: this.name, peer: peer.name, address }));
    this.#emit('nodeup', peer.name);
  }

  #down(connection, reason, limit) {
    const { name } = connection.peer;
    if (limit !== undefined) this.#limit(limit, connection, reason);
    if (this.#connections.get(name) !== connection) return;
    this.#connections.delete(name);
    if (!this.#stopped && reason !== 'connection closed') {
      const named = limit === undefined ? '' : ` (${limit})`;
      this.#log.line(`dropped the connection to ${name} (${connection.address}): ${reason}${named}`, connection.host);
    }
    this.#mailboxes.lost(name);
    if (connection.busy) this.#drain(name);
    this.#publish(CHANNELS.close, () => ({ node: this.name, peer: name, address: connection.address, reason, limit }));
    this.#emit('nodedown', name, reason);
  }

  #limit(limit, connection, reason) {
    this.#limitHits[limit] += 1;
    this.#publish(CHANNELS.limit, () => ({
      node: this.name, peer: connection.peer.name, address: connection.address, limit, reason,
    }));
  }

  /** The connection to `name`: the live one, or one being made. */
  #connection(name) {
    const live = this.#connections.get(name);
    if (live) return Promise.resolve(live);
    return (this.#dials.get(name) ?? this.#dial(name)).promise;
  }

  #dial(name) {
    const { handshakeTimeout, limits } = this.#settings;
    const dial = new Dial(name, limits, handshakeTimeout, {
      connected: (connection) => {
        this.#dials.delete(name);
        for (const signal of dial.take()) this.#write(connection, signal);
        if (dial.busy && !connection.busy) this.#drain(name);
      },
      failed: (error, { busy }) => {
        this.#dials.delete(name);
        if (!this.#stopped) this.#log.line(`cannot connect to ${name}: ${error.message}`, name);
        this.#mailboxes.lost(name);
        if (busy) this.#drain(name);
      },
    });
    this.#dials.set(name, dial);
    this.#dialOut(name, dial).catch((error) => dial.attemptFailed(error));
    return dial;
  }

  async #dialOut(name, dial) {
    const current = () => !dial.done;
    const [alive, host] = name.split('@');
    const { address } = await dns.promises.lookup(host, { family: 4 });
    const port = await epmd.lookup(alive, address, { epmdPort: this.#settings.epmdPort });
    const { cookie, handshakeTimeout: timeout } = this.#settings;
    if (!current()) return;
    const secure = this.#settings.tls;
    const socket = secure === null ? await connectTcp(port, address, timeout)
      : await connectTls(port, address, host, timeout, secure);
    if (!current()) {
      socket.destroy();
      return;
    }
    dial.socket = socket;
    const { peer, rest } = await handshake(socket, 'initiate', {
      name: this.name, cookie, timeout, flags: this.#flags, creation: this.creation, peer: name,
      issued: this.#challenges, tls: secure !== null,
    });
    if (current()) this.#up(socket, peer, rest, { address: `${address}:${port}`, host: address });
    else socket.destroy();
  }

  // ------------------------------------------- the node's process

  /**
   * Messages to the node's own process: call replies, net_kernel, io.
   * `via` is the node whose connection brought the message.
   */
  #systemMessage(message, via) {
    if (!(message instanceof Tuple) || this.#calls.answer(message)) return;
    this.#services.request(message, via);
  }

  #publish(channel, message) {
    if (!channel.hasSubscribers) return;
    try {
      channel.publish(message());
    } catch (error) {
      this.#log.line(`a diagnostics_channel subscriber threw: ${error?.stack ?? error}`);
    }
  }

  #emit(event, ...args) {
    try {
      this.emit(event, ...args);
    } catch (error) {
      this.#log.line(`a '${event}' listener threw: ${error?.stack ?? error}`);
    }
  }
}

/**
 * A connection being made to one node, and the signals sent to it
 * meanwhile (held in order, counted as unsent bytes). It settles within the
 * handshake timeout, whatever peers send: connected, or failed.
 */
class Dial {
  constructor(name, limits, timeout, { connected, failed }) {
    this.name = name;
    this.limits = limits;
    this.done = false;
    this.socket = null;
    this.queue = [];
    this.bytes = 0;
    this.busy = false;
    this.connected = connected;
    this.failed = failed;
    this.promise = new Promise((resolve, reject) => {
      this.resolve = resolve;
      this.reject = reject;
    });
    this.promise.catch(() => {}); // a dial nobody awaits fails quietly (the logger says why)
    this.timer = setTimeout(() => this.settle(new Error(`no connection to ${name} within ${timeout} ms`)), timeout);
  }

  /** Holds a signal until the connection is up; false past the high-water mark. */
  hold(signal) {
    if (this.done) return true;
    const size = signal.bytes?.length ?? 0;
    if (this.bytes + size > this.limits.maxUnsent) {
      this.settle(new Error(`more than ${this.limits.maxUnsent} bytes sent to it while connecting (maxUnsent)`));
      return false;
    }
    this.queue.push(signal);
    this.bytes += size;
    if (this.bytes < this.limits.highWaterMark) return true;
    this.busy = true;
    return false;
  }

  take() {
    const queue = this.queue;
    this.queue = [];
    this.bytes = 0;
    return queue;
  }

  /**
   * This node's attempt failed. A peer that answered nok is connecting to
   * this node itself (its name is the greater): the dial waits for that
   * connection, until its time is up.
   */
  attemptFailed(error) {
    if (this.done) return;
    if (error.status !== 'nok') {
      this.settle(error);
      return;
    }
    this.socket?.destroy();
    this.socket = null;
  }

  settle(result) {
    if (this.done) return;
    this.done = true;
    clearTimeout(this.timer);
    if (this.socket && this.socket !== result?.socket) this.socket.destroy();
    if (result instanceof Connection) {
      this.connected(result);
      this.resolve(result);
    } else {
      const { busy } = this;
      this.take();
      this.busy = false;
      this.failed(result, { busy });
      this.reject(result);
    }
  }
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
