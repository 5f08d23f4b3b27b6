'use strict';
/**
 * Terms over a byte stream, framed the way an Erlang port frames them.
 *
 * Erlang runs a Node program with
 * `open_port({spawn_executable, Node}, [{args, [Script]}, {packet, N}, binary])`
 * and then every message in either direction is one external term preceded by
 * its length as an N-byte big-endian number (N is 1, 2 or 4). The program
 * reads the terms from its standard input and writes its replies to its
 * standard output, so nothing else may be written there: log with
 * `console.error`.
 *
 * @module vantrel/port
 */
const vantrel = require('./index.js');
const { FrameSplitter } = require('./framing');

const { decode } = vantrel;
// The module's framed encode: one walk, then the length and the term
// written into one Buffer that allocUnsafe makes (small ones from Node's
// pool). Both taken now, so later changes to globals do not reach them.
const encodeFramed = vantrel[Symbol.for('vantrel.encodeFramed')];
const allocUnsafe = Buffer.allocUnsafe.bind(Buffer);

const PACKET_SIZES = [1, 2, 4];

function checkPacket(packet) {
  if (!PACKET_SIZES.includes(packet)) {
    throw new TypeError(`packet must be 1, 2 or 4, got ${typeof packet === 'string' ? `'${packet}'` : String(packet)}`);
  }
}

function asBuffer(chunk) {
  if (Buffer.isBuffer(chunk)) return chunk;
  if (chunk instanceof Uint8Array) return Buffer.from(chunk.buffer, chunk.byteOffset, chunk.byteLength);
  throw new TypeError(`readTerms needs a stream of bytes, got a chunk of type ${typeof chunk}`
    + (typeof chunk === 'string' ? ' (is an encoding set on the stream?)' : ''));
}

const DEFAULT_MAX_FRAME = 64 * 1024 * 1024;

function checkMaxFrame(maxFrameSize) {
  if (!(Number.isInteger(maxFrameSize) && maxFrameSize >= 0)) {
    throw new TypeError(`maxFrameSize must be a non-negative integer, got ${String(maxFrameSize)}`);
  }
}

function frameTooLarge(length, maxFrameSize) {
  return new RangeError(`Frame too large: its header says ${length} bytes, past maxFrameSize (${maxFrameSize})`);
}

// A frame whose bytes do not decode: the decode's error (one with an
// `offset`, a fault of the bytes), its message followed by which frame it
// was (counted from 0), its length and its first bytes, which the error also
// holds as `frame`, `frameLength` and `frameStart`.
function frameError(error, index, body) {
  if (!(error instanceof Error) || typeof error.offset !== 'number') return error;
  const start = body.subarray(0, 16).toString('hex').replace(/(..)(?!$)/g, '$1 ');
  error.message += ` (frame ${index}, ${body.length} bytes${body.length > 0 ? `: ${start}${body.length > 16 ? ' ...' : ''}` : ''})`;
  error.frame = index;
  error.frameLength = body.length;
  error.frameStart = Buffer.from(body.subarray(0, 16));
  return error;
}

async function* framedTerms(input, packet, maxFrameSize, decodeOptions) {
  const frames = new FrameSplitter(packet, maxFrameSize, (length) => frameTooLarge(length, maxFrameSize));
  const bodies = [];
  const collect = (body) => bodies.push(body);
  let index = 0;
  for await (const chunk of input) {
    frames.feed(asBuffer(chunk), collect);
    for (let i = 0; i < bodies.length; i++, index++) {
      let value;
      try {
        value = decode(bodies[i], decodeOptions);
      } catch (error) {
        throw frameError(error, index, bodies[i]);
      }
      yield value;
    }
    bodies.length = 0;
  }
  if (frames.block !== null) {
    throw new Error('Truncated frame: stream ended inside a frame body '
      + `(${frames.fill} of ${frames.length} bytes)`);
  }
  if (frames.partial) {
    throw new Error('Truncated frame: stream ended inside a frame header '
      + `(${frames.held} of ${packet} bytes)`);
  }
}

/**
 * Reads length-prefixed terms from a stream and decodes each one.
 *
 * The input may deliver a frame in any number of chunks and any number of
 * frames in one chunk. Iteration ends when the input ends between frames; an
 * input that ends inside a frame makes the iteration throw an Error whose
 * message begins "Truncated frame: stream ended inside a frame". What a frame
 * not yet whole holds is at most twice the bytes received of it, however they
 * are cut. A frame that
 * does not decode throws the Error `decode` threw, an input that fails throws
 * its own error, and leaving the loop early destroys the input stream.
 *
 * @param {AsyncIterable<Uint8Array> | Iterable<Uint8Array>} input
 *   A readable stream (such as `process.stdin`) or any iterable of byte chunks.
 * @param {object} [options]
 * @param {1 | 2 | 4} [options.packet=4] Size of the length header, as in
 *   Erlang's `{packet, N}`.
 * @param {number} [options.maxFrameSize=67108864] The longest frame body
 *   taken, in bytes (64 MiB): a header past it makes the iteration throw a
 *   RangeError "Frame too large: ..." at once, before anything of it is kept.
 * @param {boolean} [options.bigintsAsStrings] Passed to `decode`, as is every
 *   other option.
 * @returns {AsyncGenerator<unknown, void, undefined>} The decoded terms, in order.
 * @throws {TypeError} At once, when `packet` is not 1, 2 or 4.
 */
function readTerms(input, { packet = 4, maxFrameSize = DEFAULT_MAX_FRAME, ...decodeOptions } = {}) {
  checkPacket(packet);
  checkMaxFrame(maxFrameSize);
  if (input == null || (typeof input[Symbol.asyncIterator] !== 'function'
      && typeof input[Symbol.iterator] !== 'function')) {
    throw new TypeError('readTerms needs a readable stream or an iterable of byte chunks');
  }
  return framedTerms(input, packet, maxFrameSize, decodeOptions);
}

/**
 * Encodes a value and returns it framed: its length as a `packet`-byte
 * big-endian number, then the term.
 *
 * @param {unknown} value
 * @param {object} [options]
 * @param {1 | 2 | 4} [options.packet=4]
 * @param {boolean} [options.compress] Passed to `encode`.
 * @param {boolean} [options.exact] Passed to `encode`.
 * @returns {Buffer}
 * @throws {RangeError} When the term is longer than the header can describe.
 */
function frameTerm(value, { packet = 4, compress, exact } = {}) {
  checkPacket(packet);
  return encodeFramed(value, packet, { compress, exact }, allocUnsafe);
}

// What writeTerm keeps for each stream it writes to: the writes not yet
// taken, to reject if the stream closes first, and the writes waiting for the
// next 'drain' (which never comes once the stream has closed). One 'drain'
// and one 'close' listener per stream serve every write, however many are in
// flight, and a write that has settled leaves nothing behind.
const streamStates = new WeakMap();

function stateOf(output) {
  let state = streamStates.get(output);
  if (state === undefined) {
    state = { pending: new Set(), drainWaiters: [] };
    streamStates.set(output, state);
    const wakeDrainWaiters = () => {
      const waiters = state.drainWaiters;
      state.drainWaiters = [];
      for (const wake of waiters) wake();
    };
    output.on('drain', wakeDrainWaiters);
    output.on('close', () => {
      wakeDrainWaiters();
      // A stream that fails its pending writes as it closes does so on the
      // next tick; those writes reject with its error, the others with this.
      setImmediate(() => {
        const error = new Error('Stream closed before the term was written');
        for (const reject of state.pending) reject(error);
        state.pending.clear();
      });
    });
  }
  return state;
}

/**
 * Encodes a value and writes it to a stream as one frame, header and term in
 * a single `write`.
 *
 * The promise resolves once the stream has taken the frame (its write
 * callback ran) and, when `write` returned false, once the stream has emitted
 * 'drain' (or closed), so awaiting each call keeps the stream's buffer from
 * growing past one frame. It rejects with the Error `encode` threw, or with a
 * RangeError when the term is longer than the header can describe, and then
 * writes nothing; it rejects with the stream's error when the write fails,
 * or with an Error when the stream closes before taking the frame.
 *
 * @param {import('node:stream').Writable} output A writable stream, such as
 *   `process.stdout`.
 * @param {unknown} value
 * @param {object} [options]
 * @param {1 | 2 | 4} [options.packet=4] Size of the length header.
 * @param {boolean} [options.compress] Passed to `encode`.
 * @param {boolean} [options.exact] Passed to `encode`.
 * @returns {Promise<void>}
 */
function writeTerm(output, value, options) {
  let frame;
  try {
    frame = frameTerm(value, options);
  } catch (error) {
    return Promise.reject(error);
  }
  const state = stateOf(output);
  let ok = true;
  const written = new Promise((resolve, reject) => {
    state.pending.add(reject);
    const done = (error) => {
      state.pending.delete(reject);
      if (error) reject(error);
      else resolve();
    };
    try {
      ok = output.write(frame, done);
    } catch (error) {
      done(error);
    }
  });
  if (ok !== false || output.destroyed) return written;
  const drained = new Promise((resolve) => state.drainWaiters.push(resolve));
  return Promise.all([written, drained]).then(() => undefined);
}

/**
 * A port's two ends in one object: iterate it for the terms that arrive,
 * call `send` to reply.
 *
 * ```js
 * const { createPort } = require('vantrel/port');
 * const port = createPort();              // process.stdin, process.stdout, {packet, 4}
 * for await (const request of port) await port.send(handle(request));
 * ```
 *
 * @param {object} [options]
 * @param {AsyncIterable<Uint8Array>} [options.input=process.stdin]
 * @param {import('node:stream').Writable} [options.output=process.stdout]
 * @param {1 | 2 | 4} [options.packet=4] Size of the length header, both ways.
 * @param {number} [options.maxFrameSize=67108864] As for readTerms.
 * @param {boolean} [options.bigintsAsStrings] Passed to `decode`.
 * @param {boolean} [options.compress] Passed to `encode`.
 * @param {boolean} [options.exact] Passed to both: the mapping that keeps
 *   every term (atoms, tuples, pids... as the exact table of docs/mapping.md says).
 * @returns {{ [Symbol.asyncIterator](): AsyncGenerator<unknown, void, undefined>,
 *   send(value: unknown): Promise<void> }}
 *   The terms can be iterated once: every loop over the object continues
 *   the same generator, and leaving a loop early ends it (and the input).
 * @throws {TypeError} At once, when `packet` is not 1, 2 or 4.
 */
function createPort({
  input = process.stdin, output = process.stdout, packet = 4, maxFrameSize = DEFAULT_MAX_FRAME, bigintsAsStrings,
  compress, exact,
} = {}) {
  checkPacket(packet);
  const terms = readTerms(input, { packet, maxFrameSize, bigintsAsStrings, exact });
  return {
    [Symbol.asyncIterator]() {
      return terms;
    },
    send(value) {
      return writeTerm(output, value, { packet, compress, exact });
    },
  };
}

module.exports = { readTerms, writeTerm, frameTerm, createPort };
