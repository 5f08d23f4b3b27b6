'use strict';
// vantrel decode|encode: terms to JSON, or to Erlang's own syntax, and back
// on the command line.
// Any failure is one line on stderr, "vantrel: <command>: <cause>", and a
// non-zero exit status: 1 for bad input, 2 for a bad command line.

const fs = require('node:fs');
const util = require('node:util');
const { jsonChunks, fromJSONText, JSONFormError } = require('./json');
const { erlangChunks, fromErlangText, ErlangFormError } = require('../erlang/text');

const USAGE = `Usage:
  vantrel decode [FILE] [--hex] [--exact] [--inspect] [--compact] [--bigints-as-strings]
  vantrel decode [FILE] [--hex] --erlang
  vantrel encode [FILE] [--hex] [--compress] [--exact | --erlang]
  vantrel format [FILE] [--hex]          (decode --erlang)
  vantrel parse [FILE] [--hex] [--compress]   (encode --erlang)
  vantrel --help | --version

decode  reads one term (version byte 131 first) from FILE, or standard input
        when FILE is absent or "-", and prints its value as JSON.
  --hex                  the input is hexadecimal text (whitespace allowed)
  --exact                decode with { exact: true }, and write what JSON has
                         no value for as tags: {"$atom": "ok"},
                         {"$tuple": [...]}, {"$binary": "ff00"} (UTF-8 text
                         is a string), {"$float": "10.0"}, {"$map": [[k, v]]},
                         {"$pid": {...}} and the rest (see the docs)
  --inspect              print the value as util.inspect shows it, not JSON
  --compact              print it on one line
  --bigints-as-strings   big integers as their decimal text (a JSON string)
  --erlang               print the term in Erlang's syntax instead, on one
                         line, as io:format("~0tp~n", [Term]) does in
                         erl +pc unicode: {ok,[1,2|3]}, "text", <<"héllo"/utf8>>,
                         <<1,2:3>>, #{a => 1.0}, 'quoted atom', fun m:f/1.
                         Pids, ports, refs and local funs print as ~p shows
                         them (<0.9.0>, #Port<0.3>, #Ref<0.1.2.3>,
                         #Fun<m.0.123>), which Erlang cannot read back.

encode  reads one JSON value from FILE or standard input and writes the term
        bytes to standard output.
  --hex                  write the bytes as hexadecimal text
  --compress             write the compressed term frame (131, 80, ...)
  --exact                read the JSON forms decode --exact writes, and encode
                         with { exact: true }
  --erlang               read a term in Erlang's syntax instead, with or
                         without a final dot: numbers (-12, 16#FF, $a,
                         2.0e3), atoms, "strings" (lists of character
                         codes), <<"binaries">> and bit strings of literal
                         segments (<<"é"/utf8>>, <<1,2:3>>, <<1:16/little>>),
                         lists, [improper|lists], {tuples}, #{maps => 1}
                         and fun m:f/1; % comments are skipped.

format and parse are decode --erlang and encode --erlang, the text that
vantrel/erlang's format prints and parse reads.

Standard input at a terminal: a line on stderr says how to end the input
(Ctrl-D). Term bytes are not written to a terminal: add --hex, or redirect
standard output to a file.

With --erlang both ways use the exact mapping (decode and encode with
{ exact: true }), so vantrel decode --erlang | vantrel encode --erlang gives
back every term Erlang's syntax can write.
With --exact, vantrel decode --exact | vantrel encode --exact gives back
every term, pids, references and funs included.

JSON has no BigInt, -0, NaN or infinities; they are written as
  {"$bigint": "123"}   {"$float": "-0"}   {"$float": "NaN"}
  {"$float": "Infinity"}   {"$float": "-Infinity"}
and an object whose only key begins with "$" is written {"$object": {...}}.
Encoding reads the same forms. JSON numbers are numbers: 4294967296 is
encoded by the number rules, {"$bigint": "4294967296"} as a big integer.

Exit status: 0 on success, 1 on bad input, 2 on a bad command line.
`;

class Failure extends Error {
  constructor(message, status = 1) {
    super(message);
    this.status = status;
  }
}

const COMMANDS = {
  decode: {
    options: {
      hex: { type: 'boolean' },
      inspect: { type: 'boolean' },
      compact: { type: 'boolean' },
      'bigints-as-strings': { type: 'boolean' },
      erlang: { type: 'boolean' },
      exact: { type: 'boolean' },
    },
    run: runDecode,
  },
  encode: {
    options: {
      hex: { type: 'boolean' },
      compress: { type: 'boolean' },
      erlang: { type: 'boolean' },
      exact: { type: 'boolean' },
    },
    run: runEncode,
  },
  format: {
    options: { hex: { type: 'boolean' } },
    run: (values, file) => runDecode({ ...values, erlang: true }, file),
  },
  parse: {
    options: { hex: { type: 'boolean' }, compress: { type: 'boolean' } },
    run: (values, file) => runEncode({ ...values, erlang: true }, file),
  },
};

// The native library, loaded only once a command needs it, so that --help
// works (and a failure to load is reported) like any other outcome.
function codec() {
  try {
    return require('../index.js');
  } catch (error) {
    throw new Failure(`cannot load the native library: ${error.message}`);
  }
}

async function readInput(file) {
  if (file === undefined || file === '-') {
    if (process.stdin.isTTY) {
      process.stderr.write('vantrel: reading standard input from the terminal; end it with Ctrl-D (or give a FILE)\n');
    }
    const chunks = [];
    for await (const chunk of process.stdin) chunks.push(chunk);
    return Buffer.concat(chunks);
  }
  try {
    return await fs.promises.readFile(file);
  } catch (error) {
    throw new Failure(`cannot read ${file}: ${error.message}`);
  }
}

function parseHex(text) {
  const digits = text.replace(/\s+/g, '');
  const bad = digits.search(/[^0-9a-fA-F]/);
  if (bad !== -1) {
    throw new Failure(`bad hex: ${JSON.stringify(String.fromCodePoint(digits.codePointAt(bad)))} `
      + `is not a hex digit (digit ${bad + 1})`);
  }
  if (digits.length % 2 !== 0) throw new Failure(`bad hex: odd number of digits (${digits.length})`);
  return Buffer.from(digits, 'hex');
}

function write(data) {
  return new Promise((resolve, reject) => {
    process.stdout.write(data, (error) => (error ? reject(error) : resolve()));
  });
}

// Writes chunks of text or bytes, each once standard output has taken the
// one before, so output of any size waits for a slow reader instead of
// piling up in memory.
async function writeChunks(chunks) {
  for (const chunk of chunks) if (chunk.length > 0) await write(chunk);
}

function* withNewline(chunks) {
  yield* chunks;
  yield '\n';
}

const HEX_SLICE = 1 << 20;

function* hexChunks(bytes) {
  for (let i = 0; i < bytes.length; i += HEX_SLICE) yield bytes.subarray(i, i + HEX_SLICE).toString('hex');
  yield '\n';
}

function decodeInput(input, values) {
  const bytes = values.hex ? parseHex(input.toString('utf8')) : input;
  const { decode } = codec();
  try {
    return values.erlang ? decode(bytes, { exact: true })
      : decode(bytes, { bigintsAsStrings: values['bigints-as-strings'] === true, exact: values.exact === true });
  } catch (error) {
    throw new Failure(error.message);
  }
}

async function runDecode(values, file) {
  if (values.erlang) {
    const other = ['inspect', 'compact', 'bigints-as-strings', 'exact'].find((name) => values[name]);
    if (other !== undefined) {
      throw new Failure(`--erlang and --${other} do not go together (see vantrel --help)`, 2);
    }
  }
  // (the input is not held while the output is written)
  const value = decodeInput(await readInput(file), values);
  if (values.erlang) {
    try {
      await writeChunks(withNewline(erlangChunks(value)));
    } catch (error) {
      if (error instanceof ErlangFormError) throw new Failure(error.message);
      throw error;
    }
  } else if (values.inspect) {
    await write(`${util.inspect(value, { depth: Infinity, maxArrayLength: Infinity, maxStringLength: Infinity,
      breakLength: values.compact ? Infinity : 80, colors: process.stdout.isTTY === true })}\n`);
  } else {
    await writeChunks(withNewline(jsonChunks(value, { indent: values.compact ? 0 : 2, exact: values.exact === true })));
  }
}

function utf8Text(input, form) {
  try {
    return new TextDecoder('utf-8', { fatal: true, ignoreBOM: false }).decode(input);
  } catch {
    throw new Failure(`${form}: the input is not UTF-8 text`);
  }
}

function parseText(text, erlang, exact, form) {
  try {
    return erlang ? fromErlangText(text) : fromJSONText(text, { exact });
  } catch (error) {
    if (error instanceof SyntaxError || error instanceof JSONFormError || error instanceof ErlangFormError) {
      throw new Failure(`${form}: ${error.message}`);
    }
    throw error;
  }
}

async function runEncode(values, file) {
  const erlang = values.erlang === true;
  if (erlang && values.exact) throw new Failure('--erlang and --exact do not go together (see vantrel --help)', 2);
  const exact = erlang || values.exact === true;
  const form = erlang ? 'bad Erlang term' : 'bad JSON';
  // (neither the input nor its text is held while the value is encoded)
  if (!values.hex && process.stdout.isTTY) {
    throw new Failure('the term is bytes, and standard output is a terminal: add --hex, or redirect it (> out.term)', 2);
  }
  const value = parseText(utf8Text(await readInput(file), form), erlang, exact, form);
  const { encode } = codec();
  let bytes;
  try {
    bytes = encode(value, { compress: values.compress === true, exact });
  } catch (error) {
    throw new Failure(error.message);
  }
  await writeChunks(values.hex ? hexChunks(bytes) : [bytes]);
}

// The first option in `args` that `options` does not know, as written
// (--name or -x), found by parsing them again without refusing any.
function unknownOption(args, options) {
  const { tokens } = util.parseArgs({ args, allowPositionals: true, strict: false, tokens: true, options });
  return tokens.find((token) => token.kind === 'option' && !Object.hasOwn(options, token.name))?.rawName;
}

async function main(argv) {
  const [name, ...rest] = argv;
  if (name === undefined) throw new Failure('no command (see vantrel --help)', 2);
  if (name === '--help' || name === '-h' || name === 'help') {
    await write(USAGE);
    return;
  }
  if (name === '--version') {
    await write(`${require('../../package.json').version}\n`);
    return;
  }
  const command = Object.hasOwn(COMMANDS, name) ? COMMANDS[name] : undefined;
  if (command === undefined) {
    throw new Failure(`unknown command ${JSON.stringify(name)} (see vantrel --help)`, 2);
  }
  const options = { ...command.options, help: { type: 'boolean', short: 'h' } };
  let parsed;
  try {
    parsed = util.parseArgs({ args: rest, allowPositionals: true, strict: true, options });
  } catch (error) {
    const cause = error.code === 'ERR_PARSE_ARGS_UNKNOWN_OPTION'
      ? `unknown option ${unknownOption(rest, options)}` : error.message;
    throw new Failure(`${name}: ${cause} (see vantrel --help)`, 2);
  }
  if (parsed.values.help) {
    await write(USAGE);
    return;
  }
  if (parsed.positionals.length > 1) {
    throw new Failure(`${name}: one FILE at most, got ${parsed.positionals.length} (see vantrel --help)`, 2);
  }
  try {
    await command.run(parsed.values, parsed.positionals[0]);
  } catch (error) {
    throw new Failure(`${name}: ${error?.message ?? error}`, error instanceof Failure ? error.status : 1);
  }
}

/** Runs the command line of this process (bin/vantrel.js). */
function run() {
  // A reader that goes away (vantrel decode big.term | head) ends the
  // program quietly; other output errors are reported like any failure.
  process.stdout.on('error', (error) => {
    if (error.code === 'EPIPE') process.exit(0);
  });
  main(process.argv.slice(2)).catch((error) => {
    // Never a stack trace: the message only, on one line.
    const message = String(error?.message ?? error).trim().replace(/\s+/g, ' ');
    process.stderr.write(`vantrel: ${message}\n`);
    process.exitCode = error instanceof Failure ? error.status : 1;
  });
}

module.exports = { run };
