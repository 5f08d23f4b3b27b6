/// <reference types="node" />
import { EventEmitter } from 'node:events';
import type { Writable } from 'node:stream';
import type { Atom, Pid, Reference, Tuple } from './index';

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
  /** The longest packet a peer may send, in bytes. Default 64 MiB. */
  maxPacketSize?: number | undefined;
  /** Offer the distribution header (atom cache) and fragments. Default false. */
  distHeader?: boolean | undefined;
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
  receive(options?: ReceiveOptions): Promise<unknown>;
  /** The messages as they come; the loop ends when the mailbox closes. */
  [Symbol.asyncIterator](): AsyncGenerator<unknown, void, undefined>;
  send(to: Destination, message: unknown): void;
  /** Answers a gen_server call: `from` is the {Pid, Tag} of the '$gen_call'. */
  reply(from: Tuple, value: unknown): void;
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
  whereis(name: string | Atom): Pid | undefined;
  /** Like Erlang's !: never waits, and drops the message if the node cannot be reached. */
  send(to: Destination, message: unknown): void;
  connect(node: string | Atom): Promise<void>;
  nodes(): string[];
  makeRef(): Reference;
  /** gen_server:call; rejects with an ErlangError. */
  call(to: Pid | RegisteredName | Tuple, request: unknown, options?: CallOptions): Promise<unknown>;
  /** rpc:call through the peer's rex; rejects with an ErlangError of the Reason of {badrpc, Reason}. */
  rpc(node: string | Atom, module: string | Atom, fn: string | Atom, args?: readonly unknown[],
    options?: CallOptions): Promise<unknown>;
  stop(): Promise<void>;
  on(event: 'nodeup', listener: (node: string) => void): this;
  on(event: 'nodedown', listener: (node: string, reason: string) => void): this;
  once(event: 'nodeup', listener: (node: string) => void): this;
  once(event: 'nodedown', listener: (node: string, reason: string) => void): this;
}

/** A call or rpc that failed in Erlang: `reason` is the term. */
export class ErlangError extends Error {
  readonly reason: unknown;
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
