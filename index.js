'use strict';
// Loads the native library and hands on its exports object as it stands:
// decode, unpack, encode and pack, exactly as registration installed them.
// VANTREL_LIBRARY names another build of it (the sanitizer build, say).
const path = require('node:path');

const library = process.env.VANTREL_LIBRARY || path.join(__dirname, 'build', 'libvantrel.so');
const nativeModule = { exports: {} };
process.dlopen(nativeModule, library);

module.exports = nativeModule.exports;
