'use strict';
// Distribution capability flags, exchanged in the handshake as one 64-bit
// number. The values are OTP's DFLAG_* constants (erl_dist_protocol.html).

const bit = (n) => 1n << BigInt(n);

const FLAGS = {
  PUBLISHED: bit(0),
  EXTENDED_REFERENCES: bit(2),
  DIST_MONITOR: bit(3),
  FUN_TAGS: bit(4),
  DIST_MONITOR_NAME: bit(5),
  NEW_FUN_TAGS: bit(7),
  EXTENDED_PIDS_PORTS: bit(8),
  EXPORT_PTR_TAG: bit(9),
  BIT_BINARIES: bit(10),
  NEW_FLOATS: bit(11),
  UNICODE_IO: bit(12),
  DIST_HDR_ATOM_CACHE: bit(13),
  SMALL_ATOM_TAGS: bit(14),
  UTF8_ATOMS: bit(16),
  MAP_TAG: bit(17),
  BIG_CREATION: bit(18),
  SEND_SENDER: bit(19),
  BIG_SEQTRACE_LABELS: bit(20),
  EXIT_PAYLOAD: bit(22),
  FRAGMENTS: bit(23),
  HANDSHAKE_23: bit(24),
  UNLINK_ID: bit(25),
  SPAWN: bit(32),
  NAME_ME: bit(33),
  V4_NC: bit(34),
  ALIAS: bit(35),
  MANDATORY_25_DIGEST: bit(36),
};

const any = (...names) => names.reduce((all, name) => all | FLAGS[name], 0n);

// What OTP 25 refuses a peer without (it answers not_allowed and names the
// missing ones); this node asks the same of its peers.
const REQUIRED = any('EXTENDED_REFERENCES', 'FUN_TAGS', 'NEW_FUN_TAGS', 'EXTENDED_PIDS_PORTS',
  'EXPORT_PTR_TAG', 'BIT_BINARIES', 'NEW_FLOATS', 'UTF8_ATOMS', 'MAP_TAG', 'BIG_CREATION',
  'HANDSHAKE_23');

// What this node offers. No PUBLISHED: that is what makes it hidden.
// SPAWN: Erlang spawns processes here (erpc, rpc, spawn/4), which run the
// functions the program exposed. UNLINK_ID and V4_NC are what OTP 26 adds
// to the required set; MANDATORY_25_DIGEST is what OTP 27 asks for in
// place of the separate bits.
const OFFERED = REQUIRED | any('DIST_MONITOR', 'DIST_MONITOR_NAME', 'UNICODE_IO', 'SMALL_ATOM_TAGS',
  'SEND_SENDER', 'BIG_SEQTRACE_LABELS', 'EXIT_PAYLOAD', 'UNLINK_ID', 'SPAWN', 'V4_NC', 'ALIAS',
  'MANDATORY_25_DIGEST');

// With the distribution header, atoms travel as references into a cache
// both ends keep, and long messages may come in fragments.
const HEADER_FLAGS = any('DIST_HDR_ATOM_CACHE', 'FRAGMENTS');

/** The names of the required flags missing from `flags`. */
function missingRequired(flags) {
  return Object.entries(FLAGS)
    .filter(([, value]) => (REQUIRED & value) !== 0n && (flags & value) === 0n)
    .map(([name]) => name);
}

module.exports = { FLAGS, REQUIRED, OFFERED, HEADER_FLAGS, missingRequired };
