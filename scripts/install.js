#!/usr/bin/env node
// npm install: uses the prebuilt library the package ships for this platform
// when it loads here, and builds from source with CMake otherwise. A
// development checkout (one with .git) always builds from source.
'use strict';

const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { platformName, prebuiltLibrary, loadFailure } = require('./platform');
const { requirements } = require('./build');

const root = path.resolve(__dirname, '..');
const name = platformName();
const prebuilt = prebuiltLibrary(root, name);
const checkout = fs.existsSync(path.join(root, '.git'));

let prebuiltProblem = `no prebuilt library for ${name} is included`;
if (!checkout && fs.existsSync(prebuilt)) {
  const failure = loadFailure(prebuilt);
  if (failure === null) {
    console.log(`vantrel: using the prebuilt library for ${name}`);
    process.exit(0);
  }
  prebuiltProblem = `the prebuilt library for ${name} does not load here (${failure})`;
  console.error(`vantrel: ${prebuiltProblem}; building from source`);
}

const result = spawnSync(process.execPath, [path.join(__dirname, 'build.js')],
  { cwd: root, stdio: 'inherit' });
if (result.status !== 0) {
  console.error(checkout
    ? `vantrel: building from source failed (${result.error?.message ?? `exit status ${result.status}`}); `
      + `that needs ${requirements}`
    : `vantrel: cannot install: ${prebuiltProblem}, and building from source failed; `
      + `that needs ${requirements}`);
  process.exit(1);
}
