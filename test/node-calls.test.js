'use strict';
// vantrel/node against real Erlang: calls answered as OTP answers them,
// mailboxes whose readers fail, terms as deep as Erlang writes them, and
// sending to a node that stops reading.
const { test, describe } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { PassThrough } = require('node:stream');
const { atom, tuple } = require('..');
const { parseCall } = require('../lib/node/index');
const { missing, uniqueName, erl } = require('./erlang/nodes');
const { withErlang, finished, COOKIE, jsNode, eventually } = require('./erlang/fakes');

const a = atom;
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));


/** Answers every message {From, Term} on `box` with Term, sent back to From. */
function echo(box) {
  box.serve(([from, term]) => {
    box.send(from, term);
  });
}

withErlang(() => {

  describe('gen_server calls into JS mailboxes', { skip: missing }, () => {
    test('a reply after the caller gave up is dropped by its node, as a gen_server reply is', async (t) => {
      const { node } = await jsNode(t);
      const srv = node.register('srv');
      srv.serve(async (message) => {
        const call = parseCall(message);
        if (call.request === a('late')) await sleep(500);
        srv.reply(call.from, tuple(a('answer'), call.request));
      });
      const peer = erl(uniqueName('e'), COOKIE, `
        S = {srv, '${node.name}'},
        io:format("~p~n", [gen_server:call(S, early)]),
        io:format("~p~n", [element(1, catch gen_server:call(S, late, 100))]),
        timer:sleep(800),
        io:format("flushed ~p~n", [receive M -> M after 0 -> nothing end]),
        halt().`);
      const stdout = await finished(peer);
      assert.match(stdout, /^\{answer,early\}$/m);
      assert.match(stdout, /^'EXIT'$/m);
      assert.match(stdout, /^flushed nothing$/m);
    });

    test('a serve handler that throws closes its mailbox with {error, Message}; a for await loop left closes it too', async (t) => {
      const { node } = await jsNode(t);
      const svc = node.register('svc');
      svc.serve((message) => {
        if (parseCall(message)?.request === a('crash')) throw new Error('boom');
      });
      const loop = node.register('loop');
      (async () => {
        for await (const message of loop) if (message === a('stop')) throw new Error('left');
      })().catch(() => {});
      const peer = erl(uniqueName('e'), COOKIE, `
        Svc = {svc, '${node.name}'}, Loop = {loop, '${node.name}'},
        M1 = monitor(process, Svc), M2 = monitor(process, Loop),
        {'EXIT', {Exit, {gen_server, call, _}}} = (catch gen_server:call(Svc, crash, 2000)),
        io:format("call exit ~p~n", [Exit]),
        receive {'DOWN', M1, process, _, R1} -> io:format("down svc ~p~n", [R1]) after 2000 -> io:format("no down~n") end,
        Loop ! stop,
        receive {'DOWN', M2, process, _, R2} -> io:format("down loop ~p~n", [R2]) after 2000 -> io:format("no down~n") end,
        halt().`);
      const stdout = await finished(peer);
      assert.match(stdout, /^call exit \{error,<<"boom">>\}$/m);
      assert.match(stdout, /^down svc \{error,<<"boom">>\}$/m);
      assert.match(stdout, /^down loop normal$/m);
      assert.equal(svc.closed && loop.closed, true);
      assert.deepEqual(tuple(a('error'), Buffer.from('boom')), svc.exitReason);
    });
  });

  describe("the node's io server", { skip: missing }, () => {
    test('writes text to output, formats by io_lib:format on the asking node only, and runs nothing else', async (t) => {
      const output = new PassThrough();
      let printed = '';
      output.on('data', (chunk) => {
        printed += chunk;
      });
      const { node } = await jsNode(t, { output, maxOutput: 1000 });
      const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vantrel-io-'));
      t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
      const touched = path.join(dir, 'touched');
      const peer = erl(uniqueName('e'), COOKIE, `
        Req = fun(R) ->
          Ref = make_ref(), {net_kernel, '${node.name}'} ! {io_request, self(), Ref, R},
          receive {io_reply, Ref, X} -> X after 5000 -> timeout end
        end,
        Requests = [{put_chars, unicode, os, cmd, ["touch ${touched}"]},
                    {put_chars, unicode, io_lib, format, ["x~p~n", [1]]},
                    {put_chars, unicode, [<<"te">>, [$x | <<"t">>], $\\n]},
                    {put_chars, latin1, io_lib, format, ["~s~n", ["é"]]},
                    {get_line, unicode, ''},
                    {put_chars, unicode, lists:duplicate(2000, $a)},
                    {requests, [{put_chars, unicode, <<"r">>}, {requests, []}]}],
        io:format("~w~n", [[Req(R) || R <- Requests]]),
        halt().`);
      const stdout = await finished(peer);
      assert.match(stdout, /^\[\{error,enotsup\},ok,ok,ok,\{error,enotsup\},\{error,enotsup\},\{error,enotsup\}\]$/m);
      assert.equal(fs.existsSync(touched), false, 'os:cmd ran');
      assert.equal(printed, 'x1\ntext\né\nr');
    });
  });

  describe("the node's own process", { skip: missing }, () => {
    test('stray messages to net_kernel, even ones shaped like a call reply or a DOWN, leave the connection up', async (t) => {
      const { node, logs } = await jsNode(t);
      const peer = erl(uniqueName('e'), COOKIE, `
        K = {net_kernel, '${node.name}'},
        pong = net_adm:ping('${node.name}'),
        true = monitor_node('${node.name}', true),
        Stray = [{'DOWN', not_a_ref, process, x, y}, {'DOWN', make_ref(), process, x, y}, {make_ref(), reply},
                 {io_request, not_a_pid, ref, x}, {'$gen_call', not_from, x}, not_a_tuple],
        [K ! M || M <- Stray],
        io:format("~p~n", [receive {nodedown, _} -> down after 500 -> up end]),
        halt().`);
      assert.match(await finished(peer), /^up$/m);
      assert.deepEqual(logs.filter((line) => /dropped/.test(line)), []);
    });
  });

  describe('terms as deep as Erlang writes them', { skip: missing }, () => {
    test('iolists of 2,500 and 100,000 levels, and a list of 1,000,000, echo through a JS mailbox =:=', async (t) => {
      const { node } = await jsNode(t);
      echo(node.register('echo'));
      const peer = erl(uniqueName('e'), COOKIE, `
        IoList = fun(N) -> lists:foldl(fun(X, A) -> [A, integer_to_binary(X)] end, [], lists:seq(1, N)) end,
        Deep = lists:foldl(fun(_, A) -> [A] end, [], lists:seq(1, 1000000)),
        Terms = [IoList(2500), IoList(100000), Deep],
        [{echo, '${node.name}'} ! {self(), T} || T <- Terms],
        Back = [receive X -> X after 20000 -> timeout end || _ <- Terms],
        io:format("~p~n", [[B =:= T || {B, T} <- lists:zip(Back, Terms)]]),
        io:format("~p~n", [iolist_size(hd(Back))]),
        halt().`, { limit: 60000 });
      const stdout = await finished(peer);
      assert.match(stdout, /^\[true,true,true\]$/m);
      assert.match(stdout, /^8893$/m); // the digits of 1 to 2500
    });
  });

  describe('sending to a node that stops reading', { skip: missing }, () => {
    test('send says false once the bytes wait, and drain comes when the node reads again', async (t) => {
      const { node } = await jsNode(t, { highWaterMark: 256 * 1024 });
      const peer = erl(uniqueName('e'), COOKIE, `
        register(sink, self()), io:format("ready~n"),
        Loop = fun L(N) -> receive {done, From} -> From ! {got, N}; _ -> L(N + 1) end end,
        Loop(0), halt().`, { limit: 60000 });
      t.after(() => peer.child.kill('SIGKILL'));
      await peer.waitFor(/ready/);
      await node.connect(peer.name);
      const sink = ['sink', peer.name];
      const chunk = Buffer.alloc(100_000, 1);
      peer.child.kill('SIGSTOP');
      let sent = 0;
      // Until the system's buffers are full and the bytes wait here, many
      // times the mark, so that buffers the system grows later cannot take
      // them all.
      const target = 8 * 256 * 1024;
      let saidFalse = 0;
      for (let round = 0; round < 200 && node.stats().connections[0].unsent < target; round++) {
        while (node.stats().connections[0].unsent < target) {
          if (!node.send(sink, chunk)) saidFalse += 1;
          sent += 1;
        }
        await sleep(100);
      }
      assert.ok(saidFalse > 0, 'send said false past the mark');
      const drained = node.drained(peer.name);
      let settled = false;
      drained.then(() => {
        settled = true;
      });
      await sleep(300);
      assert.equal(settled, false, 'nothing drains while the node is stopped');
      const drain = new Promise((resolve) => node.once('drain', resolve));
      peer.child.kill('SIGCONT');
      assert.equal(await drain, peer.name);
      await drained;
      const box = node.process();
      box.send(sink, tuple(a('done'), box.pid));
      assert.deepEqual(await box.receive({ timeout: 20000 }), tuple(a('got'), sent));
      await eventually(() => node.stats().connections[0].unsent === 0, 'everything sent');
    });
  });
});
