'use strict';
// The bodies of distribution packets after the handshake, both ways.
//
// Without the distribution header (DIST_HDR_ATOM_CACHE not agreed), a
// message is PASS_THROUGH, then the control term and the message term, each
// with its own version byte: the control term's end is found by walking its
// bytes, and each term is then decoded by vantrel's exact decode.
//
// With the header, a message is VERSION_MAGIC, DIST_HEADER, the header (atom
// cache references), then the terms with no version byte, their atoms
// possibly ATOM_CACHE_REFs into the header; DIST_FRAG_HEADER and
// DIST_FRAG_CONT carry a long one in fragments. Such terms are copied with
// the atoms written out in full, so that the exact decode (which reads no
// cache references) can read them.
const { isUtf8 } = require('node:buffer');
const { decode, encode } = require('../index.js');
// Made at build time from src/core/tags.h.
const {
  VERSION_MAGIC: VERSION, PASS_THROUGH, DIST_HEADER: HEADER, DIST_FRAG_HEADER: FRAGMENT_FIRST,
  DIST_FRAG_CONT: FRAGMENT_NEXT, ATOM_CACHE_REF, ATOM_EXT, SMALL_ATOM_EXT, ATOM_UTF8_EXT, SMALL_ATOM_UTF8_EXT,
  SMALL_INTEGER_EXT, INTEGER_EXT, NEW_FLOAT_EXT, FLOAT_EXT, NIL_EXT, NEW_PID_EXT, PID_EXT, NEW_PORT_EXT, PORT_EXT,
  V4_PORT_EXT, REFERENCE_EXT, NEWER_REFERENCE_EXT, NEW_REFERENCE_EXT, SMALL_TUPLE_EXT, LARGE_TUPLE_EXT, LIST_EXT,
  MAP_EXT, STRING_EXT, BINARY_EXT, BIT_BINARY_EXT, SMALL_BIG_EXT, LARGE_BIG_EXT, EXPORT_EXT, NEW_FUN_EXT,
} = require('./tags');

const EXACT = Object.freeze({ exact: true });
// Erlang refuses compressed terms in distribution messages, and so does this node.
const MESSAGE_DECODE = Object.freeze({ exact: true, compressed: false });
const ATOM_CACHE_SLOTS = 2048;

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

  byte(value) {
    this.reserve(1);
    this.buffer[this.length++] = value;
  }

  bytes(source, start, end) {
    this.reserve(end - start);
    source.copy(this.buffer, this.length, start, end);
    this.length += end - start;
  }

  /** An atom from its UTF-8 text, as ATOM_UTF8_EXT or SMALL_ATOM_UTF8_EXT. */
  atom(text) {
    if (text.length < 256) {
      this.byte(SMALL_ATOM_UTF8_EXT);
      this.byte(text.length);
    } else {
      this.reserve(3);
      this.buffer[this.length] = ATOM_UTF8_EXT;
      this.buffer.writeUInt16BE(text.length, this.length + 1);
      this.length += 3;
    }
    this.bytes(text, 0, text.length);
  }

  result() {
    return this.buffer.subarray(0, this.length);
  }
}

// Bytes after the tag that a term of each fixed-size kind takes.
const FIXED = new Map([[SMALL_INTEGER_EXT, 1], [INTEGER_EXT, 4], [NEW_FLOAT_EXT, 8], [FLOAT_EXT, 31], [NIL_EXT, 0]]);
// For identifiers: the bytes after their node atom.
const AFTER_NODE = new Map([
  [NEW_PID_EXT, 12], [PID_EXT, 9], [NEW_PORT_EXT, 8], [PORT_EXT, 5], [V4_PORT_EXT, 12], [REFERENCE_EXT, 5],
]);
const isAtomTag = (tag) => tag === ATOM_CACHE_REF || tag === ATOM_EXT || tag === ATOM_UTF8_EXT ||
  tag === SMALL_ATOM_EXT || tag === SMALL_ATOM_UTF8_EXT;

/**
 * Walks `count` terms (without version bytes) from `pos` in `src` and
 * returns the offset after them. With `out`, copies them there too, each
 * ATOM_CACHE_REF replaced by the atom `refs` holds for it. Iterative, so
 * nesting costs no stack; every step consumes input, so it ends.
 */
function walkTerms(src, pos, count, refs, out) {
  const end = src.length;
  let pending = count;
  const funs = []; // NEW_FUN_EXTs being copied, whose size is written once they end
  const need = (n) => {
    if (pos + n > end) throw new ProtocolError('a term is cut short');
  };
  const copy = (n) => {
    need(n);
    if (out) out.bytes(src, pos, pos + n);
    pos += n;
  };
  const atom = () => {
    need(1);
    const tag = src[pos];
    if (tag === ATOM_CACHE_REF) {
      need(2);
      const text = refs?.[src[pos + 1]];
      if (text === undefined) throw new ProtocolError('an atom cache reference the header does not hold');
      if (out) out.atom(text);
      pos += 2;
    } else if (tag === ATOM_EXT || tag === ATOM_UTF8_EXT) {
      need(3);
      copy(3 + src.readUInt16BE(pos + 1));
    } else if (tag === SMALL_ATOM_EXT || tag === SMALL_ATOM_UTF8_EXT) {
      need(2);
      copy(2 + src[pos + 1]);
    } else {
      throw new ProtocolError(`an identifier whose node is not an atom (tag ${tag})`);
    }
  };
  for (;;) {
    while (funs.length > 0 && pending === funs[funs.length - 1].pendingAtEnd) {
      const fun = funs.pop();
      out.buffer.writeUInt32BE(out.length - fun.sizeAt, fun.sizeAt);
    }
    if (pending === 0) return pos;
    pending -= 1;
    need(1);
    const tag = src[pos];
    if (FIXED.has(tag)) {
      copy(1 + FIXED.get(tag));
    } else if (isAtomTag(tag)) {
      atom();
    } else if (AFTER_NODE.has(tag)) {
      copy(1);
      atom();
      copy(AFTER_NODE.get(tag));
    } else if (tag === NEWER_REFERENCE_EXT || tag === NEW_REFERENCE_EXT) {
      need(3);
      const words = src.readUInt16BE(pos + 1);
      copy(3);
      atom();
      copy((tag === NEWER_REFERENCE_EXT ? 4 : 1) + 4 * words);
    } else if (tag === SMALL_TUPLE_EXT) {
      need(2);
      pending += src[pos + 1];
      copy(2);
    } else if (tag === LARGE_TUPLE_EXT || tag === LIST_EXT || tag === MAP_EXT) {
      need(5);
      const n = src.readUInt32BE(pos + 1);
      pending += tag === LARGE_TUPLE_EXT ? n : tag === LIST_EXT ? n + 1 : 2 * n;
      copy(5);
    } else if (tag === STRING_EXT) {
      need(3);
      copy(3 + src.readUInt16BE(pos + 1));
    } else if (tag === BINARY_EXT) {
      need(5);
      copy(5 + src.readUInt32BE(pos + 1));
    } else if (tag === BIT_BINARY_EXT) {
      need(5);
      copy(6 + src.readUInt32BE(pos + 1));
    } else if (tag === SMALL_BIG_EXT) {
      need(2);
      copy(3 + src[pos + 1]);
    } else if (tag === LARGE_BIG_EXT) {
      need(5);
      copy(6 + src.readUInt32BE(pos + 1));
    } else if (tag === EXPORT_EXT) {
      copy(1);
      pending += 3; // module, function, arity
    } else if (tag === NEW_FUN_EXT) {
      need(5);
      if (!out) {
        copy(1 + src.readUInt32BE(pos + 1));
      } else {
        // Size(4) Arity(1) Uniq(16) Index(4) NumFree(4), then Module,
        // OldIndex, OldUniq, Pid and the free variables. The size is
        // counted again, as the atoms in it may change length.
        need(30);
        const free = src.readUInt32BE(pos + 26);
        copy(1);
        funs.push({ pendingAtEnd: pending, sizeAt: out.length });
        copy(29);
        pending += 4 + free;
      }
    } else {
      throw new ProtocolError(`a term of unknown or unexpected tag ${tag}`);
    }
  }
}

/** One term copied from `pos`, with a version byte, atoms written out. */
function copyTerm(src, pos, refs) {
  const out = new ByteWriter(src.length - pos + 1);
  out.byte(VERSION);
  const end = walkTerms(src, pos, 1, refs, out);
  return { term: out.result(), end };
}

function decodeTerm(bytes, what) {
  try {
    return decode(bytes, MESSAGE_DECODE);
  } catch (error) {
    throw new ProtocolError(`the ${what} does not decode: ${error.message}`);
  }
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
    const end = walkTerms(body, 2, 1, null, null);
    const control = decodeTerm(body.subarray(1, end), 'control term');
    return { control, message: end < body.length ? body.subarray(end) : null };
  }

  /** The atom cache references of a header at `pos`, the cache updated. */
  header(body, pos) {
    const need = (n) => {
      if (pos + n > body.length) throw new ProtocolError('a distribution header is cut short');
    };
    need(1);
    const count = body[pos++];
    if (count === 0) return { refs: [], pos };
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
      } else if (this.atoms[slot] === undefined) {
        throw new ProtocolError(`an atom cache reference to slot ${slot}, which holds no atom`);
      }
      refs.push(this.atoms[slot]);
    }
    return { refs, pos };
  }

  terms(body, pos, refs) {
    if (pos >= body.length) throw new ProtocolError('a message without its control term');
    const { term, end } = copyTerm(body, pos, refs);
    const control = decodeTerm(term, 'control term');
    if (end === body.length) return { control, message: null };
    if (refs.length > 0) return { control, message: copyTerm(body, end, refs).term };
    // Without references the rest is plain: only the version byte is missing.
    return { control, message: Buffer.concat([Buffer.from([VERSION]), body.subarray(end)]) };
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

/** Decodes a message's bytes as FrameReader.read gave them. */
function decodeMessage(bytes) {
  return decodeTerm(bytes, 'message');
}

/**
 * A packet for one connection, length first: with the distribution header
 * (and no cache references: every atom in full) when both ends agreed to
 * it, as a pass-through packet otherwise. `message` is the encoded term
 * after the control message, or null.
 */
function framePacket(control, message, withHeader) {
  const terms = [encode(control, EXACT)];
  if (message) terms.push(message);
  const skip = withHeader ? 1 : 0; // the header's version byte stands for them
  const prefix = withHeader ? [VERSION, HEADER, 0] : [PASS_THROUGH];
  const size = prefix.length + terms.reduce((sum, term) => sum + term.length - skip, 0);
  const packet = Buffer.allocUnsafe(4 + size);
  packet.writeUInt32BE(size, 0);
  packet.set(prefix, 4);
  let at = 4 + prefix.length;
  for (const term of terms) at += term.copy(packet, at, skip);
  return packet;
}

module.exports = { FrameReader, decodeMessage, framePacket, ProtocolError, LimitError, walkTerms };
