'use strict';
// The test certificate authority and the server's certificate for 127.0.0.1 and localhost,
// made once with the openssl command line in the data folder and reused after that.

const { execFileSync } = require('child_process');
const fs = require('fs');
const path = require('path');
const crypto = require('crypto');

const CA_CONFIG = `[req]
distinguished_name = dn
prompt = no
x509_extensions = v3_ca
[dn]
CN = Tovrin refserver test CA
[v3_ca]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always
`;

const LEAF_CONFIG = `[req]
distinguished_name = dn
prompt = no
[dn]
CN = localhost
`;

const LEAF_EXTENSIONS = `basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = IP:127.0.0.1, DNS:localhost
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
`;

function openssl(args, cwd) {
  try {
    execFileSync('openssl', args, { cwd, stdio: ['ignore', 'ignore', 'pipe'] });
  } catch (err) {
    const detail = err.stderr ? err.stderr.toString().trim() : err.message;
    throw new Error(`openssl ${args[0]} failed: ${detail}`);
  }
}

// Makes the four files in a fresh folder and moves it into place, so an interrupted run
// never leaves a half-made authority behind.
function generate(tlsDir) {
  const work = `${tlsDir}.tmp-${process.pid}`;
  fs.rmSync(work, { recursive: true, force: true });
  fs.mkdirSync(work, { recursive: true, mode: 0o700 });
  try {
    fs.writeFileSync(path.join(work, 'ca.cnf'), CA_CONFIG);
    fs.writeFileSync(path.join(work, 'leaf.cnf'), LEAF_CONFIG);
    fs.writeFileSync(path.join(work, 'leaf.ext'), LEAF_EXTENSIONS);
    const ec = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes'];
    openssl(['req', '-x509', ...ec, '-keyout', 'ca.key', '-out', 'ca.pem', '-days', '3650', '-config', 'ca.cnf'], work);
    openssl(['req', '-new', ...ec, '-keyout', 'server.key', '-out', 'server.csr', '-config', 'leaf.cnf'], work);
    const serial = `0x${crypto.randomBytes(16).toString('hex')}`;
    openssl(
      ['x509', '-req', '-in', 'server.csr', '-CA', 'ca.pem', '-CAkey', 'ca.key', '-set_serial', serial,
        '-days', '825', '-extfile', 'leaf.ext', '-out', 'server.pem'],
      work,
    );
    for (const name of ['ca.cnf', 'leaf.cnf', 'leaf.ext', 'server.csr']) fs.rmSync(path.join(work, name));
    fs.chmodSync(path.join(work, 'ca.key'), 0o600);
    fs.chmodSync(path.join(work, 'server.key'), 0o600);
    fs.rmSync(tlsDir, { recursive: true, force: true });
    fs.renameSync(work, tlsDir);
  } catch (err) {
    fs.rmSync(work, { recursive: true, force: true });
    throw err;
  }
}

// Gives the certificate files of the data folder, making them first when any is missing.
function ensureTls(dataDir) {
  const tlsDir = path.join(dataDir, 'tls');
  const files = {
    caFile: path.join(tlsDir, 'ca.pem'),
    certFile: path.join(tlsDir, 'server.pem'),
    keyFile: path.join(tlsDir, 'server.key'),
  };
  const complete = [files.caFile, files.certFile, files.keyFile, path.join(tlsDir, 'ca.key')].every((f) =>
    fs.existsSync(f),
  );
  if (!complete) generate(tlsDir);
  return files;
}

module.exports = { ensureTls };
