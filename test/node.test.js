'use strict';
// vantrel/node: a hidden node against real Erlang nodes (erl -sname, the
// OTP on PATH), and against fake peers that break the protocol on purpose.
const { test, describe } = require('node:test');
const assert = require('node:assert/strict');
const { spawn, spawnSync } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { PassThrough } = require('node:stream');
const { atom, tuple, Tuple, Pid, ImproperList, encode } = require('..');
const { startNode, parseCall, ErlangError } = require('../lib/node/index');
const { handshake } = require('../lib/node/handshake');
const { OFFERED, FLAGS } = require('../lib/node/flags');
const { FrameReader } = require('../lib/node/frames');
const { missing, uniqueName, erl, erlangEnv } = require('./erlang/nodes');
const {
  withErlang, finished, COOKIE, jsNode, u16, u32, u64, handshakeMessage, sendName, packet, rawPeer, fakeNode, listeningFake, closedWithin,
  eventually, startDemo,
} = require('./erlang/fakes');

const EXACT = { exact: true };
const a = atom;

/** An Erlang node that stays up until told `stop` through its registered `ctl`. */
async function idleErlang(t, cookie = COOKIE) {
  const peer = erl(uniqueName('e'), cookie, 'register(ctl, self()), io:format("ready~n"), receive stop -> halt() end.');
  t.after(() => peer.child.kill('SIGKILL'));
  await peer.waitFor(/ready/);
  return peer;
}


/** Counts the fragments connections read during the test. */
function countFragments(t) {
  const { prototype } = FrameReader;
  const { nextFragment } = prototype;
  const counter = { count: 0 };
  prototype.nextFragment = function counted(body) {
    counter.count += 1;
    return nextFragment.call(this, body);
  };
  t.after(() => {
    prototype.nextFragment = nextFragment;
  });
  return counter;
}

withErlang(() => {

  describe('messages between Erlang and a JS node', { skip: missing }, () => {
    test('Erlang sends to a registered mailbox and gets the reply; the node is hidden and answers ping', async (t) => {
      const { node } = await jsNode(t);
      const echo = node.register('echo');
      const peer = erl(uniqueName('e'), COOKIE, `
        {echo, '${node.name}'} ! {self(), hello},
        receive {reply, hello} -> io:format("reply~n") after 5000 -> io:format("no reply~n") end,
        io:format("visible ~p hidden ~p~n", [nodes(), nodes(hidden)]),
        io:format("ping ~p~n", [net_adm:ping('${node.name}')]),
        halt().`);
      const message = await echo.receive({ timeout: 10000 });
      assert.ok(message instanceof Tuple);
      const [from, word] = message;
      assert.ok(from instanceof Pid);
      assert.equal(from.node.name, peer.name);
      assert.equal(word, a('hello'));
      assert.deepEqual(node.nodes(), [peer.name]);
      echo.send(from, tuple(a('reply'), word));
      const stdout = await finished(peer);
      assert.match(stdout, /^reply$/m);
      assert.match(stdout, new RegExp(`^visible \\[\\] hidden \\[${node.name}\\]$`, 'm'));
      assert.match(stdout, /^ping pong$/m);
    });

    test('JS sends to a registered Erlang process, then to the pid it learned from the answer', async (t) => {
      const { node } = await jsNode(t);
      const peer = erl(uniqueName('e'), COOKIE, `
        register(target, self()), io:format("ready~n"),
        receive {hello, Js} -> Js ! {ack, self()} end,
        receive {bye, "text", <<"bin">>, 1.5, [1 | 2]} -> io:format("bye~n") after 5000 -> io:format("no bye~n") end,
        halt().`);
      await peer.waitFor(/ready/);
      const box = node.process();
      node.send(['target', peer.name], tuple(a('hello'), box.pid));
      const [ack, pid] = await box.receive({ timeout: 5000 });
      assert.equal(ack, a('ack'));
      node.send(pid, tuple(a('bye'), [116, 101, 120, 116], 'bin', 1.5, new ImproperList([1], 2)));
      assert.match(await finished(peer), /^bye$/m);
    });

    for (const distHeader of [false, true]) {
      test(`terms of every kind, long ones too, come back =:= (distribution header ${distHeader ? 'on' : 'off'})`, async (t) => {
        const fragments = countFragments(t);
        const { node } = await jsNode(t, { distHeader });
        const echo = node.register('echo');
        (async () => {
          for await (const [from, term] of echo) echo.send(from, tuple(a('echoed'), term));
        })();
        // 300 atoms are more than one header holds (255). A long message is
        // sent in fragments, when the header is on, once the connection is
        // up (not while it is being made): hence the ping first.
        const peer = erl(uniqueName('e'), COOKIE, `
          pong = net_adm:ping('${node.name}'),
          Atoms = [list_to_atom("a" ++ integer_to_list(I)) || I <- lists:seq(1, 300)],
          Terms = [{hello, world, self(), make_ref()}, {hello, 'wörld', 'é', <<1, 2:3>>},
                   #{a => 1, <<"k">> => [1.0, -0.0, 1 bsl 70]}, fun lists:map/2, [a | b], "str", Atoms,
                   {lists:seq(1, 30000), binary:copy(<<"x">>, 200000), hd(erlang:ports())}],
          [{echo, '${node.name}'} ! {self(), T} || T <- Terms],
          Back = [receive {echoed, X} -> X after 5000 -> timeout end || _ <- Terms],
          io:format("~p~n", [[B =:= T || {B, T} <- lists:zip(Back, Terms)]]),
          halt().`);
        assert.match(await finished(peer), /^\[true,true,true,true,true,true,true,true\]$/m);
        assert.equal(fragments.count > 0, distHeader, `${fragments.count} fragments read`);
      });
    }

    test('gen_server:call from Erlang to a JS mailbox is answered; a call to no process exits noproc', async (t) => {
      const { node } = await jsNode(t);
      const calc = node.register('calc');
      const peer = erl(uniqueName('e'), COOKIE, `
        io:format("~p~n", [gen_server:call({calc, '${node.name}'}, {add, 1, 2})]),
        io:format("~p~n", [catch gen_server:call({nobody, '${node.name}'}, x, 2000)]),
        halt().`);
      const call = parseCall(await calc.receive({ timeout: 10000 }));
      assert.ok(call, 'a $gen_call');
      // OTP 25 tags a call with [alias | Ref]: the reply must carry it as it came.
      assert.ok(call.from[1] instanceof ImproperList);
      assert.equal(call.from[1].items[0], a('alias'));
      const [op, x, y] = call.request;
      assert.equal(op, a('add'));
      calc.reply(call.from, x + y);
      const stdout = await finished(peer);
      assert.match(stdout, /^3$/m);
      assert.match(stdout, /^\{'EXIT',\{noproc,\{gen_server,call,/m);
    });

    test('rpc from JS: results, and the failures Erlang gives as {badrpc, Reason}', async (t) => {
      const output = new PassThrough();
      let printed = '';
      output.on('data', (chunk) => {
        printed += chunk;
      });
      const { node } = await jsNode(t, { output });
      const peer = await idleErlang(t);
      assert.equal(await node.rpc(peer.name, 'erlang', 'node', []), a(peer.name));
      assert.deepEqual(await node.rpc(peer.name, a('lists'), 'reverse', [[1, 2, 3]]), [3, 2, 1]);
      // Output of the called code comes to this node, its group leader.
      assert.equal(await node.rpc(peer.name, 'io', 'format', ['hello ~p~n', [a('x')]]), a('ok'));
      assert.equal(printed, 'hello x\n');
      const failures = [
        [['erlang', 'error', [a('boom')]], {}, (r) => r[0] === a('EXIT') && r[1][0] === a('boom')],
        [['nosuchmod', 'f', []], {}, (r) => r[0] === a('EXIT') && r[1][0] === a('undef')],
        [['erlang', 'exit', [a('x')]], {}, (r) => r[0] === a('EXIT') && r[1] === a('x')],
        [['timer', 'sleep', [3000]], { timeout: 100 }, (r) => r === a('timeout')],
      ];
      for (const [[m, f, args], options, isReason] of failures) {
        await assert.rejects(node.rpc(peer.name, m, f, args, options), (error) => {
          assert.ok(error instanceof ErlangError, error.stack);
          assert.match(error.message, new RegExp(`^rpc ${m}:${f}/${args.length} on ${peer.name}: \\{badrpc,`));
          assert.ok(isReason(error.reason), `${m}:${f}: ${error.message}`);
          return true;
        });
      }
      await assert.rejects(node.rpc(uniqueName('nobody'), 'erlang', 'node', []),
        (error) => error instanceof ErlangError && error.reason === a('nodedown'));
      node.send(['ctl', peer.name], a('stop'));
      await finished(peer);
    });

    test('a wrong cookie is refused both ways, and nothing gets through', async (t) => {
      const { node, logs } = await jsNode(t);
      const box = node.register('box');
      const peer = erl(uniqueName('e'), `${COOKIE}x`, `
        {box, '${node.name}'} ! sneaked,
        io:format("ping ~p~n", [net_adm:ping('${node.name}')]),
        register(ctl, self()), io:format("ready~n"), receive stop -> halt() end.`);
      t.after(() => peer.child.kill('SIGKILL'));
      assert.equal((await peer.waitFor(/ping (\w+)/))[1], 'pang');
      await peer.waitFor(/ready/);
      assert.ok(logs.some((line) => /refused a connection .*does not know the cookie/.test(line)), logs.join('\n'));
      await assert.rejects(node.connect(peer.name), /closed the connection during the handshake/);
      assert.deepEqual(node.nodes(), []);
      await assert.rejects(box.receive({ timeout: 200 }), { code: 'ETIMEDOUT' });
    });
  });

  describe('links and monitors', { skip: missing }, () => {
    test('JS links to and monitors Erlang processes: EXIT and DOWN arrive as Erlang writes them', async (t) => {
      const { node } = await jsNode(t);
      const box = node.register('box');
      const peer = erl(uniqueName('e'), COOKIE, `
        Wait = fun() -> receive go -> ok end end,
        Linked = spawn(fun() -> Wait(), exit(bye) end),
        Named = spawn(fun() -> register(named, self()), Wait(), exit(gone) end),
        Unlinked = spawn(fun() -> Wait(), exit(quiet) end),
        {box, '${node.name}'} ! {self(), Linked, Unlinked},
        receive ready -> [P ! go || P <- [Linked, Named, Unlinked]] end,
        receive stop -> halt() end.`);
      t.after(() => peer.child.kill('SIGKILL'));
      const [control, linked, unlinked] = await box.receive({ timeout: 10000 });
      box.link(linked);
      const byPid = box.monitor(linked);
      const byName = box.monitor(['named', peer.name]);
      const toNobody = box.monitor(['nobody', peer.name]);
      box.link(unlinked);
      box.unlink(unlinked);
      // rex answers after the signals before it are in place: Erlang sees one link left.
      const linksOf = async (pid) => (await node.rpc(peer.name, 'erlang', 'process_info', [pid, a('links')]))[1];
      assert.deepEqual(await linksOf(unlinked), []);
      assert.ok((await linksOf(linked))[0].equals(box.pid));
      box.send(control, a('ready'));
      const got = [];
      for (let i = 0; i < 4; i++) got.push(await box.receive({ timeout: 5000 }));
      const expected = [
        tuple(a('EXIT'), linked, a('bye')),
        tuple(a('DOWN'), byPid, a('process'), linked, a('bye')),
        tuple(a('DOWN'), byName, a('process'), tuple(a('named'), a(peer.name)), a('gone')),
        tuple(a('DOWN'), toNobody, a('process'), tuple(a('nobody'), a(peer.name)), a('noproc')),
      ];
      const key = (term) => encode(term, EXACT).toString('hex');
      assert.deepEqual(got.map(key).sort(), expected.map(key).sort());
      box.send(control, a('stop'));
      await finished(peer);
    });

    test('Erlang links to and monitors JS mailboxes: closing one, or exit(Pid, kill), fires them', async (t) => {
      const { node } = await jsNode(t);
      const ctl = node.register('ctl');
      const peer = erl(uniqueName('e'), COOKIE, `
        process_flag(trap_exit, true),
        {ctl, '${node.name}'} ! {start, self()},
        receive {boxes, A, B, C} -> ok end,
        link(A), MA = monitor(process, A),
        link(B), unlink(B),
        MC = monitor(process, C),
        {ctl, '${node.name}'} ! linked,
        R1 = receive {'EXIT', A, RA} -> RA after 3000 -> none end,
        R2 = receive {'DOWN', MA, process, A, DA} -> DA after 3000 -> none end,
        exit(C, kill),
        R3 = receive {'DOWN', MC, process, C, DC} -> DC after 3000 -> none end,
        R4 = receive {'EXIT', B, RB} -> RB after 300 -> none end,
        io:format("~p~n", [{R1, R2, R3, R4}]),
        halt().`);
      const [, erlang] = await ctl.receive({ timeout: 10000 });
      const [boxA, boxB, boxC] = [node.process(), node.process(), node.process()];
      ctl.send(erlang, tuple(a('boxes'), boxA.pid, boxB.pid, boxC.pid));
      assert.equal(await ctl.receive({ timeout: 5000 }), a('linked'));
      // Erlang's unlink has been answered (UNLINK_ID_ACK): B keeps no link.
      assert.deepEqual(boxB.links, []);
      assert.ok(boxA.links[0].equals(erlang));
      boxA.close(a('stop'));
      boxB.close(a('stop'));
      await assert.rejects(boxC.receive({ timeout: 5000 }), (error) => error.reason === a('killed'));
      assert.match(await finished(peer), /^\{stop,stop,killed,none\}$/m);
    });

    test('an Erlang node killed mid-conversation: links and monitors fire noconnection', async (t) => {
      const { node } = await jsNode(t);
      const box = node.register('box');
      const peer = erl(uniqueName('e'), COOKIE, `
        {box, '${node.name}'} ! self(), receive after infinity -> ok end.`);
      t.after(() => peer.child.kill('SIGKILL'));
      const pid = await box.receive({ timeout: 10000 });
      box.link(pid);
      const ref = box.monitor(pid);
      // rex answers after the link and monitor are in place: they went first.
      const links = await node.rpc(peer.name, 'erlang', 'process_info', [pid, a('links')]);
      assert.ok(links[1].some((p) => p.equals(box.pid)));
      const down = new Promise((resolve) => node.once('nodedown', (...args) => resolve(args)));
      peer.child.kill('SIGKILL');
      const got = [await box.receive({ timeout: 5000 }), await box.receive({ timeout: 5000 })];
      const shapes = got.map((m) => `${m[0].name} ${m[m.length - 1].name}`).sort();
      assert.deepEqual(shapes, ['DOWN noconnection', 'EXIT noconnection']);
      assert.ok(got.find((m) => m[0] === a('DOWN'))[1].equals(ref));
      assert.equal((await down)[0], peer.name);
      assert.deepEqual(node.nodes(), []);
    });
  });

  describe('peers that break the protocol', { skip: missing }, () => {
    test('a failed handshake is refused with a logged reason, and nothing it sent is delivered', async (t) => {
      const { node, logs } = await jsNode(t, { handshakeTimeout: 300 });
      const box = node.register('box');
      const toBox = packet([112], encode(tuple(2, a(''), box.pid)), encode(a('sneaked')));
      const wrongDigest = async (peer) => {
        peer.socket.write(sendName(uniqueName('fake')));
        await eventually(() => peer.received.length > 20, 'a status and a challenge');
        peer.socket.write(handshakeMessage(Buffer.from('r'), u32(7), crypto.randomBytes(16)));
      };
      const cases = [
        ['an HTTP request', (p) => p.socket.write('GET / HTTP/1.1\r\n\r\n'), /a handshake message of 18245 bytes/],
        ['a version 5 name', (p) => p.socket.write(handshakeMessage(Buffer.from('n'), u16(5), u32(0x7fffd), Buffer.from('old@host'))),
          /the handshake of version 5 only/],
        ['a mandatory flag missing', (p) => p.socket.write(sendName(uniqueName('fake'), OFFERED & ~FLAGS.MAP_TAG)),
          /lacks the distribution flags MAP_TAG/],
        ['a wrong digest', wrongDigest, /does not know the cookie \(its challenge_reply does not match\)/],
        ['a message before the challenge reply', (p) => p.socket.write(Buffer.concat([sendName(uniqueName('fake')), toBox])),
          /a handshake message of 0 bytes/],
        ['silence', () => {}, /no handshake within 300 ms/],
      ];
      for (const [what, act, logged] of cases) {
        const before = logs.length;
        const peer = await rawPeer(node);
        await act(peer);
        await closedWithin(peer, 3000, what);
        assert.match(logs.slice(before).join('\n'), logged, what);
        if (what === 'a mandatory flag missing') assert.match(peer.received.toString('latin1'), /snot_allowed/);
      }
      assert.deepEqual(node.nodes(), []);
      await assert.rejects(box.receive({ timeout: 50 }), { code: 'ETIMEDOUT' });
    });

    test('a packet that breaks the protocol drops that peer with a logged reason; the node goes on', async (t) => {
      const { node, logs } = await jsNode(t, { maxPacketSize: 4096 });
      const box = node.register('box');
      const send = encode(tuple(2, a(''), box.pid));
      const cases = [
        ['past the size limit', u32(1_000_000), /a packet of 1000000 bytes, past the limit of 4096/],
        ['of no known form', packet([7, 1, 2]), /a packet that begins with 7, not 112 or 131/],
        ['a control term without its version byte', packet([112, 104, 1, 97, 1]), /without its version byte/],
        ['a control term cut short', packet([112, 131, 104, 3, 97, 2]), /a term is cut short/],
        ['a control message that is no tuple', packet([112, 131, 97, 1]), /not a tuple beginning with an operation/],
        ['a SEND to no pid', packet([112], encode(tuple(2, a(''), 5)), encode(1)), /operation 2 in the wrong shape/],
        ['a SEND without its message', packet([112], send), /operation 2 without its message/],
        ['a message that does not decode', packet([112], send, [131, 255]), /the message does not decode: Unknown tag/],
        ['a header naming an empty cache slot', packet([131, 68, 1, 0x01, 5], send.subarray(1)), /slot 261, which holds no atom/],
        ['a fragment, not agreed', packet([131, 70], u64(9), u64(1)), /a fragment, where fragments were not agreed/],
        ['an unknown operation', packet([112], encode(tuple(99))), /a control message of unknown operation 99/],
        ['131 and an unknown kind', packet([131, 99]), /unknown kind 131, 99/],
      ];
      for (const [what, bytes, logged] of cases) {
        const before = logs.length;
        const peer = await fakeNode(node);
        peer.socket.write(bytes);
        await closedWithin(peer, 3000, what);
        assert.match(logs.slice(before).join('\n'), logged, what);
      }
      // A well-formed peer still gets through, with messages the header carries too.
      const peer = await fakeNode(node);
      peer.socket.write(packet([112], send, encode(a('first'))));
      peer.socket.write(packet([131, 68, 1, 0x08, 7, 2, ...Buffer.from('ok')], send.subarray(1), [104, 2, 82, 0, 97, 3]));
      assert.equal(await box.receive({ timeout: 2000 }), a('first'));
      assert.deepEqual(await box.receive({ timeout: 2000 }), tuple(a('ok'), 3));
      assert.equal(node.nodes().length, 1);
    });

    test('ticks: this node sends them, and drops a peer silent for the tick time', async (t) => {
      const { node, logs } = await jsNode(t, { tickTime: 600 });
      const [silent, ticking] = [await fakeNode(node), await fakeNode(node)];
      const started = Date.now();
      const ticker = setInterval(() => ticking.socket.write(u32(0)), 100);
      t.after(() => clearInterval(ticker));
      await closedWithin(silent, 3000, 'the silent peer is dropped');
      const after = Date.now() - started;
      assert.ok(after >= 400, `dropped after ${after} ms`);
      assert.match(logs.join('\n'), /no word from the peer within the tick time \(600 ms\): net_tick_timeout/);
      // Ticks came to both, every quarter of the tick time when there is nothing else to send.
      assert.ok(silent.received.length >= 8 && silent.received.every((byte) => byte === 0), silent.received.toString('hex'));
      await new Promise((resolve) => setTimeout(resolve, 1200 - after));
      assert.equal(ticking.socket.destroyed, false, 'a peer that ticks stays');
      assert.equal(node.nodes().length, 1);
    });
  });

  describe('two connections between the same two nodes', { skip: missing }, () => {
    test('both dial at once: the connection the greater name started is the one kept', async (t) => {
      const { node } = await jsNode(t);
      const box = node.register('box');
      const send = encode(tuple(2, a(''), box.pid));
      // A name greater than js...: this node answers ok_simultaneous and drops its own attempt.
      const greater = uniqueName('zz');
      const { first: outgoing } = await listeningFake(t, greater);
      const connecting = node.connect(greater);
      const ours = await outgoing;
      const theirs = await fakeNode(node, greater);
      await connecting;
      ours.resume(); // a paused socket reads no end
      await new Promise((resolve) => ours.once('close', resolve));
      theirs.socket.write(packet([112], send, encode(a('greater'))));
      assert.equal(await box.receive({ timeout: 2000 }), a('greater'));
      // A smaller one: this node answers nok and finishes its own attempt.
      const smaller = uniqueName('aa');
      const { first: outgoing2 } = await listeningFake(t, smaller);
      const connecting2 = node.connect(smaller);
      const ours2 = await outgoing2;
      await assert.rejects(fakeNode(node, smaller), (error) => error.status === 'nok');
      const accepted = handshake(ours2, 'accept', { name: smaller, cookie: COOKIE, flags: OFFERED, creation: 1,
        timeout: 5000, decide: () => 'ok' });
      ours2.resume();
      await Promise.all([connecting2, accepted]);
      ours2.write(packet([112], send, encode(a('smaller'))));
      assert.equal(await box.receive({ timeout: 2000 }), a('smaller'));
      assert.deepEqual(node.nodes().sort(), [greater, smaller].sort());
    });

    test('a node that connects again while its old connection looks alive replaces it', async (t) => {
      const { node } = await jsNode(t);
      const name = uniqueName('fake');
      const old = await fakeNode(node, name);
      const fresh = await fakeNode(node, name); // answered alive; the handshake says true
      await closedWithin(old, 3000, 'the old connection is closed');
      assert.equal(fresh.socket.destroyed, false);
      assert.deepEqual(node.nodes(), [name]);
    });
  });

  describe('examples/node_demo.js', { skip: missing }, () => {
    test('answers the Erlang shell session examples/README.md shows', async (t) => {
      const guide = fs.readFileSync(path.join(__dirname, '..', 'examples', 'README.md'), 'utf8');
      const session = [...guide.matchAll(/^```erlang\n([\s\S]*?)^```$/gm)].map((m) => m[1])
        .find((block) => block.startsWith('(e1@localhost)1> '));
      const [jsName, erlName] = [uniqueName('js'), uniqueName('e')];
      const named = session.replaceAll('js@localhost', jsName).replaceAll('e1@localhost', erlName);
      // Each prompt, its command, and what the shell prints for it.
      const steps = named.split(/^(?=\()/m).map((step) => /^(\(\S+\)\d+> )(.*)\n([\s\S]*)$/.exec(step));
      const { demo, printed } = await startDemo(t, 'node_demo.js', jsName);
      const shell = spawn('erl', ['-sname', erlName, '-setcookie', COOKIE], { env: erlangEnv(), stdio: ['pipe', 'pipe', 'inherit'] });
      t.after(() => shell.kill('SIGKILL'));
      shell.stdin.write(`${steps.map((step) => step[2]).join('\n')}\n`);
      let transcript = '';
      shell.stdout.setEncoding('utf8').on('data', (text) => {
        transcript += text;
      });
      // The shell stays up until the demo's rpc to it has been answered.
      await eventually(() => /connected; it runs OTP \d+/.test(printed()), 'the rpc back to the shell node');
      shell.stdin.end('halt().\n');
      await new Promise((resolve) => shell.once('close', resolve));
      const expected = steps.map(([, prompt, , output]) => `${prompt}${output}`).join('');
      assert.equal(transcript.slice(transcript.indexOf(steps[0][1]), transcript.lastIndexOf('\n') + 1), expected);
      demo.kill('SIGINT');
      assert.equal(await new Promise((resolve) => demo.once('exit', resolve)), 0);
    });
  });

  describe('the node on its own', { skip: missing }, () => {
    test('mailboxes on the same node: send by pid and name, link, monitor and call', async (t) => {
      const { node } = await jsNode(t);
      const [server, client] = [node.register('server'), node.process()];
      node.send(server.pid, 1);
      node.send('server', 2);
      node.send(['server', node.name], 3);
      assert.deepEqual([await server.receive(), await server.receive(), await server.receive()], [1, 2, 3]);
      (async () => {
        const call = parseCall(await server.receive());
        server.reply(call.from, tuple(a('ok'), call.request));
      })();
      assert.deepEqual(await node.call(['server', node.name], 'req'), tuple(a('ok'), Buffer.from('req')));
      client.link(server.pid);
      const ref = client.monitor(server.pid);
      server.close(a('done'));
      const got = [await client.receive(), await client.receive()].map((m) => m[0].name).sort();
      assert.deepEqual(got, ['DOWN', 'EXIT']);
      assert.equal(ref.node.name, node.name);
      const gone = node.process();
      gone.close();
      client.link(gone.pid);
      assert.deepEqual(await client.receive(), tuple(a('EXIT'), gone.pid, a('noproc')));
      await assert.rejects(node.call(gone.pid, 'x'), (e) => e instanceof ErlangError && e.reason === a('noproc'));
      await assert.rejects(client.receive({ timeout: 20 }), { code: 'ETIMEDOUT' });
    });

    test('startNode fails clearly: no EPMD, a name taken, bad options, a cookie file others may read or that is no file', async (t) => {
      const closed = net.createServer();
      await new Promise((resolve) => closed.listen(0, '127.0.0.1', resolve));
      const { port } = closed.address();
      await new Promise((resolve) => closed.close(resolve));
      await assert.rejects(startNode({ name: uniqueName('js'), cookie: COOKIE, epmdPort: port }),
        new RegExp(`^Error: EPMD is not running on 127\\.0\\.0\\.1:${port}`));
      const { node } = await jsNode(t);
      await assert.rejects(startNode({ name: node.name, cookie: COOKIE }), /already registered/);
      for (const bad of [{ name: 'a b@c', cookie: COOKIE }, { name: 'x@y', cookie: '' }, { name: 'x@y', cookie: 'a\nb' },
        { name: 'x@y', cookie: COOKIE, tickTime: 0 }, { name: 'x@y', cookie: COOKIE, logger: 'console' }]) {
        await assert.rejects(startNode(bad), TypeError);
      }
      // An option it does not know (a misspelt one) is never left at a default.
      for (const key of ['tsl', 'maxlinks', 'TLS']) {
        await assert.rejects(startNode({ name: uniqueName('js'), cookie: COOKIE, [key]: {} }),
          { name: 'TypeError', message: `startNode has no option "${key}"` });
      }
      const home = fs.mkdtempSync(path.join(os.tmpdir(), 'vantrel-home-'));
      const saved = process.env.HOME;
      t.after(() => {
        process.env.HOME = saved;
        fs.rmSync(home, { recursive: true, force: true });
      });
      process.env.HOME = home;
      const cookieFile = path.join(home, '.erlang.cookie');
      await assert.rejects(startNode({ name: uniqueName('js') }), /cannot be read \(ENOENT\): pass the cookie option/);
      // No file at all: a directory, or a named pipe that would hold a reader for ever.
      fs.mkdirSync(cookieFile, { mode: 0o700 });
      await assert.rejects(startNode({ name: uniqueName('js') }), /\.erlang\.cookie is a directory, not a regular file/);
      fs.rmdirSync(cookieFile);
      assert.equal(spawnSync('mkfifo', ['-m', '600', cookieFile]).status, 0);
      await assert.rejects(startNode({ name: uniqueName('js') }), /\.erlang\.cookie is a named pipe \(FIFO\), not a regular file/);
      fs.rmSync(cookieFile);
      fs.writeFileSync(cookieFile, `${COOKIE}\n`, { mode: 0o644 });
      fs.chmodSync(cookieFile, 0o644);
      await assert.rejects(startNode({ name: uniqueName('js') }), /must be accessible by its owner only/);
      fs.chmodSync(cookieFile, 0o400);
      const fromFile = await startNode({ name: uniqueName('js'), output: null, logger: () => {} });
      t.after(() => fromFile.stop());
      // The cookie read from the file is what a peer must prove it knows.
      const socket = net.connect(fromFile.port, '127.0.0.1');
      await new Promise((resolve) => socket.once('connect', resolve));
      await handshake(socket, 'initiate', { name: uniqueName('fake'), cookie: COOKIE, flags: OFFERED,
        creation: 1, peer: fromFile.name, timeout: 5000 });
      socket.destroy();
    });

    test('stop() unregisters the name, closes the listener and every connection, and ends the mailboxes', async (t) => {
      const { node } = await jsNode(t);
      const box = node.process();
      const peer = await idleErlang(t);
      await node.connect(peer.name);
      const iterated = (async () => {
        const seen = [];
        for await (const m of box) seen.push(m);
        return seen;
      })();
      node.send(box.pid, 1);
      await new Promise(setImmediate); // delivered, and taken by the loop
      await node.stop();
      assert.deepEqual(await iterated, [1]);
      assert.equal(box.exitReason, a('shutdown'));
      assert.deepEqual(node.nodes(), []);
      await assert.rejects(new Promise((resolve, reject) => net.connect(node.port, '127.0.0.1')
        .once('connect', resolve).once('error', reject)), { code: 'ECONNREFUSED' });
      const again = await startNode({ name: node.name, cookie: COOKIE, output: null }); // the name is free
      await again.stop();
      assert.throws(() => node.send(box.pid, 1), /is stopped/);
    });
  });
});
