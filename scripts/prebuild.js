#!/usr/bin/env node
// prepack: builds build/libvantrel.so with CMake and files a copy as the
// prebuilt library for this platform (prebuilds/linux-x64-glibc/... on
// Linux x64 with glibc), which the tarball ships. prebuilds/ is never
// committed. The copies of other platforms already there are left alone.
'use strict';

const fs = require('node:fs');
const path = require('node:path');
const { build } = require('./build');
const { platformName, prebuiltLibrary, loadFailure } = require('./platform');

const root = path.resolve(__dirname, '..');
const built = path.join(build(), 'libvantrel.so');
const name = platformName();
const target = prebuiltLibrary(root, name);

fs.mkdirSync(path.dirname(target), { recursive: true });
fs.copyFileSync(built, target);
const failure = loadFailure(target);
if (failure !== null) {
  fs.rmSync(target);
  console.error(`vantrel: the library just built does not load: ${failure}`);
  process.exit(1);
}
console.error(`vantrel: prebuilt library for ${name}: ${path.relative(root, target)}`);
