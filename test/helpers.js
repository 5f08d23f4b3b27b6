'use strict';
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

// A term: the version byte 131, then the given bytes (numbers or arrays).
function term(...parts) {
  return Buffer.from([131, ...parts.flat(Infinity)]);
}

const u16 = (n) => [(n >>> 8) & 255, n & 255];
const u32 = (n) => [(n >>> 24) & 255, (n >>> 16) & 255, (n >>> 8) & 255, n & 255];

// Asserts that fn throws an Error with exactly `message` and no `code`.
function throwsMessage(fn, message) {
  assert.throws(fn, (error) => {
    assert.ok(error instanceof Error, `expected an Error, got ${error}`);
    assert.equal(error.message, message);
    assert.equal(Object.hasOwn(error, 'code'), false);
    return true;
  });
}

const smallAtom = (text) => [119, Buffer.byteLength(text), [...Buffer.from(text)]];
const binary = (text) => [109, u32(Buffer.byteLength(text)), [...Buffer.from(text)]];

// Whether an executable of that name is on PATH.
function onPath(name) {
  return (process.env.PATH || '').split(path.delimiter).some((dir) => {
    try {
      fs.accessSync(path.join(dir || '.', name), fs.constants.X_OK);
      return true;
    } catch {
      return false;
    }
  });
}

// Runs the vantrel command with `args` and `input` on its standard input.
function cli(args, input = '') {
  const result = spawnSync(process.execPath, [path.join(__dirname, '..', 'bin', 'vantrel.js'), ...args], {
    input, maxBuffer: 1 << 30,
  });
  if (result.error) throw result.error;
  return { status: result.status, stdout: result.stdout, stderr: result.stderr.toString() };
}

// Runs the command, expecting success, and returns its standard output.
function cliOk(args, input) {
  const { status, stdout, stderr } = cli(args, input);
  assert.equal(stderr, '');
  assert.equal(status, 0);
  return stdout;
}

module.exports = { term, u16, u32, throwsMessage, smallAtom, binary, onPath, cli, cliOk };
