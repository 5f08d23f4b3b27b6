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
const { Tuple } = require('../index.js');
const { Mailbox, parseCall } = require('./mailbox');
const { Mailboxes } = require('./mailboxes');
const { Connections } = require('./connections');
const { Calls } = require('./calls');
const { Services } = require('./services');
const { RateLimitedLog } = require('./log');
const { ErlangError } = require('./erlang-error');
const { nodeSettings } = require('./options');
const { nodeNameOf } = require('./names');

const START = Symbol('start');
const TOKEN = Symbol('startNode');

/**
 * A running node. Made by startNode. Events: 'nodeup' (name) when a
 * connection to a node is up, 'nodedown' (name, reason) when it is gone,
 * 'drain' (name) when what waits to be sent to that node is below the
 * high-water mark again after a send said false.
 *
 * The work is shared by four collaborators, each keeping its own state:
 * the mailboxes (processes, names, links, monitors, signals), the
 * connections (listener, handshakes, peers), the calls the node makes, and
 * the services it gives Erlang. The node wires them together and is their
 * public face.
 */
class Node extends EventEmitter {
  #stopping = null; // the promise stop() returns
  #stopped = false;
  #log;
  #mailboxes;
  #connections;
  #calls;
  #services;

  constructor(settings, token) {
    if (token !== TOKEN) throw new TypeError('a Node is made by startNode(options)');
    super();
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
    const log = this.#log;
    const stopped = () => this.#stopped;
    const checkRunning = () => this.#checkRunning();
    this.#mailboxes = new Mailboxes(settings, {
      log, checkRunning, toPeer: (node, signal) => this.#connections.send(node, signal),
    });
    this.#connections = new Connections(settings, {
      log,
      stopped,
      spawn: (connection, request) => this.#services.spawn(connection, request),
      deliver: (peer, signal) => this.#mailboxes.fromPeer(peer, signal),
      lost: (peer) => this.#mailboxes.lost(peer),
      route: (signal) => this.#mailboxes.route(signal),
      emit: (event, ...args) => this.#emit(event, ...args),
    });
    this.#calls = new Calls(this.#mailboxes, checkRunning);
    this.#services = new Services(settings, {
      mailboxes: this.#mailboxes,
      log,
      stopped,
      write: (connection, signal) => this.#connections.write(connection, signal),
      limitHit: (limit, connection, reason) => this.#connections.limitHit(limit, connection, reason),
      rpc: (...args) => this.#calls.rpc(...args),
    });
  }

  async [START]() {
    const { port, creation } = await this.#connections.start();
    this.port = port;
    this.creation = creation;
    this.#mailboxes.start(creation, (message, via) => this.#systemMessage(message, via));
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
    return this.#connections.drained(nodeNameOf(nodeName));
  }

  /** Connects to `nodeName` now; rejects with the reason it cannot. */
  async connect(nodeName) {
    this.#checkRunning();
    const name = nodeNameOf(nodeName);
    if (name !== this.name) await this.#connections.connect(name);
  }

  /** The names of the nodes connected now. */
  nodes() {
    return this.#connections.nodes();
  }

  /**
   * What the node holds now: per connection its traffic and what its peer
   * makes the node keep, the mailboxes' queues, and how often each limit
   * has dropped a peer since the node started.
   */
  stats() {
    const { connections, dials, limitHits } = this.#connections.stats((peer) => this.#mailboxes.heldBy(peer));
    const mailboxes = this.#mailboxes.stats();
    return { connections, dials, mailboxes, limitHits, suppressedLogLines: this.#log.suppressed };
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
    await this.#connections.close();
  }

  #checkRunning() {
    if (this.#stopped) throw new Error(`the node ${this.name} is stopped`);
  }

  /**
   * Messages to the node's own process: call replies, net_kernel, io.
   * `via` is the node whose connection brought the message.
   */
  #systemMessage(message, via) {
    if (!(message instanceof Tuple) || this.#calls.answer(message)) return;
    this.#services.request(message, via);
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
 * Starts a hidden node: listens, registers with the local EPMD (which must
 * be running), and resolves to the Node.
 */
async function startNode(options) {
  const node = new Node(nodeSettings(options), TOKEN);
  await node[START]();
  return node;
}

module.exports = { startNode, Node, Mailbox, ErlangError, parseCall };
