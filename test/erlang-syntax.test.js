'use strict';
// Terms in Erlang's own syntax: vantrel/erlang, and the command's --erlang
// both ways, checked against Erlang/OTP's printer and reader when Erlang is
// installed.
const { test, describe } = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const {
  decode, encode, atom, tuple, Pid, Port, Reference, ExportFun, LocalFun, BitString, ImproperList, Float,
} = require('..');
const { toErlangText, fromErlangText } = require('../lib/erlang/text');
const { term, u32, onPath, cli, cliOk: ok } = require('./helpers');

const exact = { exact: true };
// The text of a term as decode gives it.
const printed = (bytes) => toErlangText(decode(bytes, exact));
// The term a text stands for, in its canonical text.
const reread = (text) => printed(encode(fromErlangText(text), exact));

const node = atom('nonode@nohost');
const remote = atom('foo@bar');

// [value, its text]: each kind of term, and the cases where the text is
// not ~p's (maybe and else quoted, funs named by reserved words or by
// non-ASCII atoms quoted as atoms are), which Erlang reads back below.
const printCases = [
  [0, '0'], [-17, '-17'], [2n ** 70n, '1180591620717411303424'], [-(2n ** 64n), '-18446744073709551616'],
  [1.5, '1.5'], [new Float(10), '10.0'], [new Float(-0), '-0.0'], [new Float(0), '0.0'],
  [new Float(1000), '1.0e3'], [new Float(100), '100.0'], [new Float(1.5e300), '1.5e300'], [2 ** 53 - 1, '9007199254740991'], [2 ** 53, '9007199254740992'], [-0, '-0.0'], [1e-5, '1.0e-5'],
  [0.0001, '0.0001'], [new Float(2 ** 53), '9.007199254740992e15'],
  [new Float(2 ** 53 - 1), '9007199254740991.0'], [5e-324, '5.0e-324'], [-0.1, '-0.1'],
  [true, 'true'], [null, 'nil'], [atom('ok'), 'ok'], [atom(''), "''"], [atom('Ok'), "'Ok'"],
  [atom('_x'), "'_x'"], [atom('a@b_9'), 'a@b_9'], [atom('a b'), "'a b'"], [atom('end'), "'end'"],
  [atom('maybe'), "'maybe'"], [atom('else'), "'else'"], [atom('é'), 'é'], [atom('Ωx'), "'Ωx'"],
  [atom("it's\\\n\x7f\x80\x01"), "'it\\'s\\\\\\n\\d\\200\\001'"],
  [[104, 105], '"hi"'], [[], '[]'], [[104, 0], '[104,0]'], [[0x3a9, 10, 27, 34], '"Ω\\n\\e\\""'],
  [[127], '[127]'], [[0xfffe], '[65534]'], [[0x10ffff], '"\u{10ffff}"'],
  [Buffer.from('abc'), '<<"abc">>'], [Buffer.from('héllo'), '<<"héllo"/utf8>>'],
  [Buffer.from([104, 233]), '<<"hé">>'], [Buffer.from([1, 2, 3]), '<<1,2,3>>'],
  [Buffer.from([0xef, 0xbf, 0xbe]), '<<239,191,190>>'], [Buffer.alloc(0), '<<>>'],
  [Buffer.from('\ufeffa'), '<<"\ufeffa"/utf8>>'],
  [new BitString(Buffer.from([1, 0x40]), 11), '<<1,2:3>>'], [new BitString(Buffer.from([0x80]), 1), '<<1:1>>'],
  [new BitString(Buffer.from('ab'), 16), '<<"ab">>'],
  [tuple(), '{}'], [tuple(atom('ok'), [1, new Float(2)]), '{ok,[1,2.0]}'],
  [new ImproperList([97, 98], atom('c')), '[97,98|c]'], [new ImproperList([1], tuple()), '[1|{}]'],
  [{ b: 1, a: [] }, '#{a => [],b => 1}'], [new Map(), '#{}'],
  [new Map([[atom('a'), 1], ['k', 2], [new Float(1), 3], [1, 4], [Buffer.from([255]), 5], [tuple(), 6], [[], 7]]),
    '#{1 => 4,1.0 => 3,a => 1,{} => 6,[] => 7,<<"k">> => 2,<<"ÿ">> => 5}'],
  [new ExportFun(atom('lists'), atom('map'), 2), 'fun lists:map/2'],
  [new ExportFun(atom('fun'), atom('end'), 3), "fun 'fun':'end'/3"],
  [new ExportFun(atom('é'), atom('Ω'), 1), "fun é:'Ω'/1"],
];

// Pids, ports, references and local funs: ~p's forms, which no reader takes.
const identifierCases = [
  [new Pid(node, 9, 0, 0), '<0.9.0>'], [new Pid(remote, 7, 3, 5), '<0.7.3>'],
  [new Port(node, 3, 0), '#Port<0.3>'], [new Port(remote, 2n ** 60n, 1), '#Port<0.1152921504606846976>'],
  [new Reference(node, 0, [5]), '#Ref<0.0.0.5>'], [new Reference(node, 0, [1, 2, 3]), '#Ref<0.3.2.1>'],
  [new Reference(remote, 1, [1, 2, 3, 4, 5]), '#Ref<0.5.4.3.2.1>'],
  [new LocalFun({ module: atom('m'), arity: 1, uniq: Buffer.alloc(16), index: 4, oldIndex: 4, oldUniq: 123,
    pid: new Pid(node, 1, 0, 0), free: [1] }), '#Fun<m.4.123>'],
];

describe('printing terms in Erlang syntax', () => {
  test('each kind of term, as ~p prints it on one line, and read back', () => {
    for (const [value, text] of [...printCases, ...identifierCases]) {
      assert.equal(toErlangText(value), text, text);
      assert.equal(printed(encode(value, exact)), text, `${text} through the bytes`);
    }
    // One text for each term, so the same text is the same term.
    for (const [, text] of printCases) assert.equal(reread(text), text, `${text} read back`);
  });

  test('map keys in the order Erlang sorts them: integers before floats, at any depth', () => {
    const keys = [tuple(new Float(0.5)), tuple(2), tuple(1), [new Float(1), atom('x')], [1, atom('x')],
      new ImproperList([atom('a')], atom('b')), [atom('a')], Buffer.from('b'), new BitString(Buffer.from([0x80]), 1),
      Buffer.from('ab'), new Map([[atom('a'), 1]]), new Map(), new Map([[atom('a'), 0]])];
    const map = new Map(keys.map((k, i) => [k, i]));
    assert.equal(toErlangText(map), '#{{1} => 2,{2} => 1,{0.5} => 0,#{} => 11,#{a => 0} => 12,#{a => 1} => 10,'
      + '[1,x] => 4,[1.0,x] => 3,[a|b] => 5,[a] => 6,<<"ab">> => 9,<<"b">> => 7,<<1:1>> => 8}');
  });

  test('a term nested as deep as the default mapping goes', () => {
    // (the exact decode goes deeper: its frames are on the heap)
    const depth = 9999;
    const bytes = term(Array(depth).fill([108, u32(1)]), 106, Array(depth).fill(106));
    const text = `${'['.repeat(depth)}[]${']'.repeat(depth)}`;
    assert.equal(printed(bytes), text);
    assert.equal(toErlangText(fromErlangText(text)), text);
  });
});

// [text, the canonical text of the term it stands for]
const readCases = [
  ['16#FF', '255'], ['-16#ff', '-255'], ['36#Zz', '1295'], ['2#1_0', '2'], ['1_000', '1000'], ['007', '7'],
  ['+5', '5'], ['- 5', '-5'], ['$a', '97'], ['-$a', '-97'], ['$\\n', '10'], ['$\\x{3A9}', '937'],
  ['$\\^A', '1'], ['$\\101', '65'], ['$\\s', '32'], ['$ ', '32'], ['$é', '233'],
  ['1.5', '1.5'], ['2.0E+3', '2.0e3'], ['1_0.2_5', '10.25'], ['1.0e1_0', '1.0e10'], ['0.1e-2', '0.001'],
  ['1.0e-400', '0.0'], ['-0.0', '-0.0'], ['-12345678901234567890123', '-12345678901234567890123'],
  ["'hello'", 'hello'], ["'\\x41\\x{42}\\z'", "'ABz'"], ["'a\\\nb'", "'a\\nb'"], ["'\\^a\\d\\e'", "'\\001\\d\\e'"],
  ["'\\''", "'\\''"], ['maybe', "'maybe'"], ['é', 'é'], ["'Ω'", "'Ω'"], ['true', 'true'], ['nil', 'nil'],
  ['"a" "b"\n"c"', '"abc"'], ['"\\x{3A9}x"', '"Ωx"'], ['"\\1234"', '"S4"'], ['""', '[]'], ['[$a, $b]', '"ab"'],
  ['"a\\0b"', '[97,0,98]'], ['"% kept"', '"% kept"'],
  ['<<"é"/utf8>>', '<<"é"/utf8>>'], ['<<"é">>', '<<"é">>'], ['<<"Ω">>', '<<"©">>'], ['<<1:3>>', '<<1:3>>'],
  ['<<-1:8>>', '<<"ÿ">>'], ['<<300>>', '<<",">>'], ['<<1.5/float>>', '<<63,248,0,0,0,0,0,0>>'],
  ['<<1.5:32/float>>', '<<63,192,0,0>>'], ['<<1.0e300:32/float>>', '<<127,128,0,0>>'],
  ['<<-7.0e4:16/float>>', '<<252,0>>'], ['<<65519.0:16/float>>', '<<"{ÿ">>'], ['<<1.0e-7:16/float>>', '<<0,2>>'],
  ['<<2.9e-8:16/float>>', '<<0,0>>'], ['<<3.0e-8:16/float>>', '<<0,1>>'], ['<<8.940696716308594e-8:16/float>>', '<<0,2>>'],
  ['<<1.00048828125:16/float>>', '<<60,0>>'], ['<<-1.5:16/float-little>>', '<<0,190>>'], ['<<$a/float>>', '<<64,88,64,0,0,0,0,0>>'],
  ['<<1:16/little>>', '<<1,0>>'], ['<<1:16/big-signed-integer-unit:1>>', '<<0,1>>'], ['<<"a" "b">>', '<<"ab">>'],
  ['<<"ab":16>>', '<<0,97,0,98>>'], ['<<1:3/unit:8>>', '<<0,0,1>>'], ['<<5:2/unit:1>>', '<<1:2>>'],
  ['<<"Ω"/utf16-little>>', '<<169,3>>'], ['<<"\\x{1F600}"/utf16>>', '<<216,61,222,0>>'],
  ['<<"ab"/utf32>>', '<<0,0,0,97,0,0,0,98>>'], ['<<16#10FFFF/utf8>>', '<<"\u{10ffff}"/utf8>>'],
  ['<<1:9/little>>', '<<1,0:1>>'], ['<<259:12/little>>', '<<3,1:4>>'], ['<<-1:3/signed>>', '<<7:3>>'],
  ['<<"x":4>>', '<<8:4>>'], ['<<1:3, 1:5>>', '<<"!">>'], ['<< >>', '<<>>'], ['<<"">>', '<<>>'], ['<<1:0>>', '<<>>'],
  ['[1|[2]]', '[1,2]'], ['[$a|"bc"]', '"abc"'], ['[a|[b|c]]', '[a,b|c]'], ['[[]|[]]', '[[]]'], ['[a|{}]', '[a|{}]'],
  ['{ a , b }', '{a,b}'], ['#{a => 1, a => 2}', '#{a => 2}'], ['#{<<"k">> => 1, <<"k">> => 2}', '#{<<"k">> => 2}'],
  ['#{1 => 2, 1.0 => 3}', '#{1 => 2,1.0 => 3}'], ['#{b => 1, a => 2}', '#{a => 2,b => 1}'],
  ['fun lists:map/2', 'fun lists:map/2'], ["fun 'a b':'c d'/0", "fun 'a b':'c d'/0"],
  ["fun erlang:'+'/2", "fun erlang:'+'/2"],
  ['{ok, % a comment\n 1}.', '{ok,1}'], ['x .', 'x'], ['x.\n', 'x'], ['x. % done', 'x'],
];


// [text, the message]: texts that are no term, which Erlang refuses too.
const refusedCases = [
  ['', 'at line 1, column 1: expected a term, got end of input'],
  ['{a,', 'at line 1, column 4: expected a term, got end of input'],
  ['{a b}', "at line 1, column 4: expected ',' or '}', got the atom b"],
  ['[a b]', "at line 1, column 4: expected ',', '|' or ']', got the atom b"],
  ['[1|2|3]', "at line 1, column 5: expected ']', got '|'"],
  ['{a,\n  b c}', "at line 2, column 5: expected ',' or '}', got the atom c"],
  ['#{a := 1}', "at line 1, column 5: expected '=>', got ':=' (':=' updates a map; a term has '=>')"],
  ['#{a}', "at line 1, column 4: expected '=>', got '}'"],
  ['#[a]', "at line 1, column 2: expected '{' after '#', got '['"],
  ['X', 'at line 1, column 1: expected a term, got the variable X (a variable is no term)'],
  ['[_]', 'at line 1, column 2: expected a term, got the variable _ (a variable is no term)'],
  ['and', 'at line 1, column 1: expected a term, got the reserved word and'],
  ['{a}b', 'at line 1, column 4: expected the end of the term, got the atom b'],
  ['1 2', 'at line 1, column 3: expected the end of the term, got the integer 2'],
  ['a.b', "at line 1, column 2: expected the end of the term, got '.'"],
  ['1.e3', "at line 1, column 2: expected the end of the term, got '.'"],
  ['1e3', 'at line 1, column 2: expected the end of the term, got the atom e3'],
  ['x. y', 'at line 1, column 4: expected the end of the term, got the atom y'],
  ['"abc', 'at line 1, column 1: unterminated string'],
  ["{'abc}", 'at line 1, column 2: unterminated atom'],
  ['$', 'at line 1, column 1: unterminated character'],
  ['"\\x{D800}"', 'at line 1, column 2: illegal character in string'],
  ['"\\x{110000}"', 'at line 1, column 2: illegal character in string'],
  ['"\ufffe"', 'at line 1, column 2: illegal character in string'],
  ['"\\x4"', 'at line 1, column 2: bad escape: \\x takes two hex digits or {...}'],
  ["'\\x{4 }'", 'at line 1, column 2: bad escape: \\x{...} holds hex digits'],
  ['1.0e400', 'at line 1, column 1: the float 1.0e400 is out of range'],
  ['37#1', 'at line 1, column 1: 37# is no base (bases are 2 to 36)'],
  ['16#g', 'at line 1, column 4: expected a digit of base 16'],
  ['- -5', "at line 1, column 3: expected a number after '-', got '-'"],
  ['-a', "at line 1, column 2: expected a number after '-', got the atom a"],
  ['Ω', 'at line 1, column 1: unexpected character "Ω"'],
  ['=', "at line 1, column 1: expected a term, got '='"],
  [`'${'a'.repeat(256)}'`, 'at line 1, column 1: an atom has at most 255 characters'],
  ['<<1.5>>', 'at line 1, column 3: a float needs the segment type float'],
  ['<<1/unit:8>>', 'at line 1, column 3: a unit needs a size'],
  ['<<1:8/utf8>>', 'at line 1, column 3: a utf8 segment takes no size or unit'],
  ['<<-1/utf8>>', 'at line 1, column 3: a utf8 segment needs a character code'],
  ['<<16#D800/utf8>>', 'at line 1, column 3: a utf8 segment needs a character code'],
  ['<<1/big-little>>', 'at line 1, column 9: big and little in one segment'],
  ['<<1/integer-float>>', 'at line 1, column 13: integer and float in one segment'],
  ['<<"abc"/binary>>', 'at line 1, column 3: a binary segment needs a binary value, which a literal cannot give'],
  ['<<1:3/bits>>', 'at line 1, column 3: a bitstring segment needs a binary value, which a literal cannot give'],
  ['<<1:8/float>>', 'at line 1, column 3: a float segment has 16, 32 or 64 bits, not 8'],
  ['<<1/unit:257>>', 'at line 1, column 10: expected a unit from 1 to 256, got the integer 257'],
  ['<<1/foo>>', 'at line 1, column 5: expected a type specifier, got the atom foo'],
  ['<<a>>', 'at line 1, column 3: expected a number, character or string in a binary segment, got the atom a'],
  ['<<1,>>', "at line 1, column 5: expected a number, character or string in a binary segment, got '>>'"],
  ['<<1 2>>', "at line 1, column 5: expected ',' or '>>', got the integer 2"],
  ['fun lists:map/-1', "at line 1, column 15: expected an arity from 0 to 255, got '-'"],
  ['fun lists:map/256', 'at line 1, column 15: expected an arity from 0 to 255, got the integer 256'],
  ['fun M:f/1', 'at line 1, column 5: expected a module name (an atom), got the variable M (a variable is no term)'],
  ['fun m/1', "at line 1, column 6: expected ':', got '/'"],
];

describe('reading terms in Erlang syntax', () => {
  test('numbers, atoms, strings, binaries and containers, to the term they write', () => {
    for (const [text, canonical] of readCases) assert.equal(reread(text), canonical, text);
  });

  test('a text that is no term: the position, and what was expected', () => {
    for (const [text, message] of refusedCases) {
      assert.throws(() => fromErlangText(text), { message }, JSON.stringify(text));
    }
  });
});

// ------------------------------------------------------------ against Erlang

// Erlang runs without the sanitizer runtime scripts/test-asan.js preloads
// into every process: it is the peer here, not the code under test.
const withoutSanitizer = Object.fromEntries(Object.entries(process.env).filter(([name]) =>
  !/^(LD_PRELOAD|ASAN_OPTIONS|LSAN_OPTIONS|UBSAN_OPTIONS)$/.test(name)));
const script = path.join(__dirname, 'erlang', 'syntax.escript');

function escript(args) {
  const result = spawnSync('escript', [script, ...args],
    { encoding: 'utf8', maxBuffer: 1 << 28, env: withoutSanitizer });
  assert.equal(result.status, 0, result.stderr);
  return result.stdout;
}

const fromHex = (hex) => Buffer.from(hex, 'hex');

// The terms Erlang made, each with how Erlang prints it.
function corpus() {
  return escript(['corpus']).split('\n').filter(Boolean).map((line) => {
    const [group, flags, termHex, ...texts] = line.split(' ');
    const [oneLine, pretty, latin1, plain] = texts.map((hex) => fromHex(hex).toString('utf8'));
    return { group, readable: flags.includes('r'), ordered: flags.includes('o'), bytes: fromHex(termHex),
      oneLine, pretty, latin1, plain };
  });
}

// Erlang's verdict on each [term bytes, kind, payload]: the lines that fail.
function erlangChecks(checks) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vantrel-erlang-'));
  try {
    const file = path.join(dir, 'checks');
    fs.writeFileSync(file, checks.map(([bytes, kind, payload], i) =>
      `${i} ${bytes.toString('hex') || '00'} ${kind} ${Buffer.from(payload).toString('hex') || '00'}\n`).join(''));
    const out = escript(['check', file]).split('\n').filter(Boolean);
    assert.equal(out.pop(), `checked ${checks.length}`);
    return out;
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

const skip = !onPath('escript') && 'escript not on PATH: needs erlang-base (apt-get install erlang-base)';

if (skip && process.env.CI === 'true') {
  test('Erlang/OTP is installed (CI must check the Erlang syntax against it)', () => assert.fail(skip));
} else {
  describe('against Erlang/OTP', { skip }, () => {
    let terms;
    const theCorpus = () => (terms ??= corpus());

    test('decode --erlang prints each term Erlang makes as Erlang prints it (~0tp)', (t) => {
      const all = theCorpus();
      const compared = all.filter((c) => c.ordered);
      const differ = compared.filter((c) => printed(c.bytes) !== c.oneLine)
        .map((c) => `${c.group}: erl ${c.oneLine.slice(0, 200)}\n   vantrel ${printed(c.bytes).slice(0, 200)}`);
      assert.deepEqual(differ.slice(0, 10), [], `${differ.length} of ${compared.length} differ`);
      assert.ok(compared.some((c) => !c.readable), 'identifiers compared');
      assert.ok(all.length > 3000, `${all.length} terms`);
      t.diagnostic(`${compared.length} of ${all.length} terms printed as ~0tp prints them, in `
        + `${new Set(compared.map((c) => c.group)).size} groups`);
    });

    test('Erlang reads what decode --erlang prints; encode --erlang reads what Erlang prints', (t) => {
      const readable = theCorpus().filter((c) => c.readable);
      const checks = [];
      for (const c of readable) {
        const text = printed(c.bytes);
        checks.push([c.bytes, 'text', text]);
        for (const form of [text, c.oneLine, c.pretty, c.latin1, c.plain]) {
          checks.push([c.bytes, 'bytes', encode(fromErlangText(form), exact)]);
        }
      }
      // The command, both ways, on all of them at once.
      const list = Buffer.concat([term(108, u32(readable.length)), ...readable.map((c) => c.bytes.subarray(1)),
        Buffer.from([106])]);
      const shown = ok(['decode', '--erlang'], list).toString();
      assert.equal(shown, `[${readable.map((c) => printed(c.bytes)).join(',')}]\n`);
      checks.push([list, 'text', shown]);
      checks.push([list, 'bytes', ok(['encode', '--erlang'], shown)]);
      const erlangText = `[${readable.map((c) => c.pretty).join(',\n')}].\n`;
      checks.push([list, 'bytes', ok(['encode', '--erlang', '--compress'], erlangText)]);
      // The texts above, which this test file reads and prints on its own.
      for (const [value, text] of printCases) checks.push([encode(value, exact), 'text', text]);
      for (const [text, canonical] of readCases) {
        const bytes = encode(fromErlangText(text), exact);
        checks.push([bytes, 'text', text], [bytes, 'text', canonical]);
      }
      for (const [text] of refusedCases) checks.push([Buffer.alloc(0), 'refused', text]);

      const failures = erlangChecks(checks);
      assert.deepEqual(failures.slice(0, 10), [], `${failures.length} of ${checks.length} checks fail`);
      t.diagnostic(`${readable.length} terms Erlang wrote, read back both ways: ${checks.length} checks`);
    });
  });
}
