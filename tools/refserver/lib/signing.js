'use strict';
// Signed envelopes: loads the build folder's development keys and signs documents the way
// the launcher verifies them.

const crypto = require('crypto');
const fs = require('fs');
const path = require('path');
const { REPO_ROOT, UsageError, base64url } = require('./util');

const DOMAIN_LINE = Buffer.from('tovrin-envelope/v1\n', 'utf8');

// Which key file and key identifier sign each purpose.
const KEYS = {
  'build-manifest': { file: 'build-manifest', kid: 'build-2026-1' },
  'launcher-update': { file: 'launcher-update', kid: 'update-2026-1' },
};

const DEFAULT_KEY_DIR = path.join(REPO_ROOT, 'build', 'dev', 'dev-keys');

function signingMessage(purpose, payload) {
  return Buffer.concat([DOMAIN_LINE, Buffer.from(purpose, 'utf8'), Buffer.from('\n'), payload]);
}

function loadSigningKey(keyDir, purpose) {
  const entry = KEYS[purpose];
  if (!entry) throw new UsageError(`no signing key for the purpose ${purpose}`);
  const file = path.join(keyDir, `${entry.file}.pem`);
  let pem;
  try {
    pem = fs.readFileSync(file);
  } catch {
    throw new UsageError(
      `no development key at ${file}: configure a build first (cmake --preset dev) or pass --key-dir`,
    );
  }
  const key = crypto.createPrivateKey(pem);
  if (key.asymmetricKeyType !== 'ed25519') {
    throw new UsageError(`${file} is not an Ed25519 private key`);
  }
  return { kid: entry.kid, key };
}

// Public key from its 44-character base64 form (the .pub file beside the private key).
function publicKeyFromBase64(text) {
  const raw = Buffer.from(text.trim(), 'base64');
  if (raw.length !== 32) throw new Error('an Ed25519 public key has 32 bytes');
  return crypto.createPublicKey({ key: { kty: 'OKP', crv: 'Ed25519', x: base64url(raw) }, format: 'jwk' });
}

function signEnvelope(signingKey, purpose, payload) {
  const sig = crypto.sign(null, signingMessage(purpose, payload), signingKey.key);
  return { v: 1, kid: signingKey.kid, purpose, payload: base64url(payload), sig: base64url(sig) };
}

// Verifies an envelope and gives its payload object; throws with the reason otherwise.
function openEnvelope(envelope, publicKey, purpose) {
  if (envelope.v !== 1 || envelope.purpose !== purpose) throw new Error('wrong version or purpose');
  const payload = Buffer.from(envelope.payload, 'base64url');
  const sig = Buffer.from(envelope.sig, 'base64url');
  if (!crypto.verify(null, signingMessage(purpose, payload), publicKey, sig)) {
    throw new Error('signature does not verify');
  }
  return JSON.parse(payload.toString('utf8'));
}

module.exports = {
  DEFAULT_KEY_DIR,
  KEYS,
  signingMessage,
  loadSigningKey,
  publicKeyFromBase64,
  signEnvelope,
  openEnvelope,
};
