'use strict';
// The connection setup handshake of OTP 23 and later (version 6), both
// ways. Every message is a 2-byte length (4 bytes over TLS, as OTP's
// inet_tls_dist frames them), then the message:
//
//   send_name        'N' Flags:64 Creation:32 NameLength:16 Name
//   status           's' Text   (ok, ok_simultaneous, nok, not_allowed, alive)
//   challenge        'N' Flags:64 Challenge:32 Creation:32 NameLength:16 Name
//   challenge_reply  'r' Challenge:32 Digest:128
//   challenge_ack    'a' Digest:128
//
// with Digest = MD5(cookie ++ the other side's challenge as unsigned decimal
// text). Each side proves it knows the cookie by the digest of the challenge
// the other side picked; a digest is compared in constant time.
const crypto = require('node:crypto');
const { missingRequired } = require('./flags');

const MAX_MESSAGE = 2048; // the longest name pair is far shorter
const TLS_HANDSHAKE_RECORD = 0x16; // a TLS client's first byte, then 3 (the version's major number)

class HandshakeError extends Error {
  constructor(message, status) {
    super(message);
    this.status = status; // the peer's refusal, when it sent one
  }
}

function digest(cookie, challenge) {
  return crypto.createHash('md5').update(Buffer.from(cookie, 'latin1'))
    .update(String(challenge >>> 0)).digest();
}

function sameDigest(expected, got) {
  return got.length === expected.length && crypto.timingSafeEqual(expected, got);
}

const randomChallenge = () => crypto.randomBytes(4).readUInt32BE(0);

function nameMessage(flags, creation, name) {
  const text = Buffer.from(name, 'utf8');
  const message = Buffer.alloc(15 + text.length);
  message[0] = 78; // 'N'
  message.writeBigUInt64BE(flags, 1);
  message.writeUInt32BE(creation, 9);
  message.writeUInt16BE(text.length, 13);
  text.copy(message, 15);
  return message;
}

function challengeMessage(flags, challenge, creation, name) {
  const text = Buffer.from(name, 'utf8');
  const message = Buffer.alloc(19 + text.length);
  message[0] = 78;
  message.writeBigUInt64BE(flags, 1);
  message.writeUInt32BE(challenge, 9);
  message.writeUInt32BE(creation, 13);
  message.writeUInt16BE(text.length, 17);
  text.copy(message, 19);
  return message;
}

const MAX_NAME = 255; // bytes, as Erlang's node names

// A node name as Erlang starts nodes under: letters, digits, _ and - before
// the @ (net_kernel refuses any other), and a host of printable characters
// without a second @ (the handshake's rule). The host stays ASCII: Erlang
// sends a name's characters as single bytes, so only there do both ends
// read the same name.
const NODE_NAME = /^[A-Za-z0-9_-]+@[!-?A-~]+$/;

/** Whether `name` is a node name that startNode takes and a handshake accepts. */
function isNodeName(name) {
  return name.length <= MAX_NAME && NODE_NAME.test(name);
}

function readName(message, at) {
  if (message.length < at + 2) throw new HandshakeError('a handshake message is cut short');
  const length = message.readUInt16BE(at);
  if (message.length < at + 2 + length) throw new HandshakeError('a handshake message is cut short');
  if (length > MAX_NAME) throw new HandshakeError(`the peer's name is ${length} bytes long, past the ${MAX_NAME} of a node name`);
  const name = message.toString('utf8', at + 2, at + 2 + length);
  if (!isNodeName(name)) {
    throw new HandshakeError(`the peer calls itself ${JSON.stringify(name)}, not a node name`);
  }
  return name;
}

function parseSendName(message) {
  if (message[0] !== 78 || message.length < 15) {
    throw new HandshakeError(message[0] === 110
      ? 'the peer speaks the handshake of version 5 only (OTP 22 or older)'
      : 'the peer did not begin with send_name');
  }
  return { flags: message.readBigUInt64BE(1), creation: message.readUInt32BE(9), name: readName(message, 13) };
}

function parseChallenge(message) {
  if (message[0] !== 78 || message.length < 19) throw new HandshakeError('the peer sent no challenge');
  return {
    flags: message.readBigUInt64BE(1),
    challenge: message.readUInt32BE(9),
    creation: message.readUInt32BE(13),
    name: readName(message, 17),
  };
}

/**
 * The handshake messages of one socket, in order, until the handshake ends;
 * `rest()` then gives the bytes that came after the last one.
 */
class MessageReader {
  constructor(socket, timeout, lengthBytes) {
    this.socket = socket;
    this.lengthBytes = lengthBytes;
    this.buffer = Buffer.alloc(0);
    this.waiting = null;
    this.failure = null;
    this.first = true;
    this.onData = (chunk) => {
      this.buffer = Buffer.concat([this.buffer, chunk]);
      this.wake();
    };
    this.onClose = () => this.fail(new HandshakeError('the peer closed the connection during the handshake'));
    this.onError = (error) => this.fail(new HandshakeError(`socket error during the handshake: ${error.message}`));
    socket.on('data', this.onData);
    socket.on('close', this.onClose);
    socket.on('error', this.onError);
    this.timer = setTimeout(() => this.fail(new HandshakeError(`no handshake within ${timeout} ms`)), timeout);
  }

  fail(error) {
    this.failure ??= error;
    this.wake();
  }

  wake() {
    if (!this.waiting) return;
    const { resolve, reject } = this.waiting;
    if (this.failure) {
      this.waiting = null;
      reject(this.failure);
      return;
    }
    const head = this.lengthBytes;
    if (this.buffer.length < head) return;
    if (this.first && this.buffer[0] === TLS_HANDSHAKE_RECORD && this.buffer[1] === 3) {
      this.waiting = null;
      reject(new HandshakeError('not the distribution protocol (TLS?)'));
      return;
    }
    this.first = false;
    const length = head === 2 ? this.buffer.readUInt16BE(0) : this.buffer.readUInt32BE(0);
    if (length === 0 || length > MAX_MESSAGE) {
      this.waiting = null;
      reject(new HandshakeError(`a handshake message of ${length} bytes`));
      return;
    }
    if (this.buffer.length < head + length) return;
    const message = this.buffer.subarray(head, head + length);
    this.buffer = this.buffer.subarray(head + length);
    this.waiting = null;
    resolve(message);
  }

  next() {
    return new Promise((resolve, reject) => {
      this.waiting = { resolve, reject };
      this.wake();
    });
  }

  send(message) {
    const head = this.lengthBytes;
    const frame = Buffer.alloc(head + message.length);
    if (head === 2) frame.writeUInt16BE(message.length, 0);
    else frame.writeUInt32BE(message.length, 0);
    message.copy(frame, head);
    this.socket.write(frame);
  }

  /** Stops reading; the bytes received past the last message. */
  rest() {
    clearTimeout(this.timer);
    this.socket.removeListener('data', this.onData);
    this.socket.removeListener('close', this.onClose);
    this.socket.removeListener('error', this.onError);
    return this.buffer;
  }
}

function checkFlags(flags, peer) {
  const missing = missingRequired(flags);
  if (missing.length > 0) {
    throw new HandshakeError(`${peer} lacks the distribution flags ${missing.join(', ')}`);
  }
}

/**
 * A challenge of this node's, kept in `issued` (which the node shares
 * between its handshakes) until the handshake ends: a peer that hands one
 * back as its own has not picked a challenge but reflects ours, to have
 * this node compute the digest it must show elsewhere.
 */
function issue(issued, held) {
  let challenge;
  do challenge = randomChallenge(); while (issued.has(challenge));
  issued.add(challenge);
  held.push(challenge);
  return challenge;
}

function checkNotReflected(issued, challenge, peer) {
  if (issued.has(challenge)) {
    throw new HandshakeError(`${peer} sent back a challenge this node issued (a reflection)`);
  }
}

async function initiate(reader, { name, flags, creation, cookie, peer, issued, held }) {
  reader.send(nameMessage(flags, creation, name));
  const status = await reader.next();
  const text = status.toString('latin1', 1);
  if (status[0] !== 115) throw new HandshakeError(`${peer} sent no status`);
  if (text === 'alive') reader.send(Buffer.from('strue')); // our earlier connection is gone
  else if (text !== 'ok' && text !== 'ok_simultaneous') {
    const shown = /^[a-z_]+$/.test(text) ? text : JSON.stringify(text); // the peer's words, kept to one line
    throw new HandshakeError(`${peer} refused the connection: ${shown}`, text);
  }
  const challenge = parseChallenge(await reader.next());
  if (challenge.name !== peer) throw new HandshakeError(`dialled ${peer}, but ${challenge.name} answered`);
  checkFlags(challenge.flags, peer);
  checkNotReflected(issued, challenge.challenge, peer);
  const ours = issue(issued, held);
  const reply = Buffer.alloc(21);
  reply[0] = 114; // 'r'
  reply.writeUInt32BE(ours, 1);
  digest(cookie, challenge.challenge).copy(reply, 5);
  reader.send(reply);
  const ack = await reader.next();
  if (ack[0] !== 97 || !sameDigest(digest(cookie, ours), ack.subarray(1))) {
    throw new HandshakeError(`${peer} does not know the cookie (its challenge_ack does not match)`);
  }
  return { name: peer, flags: challenge.flags, creation: challenge.creation };
}

async function accept(reader, { name, flags, creation, cookie, decide, issued, held }) {
  const peer = parseSendName(await reader.next());
  const missing = missingRequired(peer.flags);
  const status = missing.length > 0 ? 'not_allowed' : decide(peer.name);
  reader.send(Buffer.from(`s${status}`, 'latin1'));
  if (missing.length > 0) checkFlags(peer.flags, peer.name);
  if (status === 'alive') {
    const answer = (await reader.next()).toString('latin1');
    if (answer !== 'strue') throw new HandshakeError(`${peer.name} keeps its earlier connection`);
  } else if (status !== 'ok' && status !== 'ok_simultaneous') {
    throw new HandshakeError(`refused ${peer.name}: ${status}`, status);
  }
  const ours = issue(issued, held);
  reader.send(challengeMessage(flags, ours, creation, name));
  const reply = await reader.next();
  if (reply[0] !== 114 || reply.length !== 21) throw new HandshakeError(`${peer.name} sent no challenge_reply`);
  checkNotReflected(issued, reply.readUInt32BE(1), peer.name);
  if (!sameDigest(digest(cookie, ours), reply.subarray(5))) {
    throw new HandshakeError(`${peer.name} does not know the cookie (its challenge_reply does not match)`);
  }
  const ack = Buffer.alloc(17);
  ack[0] = 97; // 'a'
  digest(cookie, reply.readUInt32BE(1)).copy(ack, 1);
  reader.send(ack);
  return peer;
}

/**
 * Runs the handshake on a connected socket. `role` is 'initiate' (with
 * `peer`, the node dialled) or 'accept' (with `decide(peerName)`, which
 * gives the status to answer). `issued` is the set of challenges this
 * node's handshakes have out (one per node). Resolves to the peer's
 * { name, flags, creation } and the bytes that followed; rejects with a
 * HandshakeError.
 */
async function handshake(socket, role, options) {
  // Over TLS, as OTP's inet_tls_dist frames them, each message has a
  // 4-byte length; over TCP, 2 bytes.
  const reader = new MessageReader(socket, options.timeout, options.tls ? 4 : 2);
  const issued = options.issued ?? new Set();
  const held = [];
  const steps = { ...options, issued, held };
  try {
    const peer = await (role === 'initiate' ? initiate(reader, steps) : accept(reader, steps));
    return { peer, rest: reader.rest() };
  } catch (error) {
    reader.rest();
    throw error;
  } finally {
    for (const challenge of held) issued.delete(challenge);
  }
}

module.exports = { handshake, HandshakeError, digest, isNodeName };
