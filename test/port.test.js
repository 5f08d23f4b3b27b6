'use strict';
// Terms over length-prefixed frames: reading them from streams, writing them
// with back-pressure, and the example port run by a real Erlang VM.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const v8 = require('node:v8');
const vm = require('node:vm');
const { spawnSync } = require('node:child_process');
const { PassThrough, Readable, Writable } = require('node:stream');
const { encode, atom, tuple, Float } = require('..');
const { readTerms, writeTerm, frameTerm, createPort } = require('../lib/port');

// Every term the stream yields, or the error it ends with after them.
async function collect(terms) {
  const values = [];
  try {
    for await (const value of terms) values.push(value);
  } catch (error) {
    return { values, error };
  }
  return { values };
}

// A stream that delivers `bytes` in exactly the chunks the cut offsets make.
function chunked(bytes, cuts) {
  const chunks = [];
  let start = 0;
  for (const cut of [...cuts, bytes.length]) {
    chunks.push(bytes.subarray(start, cut));
    start = cut;
  }
  return Readable.from(chunks);
}

// A frame built by hand: big-endian length, then the body.
function frame(packet, body) {
  const header = Buffer.alloc(packet);
  header.writeUIntBE(body.length, 0, packet);
  return Buffer.concat([header, body]);
}

// A writable that keeps every chunk it is given.
function sink() {
  const chunks = [];
  const stream = new Writable({
    write(chunk, _encoding, callback) {
      chunks.push(Buffer.from(chunk));
      callback();
    },
  });
  return { stream, chunks, bytes: () => Buffer.concat(chunks) };
}

const sample = [42, 'héllo wörld', [1, [2, []], 'x'], { id: 7, tags: ['a', 'b'] }, 2n ** 70n, null];

test('frames split at every byte boundary decode to the same terms', async () => {
  for (const packet of [1, 2, 4]) {
    const bytes = Buffer.concat(sample.map((value) => frameTerm(value, { packet })));
    for (let cut = 1; cut < bytes.length; cut += 1) {
      const { values, error } = await collect(readTerms(chunked(bytes, [cut]), { packet }));
      assert.equal(error, undefined, `packet ${packet}, cut at ${cut}`);
      assert.deepEqual(values, sample, `packet ${packet}, cut at ${cut}`);
    }
    const oneByteEach = Array.from({ length: bytes.length - 1 }, (_, i) => i + 1);
    assert.deepEqual((await collect(readTerms(chunked(bytes, oneByteEach), { packet }))).values,
      sample, `packet ${packet}, one byte a chunk`);
  }
});

test('many frames in one chunk come out one term each, in order', async () => {
  const values = Array.from({ length: 2000 }, (_, i) => [i, `item ${i}`]);
  const bytes = Buffer.concat(values.map((value) => frameTerm(value)));
  assert.deepEqual(await collect(readTerms(Readable.from([bytes]))), { values });
});

test('a large frame arriving in many small chunks is read whole', async () => {
  const big = 'ab'.repeat(512 * 1024) + 'end';
  const bytes = Buffer.concat([frameTerm(big), frameTerm('next')]);
  const cuts = [];
  for (let at = 1000; at < bytes.length; at += 1000) cuts.push(at);
  const { values, error } = await collect(readTerms(chunked(bytes, cuts)));
  assert.equal(error, undefined);
  assert.equal(values.length, 2);
  assert.ok(values[0] === big, 'the large string came back changed');
  assert.equal(values[1], 'next');
});

test('a frame dripped a byte at a time is held as one block, at most twice its bytes so far', async () => {
  v8.setFlagsFromString('--expose-gc');
  const gc = vm.runInNewContext('gc');
  const used = () => {
    gc();
    const { heapUsed, arrayBuffers } = process.memoryUsage();
    return heapUsed + arrayBuffers;
  };
  const bytes = frameTerm(Buffer.alloc(1 << 20, 7), { exact: true });
  let grown = 0;
  const before = used();
  function* drip() {
    for (let at = 0; at < bytes.length; at++) {
      if (at === bytes.length - 1000) grown = used() - before;
      yield bytes.subarray(at, at + 1);
    }
  }
  const { values, error } = await collect(readTerms(drip(), { exact: true }));
  assert.equal(error, undefined);
  assert.ok(values[0].equals(Buffer.alloc(1 << 20, 7)));
  // Kept one view per chunk, 1 MiB dripped took about 100 MB of heap.
  assert.ok(grown < 8e6, `${(grown / 1e6).toFixed(1)} MB held for 1 MiB received`);
});

test('a header past maxFrameSize fails the stream at once, naming its length', async () => {
  const huge = Buffer.from([0xff, 0xff, 0xff, 0xff, 131]);
  let delivered = 0;
  async function* thenMore() {
    yield huge;
    for (; delivered < 1000; delivered++) yield Buffer.alloc(1 << 20); // never read: the stream has failed
  }
  const { error } = await collect(readTerms(thenMore()));
  assert.equal(error.name, 'RangeError');
  assert.equal(error.message, 'Frame too large: its header says 4294967295 bytes, past maxFrameSize (67108864)');
  assert.ok(delivered <= 1, `${delivered} more chunks read`);
  const body = encode('0123456789').subarray(0, 10);
  assert.match((await collect(readTerms([frame(2, body)], { packet: 2, maxFrameSize: 9 }))).error.message,
    /^Frame too large: its header says 10 bytes, past maxFrameSize \(9\)$/);
  assert.equal((await collect(readTerms([frame(1, encode(7))], { packet: 1, maxFrameSize: 3 }))).values[0], 7);
  for (const bad of [-1, 1.5, '10', null]) {
    assert.throws(() => readTerms([], { maxFrameSize: bad }), { name: 'TypeError', message: /^maxFrameSize must be a non-negative integer/ });
  }
});

test('each packet size carries a big-endian length, up to its maximum', async () => {
  // The string lengths make terms of exactly 255 and 65535 bytes (six bytes
  // of overhead: version, tag, four length bytes) and one past 2^16.
  const cases = [
    { packet: 1, text: 'x'.repeat(249), header: [0xff] },
    { packet: 2, text: 'y'.repeat(65529), header: [0xff, 0xff] },
    { packet: 2, text: 'z'.repeat(250), header: [0x01, 0x00] },
    { packet: 4, text: 'w'.repeat(70000), header: [0x00, 0x01, 0x11, 0x76] },
  ];
  for (const { packet, text, header } of cases) {
    const output = sink();
    await writeTerm(output.stream, text, { packet });
    const written = output.bytes();
    assert.deepEqual([...written.subarray(0, packet)], header, `packet ${packet}`);
    assert.deepEqual(written.subarray(packet), encode(text));
    const terms = await collect(readTerms(Readable.from([written]), { packet }));
    assert.equal(terms.error, undefined, `packet ${packet}`);
    assert.ok(terms.values.length === 1 && terms.values[0] === text, `packet ${packet}`);
  }
});

test('a term too large for the packet size is refused and nothing is written', async () => {
  for (const [packet, text, size, max] of [
    [1, 'x'.repeat(250), 256, 255],
    [2, 'y'.repeat(65530), 65536, 65535],
  ]) {
    const output = sink();
    await assert.rejects(writeTerm(output.stream, text, { packet }), {
      name: 'RangeError',
      message: `Term too large for packet ${packet}: ${size} bytes, `
        + `the most a ${packet}-byte header allows is ${max}`,
    });
    assert.deepEqual(output.chunks, []);
    assert.throws(() => frameTerm(text, { packet }), RangeError);
  }
});

test('a stream ending inside a frame yields the whole frames, then a truncation error', async () => {
  const first = frameTerm('first');
  const second = frameTerm({ second: true });
  const cases = [
    ['two header bytes', Buffer.concat([first, second.subarray(0, 2)]),
      'Truncated frame: stream ended inside a frame header (2 of 4 bytes)'],
    ['a header alone', Buffer.concat([first, second.subarray(0, 4)]),
      `Truncated frame: stream ended inside a frame body (0 of ${second.length - 4} bytes)`],
    ['all but the last byte', Buffer.concat([first, second.subarray(0, -1)]),
      `Truncated frame: stream ended inside a frame body (${second.length - 5} of ${second.length - 4} bytes)`],
    ['one header byte of two', Buffer.concat([frameTerm('first', { packet: 2 }), Buffer.from([0])]),
      'Truncated frame: stream ended inside a frame header (1 of 2 bytes)', 2],
  ];
  for (const [name, bytes, message, packet = 4] of cases) {
    const { values, error } = await collect(readTerms(chunked(bytes, [3]), { packet }));
    assert.deepEqual(values, ['first'], name);
    assert.ok(error instanceof Error, name);
    assert.equal(error.message, message, name);
  }
});

test('a stream that ends cleanly ends the iteration', async () => {
  assert.deepEqual(await collect(readTerms(Readable.from([]))), { values: [] });
  const stream = new PassThrough();
  stream.end();
  assert.deepEqual(await collect(readTerms(stream)), { values: [] });
  const exact = new PassThrough();
  exact.end(Buffer.concat([frameTerm(1), frameTerm(2)]));
  assert.deepEqual(await collect(readTerms(exact)), { values: [1, 2] });
});

test('a frame that does not decode ends the iteration with the decode error, and says which frame it was', async () => {
  const long = Buffer.from([131, 108, 0, 0, 0, 9, ...Array(14).fill(97)]);
  const cases = [
    ['an unknown tag', Buffer.from([131, 200]), 'Unknown tag (frame 1, 2 bytes: 83 c8)'],
    ['no version byte', Buffer.from([97, 1]), 'WrongFormatVersion (frame 1, 2 bytes: 61 01)'],
    ['an empty frame', Buffer.alloc(0), 'Buffer is empty (frame 1, 0 bytes)'],
    ['a cut-short term', Buffer.from([131, 98, 0, 0]), 'BufferSizeMismatch (frame 1, 4 bytes: 83 62 00 00)'],
    ['a long frame', long, 'BufferSizeMismatch (frame 1, 20 bytes: 83 6c 00 00 00 09 61 61 61 61 61 61 61 61 61 61 ...)'],
  ];
  for (const [name, body, message] of cases) {
    const bytes = Buffer.concat([frameTerm('before'), frame(4, body), frameTerm('after')]);
    const { values, error } = await collect(readTerms(Readable.from([bytes])));
    assert.deepEqual(values, ['before'], name);
    assert.equal(error?.message, message, name);
    assert.equal(typeof error.offset, 'number', name);
    assert.deepEqual([error.frame, error.frameLength, error.frameStart], [1, body.length, body.subarray(0, 16)], name);
  }
});

test('an error of the input stream ends the iteration with that error', async () => {
  const failure = new Error('pipe broke');
  const input = new Readable({ read() {} });
  input.push(frameTerm('one'));
  setImmediate(() => input.destroy(failure));
  const { values, error } = await collect(readTerms(input));
  assert.deepEqual(values, ['one']);
  assert.equal(error, failure);
});

test('text chunks are refused: the stream must carry bytes', async () => {
  const input = new PassThrough();
  input.setEncoding('latin1');
  input.end(frameTerm('x'));
  const { error } = await collect(readTerms(input));
  assert.ok(error instanceof TypeError);
  assert.match(error.message, /readTerms needs a stream of bytes, got a chunk of type string/);
});

test('decode and encode options pass through', async () => {
  const big = 2n ** 70n;
  const bytes = frameTerm([big]);
  assert.deepEqual((await collect(readTerms(Readable.from([bytes]), { bigintsAsStrings: true }))).values,
    [['1180591620717411303424']]);
  assert.deepEqual((await collect(readTerms(Readable.from([bytes])))).values, [[big]]);
  const { error } = await collect(readTerms(Readable.from([bytes]), { bigintsAsStrings: 'yes' }));
  assert.equal(error?.message, 'boolean_expected');

  const compressed = frameTerm('z'.repeat(1000), { compress: true });
  assert.deepEqual([...compressed.subarray(4, 6)], [131, 80]);
  assert.ok(compressed.length < 100);
  assert.deepEqual((await collect(readTerms(Readable.from([compressed])))).values, ['z'.repeat(1000)]);

  // exact: 10.0 stays a float and {ok, <<255>>} a tuple with a Buffer, both ways.
  const exactFrame = frameTerm(tuple(atom('ok'), Buffer.from([255]), new Float(10)), { exact: true });
  assert.deepEqual([...exactFrame.subarray(4)],
    [131, 104, 3, 119, 2, 111, 107, 109, 0, 0, 0, 1, 255, 70, 0x40, 0x24, 0, 0, 0, 0, 0, 0]);
  assert.deepStrictEqual((await collect(readTerms(Readable.from([exactFrame]), { exact: true }))).values,
    [tuple(atom('ok'), Buffer.from([255]), new Float(10))]);
  assert.deepEqual((await collect(readTerms(Readable.from([exactFrame])))).values, [['ok', '\ufffd', 10]]);
  assert.throws(() => frameTerm(1, { exact: 1 }), { message: 'boolean_expected' });
});

test('a packet size other than 1, 2 or 4 is refused at once', async () => {
  for (const packet of [0, 3, 8, '4', null, Number.NaN]) {
    const expected = { name: 'TypeError', message: /^packet must be 1, 2 or 4, got / };
    assert.throws(() => readTerms(Readable.from([]), { packet }), expected, String(packet));
    assert.throws(() => frameTerm(1, { packet }), expected, String(packet));
    assert.throws(() => createPort({ input: [], output: new PassThrough(), packet }), expected);
    await assert.rejects(writeTerm(new PassThrough(), 1, { packet }), expected, String(packet));
  }
});

// A writable that takes 5 ms to accept each chunk and asks for a drain as
// soon as anything is buffered.
function slowWritable(log) {
  const chunks = [];
  const stream = new Writable({
    highWaterMark: 1,
    write(chunk, _encoding, callback) {
      chunks.push(Buffer.from(chunk));
      log.push('write');
      setTimeout(callback, 5);
    },
  });
  stream.on('drain', () => log.push('drain'));
  return { stream, chunks };
}

test('writeTerm waits for drain when write returns false', async () => {
  const values = [{ n: 1 }, 'two', [3, 3, 3], 4n ** 40n];

  const log = [];
  const { stream, chunks } = slowWritable(log);
  for (const value of values) {
    await writeTerm(stream, value);
    log.push('resolved');
    assert.equal(stream.writableLength, 0, 'resolved while the stream still held data');
  }
  assert.deepEqual(log, values.flatMap(() => ['write', 'drain', 'resolved']));
  assert.deepEqual(chunks, values.map((value) => frameTerm(value)), 'one write per frame');

  // Writes started together, on the same stream, all wait for the drain
  // after the last of them.
  log.length = 0;
  await Promise.all(values.map((value) => writeTerm(stream, value).then(() => log.push('resolved'))));
  assert.deepEqual(log, ['write', 'write', 'write', 'write', 'drain',
    'resolved', 'resolved', 'resolved', 'resolved']);
  const { values: read } = await collect(readTerms(Readable.from(chunks)));
  assert.deepEqual(read, [...values, ...values]);
});

test('writeTerm rejects with the error of a failed write', async () => {
  const failure = new Error('disk full');
  const failing = new Writable({ write(_chunk, _encoding, callback) { callback(failure); } });
  failing.on('error', () => {});
  await assert.rejects(writeTerm(failing, 'x'), failure);

  const destroyed = new PassThrough();
  destroyed.destroy();
  await assert.rejects(writeTerm(destroyed, 'x'), { code: 'ERR_STREAM_DESTROYED' });

  const ended = new PassThrough();
  ended.on('error', () => {});
  ended.end();
  await assert.rejects(writeTerm(ended, 'x'), { code: 'ERR_STREAM_WRITE_AFTER_END' });

  await assert.rejects(writeTerm(new PassThrough(), Symbol('s')), { message: 'Symbols are not supported' });
});

test('writeTerm settles when the stream closes while a frame waits', async () => {
  // The first frame is taken, the second never is; then the stream closes.
  let calls = 0;
  const stuck = new Writable({
    highWaterMark: 1,
    write(_chunk, _encoding, callback) {
      calls += 1;
      if (calls === 1) setTimeout(callback, 5);
    },
  });
  const first = writeTerm(stuck, 'taken');
  const second = writeTerm(stuck, 'never taken');
  setTimeout(() => stuck.destroy(), 30);
  await first;
  await assert.rejects(second, { message: 'Stream closed before the term was written' });
});

test('createPort reads from its input and sends to its output with the same framing', async () => {
  const input = new PassThrough();
  const output = sink();
  const port = createPort({ input, output: output.stream, packet: 2, bigintsAsStrings: true, compress: true });
  input.end(Buffer.concat([frameTerm(['add', 1, 2], { packet: 2 }), frameTerm(['big', 2n ** 64n], { packet: 2 })]));
  for await (const request of port) {
    await port.send({ got: request, padding: '-'.repeat(200) });
  }
  const sent = output.bytes();
  assert.deepEqual([...sent.subarray(2, 4)], [131, 80], 'replies are compressed');
  const { values, error } = await collect(readTerms(Readable.from([sent]), { packet: 2 }));
  assert.equal(error, undefined);
  assert.deepEqual(values, [
    { got: ['add', 1, 2], padding: '-'.repeat(200) },
    { got: ['big', '18446744073709551616'], padding: '-'.repeat(200) },
  ]);
});

test('vantrel/port resolves to the same functions from require and import', async () => {
  const required = require('vantrel/port');
  assert.equal(required, require('../lib/port'));
  const imported = await import('vantrel/port');
  for (const name of ['readTerms', 'writeTerm', 'frameTerm', 'createPort']) {
    assert.equal(typeof required[name], 'function', name);
    assert.equal(imported[name], required[name], name);
  }
  assert.equal(imported.default, required);
});

// The example escript under a real Erlang VM: Erlang frames and unframes
// every message with open_port's {packet, N}.
test('the example worker answers a real Erlang port with every packet size', (t) => {
  const script = path.join(__dirname, '..', 'examples', 'port_demo.escript');
  const probe = spawnSync('escript', ['-s', script], { encoding: 'utf8' });
  if (probe.error?.code === 'ENOENT') {
    if (process.env.CI === 'true') assert.fail('escript not found: install erlang-base');
    t.skip('escript not found: install erlang-base to run the example with Erlang');
    return;
  }
  const cut = (text) => `<<"${text.slice(0, 40)}"...>>`;
  const expected = (packet) => [
    '{add,1,2} -> #{<<"ok">> => 3}',
    '{add,1180591620717411303424,1180591620717411303424} -> #{<<"ok">> => 2361183241434822606848}',
    '{upcase,<<"héllo"/utf8>>} -> #{<<"ok">> => <<"HÉLLO"/utf8>>}',
    '{echo,#{id => 42,none => nil,ok => true,pi => 3.5,tags => [a,b]}} -> #{<<"ok">> => '
      + '#{<<"id">> => 42,<<"none">> => nil,<<"ok">> => true,<<"pi">> => 3.5,<<"tags">> => [<<"a">>,<<"b">>]}}',
    // The request of 100011 bytes only fits a 4-byte header, and so does the
    // reply of 80018 bytes (one key of 2 bytes, a value of 80000).
    ...(packet === 4
      ? [`{size,<<"${'ab'.repeat(18)}"...>>} -> #{<<"ok">> => 100000}`,
        `{repeat,<<"ab">>,40000} -> #{<<"ok">> => ${cut('ab'.repeat(20))}}`]
      : [`{repeat,<<"ab">>,40000} -> #{<<"error">> => ${cut(`Term too large for packet ${packet}: 80018 bytes`)}}`]),
    '{divide,1,0} -> #{<<"error">> => <<"unknown request: [ \'divide\', 1, 0 ]">>}',
    `{upcase,42} -> #{<<"error">> => ${cut('upcase failed: text.toUpperCase is not a function')}}`,
    'done',
  ];
  for (const packet of [1, 2, 4]) {
    const run = spawnSync('escript', [script, String(packet)], {
      encoding: 'utf8',
      env: { ...process.env, NODE: process.execPath },
      timeout: 60_000,
    });
    assert.equal(run.error, undefined, `packet ${packet}`);
    assert.equal(run.stderr, '', `packet ${packet}`);
    assert.equal(run.status, 0, `packet ${packet}`);
    assert.deepEqual(run.stdout.split('\n'), [...expected(packet), ''], `packet ${packet}`);
  }
});

test('a frame is made in one walk of the value, by the Buffer.allocUnsafe the port found at load', () => {
  let reads = 0;
  const value = { get big() { reads++; return 'y'.repeat(70000); } };
  const saved = Buffer.allocUnsafe;
  Buffer.allocUnsafe = () => { throw new Error('not this one'); };
  try {
    const frame = frameTerm(value);
    assert.equal(reads, 1);
    assert.equal(frame.readUInt32BE(0), frame.length - 4);
    assert.deepEqual(frame.subarray(4), encode({ big: 'y'.repeat(70000) }));
    assert.throws(() => frameTerm(value, { packet: 2 }), /Term too large for packet 2: 70019 bytes, the most a 2-byte header allows is 65535/);
    assert.equal(reads, 2);
  } finally {
    Buffer.allocUnsafe = saved;
  }
});
