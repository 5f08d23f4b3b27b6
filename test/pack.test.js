'use strict';
// The package as npm ships it: `npm pack` (whose prepack files the prebuilt
// library), then the tarball installed into empty projects and used there,
// once with the build tools on PATH and once with nothing on PATH but node,
// npm and a shell. The packing runs in a copy of the sources, so the
// checkout is left as it was.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { platformName } = require('../scripts/platform');

const root = path.join(__dirname, '..');
const platform = platformName();
const prebuiltEntry = `prebuilds/${platform}/libvantrel.so`;
const { version } = require('../package.json');

let work;
let tarball;
let bareBin; // a PATH holding node, npm, npx, sh and env only

// The package is used as a user would: without the library override and the
// sanitizer runtime that a test run under scripts/test-asan.js passes on.
const userEnv = Object.fromEntries(Object.entries(process.env).filter(([name]) =>
  !/^(VANTREL_LIBRARY|LD_PRELOAD|ASAN_OPTIONS|LSAN_OPTIONS|UBSAN_OPTIONS)$/.test(name)));

function run(cmd, args, { cwd, pathEnv = process.env.PATH, input, env = userEnv } = {}) {
  const result = spawnSync(cmd, args, {
    cwd, input, encoding: 'utf8', timeout: 120_000, maxBuffer: 1 << 26,
    env: { ...env, PATH: pathEnv, npm_config_update_notifier: 'false' },
  });
  if (result.error) throw result.error;
  return { status: result.status, output: `${result.stdout}${result.stderr}`, stdout: result.stdout };
}

function succeeds(cmd, args, options) {
  const result = run(cmd, args, options);
  assert.equal(result.status, 0, `${cmd} ${args.join(' ')} failed:\n${result.output}`);
  return result;
}

function whichReal(name) {
  for (const dir of (process.env.PATH || '').split(path.delimiter)) {
    const file = path.join(dir || '.', name);
    try {
      fs.accessSync(file, fs.constants.X_OK);
      return fs.realpathSync(file);
    } catch {
      // not in this directory
    }
  }
  throw new Error(`${name} not on PATH`);
}

// The sources without what a build or an install made (the tags module
// included: the packing must make it).
function copySources(to) {
  const skipped = /^(node_modules|\.git|build|build-.*|prebuilds|.*\.tgz)$/;
  const generated = path.join(root, 'lib', 'node', 'tags.js');
  fs.cpSync(root, to, {
    recursive: true,
    filter: (from) => (path.dirname(from) !== root || !skipped.test(path.basename(from))) && from !== generated,
  });
  fs.symlinkSync(path.join(root, 'node_modules'), path.join(to, 'node_modules'));
}

before(() => {
  work = fs.mkdtempSync(path.join(os.tmpdir(), 'vantrel-pack-'));
  const source = path.join(work, 'source');
  copySources(source);
  fs.mkdirSync(path.join(work, 'dist'));
  succeeds('npm', ['pack', '--pack-destination', path.join(work, 'dist')], { cwd: source });
  tarball = path.join(work, 'dist', `vantrel-${version}.tgz`);

  bareBin = path.join(work, 'bare-bin');
  fs.mkdirSync(bareBin);
  for (const name of ['node', 'npm', 'npx', 'sh', 'env']) {
    fs.symlinkSync(whichReal(name), path.join(bareBin, name));
  }
});

after(() => {
  if (work) fs.rmSync(work, { recursive: true, force: true });
});

test('the tarball holds the prebuilt library and what a build needs, no tests', () => {
  const entries = succeeds('tar', ['-tzf', tarball]).stdout.split('\n')
    .filter(Boolean).map((entry) => entry.replace(/^package\//, ''));
  const library = (dir) => fs.readdirSync(path.join(root, dir), { recursive: true })
    .filter((name) => /\.(m?js|d\.ts)$/.test(name)).map((name) => `${dir}/${name}`);
  for (const file of [prebuiltEntry, 'bin/vantrel.js', 'examples/hello.term', 'LICENSE', ...library('lib'),
    'scripts/install.js', 'scripts/platform.js', 'scripts/build.js', 'scripts/node-version.js',
    'CMakeLists.txt', 'src/addon/register.cpp', 'src/addon/exports.map']) {
    assert.ok(entries.includes(file), `${file} is in the tarball`);
  }
  assert.deepEqual(entries.filter((e) => /^(test|build|node_modules|fuzz|bench)\//.test(e)), []);

  // The pages the README links to, docs/ among them, ship with it.
  const readme = fs.readFileSync(path.join(root, 'README.md'), 'utf8').replace(/^```[\s\S]*?^```$/gm, '');
  const linked = [...readme.matchAll(/\]\(([^)#\s:]+)(?:#[^)]*)?\)/g)].map(([, file]) => path.posix.normalize(file));
  assert.ok(linked.some((file) => file.startsWith('docs/')));
  for (const file of linked) assert.ok(entries.includes(file), `${file}, which the README links to, is in the tarball`);

  // Every file examples/README.md tells the user to run or copy: the file
  // names in its code, inline or in blocks.
  const guide = fs.readFileSync(path.join(root, 'examples', 'README.md'), 'utf8');
  const code = [...guide.matchAll(/^```\w*\n([\s\S]*?)^```$|`([^`\n]+)`/gm)]
    .map((match) => match[1] ?? match[2]).join('\n');
  const named = new Set([...code.matchAll(/[\w./-]+\.(?:escript|erl|js|mjs|cjs|term|json)\b/g)]
    .map(([name]) => name.replace(/^examples\//, '')));
  assert.ok(named.size > 0);
  for (const name of named) {
    assert.ok(fs.existsSync(path.join(root, 'examples', name)), `examples/${name} exists`);
    assert.ok(entries.includes(`examples/${name}`), `examples/${name} is in the tarball`);
  }
});

// Smoke tests run in the project the tarball was installed into. Each prints
// the library file it mapped, read from /proc/self/maps.
const mappedLibrary = `
  const maps = process.getBuiltinModule('node:fs').readFileSync('/proc/self/maps', 'utf8');
  const line = maps.split('\\n').find((l) => l.endsWith('libvantrel.so'));
  console.log('library ' + line.slice(line.indexOf('/')));`;

const smokeCjs = `
  const assert = require('node:assert/strict');
  const { encode, decode, pack, unpack } = require('vantrel');
  const { frameTerm, readTerms, createPort } = require('vantrel/port');
  const { startNode, parseCall } = require('vantrel/node');
  assert.equal(typeof startNode, 'function');
  assert.equal(parseCall(1), null);
  assert.deepEqual(decode(encode({ a: [1, 'x', 2n ** 70n] })), { a: [1, 'x', 2n ** 70n] });
  assert.deepEqual(unpack(pack([true, null])), [true, null]);
  assert.equal(typeof createPort, 'function');
  (async () => {
    const got = [];
    for await (const t of readTerms([frameTerm('one'), frameTerm(2, { compress: true })])) got.push(t);
    assert.deepEqual(got, ['one', 2]);
    ${mappedLibrary}
  })();`;

const smokeMjs = `
  import assert from 'node:assert/strict';
  import vantrel, { encode, decode } from 'vantrel';
  import port, { frameTerm, readTerms } from 'vantrel/port';
  import node, { startNode } from 'vantrel/node';
  assert.equal(node.startNode, startNode);
  assert.deepEqual(decode(encode(['é', -1.5])), ['é', -1.5]);
  assert.equal(vantrel.decode, decode);
  assert.equal(port.frameTerm, frameTerm);
  const got = [];
  for await (const t of readTerms([frameTerm({ k: 1 }, { packet: 2 })], { packet: 2 })) got.push(t);
  assert.deepEqual(got, [{ k: 1 }]);
  ${mappedLibrary}`;

// Installs the tarball into a new empty project; returns its directory.
function installInto(name, pathEnv) {
  const project = path.join(work, name);
  fs.mkdirSync(project);
  fs.writeFileSync(path.join(project, 'package.json'), '{"name": "app", "private": true}\n');
  const { output } = succeeds('npm', ['install', '--prefer-offline', '--no-audit', '--no-fund',
    '--foreground-scripts', tarball], { cwd: project, pathEnv });
  return { project, output };
}

// Runs the smoke tests and `npx vantrel decode` on the shipped example;
// returns the library file each of the two module forms loaded.
function smoke(project, pathEnv) {
  const cjs = succeeds('node', ['-e', smokeCjs], { cwd: project, pathEnv }).stdout;
  const mjs = succeeds('node', ['--input-type=module', '-e', smokeMjs], { cwd: project, pathEnv }).stdout;
  const example = path.join('node_modules', 'vantrel', 'examples', 'hello.term');
  const decoded = JSON.parse(succeeds('npx', ['--no-install', 'vantrel', 'decode', example],
    { cwd: project, pathEnv }).stdout);
  assert.equal(decoded.greeting, 'héllo');
  assert.deepEqual(decoded.big, { $bigint: '1180591620717411303424' });
  // The shipped worker answers one request ({add, 1, 2}, framed for
  // {packet, 4}) with the installed package.
  const worker = path.join('node_modules', 'vantrel', 'examples', 'worker.js');
  const request = Buffer.from([0, 0, 0, 12, 131, 104, 3, 119, 3, 97, 100, 100, 97, 1, 97, 2]);
  const answered = spawnSync('node', [worker], { cwd: project, input: request, timeout: 60_000,
    env: { ...userEnv, PATH: pathEnv } });
  assert.equal(`${answered.stderr}`, '');
  assert.equal(answered.status, 0);
  // #{<<"ok">> => 3}, framed
  assert.deepEqual([...answered.stdout],
    [0, 0, 0, 15, 131, 116, 0, 0, 0, 1, 109, 0, 0, 0, 2, 111, 107, 97, 3]);
  const loaded = [cjs, mjs].map((out) => /^library (.*)$/m.exec(out)[1]);
  assert.equal(loaded[0], loaded[1]);
  return loaded[0];
}

const packageDir = (project) => fs.realpathSync(path.join(project, 'node_modules', 'vantrel'));

test('installed with the build tools on PATH: the prebuilt, then a build when it does not load', () => {
  const { project, output } = installInto('with-tools', process.env.PATH);
  assert.match(output, new RegExp(`vantrel: using the prebuilt library for ${platform}`));
  const dir = packageDir(project);
  assert.equal(fs.existsSync(path.join(dir, 'build')), false, 'nothing built');
  assert.equal(smoke(project, process.env.PATH), path.join(dir, prebuiltEntry));

  fs.writeFileSync(path.join(dir, prebuiltEntry), 'not a library');
  const rebuilt = succeeds('npm', ['rebuild', 'vantrel', '--foreground-scripts'], { cwd: project });
  assert.match(rebuilt.output,
    /the prebuilt library for \S+ does not load here \(Error: \S+libvantrel\.so: .+\); building from source/);
  assert.equal(smoke(project, process.env.PATH), path.join(dir, 'build', 'libvantrel.so'));
});

test('installed with no compiler, cmake or make on PATH: the prebuilt, else a clear failure', () => {
  for (const tool of ['cmake', 'make', 'g++', 'c++', 'cc', 'gcc']) {
    const found = run('sh', ['-c', `command -v ${tool}`], { pathEnv: bareBin });
    assert.equal(found.stdout, '', `${tool} is hidden`);
    assert.notEqual(found.status, 0, `${tool} is hidden`);
  }
  const { project, output } = installInto('without-tools', bareBin);
  assert.match(output, new RegExp(`vantrel: using the prebuilt library for ${platform}`));
  const dir = packageDir(project);
  assert.equal(smoke(project, bareBin), path.join(dir, prebuiltEntry));

  fs.writeFileSync(path.join(dir, prebuiltEntry), 'not a library');
  const failed = run('npm', ['rebuild', 'vantrel', '--foreground-scripts'], { cwd: project, pathEnv: bareBin });
  assert.notEqual(failed.status, 0);
  assert.match(failed.output, new RegExp(`vantrel: cannot install: the prebuilt library for ${platform} `
    + 'does not load here \\(.*\\), and building from source failed; that needs CMake 3\\.20 or newer'));
  assert.match(failed.output, /vantrel: cannot run cmake: /);
  assert.match(failed.output, /vantrel: not on PATH: cmake, make, a C\+\+ compiler \(c\+\+, g\+\+ or clang\+\+\)\n/);
});

test('in a git checkout, a build without its tools names the ones missing from PATH', () => {
  const checkout = path.join(work, 'checkout');
  copySources(checkout);
  fs.mkdirSync(path.join(checkout, '.git'));
  // The compiler and generator are the defaults, found on PATH.
  const env = Object.fromEntries(Object.entries(userEnv)
    .filter(([name]) => !/^(CXX|CMAKE_GENERATOR)$/.test(name)));
  const cases = [
    [[], 'cmake, make, a C++ compiler (c++, g++ or clang++)'],
    [['cmake'], 'make, a C++ compiler (c++, g++ or clang++)'],
    [['cmake', 'c++'], 'make'],
    [['cmake', 'make'], 'a C++ compiler (c++, g++ or clang++)'],
  ];
  for (const [tools, missing] of cases) {
    const bin = path.join(work, `bin-${tools.join('-') || 'bare'}`);
    fs.cpSync(bareBin, bin, { recursive: true, verbatimSymlinks: true });
    for (const tool of tools) fs.symlinkSync(whichReal(tool), path.join(bin, tool));
    fs.rmSync(path.join(checkout, 'build'), { recursive: true, force: true });
    const failed = run('node', ['scripts/install.js'], { cwd: checkout, pathEnv: bin, env });
    assert.notEqual(failed.status, 0, tools.join(' '));
    const lines = failed.output.split('\n').filter((line) => line.startsWith('vantrel: '));
    assert.deepEqual(lines.slice(-2), [
      `vantrel: not on PATH: ${missing}`,
      'vantrel: building from source failed (exit status 1); '
        + 'that needs CMake 3.20 or newer, make and a C++20 compiler (g++ 12)',
    ], `with ${tools.join(', ') || 'none of them'}`);
  }
});
