'use strict';
// Length-prefixed frames over a byte stream: a big-endian length of
// `headerSize` bytes, then that many bytes. Used by Erlang ports ({packet,
// N}) and by distribution connections (4 bytes, 0 being a tick).

const FIRST_BLOCK = 64 * 1024; // an unfinished frame's first block; it doubles as bytes come

/**
 * Splits received bytes into frames. A frame that lies whole in one chunk
 * is handed on as a view of it; an unfinished one is copied into one block
 * that doubles as its bytes come (up to its declared length), so what it
 * holds is at most twice what was received, however the bytes are cut.
 */
class FrameSplitter {
  /**
   * `tooLarge(length)` makes the error thrown for a header past `maxFrame`;
   * nothing of such a frame is kept.
   */
  constructor(headerSize, maxFrame, tooLarge) {
    this.headerSize = headerSize;
    this.maxFrame = maxFrame;
    this.tooLarge = tooLarge;
    this.head = Buffer.alloc(headerSize);
    this.headFill = 0;
    this.block = null; // the unfinished frame's bytes so far
    this.fill = 0;
    this.length = 0;
  }

  /** Bytes received of the frame not yet whole (its block holds at most twice as many). */
  get held() {
    return this.block === null ? this.headFill : this.fill;
  }

  /** Whether a frame, or its header, is under way. */
  get partial() {
    return this.block !== null || this.headFill > 0;
  }

  /** Calls `onFrame(body)` for each whole frame in `chunk`, empty ones included. */
  feed(chunk, onFrame) {
    const size = this.headerSize;
    let pos = 0;
    while (pos < chunk.length) {
      if (this.block === null) {
        let length;
        if (this.headFill === 0 && chunk.length - pos >= size) {
          length = readLength(chunk, pos, size);
          pos += size;
        } else {
          const n = Math.min(size - this.headFill, chunk.length - pos);
          chunk.copy(this.head, this.headFill, pos, pos + n);
          this.headFill += n;
          pos += n;
          if (this.headFill < size) return;
          this.headFill = 0;
          length = readLength(this.head, 0, size);
        }
        if (length > this.maxFrame) throw this.tooLarge(length);
        if (chunk.length - pos >= length) {
          onFrame(chunk.subarray(pos, pos + length));
          pos += length;
          continue;
        }
        this.length = length;
        this.fill = 0;
        this.block = Buffer.allocUnsafeSlow(Math.min(length, Math.max(FIRST_BLOCK, 2 * (chunk.length - pos))));
      }
      const n = Math.min(this.length - this.fill, chunk.length - pos);
      if (this.fill + n > this.block.length) this.grow(this.fill + n);
      chunk.copy(this.block, this.fill, pos, pos + n);
      this.fill += n;
      pos += n;
      if (this.fill === this.length) {
        const body = this.block;
        this.block = null;
        onFrame(body);
      }
    }
  }

  grow(needed) {
    const grown = Buffer.allocUnsafeSlow(Math.min(this.length, Math.max(needed, 2 * this.block.length)));
    this.block.copy(grown, 0, 0, this.fill);
    this.block = grown;
  }
}

function readLength(bytes, pos, size) {
  if (size === 1) return bytes[pos];
  if (size === 2) return bytes.readUInt16BE(pos);
  return bytes.readUInt32BE(pos);
}

module.exports = { FrameSplitter };
