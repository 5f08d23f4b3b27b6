#!/usr/bin/env node
// Runs every JavaScript test against the sanitizer build (build-asan/, made
// by `node scripts/build.js --sanitize`, which this script runs first), with
// the terms Erlang writes for them made once (test/erlang/corpus.js).
//
// Node itself is not instrumented, so the ASan runtime is preloaded into it
// and into every process the tests start. Reports from any of those
// processes go to files in a fresh directory, so a report from a child whose
// output a test captures is not lost; the run fails when a test fails or
// when any report was written.
//
// What fails the run:
// - AddressSanitizer: in the module's code, a read or write outside a block
//   or the stack, a use after free; anywhere in the process (the allocator
//   is ASan's), a double free or a free of what was never allocated;
// - UndefinedBehaviorSanitizer: signed overflow, an out-of-range shift or
//   conversion, a misaligned or null access, in the module's code;
// - LeakSanitizer (detect_leaks=1): every block of the module's heap that is
//   still taken and no longer pointed to when a process ends, the test
//   processes and every Node process they start. A failed call that forgets
//   to give back its output, its walk text, a big integer's words, an
//   inflated term or the decode scratch is reported with the stack that took
//   the block. test/encode.test.js makes such failures by the hundred, so a
//   leak on a failure path is seen without measuring the resident size: a
//   deliberate leak of the writer's block on every failed encode, and of
//   the inflated block on every failed decode, failed this run, and failed
//   it with that test file alone (node scripts/test-asan.js
//   test/encode.test.js). Blocks kept on purpose between calls (the spares,
//   the shape cache, the kept decode scratch) stay reachable from the
//   environment's record or go with it, so they are not reported; memory
//   kept that way but growing without bound is what the soak measures (npm
//   run soak).
// Leaks of Node's and V8's own are suppressed by test/asan-suppressions.txt,
// which may name no frame of the module's leaks (checked below).
//
// Options: --no-build (use the library as it is); test files to run instead
// of every test/*.test.js. VANTREL_LIBRARY names another sanitizer build to
// test instead of build-asan/libvantrel.so. Either way a library older than
// a source is refused.
'use strict';

const { spawn, spawnSync } = require('node:child_process');
const { once } = require('node:events');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const { makeCorpus } = require('../test/erlang/corpus');
const { ensureEpmd } = require('../test/erlang/nodes');
const { onPath } = require('../test/helpers');
const { build, refuseStale } = require('./build');

const root = path.resolve(__dirname, '..');
const suppressions = path.join(root, 'test', 'asan-suppressions.txt');

function runtimeLibrary(name) {
  const compiler = process.env.CXX || 'g++';
  const result = spawnSync(compiler, [`-print-file-name=${name}`], { encoding: 'utf8' });
  const file = result.status === 0 ? result.stdout.trim() : '';
  // An unknown name comes back unchanged, without a directory.
  if (!path.isAbsolute(file) || !fs.existsSync(file)) {
    console.error(`vantrel: ${compiler} does not know where ${name} is`);
    process.exit(1);
  }
  return fs.realpathSync(file);
}

// Frames on the stack of leaks in the module (taken from LSan reports of
// deliberate leaks, on the main thread and in workers, on failed encodes by
// the walk and value by value, and on failed decodes): a suppression that
// matches one of them would hide the module's own leaks too. LSan matches a
// pattern anywhere in a frame's function, file or module name.
const framesOfModuleLeaks = [
  '__interceptor_malloc', '__interceptor_posix_memalign', 'asan_malloc_linux.cpp',
  'operator new', 'asan_new_delete.cpp',
  'libvantrel.so', 'src/writer/encode_value.cpp', 'src/writer/encode_walk.cpp',
  'src/addon/encode_entry.cpp', 'src/addon/decode_entry.cpp', 'src/core/heap.cpp',
  'src/core/output.cpp', 'src/reader/decode_term.cpp', 'src/reader/compressed.cpp',
  'vantrel::encodeValue', 'vantrel::encodeByWalk', 'vantrel::reserve', 'vantrel::allocBlock',
  'vantrel::takeBlock', 'processAllocate', 'vantrel::decodeCompressedTerm',
  'vantrel::decodeTerm', 'decodeWhole', 'decodeWithScratch', 'decodeCall',
  'vantrel::encodeCallback', 'vantrel::decodeCallback', 'encodeString', 'encodeCall',
  'v8impl::(anonymous namespace)::FunctionCallbackWrapper::Invoke',
  'v8::internal::FunctionCallbackArguments::Call', 'v8::internal::Builtin_HandleApiCall',
  'Builtins_CEntry_Return1_ArgvOnStack_BuiltinExit', 'Builtins_InterpreterEntryTrampoline',
  'Builtins_JSEntry', 'Builtins_RunMicrotasks', 'v8::internal::Execution::Call',
  'v8::internal::MicrotaskQueue::RunMicrotasks', 'node::InternalCallbackScope::Close()',
  'node::StartExecution', 'node::LoadEnvironment', 'node::NodeMainInstance::Run()',
  'node::Start(int, char**)', 'node::worker::Worker::Run()', 'uv_run', 'uv__io_poll',
  '__libc_start_call_main', 'start_thread', '<unknown module>',
  process.execPath, fs.realpathSync(process.execPath),
];

function patternMatches(pattern, text) {
  const parts = pattern.replace(/^\^|\$$/g, '').split('*').map((part) =>
    part.replace(/[.+?()[\]{}|\\^$]/g, '\\$&'));
  let source = parts.join('.*');
  if (pattern.startsWith('^')) source = `^${source}`;
  if (pattern.endsWith('$')) source = `${source}$`;
  return new RegExp(source).test(text);
}

function checkSuppressions() {
  const lines = fs.readFileSync(suppressions, 'utf8').split('\n')
    .map((line) => line.trim()).filter((line) => line && !line.startsWith('#'));
  for (const line of lines) {
    const match = /^leak:(.+)$/.exec(line);
    if (!match) {
      console.error(`vantrel: ${suppressions}: only leak: entries belong here: ${line}`);
      process.exit(1);
    }
    const hidden = framesOfModuleLeaks.find((frame) => patternMatches(match[1], frame));
    if (hidden) {
      console.error(`vantrel: ${suppressions}: "${line}" matches ${hidden}, ` +
        'a frame of leaks in the module');
      process.exit(1);
    }
  }
}

async function main() {
  checkSuppressions();
  const library = path.resolve(process.env.VANTREL_LIBRARY ||
    path.join(root, 'build-asan', 'libvantrel.so'));
  if (process.env.VANTREL_LIBRARY) refuseStale(library);
  // The terms Erlang writes for the tests, made once from here on
  // (test/erlang/corpus.js).
  const corpus = onPath('escript') ? fs.mkdtempSync(path.join(os.tmpdir(), 'vantrel-erlang-')) : null;
  if (corpus) process.on('exit', () => fs.rmSync(corpus, { recursive: true, force: true }));
  const made = corpus ? makeCorpus(corpus) : null;
  if (!process.argv.includes('--no-build')) build({ sanitize: true });
  refuseStale(library);
  const reports = fs.mkdtempSync(path.join(os.tmpdir(), 'vantrel-asan-'));
  const env = {
    ...process.env,
    // Tests whose limits depend on frame sizes relax them for this build.
    VANTREL_SANITIZED: '1',
    VANTREL_HELPERS: process.env.VANTREL_HELPERS ?? 'strict',
    VANTREL_LIBRARY: library,
    LD_PRELOAD: [runtimeLibrary('libasan.so'), process.env.LD_PRELOAD]
      .filter(Boolean).join(':'),
    // allocator_may_return_null: a refused allocation returns null, as the
    // process heap does, so the module's out-of-memory paths run as built.
    ASAN_OPTIONS: ['detect_leaks=1', 'halt_on_error=1', 'allocator_may_return_null=1',
      'strict_init_order=1', `log_path=${path.join(reports, 'asan')}`].join(':'),
    LSAN_OPTIONS: [`suppressions=${suppressions}`, 'print_suppressions=0'].join(':'),
    UBSAN_OPTIONS: ['print_stacktrace=1', 'halt_on_error=1',
      `log_path=${path.join(reports, 'ubsan')}`].join(':'),
  };
  if (corpus) env.VANTREL_ERLANG_CORPUS = corpus;
  const named = process.argv.slice(2).filter((arg) => !arg.startsWith('--'));
  const tests = named.length > 0 ? named : fs.readdirSync(path.join(root, 'test'))
    .filter((name) => name.endsWith('.test.js')).sort()
    .map((name) => path.join('test', name));
  // One EPMD for every test file that runs Erlang nodes, started here when
  // none runs (and stopped after, then only): files that each started and
  // stopped their own would stop it under one another.
  const stopEpmd = onPath('epmd') ? await ensureEpmd() : () => {};
  // Not spawnSync: the escripts' ends are seen (and their status written)
  // while the tests run.
  const run = spawn(process.execPath, ['--test', ...tests], { cwd: root, env, stdio: 'inherit' });
  const [exitCode] = await once(run, 'exit');
  stopEpmd();
  await made;

  const found = fs.readdirSync(reports).sort();
  for (const name of found) {
    process.stderr.write(`\n===== ${name}\n${fs.readFileSync(path.join(reports, name), 'utf8')}`);
  }
  if (found.length > 0) {
    console.error(`\nvantrel: ${found.length} sanitizer report(s), kept in ${reports}`);
  } else {
    fs.rmSync(reports, { recursive: true, force: true });
    console.error('vantrel: no sanitizer reports');
  }
  const status = exitCode ?? 1;
  process.exit(status !== 0 ? status : found.length > 0 ? 1 : 0);
}

main();
