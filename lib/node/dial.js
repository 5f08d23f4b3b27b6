'use strict';
// A connection this node is making to another: the socket to the peer's
// port, and the signals sent to the peer until its handshake is done.
const net = require('node:net');
const tls = require('node:tls');
const { Connection } = require('./connection');

/**
 * A connection being made to one node, and the signals sent to it
 * meanwhile (held in order, counted as unsent bytes). It settles within the
 * handshake timeout, whatever peers send: connected, or failed.
 */
class Dial {
  constructor(name, limits, timeout, { connected, failed }) {
    this.name = name;
    this.limits = limits;
    this.done = false;
    this.socket = null;
    this.queue = [];
    this.bytes = 0;
    this.busy = false;
    this.connected = connected;
    this.failed = failed;
    this.promise = new Promise((resolve, reject) => {
      this.resolve = resolve;
      this.reject = reject;
    });
    this.promise.catch(() => {}); // a dial nobody awaits fails quietly (the logger says why)
    this.timer = setTimeout(() => this.settle(new Error(`no connection to ${name} within ${timeout} ms`)), timeout);
  }

  /** Holds a signal until the connection is up; false past the high-water mark. */
  hold(signal) {
    if (this.done) return true;
    const size = signal.bytes?.length ?? 0;
    if (this.bytes + size > this.limits.maxUnsent) {
      this.settle(new Error(`more than ${this.limits.maxUnsent} bytes sent to it while connecting (maxUnsent)`));
      return false;
    }
    this.queue.push(signal);
    this.bytes += size;
    if (this.bytes < this.limits.highWaterMark) return true;
    this.busy = true;
    return false;
  }

  take() {
    const queue = this.queue;
    this.queue = [];
    this.bytes = 0;
    return queue;
  }

  /**
   * This node's attempt failed. A peer that answered nok is connecting to
   * this node itself (its name is the greater): the dial waits for that
   * connection, until its time is up.
   */
  attemptFailed(error) {
    if (this.done) return;
    if (error.status !== 'nok') {
      this.settle(error);
      return;
    }
    this.socket?.destroy();
    this.socket = null;
  }

  settle(result) {
    if (this.done) return;
    this.done = true;
    clearTimeout(this.timer);
    if (this.socket && this.socket !== result?.socket) this.socket.destroy();
    if (result instanceof Connection) {
      this.connected(result);
      this.resolve(result);
    } else {
      const { busy } = this;
      this.take();
      this.busy = false;
      this.failed(result, { busy });
      this.reject(result);
    }
  }
}

/**
 * A socket to `port` at `address`: plain TCP, or TLS when `secure` holds
 * node:tls options, the certificate then having to be `host`'s (the host
 * of the peer's name).
 */
function connectSocket(port, address, host, timeout, secure) {
  if (secure === null) return connected(net.connect({ port, host: address }), 'connect', 'TCP', timeout);
  const servername = net.isIP(host) ? undefined : host;
  return connected(tls.connect({ ...secure, port, host: address, servername }), 'secureConnect', 'TLS', timeout);
}

/** `socket` once it is connected (its `ready` event); destroyed if that takes past `timeout` ms. */
function connected(socket, ready, kind, timeout) {
  return new Promise((resolve, reject) => {
    socket.setTimeout(timeout, () => socket.destroy(new Error(`no ${kind} connection within ${timeout} ms`)));
    socket.on('error', reject); // and, once connected, errors end in 'close'
    socket.once(ready, () => {
      socket.setTimeout(0);
      resolve(socket);
    });
  });
}

module.exports = { Dial, connectSocket };
