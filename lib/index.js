'use strict';
// Loads the native library and hands on its exports object: decode,
// unpack, encode, pack, encodeInto, packInto and the term values, exactly
// as registration installed them, and charlist and text beside them.
// VANTREL_LIBRARY names another build of it (the sanitizer build, say).
// Without it: build/libvantrel.so, the library built from source, else the
// prebuilt library the package ships for this platform, if any.
const fs = require('node:fs');
const path = require('node:path');

const root = path.join(__dirname, '..');

function libraryPath() {
  if (process.env.VANTREL_LIBRARY) return process.env.VANTREL_LIBRARY;
  const built = path.join(root, 'build', 'libvantrel.so');
  if (fs.existsSync(built)) return built;
  const prebuilt = require('../scripts/platform').prebuiltLibrary(root);
  return fs.existsSync(prebuilt) ? prebuilt : built;
}

const nativeModule = { exports: {} };
process.dlopen(nativeModule, libraryPath());

module.exports = nativeModule.exports;
// Erlang strings to and from JavaScript strings, beside the codec.
Object.assign(module.exports, require('./charlists'));
// Term values print as Erlang terms.
require('./printing').installPrinting(module.exports);
