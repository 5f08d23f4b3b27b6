'use strict';
// A distribution connection once its handshake is done: packets of a
// 4-byte length and a body, a length of 0 being a tick. Reads and writes
// the packets, answers silence with ticks, and drops a peer that stays
// silent for the tick time.
const { EventEmitter } = require('node:events');
const { FLAGS } = require('./flags');
const { FrameReader, framePacket } = require('./frames');

const TICK = Buffer.alloc(4);
const CHECKS_PER_TICK_TIME = 4; // as Erlang: net_ticktime is four tick intervals
const CORK_LIMIT = 64 * 1024; // past this, what a tick wrote goes out without waiting for its end

/** Received bytes, kept as the chunks they came in until a packet is whole. */
class Inbox {
  constructor() {
    this.chunks = [];
    this.length = 0;
  }

  push(chunk) {
    if (chunk.length === 0) return;
    this.chunks.push(chunk);
    this.length += chunk.length;
  }

  peekLength() {
    const first = this.chunks[0];
    if (first.length >= 4) return first.readUInt32BE(0);
    return this.take(4, false).readUInt32BE(0);
  }

  /** The next `n` bytes (a view when they lie in one chunk); `consume` removes them. */
  take(n, consume = true) {
    const first = this.chunks[0];
    if (first.length >= n) {
      const bytes = first.subarray(0, n);
      if (consume) this.drop(n);
      return bytes;
    }
    const bytes = Buffer.allocUnsafe(n);
    let filled = 0;
    for (const chunk of this.chunks) {
      filled += chunk.copy(bytes, filled, 0, Math.min(chunk.length, n - filled));
      if (filled === n) break;
    }
    if (consume) this.drop(n);
    return bytes;
  }

  drop(n) {
    this.length -= n;
    while (n > 0) {
      const first = this.chunks[0];
      if (first.length > n) {
        this.chunks[0] = first.subarray(n);
        return;
      }
      n -= first.length;
      this.chunks.shift();
    }
  }
}

/**
 * Events: 'packet' (control, messageBytes) for each whole message, and
 * 'close' (reason) once, when the connection is gone for any cause.
 */
class Connection extends EventEmitter {
  constructor(socket, { peer, ourFlags, rest, maxPacket, tickTime }) {
    super();
    this.socket = socket;
    this.peer = peer;
    this.flags = ourFlags & peer.flags; // what both ends do
    this.withHeader = this.has('DIST_HDR_ATOM_CACHE');
    this.maxPacket = maxPacket;
    this.reader = new FrameReader({ maxSize: maxPacket });
    this.inbox = new Inbox();
    this.closed = false;
    this.corked = 0; // bytes written since the socket was corked
    this.heard = true;
    this.spoke = false;
    this.silentChecks = 0;
    socket.setNoDelay(true);
    socket.on('data', (chunk) => this.receive(chunk));
    socket.on('error', (error) => this.close(`socket error: ${error.message}`));
    socket.on('close', () => this.close('connection closed'));
    this.ticker = setInterval(() => this.tick(), Math.max(1, Math.round(tickTime / CHECKS_PER_TICK_TIME)));
    this.ticker.unref();
    this.tickTime = tickTime;
    if (rest.length > 0) queueMicrotask(() => this.receive(rest));
  }

  has(flag) {
    return (this.flags & FLAGS[flag]) !== 0n;
  }

  tick() {
    if (!this.spoke) this.socket.write(TICK);
    this.spoke = false;
    if (this.heard) this.silentChecks = 0;
    else if (++this.silentChecks >= CHECKS_PER_TICK_TIME) {
      this.close(`no word from the peer within the tick time (${this.tickTime} ms): net_tick_timeout`);
    }
    this.heard = false;
  }

  receive(chunk) {
    if (this.closed) return;
    this.heard = true;
    this.inbox.push(chunk);
    try {
      while (this.inbox.length >= 4 && !this.closed) {
        const length = this.inbox.peekLength();
        if (length > this.maxPacket) {
          throw new Error(`a packet of ${length} bytes, past the limit of ${this.maxPacket}`);
        }
        if (this.inbox.length < 4 + length) break;
        this.inbox.drop(4);
        if (length > 0) this.packet(this.inbox.take(length));
      }
    } catch (error) {
      this.close(error.message);
    }
  }

  packet(body) {
    const read = this.reader.read(body);
    if (read) this.emit('packet', read.control, read.message);
  }

  /**
   * Sends one control message, with a message term or without one. The
   * packets of one tick go out in one write.
   */
  send(control, message) {
    if (this.closed) return false;
    const packet = framePacket(control, message, this.withHeader);
    if (this.corked === 0) {
      this.socket.cork();
      process.nextTick(() => this.uncork());
    }
    this.corked += packet.length;
    this.spoke = true;
    this.socket.write(packet);
    if (this.corked >= CORK_LIMIT) this.uncork();
    return true;
  }

  uncork() {
    if (this.corked === 0) return;
    this.corked = 0;
    this.socket.uncork();
  }

  /** Ends the connection: written data is flushed first unless `destroy`. */
  close(reason, { destroy = true } = {}) {
    if (this.closed) return;
    this.closed = true;
    clearInterval(this.ticker);
    if (destroy) this.socket.destroy();
    else this.socket.end();
    this.emit('close', reason);
  }
}

module.exports = { Connection };
