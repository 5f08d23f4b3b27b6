'use strict';
// Control messages: the first term of every distribution message, a tuple
// whose first element names the operation. Signals between processes are
// kept here as plain objects ({ kind, from, to, ... }); these functions turn
// them into control messages for a connection (choosing the forms both ends
// agreed on) and back.
const { atom, encode, tuple, Tuple, Pid, Reference, Atom } = require('../index.js');
const { ProtocolError, decodeMessage } = require('./frames');

const OP = {
  LINK: 1, SEND: 2, EXIT: 3, UNLINK: 4, NODE_LINK: 5, REG_SEND: 6, GROUP_LEADER: 7, EXIT2: 8,
  SEND_TT: 12, EXIT_TT: 13, REG_SEND_TT: 16, EXIT2_TT: 18, MONITOR_P: 19, DEMONITOR_P: 20,
  MONITOR_P_EXIT: 21, SEND_SENDER: 22, SEND_SENDER_TT: 23, PAYLOAD_EXIT: 24, PAYLOAD_EXIT_TT: 25,
  PAYLOAD_EXIT2: 26, PAYLOAD_EXIT2_TT: 27, PAYLOAD_MONITOR_P_EXIT: 28, SPAWN_REQUEST: 29,
  SPAWN_REQUEST_TT: 30, SPAWN_REPLY: 31, ALIAS_SEND: 33, ALIAS_SEND_TT: 34, UNLINK_ID: 35,
  UNLINK_ID_ACK: 36,
};

const EMPTY = atom('');
const EXACT = Object.freeze({ exact: true });

/**
 * The control message that carries `signal` over a connection, and the
 * bytes of the term after it (null for none): `{ control, message }`. A
 * message signal brings its term encoded already, as `bytes`.
 */
function encodeSignal(signal, connection) {
  const { from, to } = signal;
  const payload = connection.has('EXIT_PAYLOAD');
  const reason = () => encode(signal.reason, EXACT);
  switch (signal.kind) {
    case 'send':
      if (to instanceof Atom) return { control: tuple(OP.REG_SEND, from, EMPTY, to), message: signal.bytes };
      if (to instanceof Reference) return { control: tuple(OP.ALIAS_SEND, from, to), message: signal.bytes };
      if (connection.has('SEND_SENDER')) return { control: tuple(OP.SEND_SENDER, from, to), message: signal.bytes };
      return { control: tuple(OP.SEND, EMPTY, to), message: signal.bytes };
    case 'link':
      return { control: tuple(OP.LINK, from, to) };
    case 'unlink':
      return connection.has('UNLINK_ID')
        ? { control: tuple(OP.UNLINK_ID, signal.id, from, to) }
        : { control: tuple(OP.UNLINK, from, to) };
    case 'unlinkAck':
      return { control: tuple(OP.UNLINK_ID_ACK, signal.id, from, to) };
    case 'exit':
      return payload
        ? { control: tuple(OP.PAYLOAD_EXIT, from, to), message: reason() }
        : { control: tuple(OP.EXIT, from, to, signal.reason) };
    case 'exit2':
      return payload
        ? { control: tuple(OP.PAYLOAD_EXIT2, from, to), message: reason() }
        : { control: tuple(OP.EXIT2, from, to, signal.reason) };
    case 'monitor':
      return { control: tuple(OP.MONITOR_P, from, to, signal.ref) };
    case 'demonitor':
      return { control: tuple(OP.DEMONITOR_P, from, to, signal.ref) };
    case 'down':
      return payload
        ? { control: tuple(OP.PAYLOAD_MONITOR_P_EXIT, from, to, signal.ref), message: reason() }
        : { control: tuple(OP.MONITOR_P_EXIT, from, to, signal.ref, signal.reason) };
    case 'spawnReply':
      return { control: tuple(OP.SPAWN_REPLY, signal.id, to, signal.flags ?? 0, signal.result) };
    default:
      throw new Error(`no control message for a ${signal.kind} signal`);
  }
}

const isPid = (value) => value instanceof Pid;
const isProc = (value) => value instanceof Pid || value instanceof Atom;
const isName = (value) => value instanceof Atom;
const isRef = (value) => value instanceof Reference;
const isId = (value) => (typeof value === 'number' || typeof value === 'bigint') && value > 0;
const isEntry = (value) => value instanceof Tuple && value.length === 3 && value[0] instanceof Atom
  && value[1] instanceof Atom && Number.isInteger(value[2]) && value[2] >= 0 && value[2] <= 255;
const isList = (value) => Array.isArray(value);
// A spawn request: its entry point {M, F, Arity}, options and, as its
// message, the arguments.
const spawnRequest = (c, m) => ({ kind: 'spawn', id: c[1], from: c[2], entry: c[4], options: c[5], args: m });

// For each operation: the checks of its fields (by position, after the
// op), and the signal it makes, given the control tuple and the term that
// follows it, decoded on first use.
const READERS = new Map([
  [OP.LINK, [[isPid, isPid], (c) => ({ kind: 'link', from: c[1], to: c[2] })]],
  [OP.SEND, [[null, isPid], (c, m) => ({ kind: 'send', from: null, to: c[2], message: m })]],
  [OP.SEND_TT, [[null, isPid, null], (c, m) => ({ kind: 'send', from: null, to: c[2], message: m })]],
  [OP.SEND_SENDER, [[isPid, isPid], (c, m) => ({ kind: 'send', from: c[1], to: c[2], message: m })]],
  [OP.SEND_SENDER_TT, [[isPid, isPid, null], (c, m) => ({ kind: 'send', from: c[1], to: c[2], message: m })]],
  [OP.REG_SEND, [[isPid, null, isName], (c, m) => ({ kind: 'send', from: c[1], to: c[3], message: m })]],
  [OP.REG_SEND_TT, [[isPid, null, isName, null], (c, m) => ({ kind: 'send', from: c[1], to: c[3], message: m })]],
  [OP.ALIAS_SEND, [[isPid, isRef], (c, m) => ({ kind: 'send', from: c[1], to: c[2], message: m })]],
  [OP.ALIAS_SEND_TT, [[isPid, isRef, null], (c, m) => ({ kind: 'send', from: c[1], to: c[2], message: m })]],
  [OP.EXIT, [[isPid, isPid, null], (c) => ({ kind: 'exit', from: c[1], to: c[2], reason: c[3] })]],
  [OP.EXIT_TT, [[isPid, isPid, null, null], (c) => ({ kind: 'exit', from: c[1], to: c[2], reason: c[4] })]],
  [OP.PAYLOAD_EXIT, [[isPid, isPid], (c, m) => ({ kind: 'exit', from: c[1], to: c[2], reason: m() })]],
  [OP.PAYLOAD_EXIT_TT, [[isPid, isPid, null], (c, m) => ({ kind: 'exit', from: c[1], to: c[2], reason: m() })]],
  [OP.EXIT2, [[isPid, isPid, null], (c) => ({ kind: 'exit2', from: c[1], to: c[2], reason: c[3] })]],
  [OP.EXIT2_TT, [[isPid, isPid, null, null], (c) => ({ kind: 'exit2', from: c[1], to: c[2], reason: c[4] })]],
  [OP.PAYLOAD_EXIT2, [[isPid, isPid], (c, m) => ({ kind: 'exit2', from: c[1], to: c[2], reason: m() })]],
  [OP.PAYLOAD_EXIT2_TT, [[isPid, isPid, null], (c, m) => ({ kind: 'exit2', from: c[1], to: c[2], reason: m() })]],
  [OP.UNLINK, [[isPid, isPid], (c) => ({ kind: 'unlink', from: c[1], to: c[2], id: null })]],
  [OP.UNLINK_ID, [[isId, isPid, isPid], (c) => ({ kind: 'unlink', id: c[1], from: c[2], to: c[3] })]],
  [OP.UNLINK_ID_ACK, [[isId, isPid, isPid], (c) => ({ kind: 'unlinkAck', id: c[1], from: c[2], to: c[3] })]],
  [OP.MONITOR_P, [[isPid, isProc, isRef], (c) => ({ kind: 'monitor', from: c[1], to: c[2], ref: c[3] })]],
  [OP.DEMONITOR_P, [[isPid, isProc, isRef], (c) => ({ kind: 'demonitor', from: c[1], to: c[2], ref: c[3] })]],
  [OP.MONITOR_P_EXIT, [[isProc, isPid, isRef, null],
    (c) => ({ kind: 'down', from: c[1], to: c[2], ref: c[3], reason: c[4] })]],
  [OP.PAYLOAD_MONITOR_P_EXIT, [[isProc, isPid, isRef],
    (c, m) => ({ kind: 'down', from: c[1], to: c[2], ref: c[3], reason: m() })]],
  [OP.SPAWN_REQUEST, [[isRef, isPid, isPid, isEntry, isList], spawnRequest]],
  [OP.SPAWN_REQUEST_TT, [[isRef, isPid, isPid, isEntry, isList, null], spawnRequest]],
  [OP.GROUP_LEADER, [[isPid, isPid], () => null]],
  [OP.NODE_LINK, [[], () => null]],
]);

// The operations whose message term is the point of them.
const NEEDS_MESSAGE = new Set([OP.SEND, OP.SEND_TT, OP.SEND_SENDER, OP.SEND_SENDER_TT, OP.REG_SEND,
  OP.REG_SEND_TT, OP.ALIAS_SEND, OP.ALIAS_SEND_TT, OP.PAYLOAD_EXIT, OP.PAYLOAD_EXIT_TT, OP.PAYLOAD_EXIT2,
  OP.PAYLOAD_EXIT2_TT, OP.PAYLOAD_MONITOR_P_EXIT, OP.SPAWN_REQUEST, OP.SPAWN_REQUEST_TT]);

/**
 * The signal a control message carries, or null for one this node has no
 * use for (an operation it does not know breaks the protocol, as in Erlang). A message signal's `message` is a function that decodes the term
 * on first call, so a message to no one is never decoded. Throws a
 * ProtocolError for a control message of the wrong shape.
 */
function decodeSignal(control, messageBytes) {
  if (!(control instanceof Tuple) || typeof control[0] !== 'number') {
    throw new ProtocolError('a control message that is not a tuple beginning with an operation');
  }
  const reader = READERS.get(control[0]);
  if (!reader) throw new ProtocolError(`a control message of unknown operation ${control[0]}`);
  const [checks, make] = reader;
  if (control.length !== checks.length + 1 || !checks.every((check, i) => !check || check(control[i + 1]))) {
    throw new ProtocolError(`a control message of operation ${control[0]} in the wrong shape`);
  }
  if (NEEDS_MESSAGE.has(control[0]) && messageBytes === null) {
    throw new ProtocolError(`a control message of operation ${control[0]} without its message`);
  }
  let decoded;
  const message = () => {
    decoded ??= { value: decodeMessage(messageBytes) };
    return decoded.value;
  };
  return make(control, message);
}

module.exports = { encodeSignal, decodeSignal, OP };
