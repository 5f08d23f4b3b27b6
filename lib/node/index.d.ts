/// <reference types="node" />
import { EventEmitter } from 'node:events';
import type { Writable } from 'node:stream';
import type { ConnectionOptions, TlsOptions } from 'node:tls';
import type { Atom, Pid, Reference, Term, Tuple } from '../index';

export interface NodeOptions {
  /** "alive@host"; with no "@", the host is this machine's short host name (as erl -sname). */
  name: string | Atom;
  /** The cookie. Default: the text of ~/.erlang.cookie, which only its owner may read. */
  cookie?: string | undefined;
  /** The address to listen on. Default "0.0.0.0" (every interface, as Erlang); "127.0.0.1" for this machine only. */
  host?: string | undefined;
  /** The port to listen on. Default 0: one the system picks. */
  port?: number | undefined;
  /** The EPMD port. Default $ERL_EPMD_PORT, else 4369. */
  epmdPort?: number | undefined;
  /** Erlang's net_ticktime, in ms: a peer silent that long is dropped. Default 60000. */
  tickTime?: number | undefined;
  /** The most a handshake may take, in ms. Default 7000. */
  handshakeTimeout?: number | undefined;
  /**
   * The longest packet a peer may send, in bytes, and the most its unfinished
   * messages (the packet being received, fragmented messages) may hold. Default 64 MiB.
   */
  maxPacketSize?: number | undefined;
  /** Fragmented messages a peer may have unfinished at once. Default 1024. */
  maxFragmentedMessages?: number | undefined;
  /** Links and monitors one peer's processes may hold on this node's mailboxes. Default 10000. */
  maxLinks?: number | undefined;
  /** Processes one peer may have running here at once (spawned by erpc, rpc, spawn). Default 10000. */
  maxProcesses?: number | undefined;
  /** Unsent bytes to one node past which send says false. Default 1 MiB (Erlang's dist_buf_busy_limit). */
  highWaterMark?: number | undefined;
  /** Unsent bytes to one node past which its connection is dropped. Default 32 MiB. */
  maxUnsent?: number | undefined;
  /** The most bytes io requests may leave unwritten in `output`. Default 1 MiB. */
  maxOutput?: number | undefined;
  /** Offer the distribution header (atom cache) and fragments. Default false. */
  distHeader?: boolean | undefined;
  /**
   * Distribution over TLS, as OTP's inet_tls_dist: node:tls options, key
   * and cert required, and ca too unless rejectUnauthorized is false. A node
   * with tls talks only TLS.
   */
  tls?: (TlsOptions & ConnectionOptions & { key: NonNullable<TlsOptions['key']>; cert: NonNullable<TlsOptions['cert']> }) | undefined;
  /** Where the node reports dropped peers and refused connections. Default console.error. */
  logger?: ((message: string) => void) | undefined;
  /** Where the output of code run by rpc goes (io:format). Default process.stdout; null drops it. */
  output?: Writable | null | undefined;
}

/** A registered process: [name, node]. */
export type RegisteredName = readonly [name: string | Atom, node: string | Atom];

/** Where a message goes: a pid, a registered name on a node, or a name on this node. */
export type Destination = Pid | RegisteredName | Tuple | string | Atom;

export interface ReceiveOptions {
  /** Reject with an Error of code 'ETIMEDOUT' after this many ms. Default: wait for ever. */
  timeout?: number | undefined;
  /** Take the first message this accepts; the others stay queued. */
  match?: ((message: unknown) => boolean) | undefined;
}

/** A process of this node: a pid, its messages, its links and monitors. */
export class Mailbox implements AsyncIterable<unknown> {
  private constructor();
  readonly pid: Pid;
  /** Its registered name, if it has one. */
  readonly name: string | undefined;
  readonly closed: boolean;
  /** Why it closed, once it has. */
  readonly exitReason: unknown;
  /** The pids it is linked to. */
  readonly links: Pid[];
  /** How many messages wait in its queue. */
  readonly queueLength: number;
  /** The next message (or the first `match` accepts): a Term, as every message is; `T` narrows it. */
  receive<T = Term>(options?: ReceiveOptions): Promise<T>;
  /**
   * The messages as they come; the loop ends when the mailbox closes.
   * Leaving the loop (break, return, throw) closes the mailbox, reason normal.
   */
  [Symbol.asyncIterator](): AsyncGenerator<unknown, void, undefined>;
  /**
   * Runs the handler for each message, one at a time; when it throws, the
   * mailbox closes with reason {error, Message}. Resolves to the exit reason.
   */
  serve(handler: ((message: unknown) => unknown) | GenServer): Promise<unknown>;
  /** As Node.send: false once what waits to be sent to that node is past the high-water mark. */
  send(to: Destination, message: unknown): boolean;
  /**
   * Answers a gen_server call: `from` is the {Pid, Tag} of the '$gen_call'
   * (a Tag [alias | Ref] is answered through the alias).
   */
  reply(from: Tuple, value: unknown): boolean;
  link(pid: Pid): void;
  unlink(pid: Pid): void;
  /** {'DOWN', Ref, process, Target, Reason} arrives when the target ends. */
  monitor(target: Pid | RegisteredName | Tuple | string | Atom): Reference;
  demonitor(ref: Reference): boolean;
  /** erlang:exit(Pid, Reason). */
  exit(pid: Pid, reason: unknown): void;
  /** Ends it (reason normal by default): links and monitors fire. */
  close(reason?: unknown): void;
}

export interface CallOptions {
  /** In ms. Default 5000 for call, no limit for rpc (as Erlang). */
  timeout?: number | undefined;
}

/** What one connection carries and holds: Node.stats(). */
export interface ConnectionStats {
  node: string;
  /** The peer's address and port. */
  address: string;
  bytesIn: number;
  bytesOut: number;
  messagesIn: number;
  messagesOut: number;
  /** Bytes written and not yet taken by the system. */
  unsent: number;
  held: {
    /** Bytes of the packet being received. */
    packet: number;
    /** Bytes of unfinished fragmented messages, and how many there are. */
    fragments: number;
    fragmentedMessages: number;
    linksAndMonitors: number;
  };
}

export interface NodeStats {
  connections: ConnectionStats[];
  /** Connections being made, and the bytes sent to them meanwhile. */
  dials: { node: string; unsent: number }[];
  mailboxes: { pid: Pid; name: string | undefined; queueLength: number }[];
  /** How many peers each limit has dropped since the node started. */
  limitHits: { maxPacketSize: number; maxFragmentedMessages: number; maxLinks: number; maxProcesses: number; maxUnsent: number };
  /** Log lines about peers held back by the rate limit. */
  suppressedLogLines: number;
}

/** A running hidden node, made by startNode. */
export class Node extends EventEmitter {
  private constructor();
  /** Its full name, "alive@host". */
  readonly name: string;
  /** The creation EPMD gave it: in every pid and reference it makes. */
  readonly creation: number;
  /** The port it listens on. */
  readonly port: number;
  register(name: string | Atom): Mailbox;
  process(): Mailbox;
  /**
   * Makes each function callable from Erlang as module:name (erpc, rpc,
   * spawn). Each call runs as a process; `this` is its mailbox (so use a
   * `function`, not an arrow, to reach it). A thrown ErlangError raises
   * its class and reason in the caller; any other throw is
   * error:{js_error, Message}.
   */
  expose(module: string | Atom, functions: Record<string, (this: Mailbox, ...args: any[]) => unknown>): void;
  /** Takes an exposed module back; says whether there was one. */
  unexpose(module: string | Atom): boolean;
  whereis(name: string | Atom): Pid | undefined;
  /**
   * Like Erlang's !: never waits, and drops the message if the node cannot be
   * reached. False once what waits to be sent to that node is past the
   * high-water mark: wait for 'drain' or drained(node) before sending more.
   */
  send(to: Destination, message: unknown): boolean;
  /** Resolves once what waits to be sent to `node` is below the high-water mark, or the connection is gone. */
  drained(node: string | Atom): Promise<void>;
  stats(): NodeStats;
  connect(node: string | Atom): Promise<void>;
  nodes(): string[];
  makeRef(): Reference;
  /** gen_server:call; rejects with an ErlangError. */
  call(to: Pid | RegisteredName | Tuple, request: unknown, options?: CallOptions): Promise<unknown>;
  /** rpc:call through the peer's rex; rejects with an ErlangError of the Reason of {badrpc, Reason}. */
  rpc(node: string | Atom, module: string | Atom, fn: string | Atom, args?: readonly unknown[],
    options?: CallOptions): Promise<unknown>;
  stop(): Promise<void>;
  on(event: 'nodeup' | 'drain', listener: (node: string) => void): this;
  on(event: 'nodedown', listener: (node: string, reason: string) => void): this;
  once(event: 'nodeup' | 'drain', listener: (node: string) => void): this;
  once(event: 'nodedown', listener: (node: string, reason: string) => void): this;
}

export type ErlangClass = 'error' | 'exit' | 'throw';

/**
 * An Erlang exception: a call or rpc that failed in Erlang rejects with one,
 * and an exposed function throws one to raise `class`:`reason` in its caller.
 */
export class ErlangError extends Error {
  constructor(reason: unknown, options?: { class?: ErlangClass | undefined; message?: string | undefined });
  readonly reason: unknown;
  readonly class: ErlangClass;
}

/**
 * A gen_server made of methods: call answers {'$gen_call', From, Request}
 * with what it returns or resolves to, cast takes {'$gen_cast', Message},
 * info any other message; sys:get_state/1 reads `state`.
 */
export interface GenServer {
  state?: unknown;
  call?(request: any, from: Tuple): unknown;
  cast?(message: any): unknown;
  info?(message: any): unknown;
}

export interface GenCall {
  /** {Pid, Tag}: give it to reply. */
  from: Tuple;
  request: unknown;
}

/** From and Request of a {'$gen_call', From, Request} message, else null. */
export function parseCall(message: unknown): GenCall | null;

/** Listens, registers with the local EPMD (which must be running) and resolves to the node. */
export function startNode(options: NodeOptions): Promise<Node>;

// No default export: require('vantrel/node') is the object holding these,
// and `import node from 'vantrel/node'` gives that object.
