'use strict';
// Messages with the distribution header, kind by kind: their atoms are
// ATOM_CACHE_REFs into the header, which distribution/frames.js must find
// the end of each term around and write out in full. What it gives must be
// byte for byte the plain encoding of the same term, so a wrong size for
// any kind (or a fun whose size field is not counted again) shows.
const { test, describe } = require('node:test');
const assert = require('node:assert/strict');
const { atom, decode, Tuple } = require('..');
const { FrameReader, walkTerms } = require('../distribution/frames');
const TAG = require('../distribution/tags');
const { missing, uniqueName, erl } = require('./erlang/nodes');
const { withErlang, finished, COOKIE, jsNode, u16, u32 } = require('./erlang/fakes');

/** Where `actual` and `expected` first differ, for a message a reader can use. */
function assertSameBytes(actual, expected, what) {
  if (actual.equals(expected)) return;
  let at = 0;
  while (at < actual.length && actual[at] === expected[at]) at += 1;
  assert.fail(`${what}: ${actual.length} bytes where ${expected.length} were due, first differing at ${at}: ` +
    `${actual.subarray(at, at + 12).toString('hex')} for ${expected.subarray(at, at + 12).toString('hex')}`);
}

// ------------------------------------------------------------ written by Erlang

// Each is sent as {probe, I, Term, tail} to a mailbox of a node that agreed
// to the header, and printed as term_to_binary writes it with UTF-8 atoms
// (as frames.js writes the atoms it fills in). `cached`: a tag and the
// offset after it where a cache reference must be, to show the kind really
// came with one; `full`: bytes that must have come as they are.
const LONG_ATOM = Buffer.from('é'.repeat(200));
const PROBES = [
  ['atoms: short, long (two-byte lengths in the header), non-Latin-1', '{alpha, Mid, Long, \'é\'}'],
  ['atoms of 255 and 256 bytes, the longest short one and the shortest long one', '{A255, A256}'],
  ['atoms past the 255 a header holds, written in full', 'Many ++ [Long, Mid, A255, A256]', null,
    Buffer.concat([Buffer.from([TAG.ATOM_UTF8_EXT]), u16(LONG_ATOM.length), LONG_ATOM])],
  ['small and large integers', '{0, 255, 256, -1, 1 bsl 31 - 1, -(1 bsl 31), [1, 300, -7]}'],
  ['big integers, small and large', '{1 bsl 64, -(1 bsl 100), 1 bsl 2100, -(1 bsl 2100)}'],
  ['floats', '{1.5, -0.0, 1.0e300}'],
  ['pids, local and foreign', '{self(), ForeignPid}', [TAG.NEW_PID_EXT, 1]],
  ['ports', 'hd(erlang:ports())', [TAG.NEW_PORT_EXT, 1]],
  ['V4 ports (64-bit ids)', 'V4Port', [TAG.V4_PORT_EXT, 1]],
  ['references, of three words and of one', '{make_ref(), ShortRef}', [TAG.NEWER_REFERENCE_EXT, 3]],
  ['local funs, their free variables full of atoms', 'Fun', [TAG.NEW_FUN_EXT, 30]],
  ['export funs', 'fun lists:map/2', [TAG.EXPORT_EXT, 1]],
  ['binaries', '{<<"bytes", 0, 255>>, <<>>}'],
  ['bit binaries', '{<<1, 2:3>>, <<255:7>>}'],
  ['strings', '{"str", [0, 255]}'],
  ['lists, nested and empty', '[alpha, 1, [beta, []], "x", []]'],
  ['improper lists', '[alpha, beta | gamma]'],
  ['tuples, small and empty', '{alpha, {beta}, {}}'],
  ['large tuples', 'list_to_tuple([alpha || _ <- lists:seq(1, 300)])'],
  ['maps, small and large', '{#{alpha => beta, <<"k">> => [gamma]}, maps:from_list([{list_to_atom("k" ++ integer_to_list(I)), I} || I <- lists:seq(1, 40)])}'],
  ['a long message, in fragments', '{ForeignPid, binary:copy(<<"x">>, 200000), V4Port, Fun}', [TAG.V4_PORT_EXT, 1]],
];

const ERLANG_SETUP = `
  Node = <<"elsewhere@host">>,
  NodeAtom = <<119, (byte_size(Node)), Node/binary>>,
  ForeignPid = binary_to_term(<<131, 88, NodeAtom/binary, 7:32, 1:32, 9:32>>),
  V4Port = binary_to_term(<<131, 120, NodeAtom/binary, (1 bsl 40 + 5):64, 9:32>>),
  ShortRef = binary_to_term(<<131, 90, 1:16, NodeAtom/binary, 9:32, 42:32>>),
  Mid = list_to_atom(lists:duplicate(100, $m)),
  Long = list_to_atom(lists:duplicate(200, 16#e9)),
  A255 = list_to_atom(lists:duplicate(255, $x)),
  A256 = list_to_atom(lists:duplicate(128, 16#e9)),
  Many = [list_to_atom("m" ++ integer_to_list(I)) || I <- lists:seq(1, 300)],
  Free = {alpha, 'é', Long},
  Fun = fun(X) -> {X, Free, beta} end,`;

/** Whether `raw` holds `tag` with a cache reference `offset` bytes after it. */
function cachedAfter(raw, [tag, offset]) {
  for (let i = 0; i + offset < raw.length; i++) {
    if (raw[i] === tag && raw[i + offset] === TAG.ATOM_CACHE_REF) return true;
  }
  return false;
}

/** The messages the node's readers rewrite from headed packets, by probe number. */
function captureProbes(t) {
  const { prototype } = FrameReader;
  const { terms } = prototype;
  const probes = new Map();
  prototype.terms = function captured(body, pos, refs) {
    const result = terms.call(this, body, pos, refs);
    const value = result.message && decode(result.message, { exact: true });
    if (value instanceof Tuple && value[0] === atom('probe')) {
      const raw = body.subarray(walkTerms(body, pos, 1, refs, null));
      probes.set(value[1], { raw, message: result.message });
    }
    return result;
  };
  t.after(() => {
    prototype.terms = terms;
  });
  return probes;
}

withErlang(() => {
  describe('messages Erlang sends with the distribution header', { skip: missing }, () => {
    test('every kind of term comes out as its plain encoding', async (t) => {
      const probes = captureProbes(t);
      const { node, logs } = await jsNode(t, { distHeader: true });
      const sink = node.register('sink');
      const sends = PROBES.map(([, term], i) => `
        Probe${i} = {probe, ${i}, ${term}, tail},
        {sink, '${node.name}'} ! Probe${i},
        io:format("plain ${i} ~s~n", [binary:encode_hex(term_to_binary(Probe${i}, [{minor_version, 2}]))]),`);
      const peer = erl(uniqueName('e'), COOKIE, `${ERLANG_SETUP}
        pong = net_adm:ping('${node.name}'),
        ${sends.join('')}
        {sink, '${node.name}'} ! {done, self()},
        receive ack -> halt() after 10000 -> io:format("no ack~n"), halt(1) end.`);
      const done = await sink.receive({
        timeout: 10000, match: (m) => m instanceof Tuple && m[0] === atom('done'),
      }).catch((error) => assert.fail(`${error.message}; the node logged:\n${logs.join('\n')}`));
      sink.send(done[1], atom('ack'));
      const plain = new Map([...(await finished(peer)).matchAll(/^plain (\d+) ([0-9A-F]+)$/gm)]
        .map(([, i, hex]) => [Number(i), Buffer.from(hex, 'hex')]));
      for (const [i, [name, , cached, full]] of PROBES.entries()) {
        const probe = probes.get(i);
        assert.ok(probe, `${name}: no message came`);
        assertSameBytes(probe.message, plain.get(i), name);
        assert.ok(!probe.raw.equals(plain.get(i).subarray(1)), `${name}: sent without cache references`);
        if (cached) assert.ok(cachedAfter(probe.raw, cached), `${name}: its atom came in full`);
        if (full) assert.ok(probe.raw.includes(full), `${name}: came without what was due in full`);
      }
    });
  });
});

// ------------------------------------------------------------ built by hand

// Kinds Erlang no longer writes, which a peer may still send. A term is a
// list of bytes, Buffers and { atom } parts; `cached` writes each atom as a
// reference into the header, `plain` in full, as frames.js writes it.
const atomPart = (text) => ({ atom: text });

function render(parts, atomBytes) {
  return Buffer.concat(parts.map((part) => {
    if (typeof part === 'number') return Buffer.from([part]);
    if (part.atom !== undefined) return atomBytes(part.atom);
    return Buffer.from(part);
  }));
}

/** A headed packet body of a control term and a message, each atom a new cache entry. */
function headedBody(control, message) {
  const atoms = [...new Set([...control, ...message].filter((p) => p.atom !== undefined).map((p) => p.atom))];
  const flags = Buffer.alloc((atoms.length >> 1) + 1); // every nibble: a new entry of segment 0; short atoms
  atoms.forEach((_, i) => {
    flags[i >> 1] |= 8 << ((i & 1) * 4);
  });
  const entries = atoms.map((text, i) => Buffer.concat([Buffer.from([i, Buffer.byteLength(text)]), Buffer.from(text)]));
  const ref = (text) => Buffer.from([TAG.ATOM_CACHE_REF, atoms.indexOf(text)]);
  return Buffer.concat([Buffer.from([TAG.VERSION_MAGIC, TAG.DIST_HEADER, atoms.length]), flags, ...entries,
    render(control, ref), render(message, ref)]);
}

const plainAtom = (text) => {
  const bytes = Buffer.from(text);
  return Buffer.concat([Buffer.from([TAG.SMALL_ATOM_UTF8_EXT, bytes.length]), bytes]);
};

const NODE = atomPart('old@host');
const floatText = Buffer.alloc(31);
floatText.write('1.50000000000000000000e+00');
const LEGACY = [
  ['ATOM_EXT, kept as it is', [TAG.ATOM_EXT, u16(3), 'old']],
  ['SMALL_ATOM_EXT, kept as it is', [TAG.SMALL_ATOM_EXT, 3, 'old']],
  ['PID_EXT', [TAG.PID_EXT, NODE, u32(7), u32(1), 2]],
  ['PORT_EXT', [TAG.PORT_EXT, NODE, u32(7), 2]],
  ['REFERENCE_EXT', [TAG.REFERENCE_EXT, NODE, u32(7), 2]],
  ['NEW_REFERENCE_EXT', [TAG.NEW_REFERENCE_EXT, u16(2), NODE, 2, u32(7), u32(8)]],
  ['FLOAT_EXT', [TAG.FLOAT_EXT, floatText]],
];

describe('messages of older kinds, with the distribution header', () => {
  const control = [TAG.SMALL_TUPLE_EXT, 2, TAG.SMALL_INTEGER_EXT, 2, atomPart('')];
  for (const [name, term] of LEGACY) {
    test(name, () => {
      const message = [TAG.SMALL_TUPLE_EXT, 3, atomPart('probe'), ...term, atomPart('tail')];
      const plain = Buffer.concat([Buffer.from([TAG.VERSION_MAGIC]), render(message, plainAtom)]);
      decode(plain, { exact: true }); // a term the decoder reads
      const read = new FrameReader({ maxHeld: 1 << 20 }).read(headedBody(control, message));
      assertSameBytes(read.message, plain, name);
    });
  }
});
