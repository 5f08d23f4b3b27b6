'use strict';
// The command line on inputs built to hurt it: what an Erlang text may make
// is bounded and refused before it is made, reading and printing stay near
// linear in the input, and output of any size is streamed.
const { test, describe, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawn, spawnSync } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { decode, encode, atom, ImproperList } = require('..');
const { fromErlangText, toErlangText, LIMITS } = require('../lib/erlang/text');
const { jsonChunks } = require('../lib/cli/json');
const { term, u32 } = require('./helpers');

const exact = { exact: true };
const MB = 1 << 20;
const vantrel = path.join(__dirname, '..', 'bin', 'vantrel.js');

// The command, run with a hook that writes its peak resident size to a
// file: the kernel's VmHWM, which (unlike getrusage's) does not count the
// test process the command was forked from.
let hookDir, hook;
before(() => {
  hookDir = fs.mkdtempSync(path.join(os.tmpdir(), 'vantrel-limits-'));
  hook = path.join(hookDir, 'max-rss.js');
  fs.writeFileSync(hook, `process.on('exit', () => {
  const fs = require('node:fs');
  const kB = /VmHWM:\\s*(\\d+) kB/.exec(fs.readFileSync('/proc/self/status', 'utf8'))[1];
  fs.writeFileSync(process.env.VANTREL_MAX_RSS_FILE, String(kB * 1024));
});
`);
});
after(() => fs.rmSync(hookDir, { recursive: true, force: true }));

function measuredArgs() {
  const file = path.join(hookDir, `rss-${crypto.randomUUID()}`);
  return { file, args: ['-r', hook, vantrel], env: { ...process.env, VANTREL_MAX_RSS_FILE: file } };
}

// Under the sanitizer build, ASan keeps up to 256 MB of freed blocks in
// quarantine, which counts as resident.
const slack = process.env.VANTREL_SANITIZED === '1' ? 256 * MB : 0;
const assertPeak = (peak, megabytes) => assert.ok(peak < megabytes * MB + slack, `${peak} bytes`);

// { status, stdout, stderr, peak (bytes) }; the run must end within 60 s.
function measured(args, input) {
  const run = measuredArgs();
  const result = spawnSync(process.execPath, [...run.args, ...args],
    { input, env: run.env, maxBuffer: 1 << 30, timeout: 60000 });
  if (result.error) throw result.error;
  return { status: result.status, stdout: result.stdout, stderr: result.stderr.toString(),
    peak: Number(fs.readFileSync(run.file, 'utf8')) };
}

function encodesTo(text, value) {
  const result = measured(['encode', '--erlang'], text);
  assert.equal(result.stderr, '');
  assert.equal(result.status, 0);
  assert.deepEqual(result.stdout, encode(value, exact));
  return result;
}

function refuses(args, input, message) {
  const result = measured(args, input);
  assert.equal(result.status, 1, result.stderr);
  assert.equal(result.stdout.length, 0);
  assert.equal(result.stderr, `vantrel: ${message}\n`);
  return result;
}

const deepText = (open, levels, leaf = '', close = '') => `${open.repeat(levels)}${leaf}${close.repeat(levels)}`;

describe('inputs that aborted the command or took it minutes and gigabytes', () => {
  test('<<1:4294967296>> is refused at once, where it ended in a fatal error of the host', () => {
    const result = refuses(['encode', '--erlang'], '<<1:4294967296>>',
      'encode: bad Erlang term: at line 1, column 3: an integer segment has at most 1073741824 bits');
    assertPeak(result.peak, 200);
  });

  test('a negative field of 2 million bits, a 10^6-digit hex integer, 32 KB of nested improper lists', () => {
    encodesTo('<<-1:2000000>>', Buffer.alloc(250000, 255));
    const hex = 'f'.repeat(1e6);
    encodesTo(`16#${hex}`, BigInt(`0x${hex}`));
    encodesTo(deepText('[1|', 8000, 'x', ']'), new ImproperList(Array(8000).fill(1), atom('x')));
  });

  test('a 50 MB binary literal is read in a few times its size, where it took 2.6 GB', () => {
    const text = `<<"${'a'.repeat(50 * 1000 * 1000)}">>`;
    const result = encodesTo(text, Buffer.alloc(50 * 1000 * 1000, 'a'));
    assertPeak(result.peak, 600);
  });

  test('a 16 MB string literal takes what its list and its encoding take, where it took twice that', () => {
    // The list is 16 million numbers: 128 MB, and as much again for encode's tape.
    const count = 16 * 1000 * 1000;
    const result = encodesTo(`"${'a'.repeat(count)}"`, Array(count).fill(97));
    assertPeak(result.peak, 800);
  });

  test('decode prints 1 GB of JSON for a 4 MB term 250 levels deep, in bounded memory', async () => {
    // Each of the two million integers is on a line of its own, indented 500 spaces.
    const count = 2 * MB;
    const inner = Buffer.alloc(5 + 2 * count + 1, 97);
    inner[0] = 108;
    inner.writeUInt32BE(count, 1);
    for (let i = 0; i < count; i++) inner[6 + 2 * i] = 1;
    inner[5 + 2 * count] = 106;
    const bytes = Buffer.concat([term(Array(249).fill([108, u32(1)])), inner, Buffer.alloc(249, 106)]);

    const expected = crypto.createHash('sha256');
    let expectedLength = 0;
    for (const chunk of jsonChunks(decode(bytes))) {
      expected.update(chunk);
      expectedLength += Buffer.byteLength(chunk);
    }
    expected.update('\n');
    assert.ok(expectedLength > 2 ** 29, 'longer than the host\'s longest string');

    // Read slowly at first, so a writer that does not wait would hold it all.
    const run = measuredArgs();
    const child = spawn(process.execPath, [...run.args, 'decode'], { env: run.env, stdio: ['pipe', 'pipe', 'pipe'] });
    child.stdin.end(bytes);
    child.stdout.pause();
    await new Promise((resolve) => setTimeout(resolve, 500));
    const actual = crypto.createHash('sha256');
    let length = 0, stderr = '';
    child.stderr.on('data', (data) => { stderr += data; });
    child.stdout.on('data', (data) => {
      actual.update(data);
      length += data.length;
    });
    child.stdout.resume();
    const [status] = await new Promise((resolve) => child.on('close', (...args) => resolve(args)));
    assert.equal(stderr, '');
    assert.equal(status, 0);
    assert.equal(length, expectedLength + 1);
    assert.equal(actual.digest('hex'), expected.digest('hex'));
    const peak = Number(fs.readFileSync(run.file, 'utf8'));
    assertPeak(peak, 300);
  });
});

// ------------------------------------------------------------ limits

describe('the bounds of an Erlang text, refused before what they bound is made', () => {
  // [text, lowered limits, what the text gives or the message it is refused with]
  const cases = [
    ['16#ffff', { integerBits: 16 }, 65535], ['-16#ffff', { integerBits: 16 }, -65535],
    ['16#1_0000', { integerBits: 16 }, 'at line 1, column 1: an integer has at most 16 bits'],
    [`36#${'z'.repeat(30)}`, { integerBits: 156 }, 36n ** 30n - 1n],
    [`36#${'z'.repeat(30)}`, { integerBits: 155 }, 'at line 1, column 1: an integer has at most 155 bits'],
    [`000${'9'.repeat(20)}`, { integerBits: 67 }, 10n ** 20n - 1n],
    [`000${'9'.repeat(20)}`, { integerBits: 66 }, 'at line 1, column 1: an integer has at most 66 bits'],
    ['<<1:16>>', { integerBits: 16 }, Buffer.from([0, 1])],
    ['<<1:17>>', { integerBits: 16 }, 'at line 1, column 3: an integer segment has at most 16 bits'],
    ['<<1:2/unit:9>>', { integerBits: 16 }, 'at line 1, column 3: an integer segment has at most 16 bits'],
    ['<<"ab":9>>', { integerBits: 8 }, 'at line 1, column 3: an integer segment has at most 8 bits'],
    ['<<1:8, "ab">>', { binaryBytes: 3 }, Buffer.from([1, 97, 98])],
    ['<<1:8, "ab", 0:1>>', { binaryBytes: 3 }, 'at line 1, column 14: a binary has at most 3 bytes'],
    ['<<"é"/utf8, 1:8>>', { binaryBytes: 2 }, 'at line 1, column 13: a binary has at most 2 bytes'],
    ["'abc'", { atomCharacters: 3 }, atom('abc')], ['abc', { atomCharacters: 3 }, atom('abc')],
    ["'abcd'", { atomCharacters: 3 }, 'at line 1, column 1: an atom has at most 3 characters'],
    ['abcd', { atomCharacters: 3 }, 'at line 1, column 1: an atom has at most 3 characters'],
    ['"a\\x{1F600}"', { listElements: 2 }, [97, 0x1f600]],
    ['"abc"', { listElements: 2 }, 'at line 1, column 1: a string has at most 2 characters'],
    ['"a" "b" "c"', { listElements: 2 }, 'at line 1, column 1: a string has at most 2 characters'],
    ['[1,2]', { listElements: 2 }, [1, 2]],
    ['[1,2,3]', { listElements: 2 }, 'at line 1, column 5: a list has at most 2 elements'],
    ['[1|[2|[3]]]', { listElements: 2 }, 'at line 1, column 7: a list has at most 2 elements'],
    ['[1|"bc"]', { listElements: 2 }, 'at line 1, column 3: a list has at most 2 elements'],
    ['{1,2,3}', { listElements: 2 }, 'at line 1, column 5: a tuple has at most 2 elements'],
    ['#{a => 1, a => 2}', { mapPairs: 1 }, 'at line 1, column 9: a map has at most 1 pairs'],
    // Levels: every list, tuple and map, empty or not, and every string;
    // a tail that is a list is the same list.
    ['[{#{}}]', { depth: 3 }, [fromErlangText('{#{}}')]],
    ['[{#{}}]', { depth: 2 }, 'at line 1, column 3: a term nests at most 2 levels deep'],
    ['[["ab"]]', { depth: 2 }, 'at line 1, column 3: a term nests at most 2 levels deep'],
    ['[1|[2|[3|[]]]]', { depth: 1 }, [1, 2, 3]],
    ['[1|[[2]]]', { depth: 1 }, 'at line 1, column 5: a term nests at most 1 levels deep'],
  ];
  test('each bound: the most it takes, and one past it', () => {
    for (const [text, limits, expected] of cases) {
      if (typeof expected === 'string') {
        assert.throws(() => fromErlangText(text, { limits }), { message: expected }, text);
      } else {
        assert.deepStrictEqual(fromErlangText(text, { limits }), expected, text);
      }
    }
  });

  test('an integer past the host\'s 2^30 bits, in 208 million base-36 digits', () => {
    // (about the shortest text of one: no text under 200 MB holds an integer that wide)
    const digits = Math.ceil(LIMITS.integerBits / Math.log2(36)) + 2;
    assert.throws(() => fromErlangText(`36#${'z'.repeat(digits)}`),
      { message: 'at line 1, column 1: an integer has at most 1073741824 bits' });
  });

  // [input, the message after "vantrel: encode: bad Erlang term: at line 1,
  // column ", the most memory the command may take (MB)]
  const commandCases = [
    [`<<${Array(33).fill('0:1073741824').join(',')}>>`, '406: a binary has at most 4294967295 bytes', 150],
    ['<<1:4194305/unit:256>>', '3: an integer segment has at most 1073741824 bits', 150],
    [`"${'a'.repeat(2 ** 26 + 1)}"`, '1: a string has at most 67108864 characters', 400],
    [`'${'a'.repeat(256)}`, '1: an atom has at most 255 characters', 150],
    ['a'.repeat(256), '1: an atom has at most 255 characters', 150],
    // (2^24 open lists, a few bytes each, before it is refused)
    ['['.repeat(2 ** 24 + 1), '16777217: a term nests at most 16777216 levels deep', 900],
  ];
  for (const [input, message, megabytes] of commandCases) {
    test(`the command refuses ${input.slice(0, 20)}... (${input.length} bytes) in ${megabytes} MB`, () => {
      const result = refuses(['encode', '--erlang'], input, `encode: bad Erlang term: at line 1, column ${message}`);
      assertPeak(result.peak, megabytes);
    });
  }
});

// ------------------------------------------------------------ growth

// The time per call of fn: the best of three runs, each calling it for at
// least 40 ms.
function timePerCall(fn) {
  let best = Infinity;
  for (let run = 0; run < 3; run++) {
    const start = performance.now();
    let calls = 0, elapsed;
    do {
      fn();
      calls++;
      elapsed = performance.now() - start;
    } while (elapsed < 40);
    best = Math.min(best, elapsed / calls);
  }
  return best;
}

// Doubling the input twice must not take nine times as long (a quadratic
// step takes sixteen), and no single doubling may take 3.5 times as long
// (a quadratic one takes four). A size measured slow or fast on a loaded
// machine can break one bound alone, so the sizes are measured again once
// before a failure is reported: a quadratic step breaks it both times.
function nearLinearFault(name, sizes, times) {
  const shown = `(${times.map((t) => t.toFixed(1)).join(', ')} ms)`;
  for (let i = 1; i < sizes.length; i++) {
    const ratio = times[i] / times[i - 1];
    if (!(ratio < 3.5)) return `${name}: ${sizes[i - 1]} to ${sizes[i]} took ×${ratio.toFixed(2)} ${shown}`;
  }
  const span = times.at(-1) / times[0];
  if (!(span < 9)) return `${name}: ${sizes[0]} to ${sizes.at(-1)} took ×${span.toFixed(2)} ${shown}`;
  return null;
}

function assertNearLinear(name, sizes, timeOf) {
  const first = nearLinearFault(name, sizes, sizes.map(timeOf));
  if (first === null) return;
  const again = nearLinearFault(name, sizes, sizes.map(timeOf));
  assert.ok(again === null, `${first}; measured again: ${again}`);
}

const doubling = (n) => [n, 2 * n, 4 * n];

// Maps whose keys are maps with the same keys, told apart by a value only:
// comparing two of them walks every key below, and each level doubles the size.
function alikeKeys(levels) {
  let [a, b] = ['1', '2'];
  for (let i = 0; i < levels; i++) [a, b] = [`#{${a} => 1,${b} => 2}`, `#{${a} => 1,${b} => 3}`];
  return a;
}

describe('reading and printing stay near linear', () => {
  // [name, the smallest size read, the smallest printed (or 0), the text of
  // size n]. (Printing deep terms is timed from sizes past the one where
  // the host's young generation stops holding every open level.)
  const texts = [
    ['hexadecimal integers', 1e6, 0, (n) => `16#${'f'.repeat(n)}`],
    ['base-7 integers', 2e5, 0, (n) => `7#${'6'.repeat(n)}`],
    ['base-36 integers', 2e5, 0, (n) => `-36#${'Z'.repeat(n)}`],
    ['negative bit fields', 2 ** 24, 0, (n) => `<<1:3, -1:${n}, -5:${n}/little>>`],
    ['nested improper lists', 5e4, 1e5, (n) => deepText('[1|', n, 'x', ']')],
    ['lists nested as tails', 5e4, 1e5, (n) => deepText('[1|', n, '[]', ']')],
    ['nested lists', 1e5, 2e5, (n) => deepText('[', n, '', ']')],
    ['improper lists nested as heads', 2.5e4, 1e5, (n) => `${'['.repeat(n)}x${'|1]'.repeat(n)}`],
    ['maps nested as keys', 2e4, 2e4, (n) => `${'#{'.repeat(n)}a => 1${'} => 1'.repeat(n - 1)}}`],
  ];
  for (const [name, readFrom, printFrom, make] of texts) {
    test(`reading ${name}`, () => {
      assertNearLinear(name, doubling(readFrom), (n) => {
        const text = make(n);
        return timePerCall(() => fromErlangText(text));
      });
    });
    if (printFrom === 0) continue;
    // Printed from what decode gives, as decode --erlang prints it.
    test(`printing ${name}`, () => {
      assertNearLinear(name, doubling(printFrom), (n) => {
        const value = decode(encode(fromErlangText(make(n)), exact), exact);
        return timePerCall(() => toErlangText(value));
      });
    });
  }

  test('maps keyed by alike maps, read and printed (each level doubles the size)', () => {
    const levels = [10, 11, 12];
    assertNearLinear('reading', levels, (n) => {
      const text = alikeKeys(n);
      return timePerCall(() => fromErlangText(text));
    });
    assertNearLinear('printing', levels, (n) => {
      const value = decode(encode(fromErlangText(alikeKeys(n)), exact), exact);
      return timePerCall(() => toErlangText(value));
    });
  });

  test('JSON of a term 250 levels deep', () => {
    const lengths = [];
    assertNearLinear('JSON', doubling(5e4), (n) => {
      let value = Array(n).fill(1);
      for (let i = 1; i < 250; i++) value = [value];
      return timePerCall(() => {
        let length = 0;
        for (const chunk of jsonChunks(value)) length += chunk.length;
        lengths[Math.log2(n / 5e4)] = length;
      });
    });
    // Each integer on a line of its own, indented 500 spaces.
    assert.ok(lengths[0] > 500 * 5e4);
    for (let i = 1; i < lengths.length; i++) assert.ok(Math.abs(lengths[i] / lengths[i - 1] - 2) < 0.01, 'the text doubles');
  });
});
