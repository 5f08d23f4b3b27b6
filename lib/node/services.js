'use strict';
// What this node serves to Erlang: the functions a program exposed, run as
// processes that Erlang spawns here; net_kernel's answer to net_adm:ping;
// and the io protocol, for the output of the code it runs by rpc.
const { atom, tuple, Tuple, Pid, ImproperList } = require('../index.js');
const { parseCall, SIGNAL } = require('./mailbox');
const { formatTerm } = require('./format');
const { Exposed, spawnOptions, run: runSpawned, jsError, messageOf } = require('./spawn');

const A = Object.freeze(Object.fromEntries(['is_auth', 'yes', 'io_request', 'io_reply', 'put_chars', 'requests',
  'latin1', 'ok', 'error', 'enotsup', 'io_lib', 'format', 'badarg', 'system_limit'].map((name) => [name, atom(name)])));

/**
 * The node's services. `write(connection, signal)` sends on a connection,
 * `limitHit(limit, connection, reason)` counts a peer stopped by a limit,
 * `rpc` is the node's, and `stopped()` says whether the node is stopped.
 */
class Services {
  #settings;
  #mailboxes;
  #log;
  #stopped;
  #write;
  #limitHit;
  #rpc;
  #exposed = new Exposed();
  #spawned = new Map(); // node name -> processes it spawned here that still run

  constructor(settings, { mailboxes, log, stopped, write, limitHit, rpc }) {
    this.#settings = settings;
    this.#mailboxes = mailboxes;
    this.#log = log;
    this.#stopped = stopped;
    this.#write = write;
    this.#limitHit = limitHit;
    this.#rpc = rpc;
  }

  expose(module, functions) {
    this.#exposed.expose(module, functions);
  }

  unexpose(module) {
    return this.#exposed.unexpose(module);
  }

  /**
   * A process Erlang spawns here: answered with its pid (or why there is
   * none) before it runs, it runs the entry point as OTP would (see
   * spawn.js), and its exit reason goes to its links and its
   * monitor. A peer may have maxProcesses of them running at once; past
   * that it is answered system_limit, as a node out of processes answers.
   */
  spawn(connection, { id, from, entry, options, args }) {
    const peer = connection.peer.name;
    const reply = (result, flags = 0) => this.#write(connection, { kind: 'spawnReply', id, to: from, flags, result });
    const wanted = spawnOptions(options);
    const values = args();
    if (wanted === null || !Array.isArray(values) || values.length !== entry[2]) return reply(A.badarg);
    const running = this.#spawned.get(peer) ?? 0;
    const { maxProcesses } = this.#settings.limits;
    if (running >= maxProcesses) {
      this.#limitHit('maxProcesses', connection, `${peer} has ${running} processes running here, the limit`);
      return reply(A.system_limit);
    }
    const holds = (wanted.link ? 1 : 0) + (wanted.monitor ? 1 : 0);
    if (holds > 0) this.#mailboxes.checkHolds(peer, holds);
    const box = this.#mailboxes.process();
    if (wanted.link) box[SIGNAL]({ kind: 'link', from, to: box.pid });
    if (wanted.monitor) box[SIGNAL]({ kind: 'monitor', from, to: box.pid, ref: id });
    reply(box.pid, (wanted.link ? 1 : 0) | (wanted.monitor ? 2 : 0));
    this.#run(peer, box, entry, values);
    return undefined;
  }

  /**
   * A request to the node's own process: io from code it runs by rpc, or
   * a gen_server call to net_kernel.
   */
  request(message, via) {
    if (message[0] === A.io_request && message.length === 4 && message[1] instanceof Pid) {
      this.#ioRequest(message[1], message[2], message[3], via);
      return;
    }
    const call = parseCall(message);
    // net_adm:ping asks net_kernel {is_auth, Node}; the answer yes makes it pong.
    if (call && call.request instanceof Tuple && call.request[0] === A.is_auth) {
      this.#mailboxes.system.reply(call.from, A.yes);
    }
  }

  /** Runs a spawned process's entry point, counted as `peer`'s until it ends. */
  #run(peer, box, entry, values) {
    this.#count(peer, 1);
    const end = ({ reason, unsendable }) => {
      try {
        box.close(reason);
      } catch (error) { // a result no term can carry
        box.close(unsendable(`the result cannot be sent: ${error.message}`));
      }
      this.#count(peer, -1);
    };
    const ran = runSpawned(this.#exposed, box, entry, values);
    if (!(ran instanceof Promise)) return end(ran);
    ran.then(end, (error) => { // (the function's own failures are outcomes: this is the node's)
      this.#log.line(`a process spawned by ${peer} failed: ${error?.stack ?? error}`);
      end({ reason: jsError(messageOf(error)) });
    });
    return undefined;
  }

  #count(peer, delta) {
    const count = (this.#spawned.get(peer) ?? 0) + delta;
    if (count > 0) this.#spawned.set(peer, count);
    else this.#spawned.delete(peer);
  }

  /**
   * The io protocol, for Erlang code this node runs by rpc (its group
   * leader): text is written to `output`, and everything else answered
   * {error, enotsup}.
   */
  #ioRequest(from, replyAs, request, via) {
    this.#io(request, via, true).catch(() => tuple(A.error, A.enotsup)).then((reply) => {
      if (!this.#stopped()) this.#mailboxes.system.send(from, tuple(A.io_reply, replyAs, reply));
    }).catch((error) => this.#log.line(`could not answer an io request: ${error.message}`));
  }

  async #io(request, via, outer) {
    if (!(request instanceof Tuple)) return tuple(A.error, A.enotsup);
    const [op, ...fields] = request;
    if (op === A.requests && outer && fields.length === 1 && Array.isArray(fields[0])) {
      for (const each of fields[0]) {
        const reply = await this.#io(each, via, false);
        if (reply !== A.ok) return reply;
      }
      return A.ok;
    }
    if (op !== A.put_chars || fields.length < 1 || fields.length > 4) return tuple(A.error, A.enotsup);
    const encoding = fields.length === 2 || fields.length === 4 ? fields.shift() : A.latin1;
    const chars = fields.length === 1 ? fields[0] : await this.#format(fields, via);
    this.#output(chardata(chars, encoding, this.#settings.maxOutput));
    return A.ok;
  }

  /**
   * The text of {put_chars, Encoding, io_lib, format, [Format, Args]}, the
   * request io:format sends: formatted by the node whose code asked for it,
   * so that no other node and no other function is ever called for a peer.
   */
  #format([module, fn, args], via) {
    if (via === undefined || module !== A.io_lib || fn !== A.format || !Array.isArray(args) || args.length !== 2) {
      throw new TypeError('not io_lib:format/2');
    }
    return this.#rpc(via, A.io_lib, A.format, args, { timeout: 10_000 });
  }

  /** Writes to `output`, refusing text that would leave more than maxOutput bytes unwritten there. */
  #output(text) {
    const { output, maxOutput } = this.#settings;
    if (output === null) return;
    const waiting = Number.isFinite(output.writableLength) ? output.writableLength : 0;
    if (waiting + Buffer.byteLength(text) > maxOutput) throw new RangeError('output is full');
    output.write(text);
  }
}

/**
 * The text of Erlang chardata (lists of code points and binaries, nested
 * at any depth, improper ones ending in a binary), read without recursion;
 * throws a TypeError for anything else, a RangeError past `limit` UTF-16
 * units.
 */
function chardata(value, encoding, limit) {
  const latin1 = encoding === A.latin1;
  const pieces = [];
  let length = 0;
  const pending = [value];
  while (pending.length > 0) {
    const item = pending.pop();
    let text;
    if (Buffer.isBuffer(item)) text = item.toString(latin1 ? 'latin1' : 'utf8');
    else if (Number.isInteger(item) && item >= 0 && item <= (latin1 ? 0xff : 0x10ffff)) text = String.fromCodePoint(item);
    else if (Array.isArray(item)) {
      for (let i = item.length - 1; i >= 0; i--) pending.push(item[i]);
      continue;
    } else if (item instanceof ImproperList && (Buffer.isBuffer(item.tail) || Array.isArray(item.tail))) {
      pending.push(item.tail);
      for (let i = item.items.length - 1; i >= 0; i--) pending.push(item.items[i]);
      continue;
    } else {
      throw new TypeError(`not chardata: ${formatTerm(item)}`);
    }
    length += text.length;
    if (length > limit) throw new RangeError(`more than ${limit} characters`);
    pieces.push(text);
  }
  return pieces.join('');
}

module.exports = { Services };
