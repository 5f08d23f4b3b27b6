'use strict';
// Log lines about peers, at most a few per peer in a while: a peer that
// keeps failing cannot flood the log. Lines past the allowance are counted,
// and the count is told with the next line that gets through.

const LINES = 20; // per peer and window
const WINDOW = 60_000; // ms
const MAX_PEERS = 1000; // peers remembered; older windows are forgotten first

class RateLimitedLog {
  #write;
  #peers = new Map(); // key -> { start, lines, suppressed }
  suppressed = 0; // lines held back in all

  /** `write(line)` is the logger; `now()` the clock, in ms. */
  constructor(write, now = Date.now) {
    this.#write = write;
    this.now = now;
  }

  /** Logs `line` about the peer `key` (no key: always logged). */
  line(line, key) {
    if (key === undefined) return this.#write(line);
    const now = this.now();
    let peer = this.#peers.get(key);
    if (peer === undefined || now - peer.start >= WINDOW) {
      const suppressed = peer?.suppressed ?? 0;
      this.#peers.delete(key);
      this.#forgetOld(now);
      peer = { start: now, lines: 0, suppressed: 0 };
      this.#peers.set(key, peer);
      if (suppressed > 0) line += ` (and ${suppressed} earlier lines about ${key} suppressed)`;
    }
    if (peer.lines >= LINES) {
      peer.suppressed += 1;
      this.suppressed += 1;
      return undefined;
    }
    peer.lines += 1;
    return this.#write(line);
  }

  #forgetOld(now) {
    for (const [key, peer] of this.#peers) {
      if (this.#peers.size < MAX_PEERS && now - peer.start < WINDOW) break;
      this.#peers.delete(key);
    }
  }
}

module.exports = { RateLimitedLog, LINES, WINDOW };
