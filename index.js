'use strict';
// Loads the native library and hands on its exports object as it stands:
// decode, unpack, encode and pack, exactly as registration installed them.
const path = require('node:path');

const nativeModule = { exports: {} };
process.dlopen(nativeModule, path.join(__dirname, 'build', 'libvantrel.so'));

module.exports = nativeModule.exports;
