'use strict';
// The node's connections to other nodes: the listener and its EPMD
// registration, the handshakes of connections coming in and going out, the
// live connections by peer, and what is written to them.
const diagnostics = require('node:diagnostics_channel');
const dns = require('node:dns');
const net = require('node:net');
const tls = require('node:tls');
const { Pid } = require('../index.js');
const epmd = require('./epmd');
const { handshake } = require('./handshake');
const { Connection } = require('./connection');
const { Dial, connectSocket } = require('./dial');
const { OFFERED, HEADER_FLAGS } = require('./flags');
const { encodeSignal, decodeSignal } = require('./control');
const { formatTerm } = require('./format');
const { ProtocolError } = require('./frames');
const { LIMITS } = require('./options');

// Where a service can watch the node's connections and limits.
const CHANNELS = Object.freeze({
  open: diagnostics.channel('vantrel:node:connection:open'),
  close: diagnostics.channel('vantrel:node:connection:close'),
  limit: diagnostics.channel('vantrel:node:limit'),
});

/**
 * The connections of one node. What a peer's processes send goes to
 * `spawn(connection, request)` or `deliver(peer, signal)`; `lost(peer)` is
 * told when a peer is gone or cannot be reached, `route(signal)` takes a
 * signal back to a process of this node, and `emit` raises the node's
 * events. `stopped()` says whether the node is stopped.
 */
class Connections {
  #settings;
  #flags;
  #log;
  #stopped;
  #spawn;
  #deliver;
  #lost;
  #route;
  #emit;
  #creation = 0;
  #server = null;
  #epmd = null;
  #live = new Map(); // node name -> Connection
  #dials = new Map(); // node name -> attempt to connect
  #handshaking = new Set(); // sockets whose handshake is under way
  #challenges = new Set(); // challenges this node's handshakes have out
  #drainWaiters = new Map(); // node name -> drained() promises to resolve
  #limitHits = Object.fromEntries(LIMITS.map((limit) => [limit, 0]));

  constructor(settings, { log, stopped, spawn, deliver, lost, route, emit }) {
    this.#settings = settings;
    this.#flags = OFFERED | (settings.distHeader ? HEADER_FLAGS : 0n);
    this.#log = log;
    this.#stopped = stopped;
    this.#spawn = spawn;
    this.#deliver = deliver;
    this.#lost = lost;
    this.#route = route;
    this.#emit = emit;
  }

  /** Listens and registers the node's name with EPMD; resolves to { port, creation }. */
  async start() {
    const { name, host, port, epmdPort, tls: secure, handshakeTimeout } = this.#settings;
    this.#server = secure === null ? net.createServer((socket) => this.#accept(socket))
      : this.#tlsServer(secure, handshakeTimeout);
    await listen(this.#server, port, host);
    const listening = this.#server.address().port;
    try {
      const registered = await epmd.register(name.split('@')[0], listening, { epmdPort });
      this.#epmd = registered.socket;
      this.#creation = registered.creation;
    } catch (error) {
      this.#server.close();
      throw error;
    }
    this.#epmd.on('close', () => {
      if (!this.#stopped()) this.#log.line('EPMD closed its connection: the name is no longer registered');
    });
    return { port: listening, creation: this.#creation };
  }

  /**
   * Sends a signal to a process of `node`, connecting first when it needs
   * to; says whether that node may be sent more now.
   */
  send(node, signal) {
    const live = this.#live.get(node);
    if (live) return this.write(live, signal);
    // Signals that only tidy up after a link or monitor need no new connection.
    const dials = signal.kind === 'send' || signal.kind === 'link' || signal.kind === 'monitor' || signal.kind === 'exit2';
    if (!this.#dials.has(node) && (!dials || this.#stopped())) return true;
    const dial = this.#dials.get(node) ?? this.#dial(node);
    return dial.hold(signal);
  }

  write(connection, signal) {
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
      this.#route({ kind: 'unlinkAck', from: signal.to, to: signal.from, id: signal.id });
    }
    return below;
  }

  /** The connection to `name`: the live one, or one being made. */
  connect(name) {
    const live = this.#live.get(name);
    if (live) return Promise.resolve(live);
    return (this.#dials.get(name) ?? this.#dial(name)).promise;
  }

  nodes() {
    return [...this.#live.keys()];
  }

  drained(name) {
    if (!this.#busy(name)) return Promise.resolve();
    return new Promise((resolve) => {
      const waiting = this.#drainWaiters.get(name);
      if (waiting) waiting.push(resolve);
      else this.#drainWaiters.set(name, [resolve]);
    });
  }

  /** Counts a peer stopped by `limit`, and tells the diagnostics channel. */
  limitHit(limit, connection, reason) {
    this.#limitHits[limit] += 1;
    this.#publish(CHANNELS.limit, () => ({
      node: this.#settings.name, peer: connection.peer.name, address: connection.address, limit, reason,
    }));
  }

  /**
   * Each connection's traffic and what its peer makes the node hold
   * (`heldBy(peer)` counts the links and monitors), the dials, the limit hits.
   */
  stats(heldBy) {
    const connections = [...this.#live.values()].map((connection) => ({
      node: connection.peer.name,
      address: connection.address,
      ...connection.stats,
      unsent: connection.unsent,
      held: {
        packet: connection.packets.held,
        fragments: connection.reader.held,
        fragmentedMessages: connection.reader.sequences.size,
        linksAndMonitors: heldBy(connection.peer.name),
      },
    }));
    const dials = [...this.#dials.entries()].map(([node, dial]) => ({ node, unsent: dial.bytes }));
    return { connections, dials, limitHits: { ...this.#limitHits } };
  }

  /**
   * Ends every dial, handshake and connection (a connection's written data
   * goes out first, for 2 s at most), the listener and the EPMD registration.
   */
  async close() {
    const stopped = () => new Error(`the node ${this.#settings.name} stopped`);
    for (const dial of [...this.#dials.values()]) dial.settle(stopped());
    for (const socket of this.#handshaking) socket.destroy();
    const closed = [...this.#live.values()].map((connection) => new Promise((resolve) => {
      connection.socket.once('close', resolve);
      connection.close('the node stopped', undefined, { destroy: false });
      setTimeout(() => connection.socket.destroy(), 2000).unref();
    }));
    await Promise.all([...closed, new Promise((resolve) => this.#server.close(resolve))]);
    this.#epmd.destroy();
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

  #accept(socket) {
    if (this.#stopped()) return socket.destroy();
    // Read now: once the socket is closed it no longer says.
    const host = socket.remoteAddress;
    const address = `${host}:${socket.remotePort}`;
    socket.on('error', () => {}); // a socket's errors end in its 'close', which is what counts here
    this.#handshaking.add(socket);
    socket.once('close', () => this.#handshaking.delete(socket));
    const { name, cookie, handshakeTimeout: timeout } = this.#settings;
    handshake(socket, 'accept', {
      name, cookie, timeout, flags: this.#flags, creation: this.#creation, issued: this.#challenges,
      decide: (peer) => this.#status(peer), tls: this.#settings.tls !== null,
    }).then(({ peer, rest }) => {
      this.#handshaking.delete(socket);
      if (this.#stopped()) socket.destroy();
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
    const { name } = this.#settings;
    if (this.#stopped() || peer === name) return 'not_allowed';
    if (this.#live.has(peer)) return 'alive';
    if (!this.#dials.has(peer)) return 'ok';
    return Buffer.compare(Buffer.from(peer), Buffer.from(name)) > 0 ? 'ok_simultaneous' : 'nok';
  }

  #dial(name) {
    const { handshakeTimeout, limits } = this.#settings;
    const dial = new Dial(name, limits, handshakeTimeout, {
      connected: (connection) => {
        this.#dials.delete(name);
        for (const signal of dial.take()) this.write(connection, signal);
        if (dial.busy && !connection.busy) this.#drain(name);
      },
      failed: (error, { busy }) => {
        this.#dials.delete(name);
        if (!this.#stopped()) this.#log.line(`cannot connect to ${name}: ${error.message}`, name);
        this.#lost(name);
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
    const { cookie, handshakeTimeout: timeout, tls: secure } = this.#settings;
    if (!current()) return;
    const socket = await connectSocket(port, address, host, timeout, secure);
    if (!current()) {
      socket.destroy();
      return;
    }
    dial.socket = socket;
    const { peer, rest } = await handshake(socket, 'initiate', {
      name: this.#settings.name, cookie, timeout, flags: this.#flags, creation: this.#creation, peer: name,
      issued: this.#challenges, tls: secure !== null,
    });
    if (current()) this.#up(socket, peer, rest, { address: `${address}:${port}`, host: address });
    else socket.destroy();
  }

  #up(socket, peer, rest, { address, host }) {
    this.#live.get(peer.name)?.close('replaced by a new connection from the same node');
    const { limits, tickTime } = this.#settings;
    const connection = new Connection(socket, { peer, ourFlags: this.#flags, rest, limits, tickTime, address });
    connection.host = host;
    this.#live.set(peer.name, connection);
    connection.on('packet', (control, message) => this.#fromPeer(connection, decodeSignal(control, message)));
    connection.on('drain', () => this.#drain(peer.name));
    connection.on('close', (reason, limit) => this.#down(connection, reason, limit));
    this.#dials.get(peer.name)?.settle(connection);
    this.#publish(CHANNELS.open, () => ({ node: this.#settings.name, peer: peer.name, address }));
    this.#emit('nodeup', peer.name);
  }

  #down(connection, reason, limit) {
    const { name } = connection.peer;
    if (limit !== undefined) this.limitHit(limit, connection, reason);
    if (this.#live.get(name) !== connection) return;
    this.#live.delete(name);
    if (!this.#stopped() && reason !== 'connection closed') {
      const named = limit === undefined ? '' : ` (${limit})`;
      this.#log.line(`dropped the connection to ${name} (${connection.address}): ${reason}${named}`, connection.host);
    }
    this.#lost(name);
    if (connection.busy) this.#drain(name);
    this.#publish(CHANNELS.close, () => ({
      node: this.#settings.name, peer: name, address: connection.address, reason, limit,
    }));
    this.#emit('nodedown', name, reason);
  }

  /** A signal from a peer, once its control message is read. */
  #fromPeer(connection, signal) {
    if (signal === null) return;
    this.#checkSignal(connection, signal);
    if (signal.kind === 'spawn') this.#spawn(connection, signal);
    else this.#deliver(connection.peer.name, signal);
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
    if (to instanceof Pid && to.node.name !== this.#settings.name) {
      throw new ProtocolError(`a ${kind} signal to ${formatTerm(to)}, a process of another node`);
    }
  }

  /** What waits to be sent to `name` is below the high-water mark again (or gone). */
  #drain(name) {
    const waiting = this.#drainWaiters.get(name);
    this.#drainWaiters.delete(name);
    for (const resolve of waiting ?? []) resolve();
    this.#emit('drain', name);
  }

  #busy(name) {
    return this.#live.get(name)?.busy ?? this.#dials.get(name)?.busy ?? false;
  }

  #publish(channel, message) {
    if (!channel.hasSubscribers) return;
    try {
      channel.publish(message());
    } catch (error) {
      this.#log.line(`a diagnostics_channel subscriber threw: ${error?.stack ?? error}`);
    }
  }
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

module.exports = { Connections };
