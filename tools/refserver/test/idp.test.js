'use strict';
// The identity provider under /idp: discovery, PKCE authorization with a loopback redirect,
// one-use codes, ID tokens under each algorithm, refresh rotation, revocation, and the API
// taking its access tokens until they are revoked.

const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('crypto');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { startTestServer } = require('../testkit/helpers');

const b64url = (buf) => Buffer.from(buf).toString('base64url');
const CLIENT = 'tovrin-launcher-desktop';
const REDIRECT = 'http://127.0.0.1:5555/callback';

function form(pairs) {
  return { body: Buffer.from(new URLSearchParams(pairs).toString()), headers: { 'content-type': 'application/x-www-form-urlencoded' } };
}

function verifyJws(token, jwks) {
  const [h, p, s] = token.split('.');
  const header = JSON.parse(Buffer.from(h, 'base64url'));
  const jwk = jwks.keys.find((k) => k.kid === header.kid);
  const key = crypto.createPublicKey({ key: jwk, format: 'jwk' });
  const data = Buffer.from(`${h}.${p}`);
  const sig = Buffer.from(s, 'base64url');
  const ok =
    header.alg === 'EdDSA'
      ? crypto.verify(null, data, key, sig)
      : crypto.verify('sha256', data, header.alg === 'ES256' ? { key, dsaEncoding: 'ieee-p1363' } : key, sig);
  return { ok, header, claims: JSON.parse(Buffer.from(p, 'base64url')) };
}

async function authorize(server, overrides = {}) {
  const verifier = b64url(crypto.randomBytes(32));
  const params = {
    response_type: 'code',
    client_id: CLIENT,
    redirect_uri: REDIRECT,
    scope: 'openid profile email offline_access',
    state: 'S',
    nonce: 'N',
    code_challenge: b64url(crypto.createHash('sha256').update(verifier).digest()),
    code_challenge_method: 'S256',
    ...overrides,
  };
  const res = await server.request(`/idp/authorize?${new URLSearchParams(params)}`);
  return { res, verifier, location: res.headers?.location ? new URL(res.headers.location) : null };
}

async function signIn(server) {
  const { location, verifier } = await authorize(server);
  const code = location.searchParams.get('code');
  const res = await server.request('/idp/token', {
    method: 'POST',
    ...form({ grant_type: 'authorization_code', code, redirect_uri: REDIRECT, client_id: CLIENT, code_verifier: verifier }),
  });
  return { res, code, verifier };
}

test('discovery and the key set name the three algorithms', async (t) => {
  const server = await startTestServer(t);
  const doc = (await server.request('/idp/.well-known/openid-configuration')).json();
  assert.equal(doc.issuer, `${server.baseUrl}/idp`);
  assert.deepEqual(doc.code_challenge_methods_supported, ['S256']);
  assert.equal(doc.token_endpoint, `${server.baseUrl}/idp/token`);
  const jwks = (await server.request('/idp/jwks')).json();
  assert.deepEqual(jwks.keys.map((k) => [k.kty, k.alg, k.crv ?? null]), [
    ['RSA', 'RS256', null],
    ['EC', 'ES256', 'P-256'],
    ['OKP', 'EdDSA', 'Ed25519'],
  ]);
  const desktop = (await server.request('/auth/desktop')).json();
  assert.equal(desktop.issuer, doc.issuer);
});

test('authorization checks the client, the redirect and the challenge', async (t) => {
  const server = await startTestServer(t);
  for (const bad of [
    { client_id: 'other' },
    { redirect_uri: 'https://evil.example/callback' },
    { redirect_uri: 'http://192.168.1.2:5555/callback' },
    { code_challenge_method: 'plain' },
    { code_challenge: 'short' },
  ]) {
    const { res } = await authorize(server, bad);
    assert.equal(res.status, 400, JSON.stringify(bad));
  }
  const { res, location } = await authorize(server);
  assert.equal(res.status, 302);
  assert.equal(location.origin + location.pathname, REDIRECT);
  assert.equal(location.searchParams.get('state'), 'S');
  assert.equal(location.searchParams.get('code').length, 43);

  await server.request('/__control/idp', { method: 'POST', body: { deny: true } });
  const denied = await authorize(server);
  assert.equal(denied.location.searchParams.get('error'), 'access_denied');
  assert.equal(denied.location.searchParams.get('code'), null);
});

test('codes are one-use and bound to the verifier; ID tokens verify under each algorithm', async (t) => {
  const server = await startTestServer(t);
  for (const algorithm of ['RS256', 'ES256', 'EdDSA']) {
    await server.request('/__control/idp', { method: 'POST', body: { algorithm } });
    const { res, code, verifier } = await signIn(server);
    assert.equal(res.status, 200);
    const tokens = res.json();
    const jwks = (await server.request('/idp/jwks')).json();
    const checked = verifyJws(tokens.id_token, jwks);
    assert.ok(checked.ok, algorithm);
    assert.equal(checked.header.alg, algorithm);
    assert.equal(checked.claims.nonce, 'N');
    assert.equal(checked.claims.aud, CLIENT);
    assert.equal(checked.claims.name, 'Alice Example');
    const again = await server.request('/idp/token', {
      method: 'POST',
      ...form({ grant_type: 'authorization_code', code, redirect_uri: REDIRECT, client_id: CLIENT, code_verifier: verifier }),
    });
    assert.equal(again.status, 400);
    assert.equal(again.json().error, 'invalid_grant');
  }
  const { location } = await authorize(server);
  const wrong = await server.request('/idp/token', {
    method: 'POST',
    ...form({ grant_type: 'authorization_code', code: location.searchParams.get('code'), redirect_uri: REDIRECT, client_id: CLIENT, code_verifier: 'x'.repeat(43) }),
  });
  assert.equal(wrong.json().error, 'invalid_grant');
});

test('refresh rotates, revocation ends tokens, and the API follows', async (t) => {
  const server = await startTestServer(t);
  const tokens = (await signIn(server)).res.json();
  assert.equal((await server.request('/api/v1/me', { token: tokens.access_token })).status, 200);

  const refresh = (rt) => server.request('/idp/token', { method: 'POST', ...form({ grant_type: 'refresh_token', refresh_token: rt, client_id: CLIENT }) });
  const next = await refresh(tokens.refresh_token);
  assert.equal(next.status, 200);
  assert.equal((await refresh(tokens.refresh_token)).json().error, 'invalid_grant');

  const fresh = next.json();
  await server.request('/idp/revoke', { method: 'POST', ...form({ token: fresh.refresh_token, token_type_hint: 'refresh_token', client_id: CLIENT }) });
  await server.request('/idp/revoke', { method: 'POST', ...form({ token: fresh.access_token, token_type_hint: 'access_token', client_id: CLIENT }) });
  assert.equal((await refresh(fresh.refresh_token)).json().error, 'invalid_grant');
  assert.equal((await server.request('/api/v1/me', { token: fresh.access_token })).status, 401);
  const stats = (await server.request('/__control/idp')).json();
  assert.deepEqual(stats.revocations.map((r) => r.hint), ['refresh_token', 'access_token']);
});

test('the signing keys outlive a restart of the server on the same data folder', async (t) => {
  const dataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'refserver-idp-keys-'));
  t.after(() => fs.rmSync(dataDir, { recursive: true, force: true }));
  const keySet = async () => {
    const server = await startTestServer(t, { dataDir });
    const jwks = (await server.request('/idp/jwks')).json();
    const { res } = await signIn(server);
    await server.close();
    return { jwks, idToken: res.json().id_token };
  };
  const first = await keySet();
  const again = await keySet();
  assert.deepEqual(again.jwks, first.jwks);
  // A token signed before the restart still verifies against the key set served after it.
  assert.equal(verifyJws(first.idToken, again.jwks).ok, true);
  assert.equal((fs.statSync(path.join(dataDir, 'idp-keys.json')).mode & 0o777), 0o600);

  const server = await startTestServer(t, { dataDir });
  await server.request('/__control/idp', { method: 'POST', body: { rotateKeys: true } });
  const rotated = (await server.request('/idp/jwks')).json();
  await server.close();
  assert.notDeepEqual(rotated, first.jwks);
  assert.deepEqual((await keySet()).jwks, rotated);
});
