'use strict';
// The options of startNode, checked and completed with their defaults: the
// settings a node runs by.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const epmd = require('./epmd');
const { fullName } = require('./names');

const MiB = 1024 * 1024;

const DEFAULTS = Object.freeze({
  host: '0.0.0.0',
  port: 0,
  tickTime: 60_000,
  handshakeTimeout: 7_000,
  maxPacketSize: 64 * MiB,
  maxFragmentedMessages: 1024,
  maxLinks: 10_000,
  maxProcesses: 10_000,
  highWaterMark: MiB,
  maxUnsent: 32 * MiB,
  maxOutput: MiB,
  distHeader: false,
});

const LIMITS = ['maxPacketSize', 'maxFragmentedMessages', 'maxLinks', 'maxProcesses', 'maxUnsent'];
// Every option startNode takes: any other is refused, so that a misspelt
// one is never silently left at its default.
const OPTIONS = new Set(['name', 'cookie', 'host', 'port', 'epmdPort', 'tickTime', 'handshakeTimeout',
  ...LIMITS, 'highWaterMark', 'maxOutput', 'distHeader', 'logger', 'output', 'tls']);

function checkCookie(cookie, where) {
  if (typeof cookie !== 'string' || cookie.length === 0) throw new TypeError(`${where} must be a non-empty string`);
  if (!/^[\x20-\x7e\xa0-\xff]+$/.test(cookie)) {
    throw new TypeError(`${where} holds characters an Erlang cookie cannot (tabs, line breaks, or past Latin-1)`);
  }
  return cookie;
}

/**
 * ~/.erlang.cookie, refused unless it is a regular file only its owner may
 * read, as Erlang refuses it. It is opened without blocking and checked as
 * opened, so a named pipe or a device in its place cannot hold startNode.
 */
function cookieFromFile() {
  const file = path.join(os.homedir(), '.erlang.cookie');
  let fd;
  try {
    fd = fs.openSync(file, fs.constants.O_RDONLY | fs.constants.O_NONBLOCK);
  } catch (error) {
    if (error.code === 'EISDIR') throw new Error(`${file} is a directory, not a regular file: pass the cookie option`);
    throw new Error(`no cookie given and ${file} cannot be read (${error.code}): pass the cookie option`);
  }
  try {
    const stat = fs.fstatSync(fd);
    if (!stat.isFile()) throw new Error(`${file} is ${fileType(stat)}, not a regular file: pass the cookie option`);
    if ((stat.mode & 0o077) !== 0) throw new Error(`${file} must be accessible by its owner only (chmod 400 ${file})`);
    const text = fs.readFileSync(fd, 'latin1');
    return checkCookie(text.replace(/[\r\n]+$/, ''), `the cookie in ${file}`);
  } finally {
    fs.closeSync(fd);
  }
}

function fileType(stat) {
  if (stat.isDirectory()) return 'a directory';
  if (stat.isFIFO()) return 'a named pipe (FIFO)';
  if (stat.isSocket()) return 'a socket';
  if (stat.isCharacterDevice() || stat.isBlockDevice()) return 'a device';
  return 'not a file';
}

function checkNumber(options, key, { min, integer = true, max = Infinity }) {
  const value = options[key] ?? DEFAULTS[key];
  if (typeof value !== 'number' || !(value >= min && value <= max) || (integer && !Number.isInteger(value))) {
    throw new TypeError(`${key} must be a${integer ? 'n integer' : ' number'} from ${min}${max < Infinity ? ` to ${max}` : ''}, got ${value}`);
  }
  return value;
}

/**
 * The node:tls options of a node that speaks distribution over TLS, as
 * OTP's inet_tls_dist does: both ends show a certificate, and a peer's is
 * verified against `ca` unless rejectUnauthorized is false.
 */
function tlsSettings(options) {
  if (options === undefined) return null;
  if (options === null || typeof options !== 'object') {
    throw new TypeError('tls must be an object of node:tls options: { key, cert, ca, ... }');
  }
  if (options.key === undefined || options.cert === undefined) {
    throw new TypeError('tls needs key and cert: both ends of a TLS distribution connection show a certificate');
  }
  const verify = options.rejectUnauthorized !== false;
  if (verify && options.ca === undefined) {
    throw new TypeError("tls needs ca, the certificates that sign the peers' (or rejectUnauthorized: false, which accepts any peer)");
  }
  return Object.freeze({ ...options, rejectUnauthorized: verify });
}

function nodeSettings(options) {
  if (options === null || typeof options !== 'object') throw new TypeError('startNode needs an options object');
  for (const key of Object.keys(options)) {
    if (!OPTIONS.has(key)) throw new TypeError(`startNode has no option ${JSON.stringify(key)}`);
  }
  const logger = options.logger ?? ((message) => console.error(message));
  if (typeof logger !== 'function') throw new TypeError('logger must be a function of one message');
  const output = options.output === undefined ? process.stdout : options.output;
  if (output !== null && typeof output?.write !== 'function') throw new TypeError('output must be a writable stream or null');
  const host = options.host ?? DEFAULTS.host;
  if (typeof host !== 'string') throw new TypeError('host must be a string (the address to listen on)');
  return {
    name: fullName(options.name),
    cookie: options.cookie === undefined ? cookieFromFile() : checkCookie(options.cookie, 'cookie'),
    host,
    port: checkNumber(options, 'port', { min: 0, max: 65535 }),
    epmdPort: options.epmdPort === undefined ? epmd.defaultEpmdPort()
      : checkNumber(options, 'epmdPort', { min: 1, max: 65535 }),
    tickTime: checkNumber(options, 'tickTime', { min: 100 }),
    handshakeTimeout: checkNumber(options, 'handshakeTimeout', { min: 1 }),
    limits: Object.freeze({
      maxPacketSize: checkNumber(options, 'maxPacketSize', { min: 1024, max: 2 ** 32 - 1 }),
      maxFragmentedMessages: checkNumber(options, 'maxFragmentedMessages', { min: 1 }),
      maxLinks: checkNumber(options, 'maxLinks', { min: 1 }),
      maxProcesses: checkNumber(options, 'maxProcesses', { min: 1 }),
      highWaterMark: checkNumber(options, 'highWaterMark', { min: 1 }),
      maxUnsent: checkNumber(options, 'maxUnsent', { min: 1 }),
    }),
    maxOutput: checkNumber(options, 'maxOutput', { min: 0 }),
    distHeader: Boolean(options.distHeader ?? DEFAULTS.distHeader),
    tls: tlsSettings(options.tls),
    logger,
    output,
  };
}

module.exports = { nodeSettings, LIMITS };
