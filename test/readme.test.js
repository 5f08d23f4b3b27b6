'use strict';
// Every JavaScript example of README.md, run as a user would paste it: in a
// new folder whose node_modules/vantrel is this checkout. A block with an
// `// or: import ...` line under its `require` line also runs as an ES
// module with that import in place of the require. A `// => shown` comment
// is checked: what util.inspect prints for the value of the statement on its
// line, or of the constant declared on the line above; `...>` at its end
// stands for the rest. A block whose first line names a file (`// worker.js`)
// is a port worker: it gets one framed request on standard input, and it is
// run by the README's Erlang snippet under a real Erlang VM. A block whose
// first line is `// with Erlang: erl -sname NAME -setcookie COOKIE` talks
// to that Erlang node: it runs with the node up, the names of both nodes
// made unique to the run. The shell examples of the command line run too.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { decode, atom, tuple } = require('..');
const { term, u32, smallAtom } = require('./helpers');
const { missing: noErlangNode, ensureEpmd, uniqueName, erl } = require('./erlang/nodes');

const root = path.join(__dirname, '..');
const readme = fs.readFileSync(path.join(root, 'README.md'), 'utf8');

// The fenced blocks of one language, with the line each starts on.
function blocks(language) {
  const found = [];
  for (const match of readme.matchAll(/^```(\w*)\n([\s\S]*?)^```$/gm)) {
    if (match[1] !== language) continue;
    found.push({ source: match[2], line: readme.slice(0, match.index).split('\n').length });
  }
  return found;
}

// The block as CommonJS, and as an ES module when it says how.
function variants(source) {
  const out = [{ type: 'commonjs', source }];
  const swap = /^(const .+ = require\('[^']+'\);)\n\/\/ or: (import .+ from '[^']+';)\n/gm;
  if (swap.test(source)) {
    out.push({ type: 'module', source: source.replace(swap, '$2\n') });
  }
  return out;
}

// The source with every `// => shown` turned into a check.
function withChecks(source, where) {
  const lines = source.split('\n');
  return lines.map((line, i) => {
    const at = line.indexOf('// => ');
    if (at < 0) return line;
    const code = line.slice(0, at).trim();
    const shown = JSON.stringify(line.slice(at + 6).trim());
    const label = JSON.stringify(`${where + i + 1}`);
    if (code === '') {
      const declared = /^(?:const|let) (\w+) = .*;$/.exec(lines[i - 1]?.trim() ?? '');
      if (!declared) throw new Error(`README.md:${where + i + 1}: nothing above to show`);
      return `__show(${declared[1]}, ${shown}, ${label});`;
    }
    const declared = /^(?:const|let) (\w+) = .*;$/.exec(code);
    if (declared) return `${code} __show(${declared[1]}, ${shown}, ${label});`;
    if (!code.endsWith(';')) throw new Error(`README.md:${where + i + 1}: not one statement`);
    return `__show(${code.slice(0, -1)}, ${shown}, ${label});`;
  }).join('\n');
}

const showHelper = `
const { inspect } = require('node:util');
globalThis.__show = (value, shown, line) => {
  const actual = inspect(value);
  const ok = shown.endsWith('...>') ? actual.startsWith(shown.slice(0, -4)) : actual === shown;
  if (!ok) throw new Error('README.md:' + line + ' shows ' + shown + ' but the value is ' + actual);
};
`;

let work;
let folders = 0;

before(() => {
  work = fs.mkdtempSync(path.join(os.tmpdir(), 'vantrel-readme-'));
  fs.writeFileSync(path.join(work, 'show.cjs'), showHelper);
});

after(() => {
  if (work) fs.rmSync(work, { recursive: true, force: true });
});

// A new project of that module type, with vantrel installed as this checkout.
function project(type) {
  folders += 1;
  const dir = path.join(work, `project-${folders}`);
  fs.mkdirSync(path.join(dir, 'node_modules'), { recursive: true });
  fs.symlinkSync(root, path.join(dir, 'node_modules', 'vantrel'), 'dir');
  fs.writeFileSync(path.join(dir, 'package.json'), JSON.stringify({ private: true, type }));
  return dir;
}

const env = { ...process.env, PATH: `${path.dirname(process.execPath)}${path.delimiter}${process.env.PATH}` };

function node(dir, args, input) {
  return spawnSync(process.execPath, args, { cwd: dir, env, input, encoding: 'buffer', timeout: 30_000 });
}

const javascript = blocks('js');
const workers = javascript.filter(({ source }) => /^\/\/ [\w-]+\.js\n/.test(source));
const erlangPeer = (source) => /^\/\/ with Erlang: erl -sname (\S+) -setcookie (\S+)\n/.exec(source);
const withErlang = javascript.filter(({ source }) => erlangPeer(source));
const scripts = javascript.filter((block) => !workers.includes(block) && !withErlang.includes(block));
const [snippet] = blocks('erlang').filter(({ source }) => source.includes('"worker.js"'));
const workerFile = (source) => /^\/\/ ([\w-]+\.js)\n/.exec(source)[1];

test('every script example runs as pasted, as CommonJS and as an ES module, and shows what it says', () => {
  assert.ok(scripts.some(({ source }) => source.includes('// => ')), 'an example shows a result');
  for (const { source, line } of scripts) {
    for (const { type, source: variant } of variants(source)) {
      const dir = project(type);
      fs.writeFileSync(path.join(dir, 'example.js'), withChecks(variant, line));
      const run = node(dir, ['--require', path.join(work, 'show.cjs'), 'example.js']);
      const where = `README.md:${line} as ${type}`;
      assert.equal(run.error, undefined, where);
      assert.equal(`${run.stderr}`, '', where);
      assert.equal(run.status, 0, where);
    }
  }
});

test('the command-line examples run as pasted in a project that installed vantrel', () => {
  // The blocks that set up this checkout itself (npm install, npm test) are
  // left out; the others run in a new project, where npx finds the command.
  const commands = blocks('sh').filter(({ source }) => !/^npm /m.test(source));
  assert.ok(commands.some(({ source }) => source.includes('npx vantrel')), 'a command-line example');
  for (const { source, line } of commands) {
    const dir = project('commonjs');
    fs.mkdirSync(path.join(dir, 'node_modules', '.bin'));
    fs.symlinkSync(path.join('..', 'vantrel', 'bin', 'vantrel.js'), path.join(dir, 'node_modules', '.bin', 'vantrel'));
    const run = spawnSync('sh', ['-e', '-c', source], { cwd: dir, env, encoding: 'utf8', timeout: 60_000 });
    assert.equal(run.error, undefined, `README.md:${line}`);
    assert.equal(run.stderr, '', `README.md:${line}`);
    assert.equal(run.status, 0, `README.md:${line}`);
  }
});

// The request {add, 1, 2} as Erlang frames it for {packet, 4}.
const request = term(104, 3, smallAtom('add'), 97, 1, 97, 2);
const framed = Buffer.concat([Buffer.from(u32(request.length)), request]);

test('the port worker answers a framed request on standard input, in both module forms', () => {
  assert.equal(workers.length, 1, 'one worker example');
  const [{ source, line }] = workers;
  const file = workerFile(source);
  for (const { type, source: variant } of variants(source)) {
    const dir = project(type);
    fs.writeFileSync(path.join(dir, file), variant);
    const run = node(dir, [file], framed);
    const where = `README.md:${line} as ${type}`;
    assert.equal(`${run.stderr}`, '', where);
    assert.equal(run.status, 0, where);
    const reply = run.stdout;
    assert.equal(reply.readUInt32BE(0), reply.length - 4, `${where}: one frame`);
    assert.deepStrictEqual(decode(reply.subarray(4), { exact: true }), tuple(atom('ok'), 3), where);
  }
});

test('the README Erlang snippet gets its reply from the README worker', (t) => {
  const probe = spawnSync('erl', ['-noshell', '-eval', 'halt().'], { encoding: 'utf8' });
  if (probe.error?.code === 'ENOENT') {
    if (process.env.CI === 'true') assert.fail('erl not found: install erlang-base');
    t.skip('erl not found: install erlang-base to run the snippet with Erlang');
    return;
  }
  assert.ok(snippet, 'an Erlang snippet runs worker.js');
  const shown = /^%% (.+)$/m.exec(snippet.source)[1];
  const body = snippet.source.replace(/^%%.*\n/gm, '').trim().replace(/\.$/, '');
  // A worker that never answers fails the run instead of leaving it waiting.
  const watchdog = 'spawn(fun() -> timer:sleep(15000), io:format(standard_error, "no reply~n", []), halt(1) end)';
  const program = `${watchdog}, Result = begin ${body} end, io:format("~tp~n", [Result]), halt().`;
  const [{ source }] = workers;
  assert.equal(workerFile(source), 'worker.js');
  for (const { type, source: variant } of variants(source)) {
    const dir = project(type);
    fs.writeFileSync(path.join(dir, 'worker.js'), variant);
    const run = spawnSync('erl', ['-noshell', '-eval', program],
      { cwd: dir, env, encoding: 'utf8', timeout: 60_000 });
    assert.equal(run.error, undefined, type);
    assert.equal(run.stderr, '', type);
    assert.equal(run.stdout.trim(), shown, type);
  }
});

test('every example that talks to Erlang runs against the node its first line names, in both module forms', async (t) => {
  if (noErlangNode) {
    if (process.env.CI === 'true') assert.fail(noErlangNode);
    t.skip(noErlangNode);
    return;
  }
  assert.ok(withErlang.length > 0, 'an example talks to Erlang');
  const stopEpmd = await ensureEpmd();
  t.after(() => stopEpmd());
  for (const { source, line } of withErlang) {
    const [, erlName, cookie] = erlangPeer(source);
    for (const { type, source: variant } of variants(source)) {
      const [jsName, peerName] = [uniqueName('js'), uniqueName('e')];
      const peer = erl(peerName, cookie, 'io:format("up~n"), receive after infinity -> ok end');
      try {
        await peer.waitFor(/up/);
        const dir = project(type);
        const named = variant.replaceAll(erlName, peerName).replaceAll('js@localhost', jsName);
        fs.writeFileSync(path.join(dir, 'example.js'), withChecks(named, line));
        const run = spawnSync(process.execPath, ['--require', path.join(work, 'show.cjs'), 'example.js'],
          { cwd: dir, env, encoding: 'utf8', timeout: 30_000 });
        const where = `README.md:${line} as ${type}`;
        assert.equal(run.error, undefined, where);
        assert.equal(run.stderr, '', where);
        assert.equal(run.status, 0, where);
      } finally {
        peer.child.kill('SIGKILL');
      }
    }
  }
});
