'use strict';
// Messages with the distribution header, kind by kind: their atoms are
// ATOM_CACHE_REFs into the header, which the module's decode for the node
// resolves while it finds each term's end. What the node delivers must be
// the value of the plain encoding of the same term, so a kind read to a
// wrong end (or a fun whose size is counted wrong) shows.
const { test, describe } = require('node:test');
const assert = require('node:assert/strict');
const vantrel = require('..');
const { atom, decode, encode, tuple, Tuple } = vantrel;
const { FrameReader, decodeMessage } = require('../lib/node/frames');
const TAG = require('../lib/node/tags');
const { missing, uniqueName, erl } = require('./erlang/nodes');
const { withErlang, finished, COOKIE, jsNode, u16, u32 } = require('./erlang/fakes');

const EXACT = { exact: true };
const decodeDistributionTerm = vantrel[Symbol.for('vantrel.decodeDistributionTerm')];

// ------------------------------------------------------------ written by Erlang

// Each is sent as {probe, I, Term, tail} to a mailbox of a node that agreed
// to the header, and printed as term_to_binary writes it with UTF-8 atoms. `cached`: a tag and the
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

/**
 * The messages the node's readers take from headed packets, by probe
 * number: their bytes as sent, their values, and the term read as a
 * control term is (its end found before it is decoded), with where it ended.
 */
function captureProbes(t) {
  const { prototype } = FrameReader;
  const { terms } = prototype;
  const probes = new Map();
  prototype.terms = function captured(body, pos, refs) {
    const result = terms.call(this, body, pos, refs);
    const value = result.message && decodeMessage(result.message);
    if (value instanceof Tuple && value[0] === atom('probe')) {
      const { body: bytes, pos: at, refs: cached } = result.message;
      probes.set(value[1], { raw: bytes.subarray(at), value, asControl: decodeDistributionTerm(bytes, at, cached), end: bytes.length });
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
    test('every kind of term comes out as the value of its plain encoding', async (t) => {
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
        assert.deepEqual(probe.value, decode(plain.get(i), EXACT), name);
        assert.deepEqual(probe.asControl, [probe.value, probe.end], `${name}: read to another end as a control term`);
        assert.ok(!probe.raw.equals(plain.get(i).subarray(1)), `${name}: sent without cache references`);
        if (cached) assert.ok(cachedAfter(probe.raw, cached), `${name}: its atom came in full`);
        if (full) assert.ok(probe.raw.includes(full), `${name}: came without what was due in full`);
      }
    });
  });
});

// ------------------------------------------------------------ built by hand

// Kinds Erlang no longer writes, which a peer may still send. A term is a
// list of bytes, Buffers and { atom } parts; `headedBody` writes each atom
// as a reference into the header, `plainAtom` in full.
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
      const read = new FrameReader({ maxHeld: 1 << 20 }).read(headedBody(control, message));
      assert.deepEqual(decodeMessage(read.message), decode(plain, EXACT), name);
    });
  }
});

// ------------------------------------------------------------ refused

const { ProtocolError } = require('../lib/node/frames');

test('a header repeated byte for byte reads the atoms its slots hold now', () => {
  // One reference to slot 0: a new entry (flag 8) with its text, or the kept one.
  const headed = (text) => Buffer.from([TAG.VERSION_MAGIC, TAG.DIST_HEADER, 1, text ? 8 : 0, 0,
    ...(text ? [text.length, ...Buffer.from(text)] : []), TAG.SMALL_TUPLE_EXT, 1, TAG.ATOM_CACHE_REF, 0]);
  const reader = new FrameReader({ maxHeld: 1 << 20 });
  const controls = [headed('a'), headed(), headed(), headed('b'), headed()].map((body) => reader.read(body).control);
  assert.deepEqual(controls, ['a', 'a', 'a', 'b', 'b'].map((text) => tuple(atom(text))));
});

describe('headed messages the node refuses, as a protocol error', () => {
  const control = [TAG.SMALL_TUPLE_EXT, 2, TAG.SMALL_INTEGER_EXT, 2, atomPart('c')];
  const message = [TAG.SMALL_TUPLE_EXT, 2, atomPart('m'), TAG.NIL_EXT];
  const read = (body) => new FrameReader({ maxHeld: 1 << 20 }).read(body);
  const pastCache = [TAG.ATOM_CACHE_REF, 2]; // the header holds two atoms

  test('a cache reference past the header\'s, in the control term, the message, a map key and a pid\'s node', () => {
    const bad = /^an atom cache reference the header does not hold$/;
    assert.throws(() => read(headedBody([TAG.SMALL_TUPLE_EXT, 2, ...pastCache, atomPart('c')], message)),
      (e) => e instanceof ProtocolError && bad.test(e.message));
    const inMessage = [
      [TAG.SMALL_TUPLE_EXT, 2, atomPart('m'), ...pastCache],
      [TAG.MAP_EXT, u32(1), ...pastCache, atomPart('m')],
      [TAG.NEW_PID_EXT, ...pastCache, u32(1), u32(0), u32(0)],
    ];
    for (const term of inMessage) {
      const { message: pending } = read(headedBody(control, term));
      assert.throws(() => decodeMessage(pending), (e) => e instanceof ProtocolError && bad.test(e.message));
    }
  });

  test('a term cut short anywhere, in the control term or the message', () => {
    const body = headedBody(control, message);
    const whole = read(body);
    const messageAt = whole.message.pos;
    const controlAt = messageAt - render(control, () => Buffer.alloc(2)).length;
    for (let end = controlAt; end < messageAt; end++) {
      assert.throws(() => read(body.subarray(0, end)), (e) => e instanceof ProtocolError, `cut at ${end}`);
    }
    for (let end = messageAt + 1; end < body.length; end++) {
      const { message: pending } = read(body.subarray(0, end));
      assert.throws(() => decodeMessage(pending), (e) => e instanceof ProtocolError, `cut at ${end}`);
    }
    assert.deepEqual(decodeMessage(whole.message), tuple(atom('m'), []));
  });
});

describe('the module\'s decode for the node', () => {
  const packed = (...entries) => Buffer.concat(entries.map((text) => {
    const bytes = Buffer.from(text);
    return Buffer.concat([u16(bytes.length), bytes]);
  }));
  const tupleOfRefs = Buffer.from([TAG.SMALL_TUPLE_EXT, 2, TAG.ATOM_CACHE_REF, 1, TAG.ATOM_CACHE_REF, 0, 0xff]);

  test('reads the term at its offset, its references resolved, and says where it ended', () => {
    const body = Buffer.concat([Buffer.from([0xee]), tupleOfRefs]);
    assert.deepEqual(decodeDistributionTerm(body, 1, packed('é', 'true')), [tuple(true, atom('é')), 7]);
  });

  test('a message\'s term is the rest of the body: its value alone, or refused for bytes after it', () => {
    const body = Buffer.concat([Buffer.from([0xee]), tupleOfRefs.subarray(0, 6)]);
    assert.deepEqual(decodeDistributionTerm(body, 1, packed('é', 'true'), true), tuple(true, atom('é')));
    assert.throws(() => decodeDistributionTerm(tupleOfRefs, 0, packed('é', 'true'), true),
      { message: 'BufferSizeMismatch: Items leftover.', offset: 6 });
    assert.throws(() => decodeDistributionTerm(tupleOfRefs, 0, packed('a', 'b'), 1), /./, 'a flag that is not a boolean');
  });

  // The module keeps the last references it unpacked: the same bytes must
  // give the same atoms, any other bytes theirs.
  test('references of other bytes, at the same length or in the same Buffer, are read again', () => {
    const term = tupleOfRefs.subarray(0, 6);
    const refs = packed('ab', 'cd');
    assert.deepEqual(decodeDistributionTerm(term, 0, refs, true), tuple(atom('cd'), atom('ab')));
    assert.deepEqual(decodeDistributionTerm(term, 0, packed('xy', 'zw'), true), tuple(atom('zw'), atom('xy')));
    refs.write('q', 2);
    assert.deepEqual(decodeDistributionTerm(term, 0, refs, true), tuple(atom('cd'), atom('qb')));
    assert.throws(() => decodeDistributionTerm(term, 0, Buffer.from([0, 2, 0xff, 0xff]), true),
      { message: 'Atom cache entry is not an atom' });
    assert.deepEqual(decodeDistributionTerm(term, 0, refs, true), tuple(atom('cd'), atom('qb')), 'after a refused header');
  });

  test('the node\'s terms are encode\'s bytes, in Buffers from the pool, and its errors', () => {
    const { encodeTerm } = require('../lib/node/frames');
    for (const value of [tuple(atom('a'), 1), 'x'.repeat(5000), { k: [1.5, 2n ** 70n] }]) {
      assert.deepEqual(encodeTerm(value), encode(value, EXACT));
    }
    const refused = { message: 'Symbols are not supported', path: '.a[1]' };
    assert.throws(() => encode({ a: [1, Symbol('s')] }, EXACT), refused);
    assert.throws(() => encodeTerm({ a: [1, Symbol('s')] }), refused);
  });

  test('a packet holds its length, its kind\'s lead and the two terms, and refuses what is not a term', () => {
    const { framePacket, FrameReader: Reader } = require('../lib/node/frames');
    const control = tuple(6, atom('from'), atom(''), atom('to'));
    const message = encode({ text: 'héllo', list: [1, 2.5] }, EXACT);
    const both = Buffer.concat([encode(control, EXACT), message]);
    const cases = [
      [false, message, Buffer.concat([Buffer.from([TAG.PASS_THROUGH]), both])],
      [false, null, Buffer.concat([Buffer.from([TAG.PASS_THROUGH]), encode(control, EXACT)])],
      [true, message, Buffer.concat([Buffer.from([TAG.VERSION_MAGIC, TAG.DIST_HEADER, 0]),
        encode(control, EXACT).subarray(1), message.subarray(1)])],
      [true, null, Buffer.concat([Buffer.from([TAG.VERSION_MAGIC, TAG.DIST_HEADER, 0]), encode(control, EXACT).subarray(1)])],
    ];
    for (const [withHeader, term, body] of cases) {
      const packet = framePacket(control, term, withHeader);
      assert.deepEqual(packet, Buffer.concat([u32(body.length), body]), `header ${withHeader}, message ${term !== null}`);
      const read = new Reader({ maxHeld: 1 << 20 }).read(packet.subarray(4));
      assert.deepEqual(read.control, control);
      assert.deepEqual(read.message === null ? null : decodeMessage(read.message), term === null ? null : decode(term, EXACT));
    }
    const encodePacket = vantrel[Symbol.for('vantrel.encodePacket')];
    const allocate = (n) => Buffer.allocUnsafe(n);
    assert.throws(() => framePacket({ a: Symbol('s') }, null, false), { message: 'Symbols are not supported', path: '.a' });
    for (const [name, term] of [['no version byte', Buffer.from([TAG.NIL_EXT, 0])], ['one byte', Buffer.from([131])],
      ['not bytes', [131, TAG.NIL_EXT]], ['undefined', undefined]]) {
      assert.throws(() => encodePacket(control, term, false, allocate), /./, name);
    }
    assert.throws(() => encodePacket(control, null, 1, allocate), /./, 'a flag that is not a boolean');
    assert.throws(() => encodePacket(control, null, false, () => Buffer.alloc(3)), /./, 'a packet too small');
    // A getter in the control term that empties the message: no stale bytes are read.
    let held = new Uint8Array(new ArrayBuffer(64));
    held.set(message);
    held = held.subarray(0, message.length);
    const sneaky = { get k() { structuredClone(held.buffer, { transfer: [held.buffer] }); return 1; } };
    assert.throws(() => encodePacket(sneaky, held, false, allocate), /./, 'a message detached by the walk');
  });

  test('refuses references that are not atoms, and arguments of the wrong kind', () => {
    const notAtom = { message: 'Atom cache entry is not an atom' };
    const cases = [
      ['not UTF-8', Buffer.from([0, 1, 0xff]), notAtom],
      ['256 characters', packed('x'.repeat(256)), notAtom],
      ['a length past the end', Buffer.from([0, 9, 0x61]), notAtom],
      ['a length cut short', Buffer.from([0]), notAtom],
      ['257 references', packed(...Array.from({ length: 257 }, () => 'a')), notAtom],
      ['an array of names', ['é', 'true'], /./],
    ];
    for (const [name, refs, error] of cases) {
      assert.throws(() => decodeDistributionTerm(tupleOfRefs, 0, refs), error, name);
    }
    for (const offset of [-1, 7, 0.5, NaN, '0']) {
      assert.throws(() => decodeDistributionTerm(tupleOfRefs, offset, packed('a', 'b')), /./, `offset ${offset}`);
    }
    assert.throws(() => decodeDistributionTerm([1, 2], 0, packed('a')), /./, 'a body that is not a Buffer');
  });

  test('a plain decode still refuses every cache reference', () => {
    const refused = { message: 'Atom cache ref is not supported' };
    const terms = [
      [TAG.ATOM_CACHE_REF, 0],
      [TAG.MAP_EXT, ...u32(1), TAG.ATOM_CACHE_REF, 0, TAG.NIL_EXT],
      [TAG.NEW_PID_EXT, TAG.ATOM_CACHE_REF, 0, ...u32(1), ...u32(0), ...u32(0)],
    ];
    for (const term of terms) {
      for (const options of [undefined, EXACT]) {
        assert.throws(() => decode(Buffer.from([TAG.VERSION_MAGIC, ...term]), options), refused);
      }
    }
  });
});
