#!/usr/bin/env node
// Builds build/libvantrel.so with CMake, using the Node-API headers of the
// node-api-headers package. Options: --sanitize (ASan/UBSan build in
// build-asan/), --tests (also the C++ tests, in build-tests/), --dir=DIR
// (another build directory, e.g. for another CXX). Warnings fail the build
// only with VANTREL_WERROR=1, which the project's own CI sets: other
// compilers and versions warn about other things.
'use strict';

const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { checkNodeVersion } = require('./node-version');

const root = path.resolve(__dirname, '..');

const requirements = 'CMake 3.20 or newer, make and a C++20 compiler (g++ 12)';

function isExecutable(file) {
  try {
    fs.accessSync(file, fs.constants.X_OK);
    return fs.statSync(file).isFile();
  } catch {
    return false;
  }
}

function onPath(name) {
  if (name.includes('/')) return isExecutable(name);
  return (process.env.PATH || '').split(path.delimiter)
    .some((dir) => isExecutable(path.join(dir || '.', name)));
}

// The tools a build runs that are not on PATH: CMake, the build program of
// its generator (make unless CMAKE_GENERATOR names another) and a C++
// compiler (CXX, else one of the usual names).
function missingTools() {
  const missing = [];
  if (!onPath('cmake')) missing.push('cmake');
  const generator = process.env.CMAKE_GENERATOR || 'Unix Makefiles';
  if (/Makefiles/.test(generator) && !onPath('make') && !onPath('gmake')) missing.push('make');
  if (/Ninja/.test(generator) && !onPath('ninja')) missing.push('ninja');
  const cxx = (process.env.CXX || '').trim().split(/\s+/)[0];
  if (cxx !== '' && !onPath(cxx)) missing.push(`the C++ compiler ${cxx} (CXX)`);
  if (cxx === '' && !['c++', 'g++', 'clang++'].some(onPath)) {
    missing.push('a C++ compiler (c++, g++ or clang++)');
  }
  return missing;
}

function fail(status) {
  const missing = missingTools();
  if (missing.length > 0) console.error(`vantrel: not on PATH: ${missing.join(', ')}`);
  process.exit(status);
}

function run(cmd, args) {
  const result = spawnSync(cmd, args, { cwd: root, stdio: 'inherit' });
  if (result.error) {
    console.error(`vantrel: cannot run ${cmd}: ${result.error.message}`);
    fail(1);
  }
  if (result.status !== 0) fail(result.status ?? 1);
}

function build({ sanitize = false, tests = false, dir = undefined } = {}) {
  checkNodeVersion();
  dir ??= tests ? 'build-tests' : sanitize ? 'build-asan' : 'build';
  const headers = require('node-api-headers').include_dir;
  const werror = process.env.VANTREL_WERROR === '1';
  run('cmake', [
    '-S', '.', '-B', dir,
    `-DCMAKE_BUILD_TYPE=${sanitize ? 'RelWithDebInfo' : 'Release'}`,
    `-DNODE_API_HEADERS_DIR=${headers}`,
    `-DVANTREL_WERROR=${werror ? 'ON' : 'OFF'}`,
    `-DVANTREL_SANITIZE=${sanitize ? 'ON' : 'OFF'}`,
    `-DVANTREL_TESTS=${tests ? 'ON' : 'OFF'}`,
  ]);
  run('cmake', ['--build', dir, '--parallel']);
  return path.join(root, dir);
}

function newestFile(dir) {
  let newest = null;
  for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
    const file = path.join(dir, entry.name);
    const candidate = entry.isDirectory() ? newestFile(file)
      : { file, mtimeMs: fs.statSync(file).mtimeMs };
    if (candidate && (newest === null || candidate.mtimeMs > newest.mtimeMs)) newest = candidate;
  }
  return newest;
}

// The first file of `sources` (src/: every file there goes into the
// library, and touching one rebuilds it) changed since `library` was built,
// or null.
function staleAgainst(library, sources = path.join(root, 'src')) {
  const newest = newestFile(sources);
  return newest !== null && newest.mtimeMs > fs.statSync(library).mtimeMs ? newest.file : null;
}

// Stops the run when `library` is missing or older than its sources: tests
// of it would pass or fail for code that is no longer there.
function refuseStale(library) {
  if (!fs.existsSync(library)) {
    console.error(`vantrel: ${library} is missing; build it (npm run build, or npm run build:asan)`);
    process.exit(1);
  }
  const changed = staleAgainst(library);
  if (changed === null) return;
  console.error(`vantrel: ${library} is older than ${path.relative(root, changed)}, which it is built from; `
    + 'build it again (npm run build, or npm run build:asan) or unset VANTREL_LIBRARY');
  process.exit(1);
}

module.exports = { build, requirements, staleAgainst, refuseStale };

if (require.main === module) {
  const dir = process.argv.find((arg) => arg.startsWith('--dir='))?.slice('--dir='.length) || undefined;
  build({
    sanitize: process.argv.includes('--sanitize'),
    tests: process.argv.includes('--tests'),
    dir,
  });
}
