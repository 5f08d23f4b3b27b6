'use strict';
// A Node program run by Erlang as a port (see port_demo.escript). Each
// request is a tuple {Operation, Arguments...}, which arrives as an array
// whose first element is the atom's name; each reply is a map, #{<<"ok">> =>
// Result} or #{<<"error">> => Reason}. Standard output carries the frames, so
// anything meant for a person goes to standard error.
//
// The optional argument is the packet size the port was opened with (1, 2 or
// 4; 4 when absent).
const { inspect } = require('node:util');
const { createPort } = require('vantrel/port');

const operations = {
  add: (a, b) => a + b,
  upcase: (text) => text.toUpperCase(),
  size: (text) => Buffer.byteLength(text),
  repeat: (text, count) => text.repeat(count),
  echo: (value) => value,
};

function handle(request) {
  if (!Array.isArray(request) || !Object.hasOwn(operations, request[0])) {
    return { error: `unknown request: ${inspect(request)}` };
  }
  const [name, ...args] = request;
  try {
    return { ok: operations[name](...args) };
  } catch (error) {
    return { error: `${name} failed: ${error.message}` };
  }
}

async function main() {
  const port = createPort({ packet: Number(process.argv[2] ?? 4) });
  for await (const request of port) {
    try {
      await port.send(handle(request));
    } catch (error) {
      if (!(error instanceof RangeError)) throw error;
      await port.send({ error: error.message }); // the reply did not fit the packet size
    }
  }
}

main().catch((error) => {
  console.error(error);
  process.exitCode = 1;
});
