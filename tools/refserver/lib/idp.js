'use strict';
// A stand-in identity provider under /idp: OpenID Connect discovery, a key set with one
// RSA-2048, one P-256 and one Ed25519 key, an authorization page that approves at once (after
// checking the client, a loopback redirect and an S256 challenge), a token endpoint with
// one-use codes and rotating refresh tokens, and revocation. Access tokens it issues are
// accepted by the API until they expire or are revoked. POST /__control/idp steers it.

const crypto = require('crypto');
const fs = require('fs');
const path = require('path');
const { HttpError } = require('./http');
const { accountByName, addTokenResolver } = require('./accounts');
const { writeFileAtomic } = require('./util');

const FORM_LIMIT = 64 * 1024;
const LOOPBACK_HOSTS = new Set(['127.0.0.1', 'localhost', '[::1]']);
const ALGORITHMS = ['RS256', 'ES256', 'EdDSA'];

const b64url = (buf) => Buffer.from(buf).toString('base64url');
const randomToken = () => b64url(crypto.randomBytes(32));
const nowSecs = () => Math.floor(Date.now() / 1000);

// A key pair as key objects that no key-generation job shares. Node 20 takes a key's lock while
// it exports the key, and the garbage collector may free the job that made the key meanwhile;
// the job's destructor takes the same lock, and the process hangs for good. So the pair is made
// encoded, while the job is alive, and read back into objects of its own.
function generateKeyPair(type, options = {}) {
  const { publicKey, privateKey } = crypto.generateKeyPairSync(type, {
    ...options,
    publicKeyEncoding: { type: 'spki', format: 'der' },
    privateKeyEncoding: { type: 'pkcs8', format: 'der' },
  });
  return {
    publicKey: crypto.createPublicKey({ key: publicKey, format: 'der', type: 'spki' }),
    privateKey: crypto.createPrivateKey({ key: privateKey, format: 'der', type: 'pkcs8' }),
  };
}

function keyEntry(alg, kid, pair) {
  return { alg, kid, privateKey: pair.privateKey, jwk: { ...pair.publicKey.export({ format: 'jwk' }), kid, alg, use: 'sig' } };
}

function makeKeys(generation) {
  return {
    RS256: keyEntry('RS256', `rs256-${generation}`, generateKeyPair('rsa', { modulusLength: 2048 })),
    ES256: keyEntry('ES256', `es256-${generation}`, generateKeyPair('ec', { namedCurve: 'P-256' })),
    EdDSA: keyEntry('EdDSA', `eddsa-${generation}`, generateKeyPair('ed25519')),
  };
}

// The signing keys live in the data folder, as the TLS keys do: a client that trusts a key id
// it has seen must find the same key behind it after the server restarts.
const KEYS_FILE = 'idp-keys.json';

function storedKey(record) {
  if (!ALGORITHMS.includes(record.alg) || typeof record.kid !== 'string') throw new Error('a key record is damaged');
  const privateKey = crypto.createPrivateKey({ key: Buffer.from(record.pkcs8, 'base64'), format: 'der', type: 'pkcs8' });
  return keyEntry(record.alg, record.kid, { privateKey, publicKey: crypto.createPublicKey(privateKey) });
}

function keyRecord(entry) {
  return { alg: entry.alg, kid: entry.kid, pkcs8: entry.privateKey.export({ type: 'pkcs8', format: 'der' }).toString('base64') };
}

// The stored keys of a data folder, or null when there are none yet; a damaged file fails the
// start rather than quietly giving every client new keys under the old ids.
function loadKeys(dir) {
  const file = path.join(dir, KEYS_FILE);
  if (!fs.existsSync(file)) return null;
  try {
    const stored = JSON.parse(fs.readFileSync(file, 'utf8'));
    const keys = {};
    for (const record of stored.current) keys[record.alg] = storedKey(record);
    if (!ALGORITHMS.every((alg) => keys[alg])) throw new Error('a key is missing');
    if (!Number.isSafeInteger(stored.generation) || stored.generation < 1) throw new Error('the generation is damaged');
    return { generation: stored.generation, keys, retired: stored.retired.map(storedKey) };
  } catch (err) {
    throw new Error(`${file} is damaged: ${err.message}`);
  }
}

function storeKeys(dir, idp) {
  const record = {
    generation: idp.generation,
    current: Object.values(idp.keys).map(keyRecord),
    retired: idp.retired.map(keyRecord),
  };
  writeFileAtomic(path.join(dir, KEYS_FILE), JSON.stringify(record, null, 2) + '\n', 0o600);
}

function signJws(key, claims) {
  const header = b64url(JSON.stringify({ alg: key.alg, kid: key.kid, typ: 'JWT' }));
  const input = `${header}.${b64url(JSON.stringify(claims))}`;
  let signature;
  if (key.alg === 'RS256') signature = crypto.sign('sha256', Buffer.from(input), key.privateKey);
  else if (key.alg === 'ES256') signature = crypto.sign('sha256', Buffer.from(input), { key: key.privateKey, dsaEncoding: 'ieee-p1363' });
  else signature = crypto.sign(null, Buffer.from(input), key.privateKey);
  return `${input}.${b64url(signature)}`;
}

function isLoopbackRedirect(text) {
  let url;
  try {
    url = new URL(text);
  } catch {
    return false;
  }
  return url.protocol === 'http:' && LOOPBACK_HOSTS.has(url.hostname) && url.username === '' && url.password === '';
}

class Idp {
  constructor(app) {
    this.app = app;
    const stored = loadKeys(app.store.dir);
    this.generation = stored?.generation ?? 1;
    this.keys = stored?.keys ?? makeKeys(this.generation);
    this.retired = stored?.retired ?? [];
    if (!stored) storeKeys(app.store.dir, this);
    this.codes = new Map();
    this.refreshTokens = new Map();
    this.accessTokens = new Map();
    this.settings = { account: 'alice', deny: false, tokenLifetime: 3600, algorithm: 'RS256', discovery: {}, claims: {} };
    this.revocations = [];
    this.issued = { codes: 0, accessTokens: 0, refreshTokens: 0 };
  }

  issuer() {
    return this.app.config.issuer ?? `${this.app.baseUrl}/idp`;
  }

  account() {
    return accountByName(this.settings.account);
  }

  discovery() {
    const base = `${this.app.baseUrl}/idp`;
    return {
      issuer: this.issuer(),
      authorization_endpoint: `${base}/authorize`,
      token_endpoint: `${base}/token`,
      revocation_endpoint: `${base}/revoke`,
      jwks_uri: `${base}/jwks`,
      response_types_supported: ['code'],
      code_challenge_methods_supported: ['S256'],
      id_token_signing_alg_values_supported: ALGORITHMS,
      ...this.settings.discovery,
    };
  }

  jwks() {
    return { keys: [...Object.values(this.keys), ...this.retired].map((k) => k.jwk) };
  }

  // The account of an access token this provider issued and nobody revoked, or null.
  accountFor(token) {
    const entry = this.accessTokens.get(token);
    if (!entry || entry.revoked || entry.expiresAt <= nowSecs()) return null;
    return accountByName(entry.account);
  }

  tokens(clientId, accountName, nonce) {
    const account = accountByName(accountName);
    const lifetime = this.settings.tokenLifetime;
    const access = randomToken();
    const refresh = randomToken();
    this.accessTokens.set(access, { account: accountName, expiresAt: nowSecs() + lifetime, revoked: false });
    this.refreshTokens.set(refresh, { account: accountName, clientId, used: false, revoked: false });
    this.issued.accessTokens++;
    this.issued.refreshTokens++;
    const claims = {
      iss: this.issuer(),
      sub: account.sub,
      aud: clientId,
      exp: nowSecs() + lifetime,
      iat: nowSecs(),
      name: account.displayName,
      email: account.email,
      ...(nonce !== undefined ? { nonce } : {}),
      ...this.settings.claims,
    };
    return {
      access_token: access,
      token_type: 'Bearer',
      expires_in: lifetime,
      refresh_token: refresh,
      id_token: signJws(this.keys[this.settings.algorithm], claims),
    };
  }
}

async function readForm(ex) {
  const body = await ex.readBody(FORM_LIMIT);
  return new URLSearchParams(body.toString('utf8'));
}

function tokenError(ex, error, description) {
  return ex.sendJson(400, description ? { error, error_description: description } : { error });
}

function registerIdp(router, app) {
  const idp = new Idp(app);
  app.idp = idp;
  addTokenResolver((token) => idp.accountFor(token));

  router.add('GET', '/idp/.well-known/openid-configuration', (ex) => ex.sendJson(200, idp.discovery()));
  router.add('GET', '/idp/jwks', (ex) => ex.sendJson(200, idp.jwks()));

  router.add('GET', '/idp/authorize', (ex) => {
    const q = ex.url.searchParams;
    const redirect = q.get('redirect_uri') ?? '';
    if (q.get('client_id') !== app.config.clientId) throw new HttpError(400, 'invalid-client', 'Unknown client.');
    if (!isLoopbackRedirect(redirect)) throw new HttpError(400, 'invalid-redirect', 'The redirect must go to this computer over http.');
    const challenge = q.get('code_challenge') ?? '';
    if (q.get('code_challenge_method') !== 'S256' || !/^[A-Za-z0-9_-]{43}$/.test(challenge)) {
      throw new HttpError(400, 'invalid-challenge', 'An S256 code challenge is required.');
    }
    if (q.get('response_type') !== 'code') throw new HttpError(400, 'invalid-request', 'Only response_type=code is served.');
    const target = new URL(redirect);
    if (idp.settings.deny) {
      target.searchParams.append('error', 'access_denied');
    } else {
      const code = randomToken();
      idp.codes.set(code, {
        clientId: q.get('client_id'),
        redirect,
        challenge,
        nonce: q.get('nonce') ?? undefined,
        account: idp.settings.account,
      });
      idp.issued.codes++;
      target.searchParams.append('code', code);
    }
    if (q.has('state')) target.searchParams.append('state', q.get('state'));
    ex.res.writeHead(302, { location: target.toString(), 'content-length': '0' });
    ex.res.end();
  });

  router.add('POST', '/idp/token', async (ex) => {
    const form = await readForm(ex);
    const grant = form.get('grant_type');
    if (grant === 'authorization_code') {
      const code = idp.codes.get(form.get('code') ?? '');
      idp.codes.delete(form.get('code') ?? '');
      if (!code || code.clientId !== form.get('client_id') || code.redirect !== form.get('redirect_uri')) {
        return tokenError(ex, 'invalid_grant');
      }
      const verifier = form.get('code_verifier') ?? '';
      if (b64url(crypto.createHash('sha256').update(verifier, 'ascii').digest()) !== code.challenge) {
        return tokenError(ex, 'invalid_grant', 'the code verifier does not match');
      }
      return ex.sendJson(200, idp.tokens(code.clientId, code.account, code.nonce));
    }
    if (grant === 'refresh_token') {
      const entry = idp.refreshTokens.get(form.get('refresh_token') ?? '');
      if (!entry || entry.used || entry.revoked || entry.clientId !== form.get('client_id')) {
        return tokenError(ex, 'invalid_grant');
      }
      entry.used = true;
      return ex.sendJson(200, idp.tokens(entry.clientId, entry.account, undefined));
    }
    return tokenError(ex, 'unsupported_grant_type');
  });

  router.add('POST', '/idp/revoke', async (ex) => {
    const form = await readForm(ex);
    const token = form.get('token') ?? '';
    const hint = form.get('token_type_hint');
    const known = idp.refreshTokens.get(token) ?? idp.accessTokens.get(token);
    if (known) known.revoked = true;
    idp.revocations.push({ hint, known: Boolean(known) });
    ex.res.writeHead(200, { 'content-length': '0' });
    ex.res.end();
  });
}

// POST /__control/idp {account, deny, tokenLifetime, algorithm, rotateKeys, discovery, claims,
// revokeAll}; GET gives the settings and what was issued and revoked, in order.
function registerIdpControl(router, app) {
  const state = () => ({ settings: app.idp.settings, issued: app.idp.issued, revocations: app.idp.revocations });
  router.add('GET', '/__control/idp', (ex) => ex.sendJson(200, state()));
  router.add('POST', '/__control/idp', async (ex) => {
    const body = await ex.readJson(FORM_LIMIT);
    const idp = app.idp;
    if (body === null || typeof body !== 'object') throw new HttpError(400, 'invalid-config', 'Send a JSON object.');
    if (body.account !== undefined && !accountByName(body.account)) throw new HttpError(400, 'invalid-config', 'No such test account.');
    if (body.algorithm !== undefined && !ALGORITHMS.includes(body.algorithm)) throw new HttpError(400, 'invalid-config', 'Unknown algorithm.');
    if (body.tokenLifetime !== undefined && !Number.isSafeInteger(body.tokenLifetime)) throw new HttpError(400, 'invalid-config', 'tokenLifetime is whole seconds.');
    for (const key of ['account', 'deny', 'tokenLifetime', 'algorithm', 'discovery', 'claims']) {
      if (body[key] !== undefined) idp.settings[key] = body[key];
    }
    if (body.rotateKeys) {
      idp.retired = Object.values(idp.keys);
      idp.generation++;
      idp.keys = makeKeys(idp.generation);
      storeKeys(app.store.dir, idp);
    }
    if (body.revokeAll) {
      for (const entry of [...idp.accessTokens.values(), ...idp.refreshTokens.values()]) entry.revoked = true;
    }
    return ex.sendJson(200, state());
  });
}

module.exports = { generateKeyPair, registerIdp, registerIdpControl, signJws, makeKeys };
