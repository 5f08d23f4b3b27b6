'use strict';
// The declarations in lib/: the typed examples in test/types/ must pass
// `tsc --noEmit` (the lines marked @ts-expect-error must fail to check), and
// the values the declarations export must be those the modules export.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const root = path.join(__dirname, '..');
const tsc = path.join(root, 'node_modules', '.bin', 'tsc');
const missing = !fs.existsSync(tsc)
  && 'node_modules/.bin/tsc not found: run npm install (typescript is a devDependency)';

// tsc loads no native code: it runs without the sanitizer runtime that
// scripts/test-asan.js preloads into every process.
const withoutSanitizer = Object.fromEntries(Object.entries(process.env).filter(([name]) =>
  !/^(LD_PRELOAD|ASAN_OPTIONS|LSAN_OPTIONS|UBSAN_OPTIONS)$/.test(name)));

if (missing && process.env.CI === 'true') {
  test('TypeScript is installed (CI must check the declarations)', () => assert.fail(missing));
} else {
  // nodenext checks both the CommonJS and the ES module forms; bundler
  // resolution the ES module forms again, as bundlers resolve them.
  for (const config of ['tsconfig.json', 'tsconfig.bundler.json']) {
    test(`tsc --noEmit -p test/types/${config}`, { skip: missing }, () => {
      const result = spawnSync(process.execPath, [tsc, '--noEmit', '-p', path.join(__dirname, 'types', config)],
        { cwd: root, encoding: 'utf8', env: withoutSanitizer });
      assert.equal(result.error, undefined);
      assert.equal(`${result.stdout}${result.stderr}`, '');
      assert.equal(result.status, 0);
    });
  }

  test('the declarations export the values the modules export', { skip: missing }, async () => {
    const ts = require('typescript');
    const faces = [['index.d.ts', 'vantrel'], ['port.d.ts', 'vantrel/port'], ['node/index.d.ts', 'vantrel/node'],
      ['erlang/index.d.ts', 'vantrel/erlang']];
    const files = faces.map(([name]) => path.join(root, 'lib', name));
    const program = ts.createProgram(files, { strict: true, noEmit: true, types: ['node'] });
    const checker = program.getTypeChecker();
    const declared = (file) => checker.getExportsOfModule(checker.getSymbolAtLocation(program.getSourceFile(file)))
      .filter((symbol) => symbol.flags & ts.SymbolFlags.Value)
      .map((symbol) => symbol.name)
      .sort();
    for (const [i, [, specifier]] of faces.entries()) {
      const file = files[i];
      const required = require(specifier);
      assert.deepEqual(declared(file), Object.keys(required).sort(), path.basename(file));
      const imported = await import(require.resolve(specifier).replace(/\.js$/, '.mjs'));
      assert.equal(imported.default, required);
      assert.deepEqual(Object.keys(imported).filter((k) => k !== 'default').sort(), declared(file));
    }
  });
}
