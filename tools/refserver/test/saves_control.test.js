'use strict';
// Control of cloud saves for the launcher's sync tests: a given archive made a slot's head,
// fault actions that answer a given body or close without an answer, and the storage's
// refusal of a save upload that is not sent as application/zip.

const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('crypto');
const { startTestServer } = require('../testkit/helpers');
const { CATALOGUE } = require('../testkit/fixtures');

const BOB = 'refserver-token-bob';
const sha256 = (b) => crypto.createHash('sha256').update(b).digest('hex');
const base = '/api/v1/games/game-1/saves';

async function savesServer(t) {
  const server = await startTestServer(t, { prepare: (store) => store.writeCatalogue(CATALOGUE) });
  await server.request('/api/v1/games/game-1/claim', { method: 'POST', token: BOB });
  return server;
}

test('POST /__control/saves makes the archive the head, fields overridable', async (t) => {
  const server = await savesServer(t);
  const archive = Buffer.from('PK\u0005\u0006 given archive');
  const first = await server.control('POST', '/saves', { account: 'bob', game: 'game-1', archiveBase64: archive.toString('base64') });
  assert.equal(first.slot, 'default');
  assert.equal(first.parentId, null);
  assert.equal(first.sha256, sha256(archive));
  assert.equal(first.size, archive.length);
  assert.deepEqual((await server.request(base, { token: BOB })).json(), { slots: [{ slot: 'default', head: first }] });

  const second = await server.control('POST', '/saves', {
    account: 'bob', game: 'game-1', slot: 'default', archiveBase64: archive.toString('base64'),
    sha256: 'ab'.repeat(32), size: 3, deviceName: 'Laptop', createdAt: '2026-01-02T03:04:05.006Z',
  });
  assert.deepEqual(
    { parentId: second.parentId, sha256: second.sha256, size: second.size, deviceName: second.deviceName, createdAt: second.createdAt },
    { parentId: first.id, sha256: 'ab'.repeat(32), size: 3, deviceName: 'Laptop', createdAt: '2026-01-02T03:04:05.006Z' },
  );
  // The stored bytes are the given archive, whatever the revision claims.
  const link = (await server.request(`${base}/default/revisions/${second.id}/url`, { token: BOB })).json();
  assert.ok((await server.request(link.url)).body.equals(archive));

  const bad = await server.request('/__control/saves', { method: 'POST', body: { account: 'bob', game: 'game-1' } });
  assert.equal(bad.status, 400);
});

test('fault actions: body answers given JSON, reset closes without an answer', async (t) => {
  const server = await savesServer(t);
  await server.control('POST', '/faults', { match: { route: '/api/v1/games/{slug}/saves' }, times: 1, body: { slots: 'odd' } });
  const answered = await server.request(base, { token: BOB });
  assert.equal(answered.status, 200);
  assert.deepEqual(answered.json(), { slots: 'odd' });
  await server.control('POST', '/faults', { match: { route: '/api/v1/games/{slug}/saves' }, times: 1, status: 404, body: {} });
  assert.equal((await server.request(base, { token: BOB })).status, 404);

  await server.control('POST', '/faults', { match: { route: '/api/v1/games/{slug}/saves' }, times: 1, reset: true });
  await assert.rejects(server.request(base, { token: BOB }));
  assert.equal((await server.request(base, { token: BOB })).status, 200);
});

test('storage PUT of a save answers 415 without content-type application/zip', async (t) => {
  const server = await savesServer(t);
  const archive = Buffer.from('PK\u0005\u0006 upload');
  const start = (await server.request(`${base}/default/uploads`, {
    method: 'POST', token: BOB, body: { baseRevisionId: null, deviceName: 'desk', sha256: sha256(archive), size: archive.length },
  })).json();
  const plain = await server.request(start.putUrl, { method: 'PUT', body: archive, headers: { 'content-type': 'application/octet-stream' } });
  assert.equal(plain.status, 415);
  assert.equal(plain.json().error.code, 'unsupported-media-type');
  const none = await server.request(start.putUrl, { method: 'PUT', body: archive });
  assert.equal(none.status, 415);
  const zip = await server.request(start.putUrl, { method: 'PUT', body: archive, headers: { 'content-type': 'application/zip' } });
  assert.equal(zip.status, 200);
});
