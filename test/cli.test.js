'use strict';
// The vantrel command, run as a child process the way a user runs it.
const { test, describe } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { decode, encode } = require('..');
const { fromJSONText, toJSONText } = require('../lib/cli/json');
const { term, u32, onPath, cli, cliOk: ok } = require('./helpers');
const { spawnSync } = require('node:child_process');
const { erlangOutput } = require('./erlang/corpus');
const { erlangEnv } = require('./erlang/nodes');

const helloPath = path.join(__dirname, '..', 'examples', 'hello.term');

// decode --compact: one line of JSON, returned without its newline.
function decodeJSON(bytes, ...flags) {
  const text = ok(['decode', '--compact', ...flags], bytes).toString();
  assert.match(text, /^[^\n]*\n$/);
  return text.slice(0, -1);
}
const encodeJSON = (text, ...flags) => ok(['encode', ...flags], text);

const negativeZero = term(70, 0x80, 0, 0, 0, 0, 0, 0, 0);

describe('decode', () => {
  test('the shipped example, as JSON, hex and util.inspect', () => {
    const expected = {
      big: { $bigint: '1180591620717411303424' },
      greeting: 'héllo',
      list: [1, 2, 3],
      pid: { node: 'nonode@nohost', id: 9, serial: 0, creation: 0 },
      tuple: ['ok', 1.5],
    };
    const pretty = ok(['decode', helloPath]).toString();
    assert.deepEqual(JSON.parse(pretty), expected);
    assert.match(pretty, /^{\n {2}"big": {"\$bigint": "1180591620717411303424"},\n {2}"greeting"/);
    assert.equal(ok(['decode'], fs.readFileSync(helloPath)).toString(), pretty, 'standard input');

    const hex = fs.readFileSync(helloPath).toString('hex').toUpperCase().replace(/(.{10})/g, '$1 \n\t');
    assert.equal(ok(['decode', '--hex', '-'], hex).toString(), pretty);

    const inspected = ok(['decode', '--inspect', helloPath]).toString();
    assert.match(inspected, /big: 1180591620717411303424n,/);
    assert.match(inspected, /greeting: 'héllo'/);
    assert.match(inspected, /tuple: \[ 'ok', 1\.5 \]/);
  });

  test('JSON forms of what JSON lacks, and the way back', () => {
    const protoKey = JSON.parse('{"__proto__": [-0]}');
    // [term bytes, JSON that decode prints]
    const cases = [
      [encode(2n ** 70n), '{"$bigint":"1180591620717411303424"}'],
      [encode(-(2n ** 64n)), '{"$bigint":"-18446744073709551616"}'],
      [encode(4294967295), '{"$bigint":"4294967295"}'],
      [negativeZero, '{"$float":"-0"}'],
      [encode(NaN), '{"$float":"NaN"}'],
      [encode([Infinity, -Infinity]), '[{"$float":"Infinity"},{"$float":"-Infinity"}]'],
      [encode(0.1), '0.1'],
      [encode(-1e300), '-1e+300'],
      [encode({ $bigint: '1' }), '{"$object":{"$bigint":"1"}}'],
      [encode({ $object: {} }), '{"$object":{"$object":{}}}'],
      [encode({ $: { $float: 1 } }), '{"$object":{"$":{"$object":{"$float":1}}}}'],
      [encode({ $a: 1, $b: 2 }), '{"$a":1,"$b":2}'],
      [encode({ a$: 1 }), '{"a$":1}'],
      [encode(protoKey), '{"__proto__":[0]}'],
      [term(116, u32(1), 109, u32(9), [...Buffer.from('__proto__')], [...negativeZero.subarray(1)]),
        '{"__proto__":{"$float":"-0"}}'],
      [encode({ b: 1, 10: 2, a: [] }), '{"10":2,"b":1,"a":[]}'],
      [encode('line\n"q"\u2028'), '"line\\n\\"q\\"\u2028"'],
    ];
    for (const [bytes, json] of cases) {
      const value = decode(bytes);
      assert.equal(decodeJSON(bytes), json, `decode of ${bytes.toString('hex')}`);
      assert.deepStrictEqual(fromJSONText(json), value, `the value of ${json}`);
      assert.deepEqual(encodeJSON(json), encode(value), `encode of ${json}`);
    }
    const own = fromJSONText('{"__proto__": {"$bigint": "7"}}');
    assert.equal(Object.getPrototypeOf(own), Object.prototype);
    assert.deepEqual(Object.getOwnPropertyDescriptor(own, '__proto__'),
      { value: 7n, writable: true, enumerable: true, configurable: true });
  });

  test('--bigints-as-strings prints big integers as JSON strings', () => {
    assert.equal(decodeJSON(encode([2n ** 64n, 5]), '--bigints-as-strings'), '["18446744073709551616",5]');
  });

  test('values nested far deeper than JSON.stringify goes, both ways', () => {
    const depth = 100000;
    let value = { $bigint: -0 };
    for (let i = 0; i < depth; i++) value = [value];
    const text = `${'['.repeat(depth)}{"$object":{"$bigint":{"$float":"-0"}}}${']'.repeat(depth)}`;
    assert.equal(toJSONText(value, { indent: 0 }), text);
    let read = fromJSONText(text);
    for (let i = 0; i < depth; i++) {
      assert.equal(read.length, 1);
      [read] = read;
    }
    assert.deepStrictEqual(read, { $bigint: -0 });
  });
});

describe('encode', () => {
  test('JSON to the bytes encode writes for the value it stands for', () => {
    const protoKey = JSON.parse('{"__proto__": 1}');
    // [JSON, the value it stands for]
    const cases = [
      ['{"a": [1, "x", true, null], "b": {}}', { a: [1, 'x', true, null], b: {} }],
      ['2147483648', 2147483648],
      ['4294967296', 4294967296],
      ['12345678901234567890', 12345678901234567890],
      ['{"$bigint": "12345678901234567890"}', 12345678901234567890n],
      ['{"$bigint": "-5"}', -5n],
      ['[{"$float": "-0"}, {"$float": "NaN"}, {"$float": "-Infinity"}]', [-0, NaN, -Infinity]],
      ['{"$object": {"$float": "NaN"}}', { $float: 'NaN' }],
      ['{"k": {"$object": {"$object": {"$bigint": "1"}}}}', { k: { $object: 1n } }],
      ['{"__proto__": 1}', protoKey],
      ['\ufeff"bom"', 'bom'],
    ];
    for (const [json, value] of cases) {
      assert.deepEqual(encodeJSON(json), encode(value), json);
    }
  });

  test('--hex and --compress', () => {
    const json = JSON.stringify(Array(50).fill('repeated'));
    const plain = encode(JSON.parse(json));
    assert.equal(encodeJSON(json, '--hex').toString(), `${plain.toString('hex')}\n`);
    const compressed = encodeJSON(json, '--compress');
    assert.deepEqual([...compressed.subarray(0, 2)], [131, 80]);
    assert.ok(compressed.length < plain.length);
    assert.deepEqual(compressed, encode(JSON.parse(json), { compress: true }));
    assert.equal(encodeJSON(json, '--compress', '--hex').toString(), `${compressed.toString('hex')}\n`);
  });

  test('a file argument, and a pipe from decode back to encode', () => {
    const bytes = fs.readFileSync(helloPath);
    const json = ok(['decode', helloPath]);
    const again = encodeJSON(json);
    assert.deepEqual(again, encode(decode(bytes)));
    assert.deepEqual(decode(again), decode(bytes));
  });
});

describe('--erlang: terms in Erlang syntax', () => {
  test('decode prints the term on one line, from a file or hex; encode reads it back', () => {
    const shown = ok(['decode', '--erlang', helloPath]).toString();
    assert.equal(shown, '#{big => 1180591620717411303424,greeting => <<"héllo"/utf8>>,list => [1,2,3],'
      + 'pid => <0.9.0>,tuple => {ok,1.5}}\n');
    const hex = fs.readFileSync(helloPath).toString('hex').replace(/(.{16})/g, '$1\n');
    assert.equal(ok(['decode', '--erlang', '--hex'], hex).toString(), shown);

    // The pid has no literal: the rest of the term makes the trip.
    const term = shown.replace(',pid => <0.9.0>', '');
    const bytes = ok(['encode', '--erlang'], term);
    assert.equal(ok(['decode', '--erlang'], bytes).toString(), term);
    assert.equal(ok(['encode', '--erlang', '--hex'], term).toString(), `${bytes.toString('hex')}\n`);
    const compressed = ok(['encode', '--erlang', '--compress'], term);
    assert.deepEqual([...compressed.subarray(0, 2)], [131, 80]);
    assert.deepEqual(decode(compressed, { exact: true }), decode(bytes, { exact: true }));
  });

  test('encode reads the exact mapping\'s values from the text, a byte-order mark and a final dot aside', () => {
    const { atom, tuple, Float, BitString, ImproperList } = require('..');
    const text = '\ufeff{ok, [1, 2.0 | x], <<"é"/utf8, 1:3>>, "ab", #{k => -0.0}, 123456789012345678901}.\n';
    assert.deepEqual(ok(['encode', '--erlang'], text), encode(tuple(atom('ok'),
      new ImproperList([1, new Float(2)], atom('x')), new BitString(Buffer.from([0xc3, 0xa9, 0x20]), 19),
      [97, 98], new Map([[atom('k'), new Float(-0)]]), 123456789012345678901n), { exact: true }));
  });

  test('encode writes a term of any depth from the text (the exact mapping has no nesting limit)', () => {
    const depth = 100000;
    assert.deepEqual(ok(['encode', '--erlang'], `${'['.repeat(depth)}${']'.repeat(depth)}`),
      term(Array(depth - 1).fill([108, 0, 0, 0, 1]), 108, u32(0), 106, Array(depth - 1).fill(106)));
  });
});

describe('failures: one line on stderr, no stack, non-zero status', () => {
  const deepJSON = `${'['.repeat(100000)}${']'.repeat(100000)}`;
  // [arguments, standard input, the line printed, exit status]
  const cases = [
    [['decode', 'no/such.term'], '', /^vantrel: decode: cannot read no\/such\.term: ENOENT: /, 1],
    [['decode', __dirname], '', /^vantrel: decode: cannot read .*: EISDIR: /, 1],
    [['decode'], '', /^vantrel: decode: Buffer is empty$/, 1],
    [['decode'], Buffer.from([131, 97]), /^vantrel: decode: BufferSizeMismatch$/, 1],
    [['decode'], Buffer.from([131, 97, 1, 2]), /^vantrel: decode: BufferSizeMismatch: Items leftover\.$/, 1],
    [['decode'], Buffer.from([130, 97, 1]), /^vantrel: decode: WrongFormatVersion$/, 1],
    [['decode', '--hex'], '83 61 0', /^vantrel: decode: bad hex: odd number of digits \(5\)$/, 1],
    [['decode', '--hex'], '83 6g 01', /^vantrel: decode: bad hex: "g" is not a hex digit \(digit 4\)$/, 1],
    [['encode'], '{"a": ', /^vantrel: encode: bad JSON: .*JSON/, 1],
    [['encode'], '', /^vantrel: encode: bad JSON: Unexpected end of JSON input$/, 1],
    [['encode'], '{"a":\n\n{"b": nope}}', /^vantrel: encode: bad JSON: .*nope/, 1],
    [['encode'], Buffer.from([0x22, 0xff, 0x22]), /^vantrel: encode: bad JSON: the input is not UTF-8 text$/, 1],
    [['encode'], '{"a": [0, {"$bigint": 12}]}',
      /^vantrel: encode: bad JSON: at \$\.a\[1\]: \{"\$bigint": \.\.\.\} needs a string of decimal digits, got 12$/, 1],
    [['encode'], '[{"$bigint": "1.5"}]', /^vantrel: encode: bad JSON: at \$\[0\]: .*got "1\.5"$/, 1],
    [['encode'], '{"x y": {"$float": "1.5"}}',
      /^vantrel: encode: bad JSON: at \$\["x y"\]: \{"\$float": \.\.\.\} needs "-0", "NaN", "Infinity" or "-Infinity", got "1\.5"$/, 1],
    [['encode'], '{"$object": [1]}', /^vantrel: encode: bad JSON: at \$: \{"\$object": \.\.\.\} needs an object, got \[1\]$/, 1],
    [['encode'], '{"$set": 1}', /^vantrel: encode: bad JSON: at \$: unknown tag "\$set" /, 1],
    [['encode'], deepJSON, /^vantrel: encode: Reached nesting limit$/, 1],
    [['encode', '--erlang'], '{ok, [1,\n 2 3]}',
      /^vantrel: encode: bad Erlang term: at line 2, column 4: expected ',', '\|' or '\]', got the integer 3$/, 1],
    [['encode', '--erlang'], '', /^vantrel: encode: bad Erlang term: at line 1, column 1: expected a term, got end of input$/, 1],
    [['encode', '--erlang'], '<0.9.0>', /^vantrel: encode: bad Erlang term: at line 1, column 1: expected a term, got '<'$/, 1],
    [['encode', '--erlang'], Buffer.from([0x27, 0xff, 0x27]), /^vantrel: encode: bad Erlang term: the input is not UTF-8 text$/, 1],
    [['decode', '--erlang'], encode([1, NaN]),
      /^vantrel: decode: the float NaN has no Erlang form \(Erlang has no infinite or NaN floats\)$/, 1],
    [['decode', '--erlang', '--inspect'], '', /^vantrel: decode: --erlang and --inspect do not go together/, 2],
    [['decode', '--compact', '--erlang'], '', /^vantrel: decode: --erlang and --compact do not go together/, 2],
    [['decode', '--erlang', '--bigints-as-strings'], '', /^vantrel: decode: --erlang and --bigints-as-strings /, 2],
    [[], '', /^vantrel: no command \(see vantrel --help\)$/, 2],
    [['frob'], '', /^vantrel: unknown command "frob"/, 2],
    [['decode', '--compress'], '', /^vantrel: decode: unknown option --compress \(see vantrel --help\)$/, 2],
    [['encode', '--inspect'], '', /^vantrel: encode: unknown option --inspect/, 2],
    [['encode', '--inspect=2'], '', /^vantrel: encode: unknown option --inspect \(see vantrel --help\)$/, 2],
    [['decode', '-hq'], '', /^vantrel: decode: unknown option -q \(see vantrel --help\)$/, 2],
    [['decode', 'a', 'b'], '', /^vantrel: decode: one FILE at most, got 2/, 2],
  ];
  for (const [args, input, line, status] of cases) {
    test(`${args.join(' ') || '(no arguments)'} <<< ${String(input).slice(0, 24)}`, () => {
      const result = cli(args, input);
      assert.equal(result.status, status, result.stderr);
      assert.equal(result.stdout.length, 0, 'nothing on standard output');
      assert.match(result.stderr, /^[^\n]*\n$/, 'exactly one line');
      assert.match(result.stderr.slice(0, -1), line);
      assert.doesNotMatch(result.stderr, /\bat .*:\d+/, 'no stack frame');
    });
  }
});

test('--help, decode --help and --version', () => {
  const help = ok(['--help']).toString();
  for (const text of ['vantrel decode [FILE]', 'vantrel encode [FILE]', '--bigints-as-strings',
    '--compress', '{"$bigint": "123"}', '{"$object": {...}}', '--erlang', '~0tp', 'cannot read back']) {
    assert.ok(help.includes(text), text);
  }
  assert.equal(ok(['decode', '--help']).toString(), help);
  assert.equal(ok(['--version']).toString(), `${require('../package.json').version}\n`);
});

// ------------------------------------------------- Erlang's terms, through JSON


// The value decode gives for the term encode writes for `value`: the same,
// but for the numbers the encode table writes otherwise (-0 as the integer
// 0, whole numbers from 2^31 to 2^32 - 1 as big integers).
function asEncodeWrites(value) {
  if (typeof value === 'number') {
    if (Object.is(value, -0)) return 0;
    return Number.isInteger(value) && value >= 2 ** 31 && value < 2 ** 32 ? BigInt(value) : value;
  }
  if (value === null || typeof value !== 'object') return value;
  if (Array.isArray(value)) return value.map(asEncodeWrites);
  const out = {};
  for (const key of Object.keys(value)) {
    Object.defineProperty(out, key,
      { value: asEncodeWrites(value[key]), writable: true, enumerable: true, configurable: true });
  }
  return out;
}

function assertSameKeyOrder(actual, expected, where = '$') {
  if (expected === null || typeof expected !== 'object') return;
  assert.deepEqual(Object.keys(actual), Object.keys(expected), `keys of ${where}`);
  for (const key of Object.keys(expected)) assertSameKeyOrder(actual[key], expected[key], `${where}.${key}`);
}

const missing = ['escript'].filter((name) => !onPath(name));
const skip = missing.length > 0
  && 'escript not on PATH: needs erlang-base (apt-get install erlang-base)';

if (skip && process.env.CI === 'true') {
  test('Erlang/OTP is installed (CI must run the round trip of its terms)', () => assert.fail(skip));
} else {
  test('terms written by Erlang: decode -> JSON -> encode -> decode', { skip }, () => {
    // Made once per run (test/erlang/corpus.js), without the sanitizer runtime.
    const result = erlangOutput('produce.escript');
    assert.equal(result.status, 0, result.stderr);
    // Every encoding of every case Erlang wrote, as the items of one list.
    const items = result.stdout.split('\n').filter(Boolean).map((line) => JSON.parse(line))
      .filter((c) => !c.error)
      .flatMap((c) => c.enc.map(([, hex]) => Buffer.from(hex, 'hex').subarray(1)));
    assert.ok(items.length > 1000, `${items.length} terms`);
    const bytes = Buffer.concat([term(108, u32(items.length)), ...items, Buffer.from([106])]);
    const direct = decode(bytes);

    const json = decodeJSON(bytes);
    const read = fromJSONText(json);
    assert.deepStrictEqual(read, direct, 'the JSON holds the decoded value exactly');
    assertSameKeyOrder(read, direct);
    assert.ok(json.includes('{"$float":"-0"}') && json.includes('{"$bigint":"'), 'forms exercised');

    const encoded = encodeJSON(json);
    assert.deepEqual(encoded, encode(direct), 'encode writes what the library writes');
    const again = decode(encoded);
    assert.deepStrictEqual(again, asEncodeWrites(direct));
    assertSameKeyOrder(again, direct);

    const asStrings = fromJSONText(decodeJSON(bytes, '--bigints-as-strings'));
    assert.deepStrictEqual(asStrings, decode(bytes, { bigintsAsStrings: true }));
  });

  test('terms written by Erlang: decode --exact -> JSON -> encode --exact gives Erlang the same terms', { skip }, () => {
    // Every kind of term the exact mapping reads, as the items of one list.
    const escript = path.join(__dirname, 'erlang', 'exact.escript');
    const kinds = spawnSync('escript', [escript, 'produce'], { encoding: 'utf8', env: erlangEnv(), maxBuffer: 1 << 28 });
    assert.equal(kinds.status, 0, kinds.stderr);
    const items = kinds.stdout.trim().split('\n').map((line) => Buffer.from(line.split(' ')[2], 'base64'))
      .filter((b) => b[1] !== 80).map((b) => b.subarray(1));
    const bytes = Buffer.concat([term(108, u32(items.length)), ...items, Buffer.from([106])]);
    const json = decodeJSON(bytes, '--exact');
    for (const form of ['$atom', '$tuple', '$binary', '$bits', '$float', '$improper', '$map', '$pid', '$port', '$ref',
      '$fun', '$localfun', '$bigint']) {
      assert.ok(json.includes(`{"${form}":`), `${form} exercised`);
    }
    const written = encodeJSON(json, '--exact');
    // Erlang is the judge: binary_to_term of both, =:=.
    const dir = fs.mkdtempSync(path.join(require('node:os').tmpdir(), 'vantrel-cli-exact-'));
    try {
      const file = path.join(dir, 'pair');
      fs.writeFileSync(file, `all ${bytes.toString('base64')} ${written.toString('base64')}\n`);
      const check = spawnSync('escript', [escript, 'check', file],
        { encoding: 'utf8', env: erlangEnv() });
      assert.equal(check.stdout.trim(), 'checked 1', check.stderr);
    } finally {
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });
}

describe('the command line at a terminal, and format and parse', () => {
  test('format and parse are decode --erlang and encode --erlang', () => {
    const bytes = encode([1, 'x'], { exact: true });
    assert.equal(ok(['format'], bytes).toString(), ok(['decode', '--erlang'], bytes).toString());
    assert.equal(ok(['format', '--hex'], bytes.toString('hex')).toString(), '[1,<<"x">>]\n');
    assert.deepEqual(ok(['parse'], '{ok, "hi"}.'), ok(['encode', '--erlang'], '{ok, "hi"}.'));
    assert.equal(ok(['parse', '--hex'], '{ok, 1}').toString(), '83680277026f6b6101\n');
    assert.equal(decode(ok(['parse', '--compress'], '[1,2,3]'), { exact: true }).length, 3);
    const refused = cli(['format', '--erlang'], bytes);
    assert.equal(refused.status, 2);
    assert.match(refused.stderr, /unknown option --erlang/);
  });

  // A terminal is made with script(1), which runs the command under a
  // pseudo-terminal and passes its exit status on (-e).
  test('a hint when standard input is a terminal; no term bytes written to one', { skip: !onPath('script') && 'script(1) not on PATH' }, () => {
    const bin = path.join(__dirname, '..', 'bin', 'vantrel.js');
    const underTerminal = (command) => spawnSyncFor('script', ['-qec', command, '/dev/null']);
    const bytes = underTerminal(`${JSON.stringify(process.execPath)} ${bin} encode /dev/null`);
    assert.equal(bytes.status, 2);
    assert.match(bytes.stdout, /the term is bytes, and standard output is a terminal: add --hex, or redirect it/);
    const hex = underTerminal(`echo 1 | ${JSON.stringify(process.execPath)} ${bin} encode --hex`);
    assert.equal(hex.status, 0);
    assert.match(hex.stdout, /836101/);
    const waiting = underTerminal(`${JSON.stringify(process.execPath)} ${bin} decode < /dev/tty`);
    assert.match(waiting.stdout, /reading standard input from the terminal; end it with Ctrl-D/);
    const piped = cli(['decode'], encode(1));
    assert.equal(piped.stderr, '', 'no hint when the input is not a terminal');
  });
});

// (script, the shell and the command it runs go without a sanitizer
// runtime preloaded, as every other program of the tests but node does:
// they load the plain build)
function spawnSyncFor(command, args) {
  const { spawnSync } = require('node:child_process');
  const env = { ...process.env };
  delete env.LD_PRELOAD;
  delete env.VANTREL_LIBRARY;
  const result = spawnSync(command, args, { encoding: 'utf8', input: '', timeout: 20_000, env });
  return { status: result.status, stdout: result.stdout.replace(/\r/g, '') };
}
