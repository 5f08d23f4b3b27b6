'use strict';
// A distribution connection once its handshake is done: packets of a
// 4-byte length and a body, a length of 0 being a tick. Reads and writes
// the packets, answers silence with ticks, drops a peer that stays silent
// for the tick time, and keeps what one peer may make it hold within the
// node's limits.
const { EventEmitter } = require('node:events');
const { FLAGS } = require('./flags');
const { FrameReader, framePacket, LimitError } = require('./frames');
const { FrameSplitter } = require('../framing');

const TICK = Buffer.alloc(4);
const CHECKS_PER_TICK_TIME = 4; // as Erlang: net_ticktime is four tick intervals
const CORK_LIMIT = 64 * 1024; // past this, what a tick wrote goes out without waiting for its end
/**
 * Events: 'packet' (control, messageBytes) for each whole message, 'drain'
 * once the unsent bytes are below the high-water mark again after a send
 * said false, and 'close' (reason, limit) once, when the connection is gone
 * for any cause (`limit` names the limit a peer passed, if that was it).
 */
class Connection extends EventEmitter {
  constructor(socket, { peer, ourFlags, rest, limits, tickTime, address }) {
    super();
    this.socket = socket;
    this.peer = peer;
    this.address = address;
    this.flags = ourFlags & peer.flags; // what both ends do
    this.withHeader = this.has('DIST_HDR_ATOM_CACHE');
    this.limits = limits;
    this.packets = packetSplitter(limits.maxPacketSize);
    this.reader = new FrameReader({
      maxHeld: limits.maxPacketSize,
      maxSequences: limits.maxFragmentedMessages,
      fragments: this.has('FRAGMENTS'),
      heldElsewhere: () => this.packets.held,
    });
    this.stats = { bytesIn: 0, bytesOut: 0, messagesIn: 0, messagesOut: 0 };
    this.closed = false;
    this.busy = false; // a send said false, and no 'drain' has come since
    this.corked = 0; // bytes written since the socket was corked
    this.heard = true;
    this.spoke = false;
    this.silentChecks = 0;
    this.onPacket = (body) => this.packet(body);
    socket.setNoDelay(true);
    socket.on('data', (chunk) => this.receive(chunk));
    socket.on('drain', () => this.checkDrain());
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

  /** Bytes written to the socket and not yet handed to the system. */
  get unsent() {
    return this.socket.writableLength;
  }

  tick() {
    if (!this.spoke) this.write(TICK);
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
    this.stats.bytesIn += chunk.length;
    try {
      this.packets.feed(chunk, this.onPacket);
      this.reader.checkHeld();
    } catch (error) {
      this.close(error.message, error.limit);
    }
  }

  packet(body) {
    if (this.closed || body.length === 0) return; // a tick
    const read = this.reader.read(body);
    if (!read) return;
    this.stats.messagesIn += 1;
    this.emit('packet', read.control, read.message);
  }

  /**
   * Sends one control message, with a message term or without one, and
   * says whether the unsent bytes are still below the high-water mark. The
   * packets of one tick go out in one write. A connection whose unsent bytes
   * are past maxUnsent when it is given more is closed: its peer does not
   * read.
   */
  send(control, message) {
    if (this.closed) return false;
    const { highWaterMark, maxUnsent } = this.limits;
    if (this.unsent > maxUnsent) {
      this.close(`the peer reads too slowly: ${this.unsent} bytes unsent, past the limit of ${maxUnsent}`,
        'maxUnsent');
      return false;
    }
    const packet = framePacket(control, message, this.withHeader);
    // Marked busy before the write, so that the write reports when it is out.
    const below = this.unsent + packet.length < highWaterMark;
    if (!below) this.busy = true;
    this.stats.messagesOut += 1;
    this.spoke = true;
    this.write(packet);
    return below;
  }

  write(bytes) {
    if (this.corked === 0) {
      this.socket.cork();
      process.nextTick(() => this.uncork());
    }
    this.corked += bytes.length;
    this.stats.bytesOut += bytes.length;
    this.socket.write(bytes, this.busy ? () => this.checkDrain() : undefined);
    if (this.corked >= CORK_LIMIT) this.uncork();
  }

  uncork() {
    if (this.corked === 0) return;
    this.corked = 0;
    this.socket.uncork();
  }

  checkDrain() {
    if (!this.busy || this.closed || this.unsent >= this.limits.highWaterMark) return;
    this.busy = false;
    this.emit('drain');
  }

  /** Ends the connection: written data is flushed first unless `destroy`. */
  close(reason, limit, { destroy = true } = {}) {
    if (this.closed) return;
    this.closed = true;
    clearInterval(this.ticker);
    if (destroy) this.socket.destroy();
    else this.socket.end();
    this.emit('close', reason, limit);
  }
}

/** Packets of a 4-byte length; one past `maxPacket` breaks the node's limit. */
function packetSplitter(maxPacket) {
  return new FrameSplitter(4, maxPacket,
    (length) => new LimitError('maxPacketSize', `a packet of ${length} bytes, past the limit of ${maxPacket}`));
}

module.exports = { Connection, packetSplitter };
