'use strict';
// Inputs found by the decode fuzzer (fuzz/run.sh), each kept with the
// outcome it must have.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const path = require('node:path');

const root = path.resolve(__dirname, '..');

// A compressed term declaring an inflated size of up to 4 GiB in front of
// a stream of a few bytes. No zlib stream inflates to more than 1032 times
// its length, so such a size is refused before any block is taken. Taking
// the block first cost a 4 GiB request per call (about 1 s under ASan), and
// with the address space limited, as here, it failed as "Out of memory".
// The sanitizer runtime reserves more address space than the limit allows.
test('a declared size the bytes left cannot reach is refused without allocating it', {
  skip: process.env.VANTREL_SANITIZED === '1' && 'needs more address space under the sanitizers',
}, () => {
  const empty = [0x78, 0x9c, 3, 0, 0, 0, 0, 1]; // zlib stream of no bytes
  const cases = [
    [131, 80, 0xff, 0xff, 0xff, 0xff, ...empty],
    [131, 80, 0x87, 0x81, 0x0e, 0xf8, ...empty],
    // the same inside a list, so the size is checked against the bytes left
    [131, 108, 0, 0, 0, 1, 80, 0xf0, 0, 0, 0, ...empty, 106],
  ];
  const script = `
    const { decode } = require(${JSON.stringify(root)});
    for (const bytes of ${JSON.stringify(cases)}) {
      try { decode(Buffer.from(bytes)); console.log('decoded'); }
      catch (error) { console.log(error.message); }
    }`;
  // 2 GiB of address space: enough for Node, too little for a 4 GiB block.
  const run = spawnSync('/bin/sh', ['-c', 'ulimit -v 2097152 && exec "$0" -e "$1"',
    process.execPath, script], { encoding: 'utf8' });
  assert.equal(run.status, 0, run.stderr);
  assert.deepEqual(run.stdout.trim().split('\n'),
    ['Failed to uncompress', 'Failed to uncompress', 'Failed to uncompress']);
});
