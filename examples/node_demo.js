// A JavaScript node for an Erlang shell to talk to (see examples/README.md):
//
//   erl -sname e1@localhost -setcookie vantrel-demo    # starts EPMD too
//   node examples/node_demo.js                         # in a second terminal
//
// It joins as the hidden node js@localhost and serves two processes:
// `echo` sends back {echo, Term} to the sender of {Pid, Term}, and `calc`
// answers gen_server:call({calc, 'js@localhost'}, {add, A, B}). When a node
// connects, it asks that node which OTP release it runs, by rpc. Ctrl-C
// stops it. VANTREL_DEMO_NAME and VANTREL_DEMO_COOKIE change the name and
// the cookie.
const { startNode, parseCall } = require('vantrel/node');
const { atom, tuple, Tuple, Pid } = require('vantrel');

// Each mailbox is served by a handler; a handler that throws closes its
// mailbox, and whoever calls or monitors it sees the reason.
function serveEcho(box) {
  return box.serve((message) => {
    if (message instanceof Tuple && message.length === 2 && message[0] instanceof Pid) {
      box.send(message[0], tuple(atom('echo'), message[1]));
    }
  });
}

function serveCalc(box) {
  return box.serve((message) => {
    const call = parseCall(message);
    if (!call) return;
    const [op, a, b] = call.request instanceof Tuple ? call.request : [];
    const reply = op === atom('add') && typeof a === 'number' && typeof b === 'number'
      ? a + b : tuple(atom('error'), atom('badarg'));
    box.reply(call.from, reply);
  });
}

async function main() {
  const node = await startNode({
    name: process.env.VANTREL_DEMO_NAME ?? 'js@localhost',
    cookie: process.env.VANTREL_DEMO_COOKIE ?? 'vantrel-demo',
    host: '127.0.0.1', // this machine only
  });
  console.log(`${node.name} is up; from the Erlang shell try:`);
  console.log(`  gen_server:call({calc, '${node.name}'}, {add, 1, 2}).`);
  node.on('nodeup', (peer) => {
    node.rpc(peer, 'erlang', 'system_info', [atom('otp_release')], { timeout: 5000 }).then(
      (release) => console.log(`${peer} connected; it runs OTP ${Buffer.from(release)}`), // "25": a list of bytes
      (error) => console.error(error.message),
    );
  });
  node.on('nodedown', (peer, reason) => console.log(`${peer} is gone (${reason})`));
  serveEcho(node.register('echo'));
  serveCalc(node.register('calc'));
  process.once('SIGINT', () => node.stop());
}

main().catch((error) => {
  console.error(error.message);
  process.exitCode = 1;
});
