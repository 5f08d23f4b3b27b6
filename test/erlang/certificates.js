'use strict';
// Certificates for TLS distribution, made with openssl in `dir`: a CA,
// certificates it signs for this machine's names (js, erl), and one a
// rogue CA signs (bad). The test of TLS distribution and the node bench
// both use them.
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

function makeCertificates(dir) {
  const run = (...args) => {
    const done = spawnSync('openssl', args, { cwd: dir, encoding: 'utf8' });
    if (done.status !== 0) throw new Error(`openssl ${args.join(' ')}: ${done.stderr}`);
  };
  const key = (name) => ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes', '-keyout', `${name}-key.pem`];
  const ca = (name) => run('req', '-x509', ...key(name), '-out', `${name}.pem`, '-days', '2', '-subj', `/CN=${name}`);
  const leaf = (name, signer) => {
    run('req', ...key(name), '-out', `${name}.csr`, '-subj', `/CN=${name}`);
    fs.writeFileSync(path.join(dir, `${name}.ext`),
      'subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth,clientAuth\n');
    run('x509', '-req', '-in', `${name}.csr`, '-CA', `${signer}.pem`, '-CAkey', `${signer}-key.pem`,
      '-CAcreateserial', '-out', `${name}.pem`, '-days', '2', '-extfile', `${name}.ext`);
  };
  ca('ca');
  ca('rogue');
  leaf('js', 'ca');
  leaf('erl', 'ca');
  leaf('bad', 'rogue');
  const read = (name) => fs.readFileSync(path.join(dir, name));
  // The Erlang side's ssl_dist_optfile, for a node with `name`'s certificate.
  const optfile = (name) => {
    const file = path.join(dir, `${name}.conf`);
    const side = `[{certfile, "${dir}/${name}.pem"}, {keyfile, "${dir}/${name}-key.pem"}, {cacertfile, "${dir}/ca.pem"}, {verify, verify_peer}`;
    fs.writeFileSync(file, `[{server, ${side}, {fail_if_no_peer_cert, true}]}, {client, ${side}]}].\n`);
    return ['-proto_dist', 'inet_tls', '-ssl_dist_optfile', file];
  };
  return {
    js: { key: read('js-key.pem'), cert: read('js.pem'), ca: read('ca.pem') },
    bad: { key: read('bad-key.pem'), cert: read('bad.pem'), ca: read('ca.pem') },
    optfile,
  };
}


module.exports = { makeCertificates };
