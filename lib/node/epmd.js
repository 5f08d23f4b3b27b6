'use strict';
// The Erlang Port Mapper Daemon: a node registers its name and listening
// port there (ALIVE2), and a node that wants to connect asks it for the
// port of a name (PORT_PLEASE2). Requests are a 2-byte length, then the
// request; replies have no length. Names here are what comes before the @
// ("js" of "js@host").
const net = require('node:net');

const ALIVE2_REQ = 120;
const ALIVE2_X_RESP = 118;
const ALIVE2_RESP = 121;
const PORT_PLEASE2_REQ = 122;
const PORT2_RESP = 119;
const HIDDEN_NODE = 72;
const TCP_IPV4 = 0;
const PROTOCOL_VERSION = 6;

/** The EPMD port: $ERL_EPMD_PORT as Erlang reads it, else 4369. */
function defaultEpmdPort() {
  const fromEnv = Number.parseInt(process.env.ERL_EPMD_PORT ?? '', 10);
  return Number.isInteger(fromEnv) && fromEnv > 0 && fromEnv < 65536 ? fromEnv : 4369;
}

function request(body) {
  const frame = Buffer.alloc(2 + body.length);
  frame.writeUInt16BE(body.length, 0);
  body.copy(frame, 2);
  return frame;
}

function alive2Request(alive, port) {
  const name = Buffer.from(alive, 'utf8');
  const body = Buffer.alloc(13 + name.length);
  body[0] = ALIVE2_REQ;
  body.writeUInt16BE(port, 1);
  body[3] = HIDDEN_NODE;
  body[4] = TCP_IPV4;
  body.writeUInt16BE(PROTOCOL_VERSION, 5); // highest version
  body.writeUInt16BE(PROTOCOL_VERSION, 7); // lowest version
  body.writeUInt16BE(name.length, 9);
  name.copy(body, 11);
  body.writeUInt16BE(0, 11 + name.length); // no extra
  return request(body);
}

function epmdError(error, host, port) {
  if (error.code === 'ECONNREFUSED') {
    return new Error(`EPMD is not running on ${host}:${port} (start it with \`epmd -daemon\`, `
      + 'or run any Erlang node with a name)');
  }
  return new Error(`EPMD on ${host}:${port}: ${error.message}`);
}

/**
 * Registers `alive` at `port` with the local EPMD and resolves to
 * { socket, creation }. The registration lasts as long as the socket is
 * open: closing it unregisters the name.
 */
function register(alive, port, { host = '127.0.0.1', epmdPort = defaultEpmdPort(), timeout = 5000 } = {}) {
  return new Promise((resolve, reject) => {
    const socket = net.connect(epmdPort, host);
    let reply = Buffer.alloc(0);
    const fail = (error) => {
      socket.destroy();
      reject(error);
    };
    socket.setTimeout(timeout, () => fail(new Error(`EPMD on ${host}:${epmdPort} did not answer`)));
    socket.on('error', (error) => fail(epmdError(error, host, epmdPort)));
    socket.on('connect', () => socket.write(alive2Request(alive, port)));
    socket.on('data', function onData(chunk) {
      reply = Buffer.concat([reply, chunk]);
      const size = reply[0] === ALIVE2_X_RESP ? 6 : reply[0] === ALIVE2_RESP ? 4 : 1;
      if (reply.length < size) return;
      socket.removeListener('data', onData);
      socket.removeAllListeners('error');
      socket.removeAllListeners('timeout');
      socket.setTimeout(0);
      if (size === 1) return fail(new Error(`EPMD sent an unknown reply (${reply[0]}) to ALIVE2`));
      if (reply[1] !== 0) return fail(new Error(`EPMD refused the name "${alive}": it is already registered`));
      const creation = size === 6 ? reply.readUInt32BE(2) : reply.readUInt16BE(2);
      socket.on('error', () => {}); // reported by the node as the socket closes
      resolve({ socket, creation });
    });
    socket.on('end', () => fail(new Error(`EPMD on ${host}:${epmdPort} closed the connection`)));
  });
}

/** Parses a PORT2_RESP; null when it is not complete yet. */
function parsePort2(reply, alive) {
  if (reply.length < 2) return null;
  if (reply[0] !== PORT2_RESP) throw new Error(`EPMD sent an unknown reply (${reply[0]}) to PORT_PLEASE2`);
  if (reply[1] !== 0) throw new Error(`no node named "${alive}" is registered`);
  if (reply.length < 12) return null;
  return { port: reply.readUInt16BE(2), highest: reply.readUInt16BE(6), lowest: reply.readUInt16BE(8) };
}

/** Resolves to the port `alive` listens on, as the EPMD at `host` says. */
function lookup(alive, host, { epmdPort = defaultEpmdPort(), timeout = 5000 } = {}) {
  return new Promise((resolve, reject) => {
    const socket = net.connect(epmdPort, host);
    let reply = Buffer.alloc(0);
    const settle = (error, value) => {
      socket.destroy();
      if (error) reject(error);
      else resolve(value);
    };
    const fail = (message) => settle(new Error(`EPMD on ${host}:${epmdPort}: ${message}`));
    socket.setTimeout(timeout, () => fail('no answer'));
    socket.on('error', (error) => settle(epmdError(error, host, epmdPort)));
    socket.on('connect', () => socket.write(request(Buffer.concat([Buffer.from([PORT_PLEASE2_REQ]),
      Buffer.from(alive, 'utf8')]))));
    socket.on('data', (chunk) => {
      reply = Buffer.concat([reply, chunk]);
      let found;
      try {
        found = parsePort2(reply, alive);
      } catch (error) {
        return fail(error.message);
      }
      if (!found) return;
      if (found.lowest > PROTOCOL_VERSION || found.highest < PROTOCOL_VERSION) {
        return fail(`"${alive}" speaks distribution versions ${found.lowest} to ${found.highest}, not 6`);
      }
      settle(null, found.port);
    });
    socket.on('end', () => fail(`closed before answering for "${alive}"`));
  });
}

module.exports = { register, lookup, defaultEpmdPort };
