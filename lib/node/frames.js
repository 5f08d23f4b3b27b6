'use strict';
// The bodies of distribution packets after the handshake, both ways.
//
// Without the distribution header (DIST_HDR_ATOM_CACHE not agreed), a
// message is PASS_THROUGH, then the control term and the message term, each
// with its own version byte.
//
// With the header, a message is VERSION_MAGIC, DIST_HEADER, the header (atom
// cache references), then the terms with no version byte, their atoms
// possibly ATOM_CACHE_REFs into the header; DIST_FRAG_HEADER and
// DIST_FRAG_CONT carry a long one in fragments.
//
// Each term is read where it is by the module's decode for the node, which
// resolves the references too and says where the term ended; the message
// term is decoded only when someone takes it. Both are read in the exact
// mapping, compressed terms refused, as Erlang refuses them here.
const { isUtf8 } = require('node:buffer');
const vantrel = require('../index.js');
// Made at build time from src/core/tags.h.
const {
  VERSION_MAGIC: VERSION, PASS_THROUGH, DIST_HEADER: HEADER, DIST_FRAG_HEADER: FRAGMENT_FIRST,
  DIST_FRAG_CONT: FRAGMENT_NEXT,
} = require('./tags');

const { decode } = vantrel;
const decodeDistributionTerm = vantrel[Symbol.for('vantrel.decodeDistributionTerm')];
const encodeFramed = vantrel[Symbol.for('vantrel.encodeFramed')];
const encodePacket = vantrel[Symbol.for('vantrel.encodePacket')];
// What the module throws for a reference past the header's, and for a term cut short.
const CACHE_INDEX_FAILURE = "Atom cache ref past the header's references";
const CUT_SHORT_FAILURE = 'BufferSizeMismatch';
const EXACT = Object.freeze({ exact: true });
const MESSAGE_DECODE = Object.freeze({ exact: true, compressed: false });
const ATOM_CACHE_SLOTS = 2048;
const NO_REFS = Buffer.alloc(0);

/** A packet that breaks the protocol: the connection is dropped for it. */
class ProtocolError extends Error {}

/** A peer that passed one of the node's limits (named by `limit`): it is dropped too. */
class LimitError extends ProtocolError {
  constructor(limit, message) {
    super(message);
    this.limit = limit;
  }
}

/** A buffer that grows as bytes are appended. */
class ByteWriter {
  constructor(size) {
    this.buffer = Buffer.allocUnsafe(Math.max(size, 64));
    this.length = 0;
  }

  reserve(n) {
    if (this.length + n <= this.buffer.length) return;
    const grown = Buffer.allocUnsafe(Math.max(this.buffer.length * 2, this.length + n));
    this.buffer.copy(grown, 0, 0, this.length);
    this.buffer = grown;
  }

  bytes(source, start, end) {
    this.reserve(end - start);
    source.copy(this.buffer, this.length, start, end);
    this.length += end - start;
  }

  result() {
    return this.buffer.subarray(0, this.length);
  }
}

/**
 * The term at `pos` of `body` (no version byte), its ATOM_CACHE_REFs the
 * atoms `refs` packs (see packRefs), as [value, offset after it]: one call
 * of the module's decode for the node. `last`: the term must end the body,
 * and the value alone is given.
 */
function decodeTermAt(body, pos, refs, what, last = false) {
  try {
    return decodeDistributionTerm(body, pos, refs, last);
  } catch (error) {
    if (error.message === CACHE_INDEX_FAILURE) {
      throw new ProtocolError('an atom cache reference the header does not hold');
    }
    if (error.message === CUT_SHORT_FAILURE) throw new ProtocolError('a term is cut short');
    throw new ProtocolError(`the ${what} does not decode: ${error.message}`);
  }
}

/**
 * Whether `body` holds `bytes` at `pos`. A header is short: a loop is
 * quicker than a call of Buffer.compare for it.
 */
function sameBytesAt(body, pos, bytes) {
  const n = bytes.length;
  if (body.length - pos < n) return false;
  if (n > 64) return body.compare(bytes, 0, n, pos, pos + n) === 0;
  for (let i = 0; i < n; i++) if (body[pos + i] !== bytes[i]) return false;
  return true;
}

/** A header's atoms for the module: each a 16-bit length and its text. */
function packRefs(atoms) {
  let size = 0;
  for (const text of atoms) size += 2 + text.length;
  const packed = Buffer.allocUnsafe(size);
  let at = 0;
  for (const text of atoms) {
    packed.writeUInt16BE(text.length, at);
    at += 2 + text.copy(packed, at + 2);
  }
  return packed;
}

/** An atom cache entry's text: at most 255 characters of UTF-8, as Erlang requires. */
function cacheAtom(bytes) {
  if (!isUtf8(bytes)) throw new ProtocolError('an atom cache entry that is not UTF-8');
  let characters = 0;
  for (const byte of bytes) if ((byte & 0xc0) !== 0x80) characters += 1;
  if (characters > 255) throw new ProtocolError(`an atom cache entry of ${characters} characters (at most 255)`);
  return Buffer.from(bytes);
}

/**
 * Reads the packets of one connection: keeps its atom cache (for the
 * distribution header) and the fragments of messages not yet complete,
 * within the limits it is given: `maxSequences` unfinished fragmented
 * messages at once, and `maxHeld` bytes for them together with what
 * `heldElsewhere()` says the connection holds besides (the packet being
 * received). Fragments come only when `fragments` was agreed.
 */
class FrameReader {
  constructor({ maxHeld, maxSequences = Infinity, fragments = true, heldElsewhere = () => 0 }) {
    this.maxHeld = maxHeld;
    this.maxSequences = maxSequences;
    this.fragments = fragments;
    this.heldElsewhere = heldElsewhere;
    this.atoms = new Array(ATOM_CACHE_SLOTS);
    this.lastHeader = null; // { bytes, refs } of the last header that added no atom
    this.sequences = new Map(); // SequenceId -> { refs, bytes: ByteWriter, next }
    this.held = 0; // bytes of incomplete messages
  }

  /**
   * A packet body (never a tick) to { control, message }: the decoded
   * control term, and the message's bytes (a term with its version byte)
   * or null. Null as a whole while a fragmented message is incomplete.
   */
  read(body) {
    if (body[0] === PASS_THROUGH) return this.passThrough(body);
    if (body[0] !== VERSION || body.length < 2) {
      throw new ProtocolError(`a packet that begins with ${body[0]}, not ${PASS_THROUGH} or ${VERSION}`);
    }
    if (body[1] === HEADER) {
      const { refs, pos } = this.header(body, 2);
      return this.terms(body, pos, refs);
    }
    if ((body[1] === FRAGMENT_FIRST || body[1] === FRAGMENT_NEXT) && !this.fragments) {
      throw new ProtocolError('a fragment, where fragments were not agreed');
    }
    if (body[1] === FRAGMENT_FIRST) return this.firstFragment(body);
    if (body[1] === FRAGMENT_NEXT) return this.nextFragment(body);
    throw new ProtocolError(`a packet of unknown kind ${VERSION}, ${body[1]}`);
  }

  passThrough(body) {
    if (body[1] !== VERSION) throw new ProtocolError('a control term without its version byte');
    if (body.length < 3) throw new ProtocolError('a term is cut short');
    const [control, end] = decodeTermAt(body, 2, NO_REFS, 'control term');
    return { control, message: end < body.length ? body.subarray(end) : null };
  }

  /**
   * The atom cache references of a header at `pos`, the cache updated.
   * OTP sends the same header again for each message of a shape once its
   * atoms are cached: one that adds no atom is kept, and its like, found
   * byte for byte, reuses its references.
   */
  header(body, pos) {
    const last = this.lastHeader;
    if (last !== null && sameBytesAt(body, pos, last.bytes)) {
      return { refs: last.refs, pos: pos + last.bytes.length };
    }
    const start = pos;
    let added = false;
    const need = (n) => {
      if (pos + n > body.length) throw new ProtocolError('a distribution header is cut short');
    };
    need(1);
    const count = body[pos++];
    if (count === 0) return { refs: NO_REFS, pos };
    const flagBytes = (count >> 1) + 1;
    need(flagBytes);
    const nibble = (i) => (body[pos + (i >> 1)] >> ((i & 1) * 4)) & 15;
    const longAtoms = (nibble(count) & 1) === 1;
    const flags = Array.from({ length: count }, (_, i) => nibble(i));
    pos += flagBytes;
    const refs = [];
    for (const flag of flags) {
      need(1);
      const slot = (flag & 7) * 256 + body[pos++];
      if (flag & 8) {
        need(longAtoms ? 2 : 1);
        const length = longAtoms ? body.readUInt16BE(pos) : body[pos];
        pos += longAtoms ? 2 : 1;
        need(length);
        this.atoms[slot] = cacheAtom(body.subarray(pos, pos + length));
        pos += length;
        added = true;
      } else if (this.atoms[slot] === undefined) {
        throw new ProtocolError(`an atom cache reference to slot ${slot}, which holds no atom`);
      }
      refs.push(this.atoms[slot]);
    }
    const packed = packRefs(refs);
    // A header that adds atoms may change slots a kept one refers to.
    this.lastHeader = added ? null : { bytes: Buffer.from(body.subarray(start, pos)), refs: packed };
    return { refs: packed, pos };
  }

  terms(body, pos, refs) {
    if (pos >= body.length) throw new ProtocolError('a message without its control term');
    const [control, end] = decodeTermAt(body, pos, refs, 'control term');
    return { control, message: end === body.length ? null : { body, pos: end, refs } };
  }

  fragmentIds(body) {
    if (body.length < 18) throw new ProtocolError('a fragment header is cut short');
    return { sequence: body.readBigUInt64BE(2), fragment: body.readBigUInt64BE(10) };
  }

  firstFragment(body) {
    const { sequence, fragment } = this.fragmentIds(body);
    const { refs, pos } = this.header(body, 18);
    if (fragment === 1n) return this.terms(body, pos, refs);
    if (fragment === 0n) throw new ProtocolError('a fragment numbered 0');
    if (this.sequences.has(sequence)) throw new ProtocolError(`fragmented message ${sequence} started twice`);
    if (this.sequences.size >= this.maxSequences) {
      throw new LimitError('maxFragmentedMessages',
        `more than ${this.maxSequences} fragmented messages unfinished at once`);
    }
    const bytes = new ByteWriter(body.length - pos);
    this.sequences.set(sequence, { refs, bytes, next: fragment - 1n });
    this.hold(bytes, body, pos);
    return null;
  }

  nextFragment(body) {
    const { sequence, fragment } = this.fragmentIds(body);
    const partial = this.sequences.get(sequence);
    if (!partial) throw new ProtocolError(`a fragment of message ${sequence}, which was never started`);
    if (fragment !== partial.next) {
      throw new ProtocolError(`fragment ${fragment} of message ${sequence} where ${partial.next} was due`);
    }
    this.hold(partial.bytes, body, 18);
    if (fragment !== 1n) {
      partial.next = fragment - 1n;
      return null;
    }
    this.sequences.delete(sequence);
    this.held -= partial.bytes.length;
    return this.terms(partial.bytes.result(), 0, partial.refs);
  }

  /** Copies a fragment's bytes from `pos` into its message's block, counted. */
  hold(bytes, body, pos) {
    bytes.bytes(body, pos, body.length);
    this.held += body.length - pos;
    this.checkHeld();
  }

  checkHeld() {
    const held = this.held + this.heldElsewhere();
    if (held > this.maxHeld) {
      throw new LimitError('maxPacketSize', `unfinished messages of ${held} bytes, past the limit of ${this.maxHeld}`);
    }
  }
}

/**
 * Decodes a message as FrameReader.read gave it: a term's bytes with their
 * version byte (a pass-through packet's), or where it is in a headed one.
 */
function decodeMessage(message) {
  if (Buffer.isBuffer(message)) {
    try {
      return decode(message, MESSAGE_DECODE);
    } catch (error) {
      throw new ProtocolError(`the message does not decode: ${error.message}`);
    }
  }
  return decodeTermAt(message.body, message.pos, message.refs, 'message', true);
}

const allocate = (size) => Buffer.allocUnsafe(size);

/**
 * A term's bytes in the exact mapping, as encode gives them, but in a Buffer
 * that may share Node's pool (the node's own: it copies them into packets,
 * or decodes them for a mailbox of its own), which saves a block of memory
 * for each small term.
 */
function encodeTerm(value) {
  return encodeFramed(value, 0, EXACT, allocate);
}

/**
 * A packet for one connection, length first: with the distribution header
 * (and no cache references: every atom in full) when both ends agreed to
 * it, as a pass-through packet otherwise. `message` is the encoded term
 * after the control message, or null. The module walks the control term
 * straight into the packet and puts the message's bytes after it.
 */
function framePacket(control, message, withHeader) {
  return encodePacket(control, message ?? null, withHeader === true, allocate);
}

module.exports = { FrameReader, decodeMessage, encodeTerm, framePacket, ProtocolError, LimitError };
