'use strict';
// Distribution over TLS, against Erlang's inet_tls_dist: both directions,
// peers' certificates verified against the given CA, cleartext refused.
const { test, describe, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { atom, tuple } = require('..');
const { startNode } = require('../lib/node/index');
const { missing, uniqueName, erl } = require('./erlang/nodes');
const { withErlang, finished, COOKIE } = require('./erlang/fakes');
const { makeCertificates } = require('./erlang/certificates');

// (CI must run these: there a missing openssl fails the tests instead.)
const noOpenssl = spawnSync('openssl', ['version']).status === 0 || process.env.CI === 'true' ? false
  : 'openssl not on PATH: needs openssl (apt-get install openssl)';
const a = atom;

withErlang(() => {
  describe('distribution over TLS', { skip: missing || noOpenssl }, () => {
    let dir;
    let certs;
    before(() => {
      dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vantrel-tls-'));
      certs = makeCertificates(dir);
    });
    after(() => fs.rmSync(dir, { recursive: true, force: true }));

    const tlsNode = async (t, tlsOptions, logged = []) => {
      const node = await startNode({ name: uniqueName('js'), cookie: COOKIE, host: '127.0.0.1', output: null,
        tls: tlsOptions, logger: (line) => logged.push(line) });
      t.after(() => node.stop());
      node.expose('calc', { add: (x, y) => x + y });
      node.register('srv').serve({ call: (request) => tuple(a('got'), request) });
      return node;
    };

    test('an inet_tls node pings, calls and rpcs the JS node, and the JS node dials and rpcs it', async (t) => {
      const node = await tlsNode(t, certs.js);
      const caller = erl(uniqueName('e'), COOKIE, `
        N = '${node.name}',
        io:format("ping ~p~n", [net_adm:ping(N)]),
        io:format("call ~0p~n", [gen_server:call({srv, N}, hi)]),
        io:format("erpc ~p~n", [erpc:call(N, calc, add, [1, 2])]),
        io:format("rpc ~p~n", [rpc:call(N, calc, add, [2, 2])]),
        halt().`, { args: certs.optfile('erl') });
      const out = await finished(caller);
      assert.match(out, /^ping pong$/m);
      assert.match(out, /^call \{got,hi\}$/m);
      assert.match(out, /^erpc 3$/m);
      assert.match(out, /^rpc 4$/m);
      // The other way: the JS node connects.
      const callee = erl(uniqueName('e'), COOKIE, 'io:format("up~n"), receive after infinity -> ok end',
        { args: certs.optfile('erl') });
      t.after(() => callee.child.kill('SIGKILL'));
      await callee.waitFor(/up/);
      assert.deepEqual(await node.rpc(callee.name, 'lists', 'reverse', [[1, 2, 3]]), [3, 2, 1]);
      assert.equal(await node.rpc(callee.name, 'erpc', 'call', [a(node.name), a('calc'), a('add'), [5, 5]]), 10);
    });

    test('a certificate the CA did not sign, and a cleartext node, are refused both ways', async (t) => {
      const logged = [];
      const node = await tlsNode(t, certs.js, logged);
      const rogue = erl(uniqueName('e'), COOKIE, `
        io:format("rogue ~p~n", [net_adm:ping('${node.name}')]), halt().`, { args: certs.optfile('bad') });
      const plain = erl(uniqueName('e'), COOKIE, `
        io:format("plain ~p~n", [net_adm:ping('${node.name}')]), halt().`);
      assert.match(await finished(rogue), /^rogue pang$/m);
      assert.match(await finished(plain), /^plain pang$/m);
      assert.ok(logged.some((line) => /refused a TLS connection/.test(line)), logged.join('\n'));
      // This node dialling a peer whose certificate another CA signed.
      const peer = erl(uniqueName('e'), COOKIE, 'io:format("up~n"), receive after infinity -> ok end',
        { args: certs.optfile('bad') });
      t.after(() => peer.child.kill('SIGKILL'));
      await peer.waitFor(/up/);
      await assert.rejects(node.connect(peer.name));
      // A JS node whose own certificate the Erlang node does not trust gets nowhere either.
      const badNode = await tlsNode(t, certs.bad);
      const good = erl(uniqueName('e'), COOKIE, 'io:format("up~n"), receive after infinity -> ok end',
        { args: certs.optfile('erl') });
      t.after(() => good.child.kill('SIGKILL'));
      await good.waitFor(/up/);
      await assert.rejects(badNode.connect(good.name));
    });

    test('startNode with tls needs a key, a certificate and a CA, or says it trusts any peer', async (t) => {
      const start = (tlsOptions) => startNode({ name: uniqueName('js'), cookie: COOKIE, host: '127.0.0.1', tls: tlsOptions });
      await assert.rejects(start({ key: certs.js.key, cert: certs.js.cert }), /tls needs ca/);
      await assert.rejects(start({ ca: certs.js.ca }), /tls needs key and cert/);
      await assert.rejects(start(true), /tls must be an object/);
      const logged = [];
      await tlsNode(t, { key: certs.js.key, cert: certs.js.cert, rejectUnauthorized: false }, logged);
      assert.equal(logged.filter((line) => /rejectUnauthorized is false/.test(line)).length, 1);
    });
  });
});
