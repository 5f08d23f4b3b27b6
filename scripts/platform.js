'use strict';
// Where a prebuilt library for the running platform is filed:
// prebuilds/<platform>-<arch>[-<libc>]/libvantrel.so, e.g.
// prebuilds/linux-x64-glibc/libvantrel.so. Linux names its C library, since
// a library built against glibc does not load on musl and the reverse.
const path = require('node:path');

function libc() {
  const report = process.report?.getReport?.();
  return report?.header?.glibcVersionRuntime ? 'glibc' : 'musl';
}

function platformName() {
  const base = `${process.platform}-${process.arch}`;
  return process.platform === 'linux' ? `${base}-${libc()}` : base;
}

function prebuiltLibrary(root, name = platformName()) {
  return path.join(root, 'prebuilds', name, 'libvantrel.so');
}

module.exports = { platformName, prebuiltLibrary };

// Loads `library` in a child process and runs one encode and decode through
// it, so that a library that does not load here (another C library, an older
// glibc) cannot take the installing process down. Returns null when it
// works, else the reason, on one line.
function loadFailure(library) {
  const { spawnSync } = require('node:child_process');
  const probe = `
    const m = { exports: {} };
    process.dlopen(m, process.argv[1]);
    const { encode, decode } = m.exports;
    const back = decode(encode([1, 'x', 2n ** 70n]));
    if (back.length !== 3 || back[1] !== 'x' || back[2] !== 2n ** 70n) throw new Error('wrong round trip');`;
  const result = spawnSync(process.execPath, ['-e', probe, library], { encoding: 'utf8' });
  if (result.error) return result.error.message;
  if (result.status === 0) return null;
  // A library that kills its process (SIGBUS, SIGSEGV, SIGILL) writes nothing.
  if (result.signal) return `the process that loaded it was killed by ${result.signal}`;
  const lines = result.stderr.split('\n').map((l) => l.trim());
  return lines.find((l) => /^(\w*Error|Error)\b/.test(l)) ?? lines.find(Boolean) ?? `exit status ${result.status}`;
}

module.exports.loadFailure = loadFailure;
