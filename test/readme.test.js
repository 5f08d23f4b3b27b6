'use strict';
// The code of README.md and of every docs/*.md, run as a user would paste
// it: in a new folder whose node_modules/vantrel is this checkout. A block
// with an `// or: import ...` line under its `require` line also runs as an
// ES module with that import in place of the require. A `// => shown`
// comment is checked: what util.inspect prints for the value of the
// statement on its line (the argument of a `console.log(...)`), or of the
// constant declared on the line above; `...>` at its end stands for the
// rest. A block whose first line names a file (`// worker.js`) is a port
// worker: it answers one framed request on standard input, and it is run
// by its page's Erlang snippet under a real Erlang VM. A block whose first
// line is `// with Erlang: erl -sname NAME -setcookie COOKIE` talks to that
// Erlang node: it runs with the node up, the names of both nodes made
// unique to the run. The shell examples of the command line run too, and
// a `json` block right after one is what it prints. Every relative link of
// these pages reaches its file, and the heading its anchor names.
// A failure names the page and line: `docs/node.md:41`.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { decode, encode } = require('..');
const { parse, equals } = require('../lib/erlang');
const { u32 } = require('./helpers');
const { missing: noErlangNode, ensureEpmd, uniqueName, erl } = require('./erlang/nodes');

const root = path.join(__dirname, '..');
const pages = ['README.md', ...fs.readdirSync(path.join(root, 'docs')).filter((name) => name.endsWith('.md'))
  .sort().map((name) => `docs/${name}`)];
const text = new Map(pages.map((page) => [page, fs.readFileSync(path.join(root, page), 'utf8')]));

// Every fenced block of every page, in order: its language, its source, the
// line it starts on, and what follows it up to the next block.
const fenced = /^```(\w*)\n([\s\S]*?)^```$/gm;
const all = pages.flatMap((page) => {
  const source = text.get(page);
  const found = [...source.matchAll(fenced)].map((match) => ({
    page, language: match[1], source: match[2], start: match.index, end: match.index + match[0].length,
    line: source.slice(0, match.index).split('\n').length,
  }));
  found.forEach((block, i) => {
    block.where = `${page}:${block.line}`;
    block.next = found[i + 1] && source.slice(block.end, found[i + 1].start).trim() === '' ? found[i + 1] : undefined;
  });
  return found;
});
const blocks = (language) => all.filter((block) => block.language === language);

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
function withChecks({ source, page, line: start }) {
  const lines = source.split('\n');
  return lines.map((line, i) => {
    const at = line.indexOf('// => ');
    if (at < 0) return line;
    const where = `${page}:${start + i + 1}`;
    const code = line.slice(0, at).trim();
    const check = (value) => `__show(${value}, ${JSON.stringify(line.slice(at + 6).trim())}, ${JSON.stringify(where)})`;
    const declared = /^(?:const|let) (\w+) = .*;$/;
    if (code === '') {
      const above = declared.exec(lines[i - 1]?.trim() ?? '');
      if (!above) throw new Error(`${where}: nothing above to show`);
      return `${check(above[1])};`;
    }
    if (declared.test(code)) return `${code} ${check(declared.exec(code)[1])};`;
    const printed = /^console\.log\((.+)\);$/.exec(code);
    if (printed) return `console.log(${check(printed[1])});`;
    if (!code.endsWith(';')) throw new Error(`${where}: not one statement`);
    return `${check(code.slice(0, -1))};`;
  }).join('\n');
}

const showHelper = `
const { inspect } = require('node:util');
globalThis.__show = (value, shown, where) => {
  const actual = inspect(value);
  const ok = shown.endsWith('...>') ? actual.startsWith(shown.slice(0, -4)) : actual === shown;
  if (!ok) throw new Error(where + ' shows ' + shown + ' but the value is ' + actual);
  return value;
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
const workerFile = (source) => /^\/\/ ([\w-]+\.js)\n/.exec(source)?.[1];
const workers = javascript.filter(({ source }) => workerFile(source));
const erlangPeer = (source) => /^\/\/ with Erlang: erl -sname (\S+) -setcookie (\S+)\n/.exec(source);
const withErlang = javascript.filter(({ source }) => erlangPeer(source));
const scripts = javascript.filter((block) => !workers.includes(block) && !withErlang.includes(block));

// The Erlang snippet of the worker's page that starts it, what it sends and
// the line it prints (its `%%` line).
function snippetOf(worker) {
  const file = workerFile(worker.source);
  const snippet = blocks('erlang').find(({ page, source }) => page === worker.page && source.includes(`"${file}"`));
  assert.ok(snippet, `${worker.where}: an Erlang snippet of ${worker.page} runs ${file}`);
  const request = /term_to_binary\((.+)\)\),$/m.exec(snippet.source);
  const shown = /^%% (.+)$/m.exec(snippet.source);
  assert.ok(request && shown, `${snippet.where}: sends term_to_binary(...) and shows what it prints`);
  return { ...snippet, file, request: request[1], shown: shown[1] };
}

test('every script example runs as pasted, as CommonJS and as an ES module, and shows what it says', () => {
  assert.ok(scripts.some(({ page }) => page !== 'README.md'), 'the docs have examples too');
  assert.ok(scripts.some(({ source }) => /^console\.log\(.+\); *\/\/ => /m.test(source)), 'an example prints what it shows');
  for (const block of scripts) {
    for (const { type, source } of variants(block.source)) {
      const dir = project(type);
      fs.writeFileSync(path.join(dir, 'example.js'), withChecks({ ...block, source }));
      const run = node(dir, ['--require', path.join(work, 'show.cjs'), 'example.js']);
      const where = `${block.where} as ${type}`;
      assert.equal(run.error, undefined, where);
      assert.equal(`${run.stderr}`, '', where);
      assert.equal(run.status, 0, where);
    }
  }
});

test('the command-line examples run as pasted in a project that installed vantrel, and print what follows them', () => {
  // The blocks that set up a checkout or a project (npm install, npm test,
  // npm pack) are left out; the others run in a new project, where npx
  // finds the command.
  const commands = blocks('sh').filter(({ source }) => !/^npm /m.test(source));
  assert.ok(commands.some(({ source }) => source.includes('npx vantrel')), 'a command-line example');
  assert.ok(commands.some(({ next }) => next?.language === 'json'), 'an example shows its output');
  for (const { source, where, next } of commands) {
    const dir = project('commonjs');
    fs.mkdirSync(path.join(dir, 'node_modules', '.bin'));
    fs.symlinkSync(path.join('..', 'vantrel', 'bin', 'vantrel.js'), path.join(dir, 'node_modules', '.bin', 'vantrel'));
    const run = spawnSync('sh', ['-e', '-c', source], { cwd: dir, env, encoding: 'utf8', timeout: 60_000 });
    assert.equal(run.error, undefined, where);
    assert.equal(run.stderr, '', where);
    assert.equal(run.status, 0, where);
    if (next?.language === 'json') assert.equal(run.stdout, next.source, `${next.where}: what ${where} prints`);
  }
});

test('each port worker answers its snippet\'s request on standard input, in both module forms', () => {
  assert.ok(workers.length > 0, 'a worker example');
  for (const worker of workers) {
    const { file, request, shown } = snippetOf(worker);
    const term = encode(parse(request), { exact: true });
    const framed = Buffer.concat([Buffer.from(u32(term.length)), term]);
    for (const { type, source } of variants(worker.source)) {
      const dir = project(type);
      fs.writeFileSync(path.join(dir, file), source);
      const run = node(dir, [file], framed);
      const where = `${worker.where} as ${type}`;
      assert.equal(`${run.stderr}`, '', where);
      assert.equal(run.status, 0, where);
      const reply = run.stdout;
      assert.equal(reply.readUInt32BE(0), reply.length - 4, `${where}: one frame`);
      assert.ok(equals(decode(reply.subarray(4), { exact: true }), parse(shown)), `${where}: replies ${shown}`);
    }
  }
});

test('each Erlang snippet prints what it shows, with the worker of its page', (t) => {
  const probe = spawnSync('erl', ['-noshell', '-eval', 'halt().'], { encoding: 'utf8' });
  if (probe.error?.code === 'ENOENT') {
    if (process.env.CI === 'true') assert.fail('erl not found: install erlang-base');
    t.skip('erl not found: install erlang-base to run the snippet with Erlang');
    return;
  }
  for (const worker of workers) {
    const snippet = snippetOf(worker);
    const body = snippet.source.replace(/^%%.*\n/gm, '').trim().replace(/\.$/, '');
    // A worker that never answers fails the run instead of leaving it waiting.
    const watchdog = 'spawn(fun() -> timer:sleep(15000), io:format(standard_error, "no reply~n", []), halt(1) end)';
    const program = `${watchdog}, ${body}, halt().`;
    for (const { type, source } of variants(worker.source)) {
      const dir = project(type);
      fs.writeFileSync(path.join(dir, snippet.file), source);
      const run = spawnSync('erl', ['-noshell', '-eval', program],
        { cwd: dir, env, encoding: 'utf8', timeout: 60_000 });
      const where = `${snippet.where} with ${worker.where} as ${type}`;
      assert.equal(run.error, undefined, where);
      assert.equal(run.stderr, '', where);
      assert.equal(run.stdout.trim(), snippet.shown, where);
    }
  }
});

test('every example that talks to Erlang runs against the node its first line names, in both module forms', async (t) => {
  if (noErlangNode) {
    if (process.env.CI === 'true') assert.fail(noErlangNode);
    t.skip(noErlangNode);
    return;
  }
  assert.ok(withErlang.some(({ page }) => page === 'README.md'), 'the README has an example that talks to Erlang');
  const stopEpmd = await ensureEpmd();
  t.after(() => stopEpmd());
  for (const block of withErlang) {
    const [, erlName, cookie] = erlangPeer(block.source);
    for (const { type, source } of variants(block.source)) {
      const [jsName, peerName] = [uniqueName('js'), uniqueName('e')];
      const peer = erl(peerName, cookie, 'io:format("up~n"), receive after infinity -> ok end');
      try {
        await peer.waitFor(/up/);
        const dir = project(type);
        const named = source.replaceAll(erlName, peerName).replaceAll('js@localhost', jsName);
        fs.writeFileSync(path.join(dir, 'example.js'), withChecks({ ...block, source: named }));
        const run = spawnSync(process.execPath, ['--require', path.join(work, 'show.cjs'), 'example.js'],
          { cwd: dir, env, encoding: 'utf8', timeout: 30_000 });
        const where = `${block.where} as ${type}`;
        // What the example wrote first: a failed check leaves its node up until the timeout.
        assert.equal(run.stderr, '', where);
        assert.equal(run.error, undefined, where);
        assert.equal(run.status, 0, where);
      } finally {
        peer.child.kill('SIGKILL');
      }
    }
  }
});

// A heading's anchor as GitHub makes it: lower case, punctuation but `-`
// and `_` dropped, spaces as `-`; a repeated one gets -1, -2, ...
function anchors(markdown) {
  const seen = new Map();
  const out = new Set();
  for (const [, heading] of markdown.replace(fenced, '').matchAll(/^#{1,6} (.+)$/gm)) {
    const base = heading.replace(/\[([^\]]*)\]\([^)]*\)/g, '$1').trim().toLowerCase()
      .replace(/[^\p{L}\p{M}\p{N}\p{Pc} -]/gu, '').replace(/ /g, '-');
    const n = seen.get(base) ?? 0;
    seen.set(base, n + 1);
    out.add(n === 0 ? base : `${base}-${n}`);
  }
  return out;
}

test('every relative link of the README and the docs reaches a file, and a heading of it', () => {
  // Anchors GitHub gives these headings.
  const made = anchors('# `decode(input, options?)`\n## The exact mapping (`exact: true`)\n'
    + '## Erlang text: `vantrel/erlang`\n```\n# not a heading\n```\n## Why it is JavaScript, and what it may not do\n'
    + '### Errors\n### Errors\n## [Nesting](#nesting) of `a_b`\n');
  assert.deepEqual([...made], ['decodeinput-options', 'the-exact-mapping-exact-true', 'erlang-text-vantrelerlang',
    'why-it-is-javascript-and-what-it-may-not-do', 'errors', 'errors-1', 'nesting-of-a_b']);

  const linked = new Set();
  for (const page of pages) {
    const prose = text.get(page).replace(fenced, (block) => block.replace(/[^\n]/g, ' '));
    for (const match of prose.replace(/`[^`\n]*`/g, (span) => span.replace(/[^\n]/g, ' ')).matchAll(/\]\(([^)\s]+)\)/g)) {
      const target = match[1];
      if (/^[a-z]+:/.test(target)) continue;
      const where = `${page}:${prose.slice(0, match.index).split('\n').length}`;
      const [file, anchor] = target.split('#');
      const resolved = file === '' ? page : path.posix.normalize(path.posix.join(path.posix.dirname(page), file));
      assert.ok(fs.existsSync(path.join(root, resolved)), `${where}: ${target}: no file ${resolved}`);
      linked.add(resolved);
      if (anchor === undefined) continue;
      assert.ok(resolved.endsWith('.md'), `${where}: ${target}: an anchor into a file that is not Markdown`);
      const markdown = text.get(resolved) ?? fs.readFileSync(path.join(root, resolved), 'utf8');
      assert.ok(anchors(markdown).has(anchor), `${where}: ${target}: ${resolved} has no heading #${anchor}`);
    }
  }
  for (const page of pages) {
    if (page !== 'README.md') assert.ok(linked.has(page), `${page} is linked from the README or another page`);
  }
});
