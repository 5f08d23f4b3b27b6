'use strict';
// vantrel/node: a hidden node against real Erlang nodes (erl -sname, the
// OTP on PATH), and against fake peers that break the protocol on purpose.
const { test, describe, before, after } = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { PassThrough } = require('node:stream');
const { atom, tuple, Tuple, Pid, ImproperList, encode } = require('..');
const { startNode, parseCall, ErlangError } = require('../node');
const { handshake } = require('../distribution/handshake');
const { OFFERED, FLAGS } = require('../distribution/flags');
const { FrameReader } = require('../distribution/frames');
const { missing, ensureEpmd, uniqueName, erl } = require('./erlang/nodes');

const COOKIE = `c${crypto.randomBytes(8).toString('hex')}`;
const EXACT = { exact: true };
const a = atom;

/** A JS node for one test, stopped after it; its log lines are collected. */
async function jsNode(t, options = {}) {
  const logs = [];
  const node = await startNode({
    name: uniqueName('js'), cookie: COOKIE, output: null, logger: (line) => logs.push(line), ...options,
  });
  t.after(() => node.stop());
  return { node, logs };
}

/** An Erlang node that stays up until told `stop` through its registered `ctl`. */
async function idleErlang(t, cookie = COOKIE) {
  const peer = erl(uniqueName('e'), cookie, 'register(ctl, self()), io:format("ready~n"), receive stop -> halt() end.');
  t.after(() => peer.child.kill());
  await peer.waitFor(/ready/);
  return peer;
}

async function finished(peer) {
  const result = await peer.done;
  assert.equal(result.status, 0, `${peer.name}:\n${result.stdout}${result.stderr}`);
  return result.stdout;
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

/** Resolves once `predicate()` holds, polling; fails after `ms`. */
async function eventually(predicate, what, ms = 5000) {
  const end = Date.now() + ms;
  while (!predicate()) {
    if (Date.now() > end) assert.fail(`never: ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 10));
  }
}

if (missing && process.env.CI === 'true') {
  test('Erlang/OTP is installed (CI must run the node tests)', () => assert.fail(missing));
} else {
  let stopEpmd = () => {};
  before(async () => {
    if (!missing) stopEpmd = await ensureEpmd();
  });
  after(() => stopEpmd());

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
      t.after(() => peer.child.kill());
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
      t.after(() => peer.child.kill());
      const [control, linked, unlinked] = await box.receive({ timeout: 10000 });
      box.link(linked);
      const byPid = box.monitor(linked);
      const byName = box.monitor(['named', peer.name]);
      const toNobody = box.monitor(['nobody', peer.name]);
      box.link(unlinked);
      box.unlink(unlinked);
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
      // The unlinked process ended too: no exit signal for it.
      await assert.rejects(box.receive({ timeout: 300 }), { code: 'ETIMEDOUT' });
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
      assert.equal(boxB.links.size, 0);
      assert.equal(boxA.links.size, 1);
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
      t.after(() => peer.child.kill());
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

    test('startNode fails clearly: no EPMD, a name taken, bad options, a cookie file others may read', async (t) => {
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
      const home = fs.mkdtempSync(path.join(os.tmpdir(), 'vantrel-home-'));
      const saved = process.env.HOME;
      t.after(() => {
        process.env.HOME = saved;
        fs.rmSync(home, { recursive: true, force: true });
      });
      process.env.HOME = home;
      const cookieFile = path.join(home, '.erlang.cookie');
      await assert.rejects(startNode({ name: uniqueName('js') }), /cannot be read \(ENOENT\): pass the cookie option/);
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
}
