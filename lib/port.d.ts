/// <reference types="node" />
import type { Writable } from 'node:stream';
import type { DecodeOptions, EncodeOptions } from './index';

/** Size of the length header of each frame, as in Erlang's `{packet, N}`. */
export type PacketSize = 1 | 2 | 4;

export interface ReadTermsOptions extends DecodeOptions {
  /** Size of the length header. Default 4. */
  packet?: PacketSize | undefined;
  /** The longest frame body taken, in bytes; a header past it fails the stream. Default 64 MiB. */
  maxFrameSize?: number | undefined;
}

export interface WriteTermOptions extends EncodeOptions {
  /** Size of the length header. Default 4. */
  packet?: PacketSize | undefined;
}

export interface PortOptions extends DecodeOptions, EncodeOptions {
  /** Where the terms come from. Default `process.stdin`. */
  input?: AsyncIterable<Uint8Array> | Iterable<Uint8Array> | undefined;
  /** Where the replies go. Default `process.stdout`. */
  output?: Writable | undefined;
  /** Size of the length header, both ways. Default 4. */
  packet?: PacketSize | undefined;
  /** The longest frame body read, in bytes. Default 64 MiB. */
  maxFrameSize?: number | undefined;
}

export interface Port extends AsyncIterable<unknown> {
  /** The terms that arrive, once: leaving a loop early ends them (and the input). */
  [Symbol.asyncIterator](): AsyncGenerator<unknown, void, undefined>;
  /** Writes one term as one frame; see `writeTerm`. */
  send(value: unknown): Promise<void>;
}

/**
 * Reads length-prefixed terms from a stream and decodes each one. Iteration
 * ends when the input ends between frames and throws "Truncated frame: ..."
 * when it ends inside one.
 */
export function readTerms(
  input: AsyncIterable<Uint8Array> | Iterable<Uint8Array>,
  options?: ReadTermsOptions,
): AsyncGenerator<unknown, void, undefined>;

/**
 * Writes one term as one frame (header and term in one `write`); resolves
 * once the stream took it and, under back-pressure, drained.
 */
export function writeTerm(output: Writable, value: unknown, options?: WriteTermOptions): Promise<void>;

/** One term framed: its length as a `packet`-byte big-endian number, then the term. */
export function frameTerm(value: unknown, options?: WriteTermOptions): Buffer;

/** Terms from `input` (default stdin) and replies to `output` (default stdout). */
export function createPort(options?: PortOptions): Port;

// No default export: require('vantrel/port') is the object holding these
// four functions, and `import port from 'vantrel/port'` gives that object.
