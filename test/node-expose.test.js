'use strict';
// Erlang calling into JavaScript: erpc, rpc and spawn into exposed
// functions, and gen_server calls into a served object, behave as they do
// into an Erlang node.
const { test, describe } = require('node:test');
const assert = require('node:assert/strict');
const { atom, tuple } = require('..');
const { ErlangError } = require('../lib/node/index');
const { missing, uniqueName, erl } = require('./erlang/nodes');
const { withErlang, finished, COOKIE, jsNode } = require('./erlang/fakes');

const a = atom;
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// The functions every case calls, as module calc.
const CALC = {
  add: (x, y) => x + y,
  slow: async (ms) => { await sleep(ms); return a('done'); },
  fail: () => { throw new Error('boom'); },
  raise: (kind, reason) => { throw new ErlangError(reason, { class: kind.name }); },
  self() { return this.pid; },
  work(parent) { this.send(parent, tuple(a('working'), this.pid)); return a('ok'); },
  unsendable: () => Symbol('no term'),
};

withErlang(() => {
  describe('Erlang calls exposed JavaScript functions', { skip: missing }, () => {
    test('erpc, rpc, casts, requests and multicalls: results and exceptions as from an Erlang node', async (t) => {
      const { node } = await jsNode(t);
      node.expose('calc', CALC);
      const peer = erl(uniqueName('e'), COOKIE, `
        N = '${node.name}',
        T = fun(F) -> try F() catch C:R -> {C, R} end end,
        P = fun(Label, V) -> io:format("~s ~0p~n", [Label, V]) end,
        P("call", erpc:call(N, calc, add, [1, 2])),
        P("rpc", rpc:call(N, calc, add, [1, 2])),
        P("rpc5", rpc:call(N, calc, add, [2, 2], 5000)),
        P("async", erpc:receive_response(erpc:send_request(N, calc, add, [2, 3]))),
        P("multi", erpc:multicall([N, N], calc, add, [3, 3])),
        P("rpcmulti", rpc:multicall([N], calc, add, [3, 4])),
        P("self", is_pid(erpc:call(N, calc, self, []))),
        P("undef", T(fun() -> erpc:call(N, calc, nope, [x]) end)),
        P("nomodule", T(fun() -> erpc:call(N, nomod, f, []) end)),
        P("rpcundef", rpc:call(N, calc, nope, [])),
        P("jserror", T(fun() -> erpc:call(N, calc, fail, []) end)),
        P("throw", T(fun() -> erpc:call(N, calc, raise, [throw, oops]) end)),
        P("rpcthrow", rpc:call(N, calc, raise, [throw, oops])),
        P("exit", T(fun() -> erpc:call(N, calc, raise, [exit, bye]) end)),
        P("error", T(fun() -> erpc:call(N, calc, raise, [error, bad]) end)),
        P("unsendable", T(fun() -> erpc:call(N, calc, unsendable, []) end)),
        P("timeout", T(fun() -> erpc:call(N, calc, slow, [400], 100) end)),
        P("cast", erpc:cast(N, calc, work, [self()])),
        receive {working, _} -> P("castran", yes) after 3000 -> P("castran", no) end,
        P("rpccast", rpc:cast(N, calc, work, [self()])),
        receive {working, _} -> P("rpccastran", yes) after 3000 -> P("rpccastran", no) end,
        timer:sleep(500),
        P("late", receive M -> M after 0 -> nothing end),
        halt().`);
      const out = await finished(peer);
      const lines = Object.fromEntries(out.trim().split('\n').map((line) => {
        const at = line.indexOf(' ');
        return [line.slice(0, at), line.slice(at + 1)];
      }));
      const expected = {
        call: '3', rpc: '3', rpc5: '4', async: '5', multi: '[{ok,6},{ok,6}]', rpcmulti: '{[7],[]}', self: 'true',
        undef: '{error,{exception,undef,[{calc,nope,[x],[]}]}}',
        nomodule: '{error,{exception,undef,[{nomod,f,[],[]}]}}',
        rpcundef: "{badrpc,{'EXIT',{undef,[{calc,nope,[],[]}]}}}",
        throw: '{throw,oops}', rpcthrow: 'oops', exit: '{exit,{exception,bye}}',
        timeout: '{error,{erpc,timeout}}', cast: 'ok', rpccast: 'true', late: 'nothing',
      };
      for (const [label, value] of Object.entries(expected)) assert.equal(lines[label], value, label);
      assert.match(lines.jserror, /^\{error,\{exception,\{js_error,<<"boom">>\},\[\{calc,fail,0,\[\{file,"[^"]*node-expose\.test\.js"\},\{line,\d+\}\]\}\]\}\}$/);
      assert.match(lines.error, /^\{error,\{exception,bad,\[\{calc,raise,2,\[\{file,"[^"]*"\},\{line,\d+\}\]\}\]\}\}$/);
      assert.match(lines.unsendable, /^\{error,\{exception,\{js_error,<<"the result cannot be sent: [^"]+">>\},/);
      assert.equal(lines.castran, 'yes');
      assert.equal(lines.rpccastran, 'yes');
    });

    test('spawn runs an exposed function as a process: its pid, links and monitors, undefined functions', async (t) => {
      const { node } = await jsNode(t);
      node.expose('calc', CALC);
      const peer = erl(uniqueName('e'), COOKIE, `
        N = '${node.name}',
        P = fun(Label, V) -> io:format("~s ~0p~n", [Label, V]) end,
        Down = fun(Ref) -> receive {'DOWN', Ref, process, _, R} -> R after 3000 -> none end end,
        W = spawn(N, calc, work, [self()]),
        receive {working, W} -> P("spawn", node(W) =:= N) after 3000 -> P("spawn", none) end,
        {_, R1} = spawn_monitor(N, calc, add, [1, 2]), P("normal", Down(R1)),
        {_, R2} = spawn_monitor(N, calc, fail, []), P("thrown", Down(R2)),
        {_, R3} = spawn_monitor(N, calc, nope, [1]), P("undef", Down(R3)),
        {_, R4} = spawn_monitor(N, calc, raise, [exit, bye]), P("exit", Down(R4)),
        {_, R5} = spawn_monitor(N, calc, raise, [throw, oops]), P("throw", element(1, Down(R5))),
        {_, R6} = spawn_opt(N, calc, add, [1, 2], [monitor]), P("opt", Down(R6)),
        process_flag(trap_exit, true),
        L = spawn_link(N, calc, fail, []),
        receive {'EXIT', L, LR} -> P("linked", LR) after 3000 -> P("linked", none) end,
        halt().`);
      const out = await finished(peer);
      assert.match(out, /^spawn true$/m);
      assert.match(out, /^normal normal$/m);
      assert.match(out, /^thrown \{js_error,<<"boom">>\}$/m);
      assert.match(out, /^undef \{undef,\[\{calc,nope,\[1\],\[\]\}\]\}$/m);
      assert.match(out, /^exit bye$/m);
      assert.match(out, /^throw \{nocatch,oops\}$/m);
      assert.match(out, /^opt normal$/m);
      assert.match(out, /^linked \{js_error,<<"boom">>\}$/m);
    });

    test('expose, serve and ErlangError refuse what they cannot use', async (t) => {
      const { node } = await jsNode(t);
      assert.throws(() => node.expose('calc', { add: 1 }), { message: 'calc:add is not a function' });
      assert.throws(() => node.expose('', {}), TypeError);
      assert.throws(() => node.expose('calc', null), { message: 'expose needs an object of functions, as { name: function }' });
      assert.throws(() => node.process().serve(42), /serve needs a function of one message, or an object/);
      assert.throws(() => new ErlangError(a('x'), { class: 'oops' }), /class is error, exit or throw/);
      const e = new ErlangError(a('bad'));
      assert.equal(e.class, 'error');
      assert.equal(e.reason, a('bad'));
    });

    test('unexpose takes a module back; a peer past maxProcesses is answered system_limit', async (t) => {
      const { node } = await jsNode(t, { maxProcesses: 2 });
      node.expose('calc', CALC);
      assert.equal(node.unexpose('calc'), true);
      assert.equal(node.unexpose('calc'), false);
      node.expose(a('calc'), { slow: CALC.slow });
      const peer = erl(uniqueName('e'), COOKIE, `
        N = '${node.name}',
        P = fun(Label, V) -> io:format("~s ~0p~n", [Label, V]) end,
        T = fun(F) -> try F() catch C:R -> {C, R} end end,
        P("gone", T(fun() -> erpc:call(N, calc, add, [1, 2]) end)),
        Reqs = [erpc:send_request(N, calc, slow, [300]) || _ <- [1, 2, 3]],
        P("limited", [T(fun() -> erpc:receive_response(R) end) || R <- Reqs]),
        P("after", erpc:call(N, calc, slow, [1])),
        halt().`);
      const out = await finished(peer);
      assert.match(out, /^gone \{error,\{exception,undef,\[\{calc,add,\[1,2\],\[\]\}\]\}\}$/m);
      assert.match(out, /^limited \[done,done,\{error,\{erpc,system_limit\}\}\]$/m);
      assert.match(out, /^after done$/m);
    });
  });

  describe('a mailbox served as a gen_server', { skip: missing }, () => {
    test('call, cast and info reach their methods; sys:get_state reads state; a throwing call ends the server', async (t) => {
      const { node } = await jsNode(t);
      const seen = [];
      const counter = {
        state: 0,
        async call(request, from) {
          if (request === a('crash')) throw new Error('bad request');
          if (request === a('who')) return from[0];
          this.state += request;
          return tuple(a('total'), this.state);
        },
        cast(message) { seen.push(['cast', message]); },
        info(message) { seen.push(['info', message]); },
      };
      const box = node.register('counter');
      const served = box.serve(counter);
      const peer = erl(uniqueName('e'), COOKIE, `
        S = {counter, '${node.name}'},
        P = fun(Label, V) -> io:format("~s ~0p~n", [Label, V]) end,
        P("add", gen_server:call(S, 2)),
        P("again", gen_server:call(S, 3)),
        P("who", gen_server:call(S, who) =:= self()),
        ok = gen_server:cast(S, {note, 1}),
        S ! {hello, world},
        P("state", sys:get_state(S)),
        P("crash", catch gen_server:call(S, crash)),
        P("after", catch gen_server:call(S, 1, 500)),
        halt().`);
      const out = await finished(peer);
      assert.match(out, /^add \{total,2\}$/m);
      assert.match(out, /^again \{total,5\}$/m);
      assert.match(out, /^who true$/m);
      assert.match(out, /^state 5$/m);
      assert.match(out, /^crash \{'EXIT',\{\{error,<<"bad request">>\},\{gen_server,call,/m);
      assert.match(out, /^after \{'EXIT',\{noproc,/m);
      assert.deepEqual(seen, [['cast', tuple(a('note'), 1)], ['info', tuple(a('hello'), a('world'))]]);
      assert.deepEqual(await served, tuple(a('error'), Buffer.from('bad request')));
    });
  });
});
