// A JavaScript node for an Elixir script to talk to (see examples/README.md):
//
//   node examples/elixir_demo.js                                   # first
//   elixir --sname ex1@localhost --cookie vantrel-demo examples/elixir_demo.exs
//
// It joins as the hidden node js@localhost and offers three things:
// `counter`, a gen_server made of an object (GenServer.call adds to its
// state, GenServer.cast resets it); `inbox`, a registered name that answers
// {:ping, Pid} with {:pong, Node}; and the exposed module `calc`, which
// :erpc.call reaches. Ctrl-C stops it. VANTREL_DEMO_NAME and
// VANTREL_DEMO_COOKIE change the name and the cookie.
const { startNode, ErlangError } = require('vantrel/node');
const { atom, tuple, Tuple, Pid } = require('vantrel');

async function main() {
  const node = await startNode({
    name: process.env.VANTREL_DEMO_NAME ?? 'js@localhost',
    cookie: process.env.VANTREL_DEMO_COOKIE ?? 'vantrel-demo',
    host: '127.0.0.1', // this machine only
  });
  node.register('counter').serve({
    state: 0,
    call(n) {
      if (typeof n !== 'number') throw new Error('counter adds numbers');
      this.state += n;
      return this.state;
    },
    cast(message) {
      if (message === atom('reset')) this.state = 0;
    },
  });
  const inbox = node.register('inbox');
  inbox.serve((message) => {
    if (message instanceof Tuple && message[0] === atom('ping') && message[1] instanceof Pid) {
      inbox.send(message[1], tuple(atom('pong'), atom(node.name)));
    }
  });
  node.expose('calc', {
    add: (a, b) => a + b,
    // Elixir strings are binaries: Buffers here.
    upcase: (text) => Buffer.from(text.toString('utf8').toUpperCase(), 'utf8'),
    div(a, b) {
      if (b === 0) throw new ErlangError(atom('badarith'));
      return a / b;
    },
  });
  console.log(`${node.name} is up; run examples/elixir_demo.exs against it`);
  node.on('nodedown', (peer, reason) => console.log(`${peer} is gone (${reason})`));
  process.once('SIGINT', () => node.stop());
}

main().catch((error) => {
  console.error(error.message);
  process.exitCode = 1;
});
