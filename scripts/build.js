#!/usr/bin/env node
// Builds build/libvantrel.so with CMake, using the Node-API headers of the
// node-api-headers package. Options: --sanitize (ASan/UBSan build in
// build-asan/), --tests (also the C++ tests, in build-tests/).
'use strict';

const { spawnSync } = require('node:child_process');
const path = require('node:path');
const { checkNodeVersion } = require('./node-version');

const root = path.resolve(__dirname, '..');

function run(cmd, args) {
  const result = spawnSync(cmd, args, { cwd: root, stdio: 'inherit' });
  if (result.error) {
    console.error(`vantrel: cannot run ${cmd}: ${result.error.message}`);
    process.exit(1);
  }
  if (result.status !== 0) process.exit(result.status ?? 1);
}

function build({ sanitize = false, tests = false } = {}) {
  checkNodeVersion();
  const dir = tests ? 'build-tests' : sanitize ? 'build-asan' : 'build';
  const headers = require('node-api-headers').include_dir;
  const werror = process.env.CI === 'true' || process.env.VANTREL_WERROR === '1';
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

module.exports = { build };

if (require.main === module) {
  build({
    sanitize: process.argv.includes('--sanitize'),
    tests: process.argv.includes('--tests'),
  });
}
