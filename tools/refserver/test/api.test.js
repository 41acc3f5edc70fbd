'use strict';
// The server API over HTTPS with the test CA: paging, tokens, ownership and channels,
// current builds, chunk links, play time and the cloud-save exchange with its conflicts.

const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('crypto');
const fs = require('fs');
const path = require('path');
const { openEnvelope } = require('../lib/signing');
const { parseTimestamp } = require('../lib/util');
const { tempDir, publicKey, startTestServer, inspectTool, runInspect } = require('../testkit/helpers');
const { prepareCatalogue } = require('../testkit/fixtures');

const ALICE = 'refserver-token-alice';
const BOB = 'refserver-token-bob';
const CAROL = 'refserver-token-carol';
const sha256 = (b) => crypto.createHash('sha256').update(b).digest('hex');

async function serverWithCatalogue(t) {
  let builds;
  const server = await startTestServer(t, { prepare: (store) => (builds = prepareCatalogue(store, () => tempDir(t))) });
  return { server, builds };
}

function assertError(res, status, code) {
  assert.equal(res.status, status, res.body.toString());
  const body = res.json();
  assert.deepEqual(Object.keys(body.error), ['code', 'message']);
  assert.equal(body.error.code, code);
  assert.ok(body.error.message.length > 0);
}

test('catalogue and news pages follow their cursors to the end', async (t) => {
  const { server } = await serverWithCatalogue(t);
  const slugs = [];
  let target = '/api/v1/games?limit=2';
  let pages = 0;
  while (target) {
    const page = (await server.request(target)).json();
    assert.deepEqual(Object.keys(page), ['items', 'nextCursor']);
    slugs.push(...page.items.map((g) => g.slug));
    pages++;
    target = page.nextCursor === null ? null : `/api/v1/games?cursor=${encodeURIComponent(page.nextCursor)}&limit=2`;
  }
  assert.equal(pages, 3);
  assert.deepEqual(slugs, ['game-1', 'game-2', 'game-3', 'game-4', 'game-5']);

  const whole = (await server.request('/api/v1/games')).json();
  assert.equal(whole.items.length, 5);
  assert.equal(whole.nextCursor, null);
  assert.deepEqual(Object.keys(whole.items[0]), ['id', 'slug', 'title', 'short', 'capsuleUrl', 'iconUrl', 'platforms', 'price', 'releasedAt']);
  assert.equal(whole.items[0].capsuleUrl, `${server.baseUrl}/media/g1.png`);

  const news = (await server.request('/api/v1/games/game-1/news?limit=2')).json();
  assert.deepEqual(news.items.map((p) => p.id), ['n1', 'n2']);
  assert.deepEqual(Object.keys(news.items[0]), ['id', 'gameId', 'title', 'bodyMd', 'publishedAt']);
  const rest = (await server.request(`/api/v1/games/game-1/news?cursor=${news.nextCursor}`)).json();
  assert.deepEqual(rest.items.map((p) => p.id), ['n3']);
  assert.equal(rest.nextCursor, null);

  assertError(await server.request('/api/v1/games?cursor=nonsense'), 400, 'invalid-cursor');
  // A cursor of one list is no cursor of another.
  assertError(await server.request(`/api/v1/games?cursor=${news.nextCursor}`), 400, 'invalid-cursor');
  assertError(await server.request('/api/v1/games?limit=0'), 400, 'invalid-limit');
  assertError(await server.request('/api/v1/games?limit=101'), 400, 'invalid-limit');
});

test('tokens: required calls need a valid one, and a bad one is refused everywhere', async (t) => {
  const { server } = await serverWithCatalogue(t);
  for (const target of ['/api/v1/me', '/api/v1/library', '/api/v1/games/game-1/builds/current?channel=stable&platform=linux-x64']) {
    const res = await server.request(target);
    assertError(res, 401, 'not-signed-in');
    assert.equal(res.headers['www-authenticate'], 'Bearer');
  }
  assertError(await server.request('/api/v1/games', { token: 'not-a-token' }), 401, 'not-signed-in');
  assertError(await server.request('/api/v1/games/game-1/claim', { method: 'POST' }), 401, 'not-signed-in');
  assert.equal((await server.request('/api/v1/games', { token: BOB })).status, 200);

  const me = (await server.request('/api/v1/me', { token: ALICE })).json();
  assert.deepEqual(Object.keys(me), ['sub', 'name', 'email', 'publisherOrgs']);
  assert.deepEqual(Object.keys(me.publisherOrgs[0]), ['id', 'name', 'role']);
  assert.equal(me.email, 'alice@example.test');
});

test('game details, unknown games and unknown routes', async (t) => {
  const { server } = await serverWithCatalogue(t);
  const detail = (await server.request('/api/v1/games/game-1')).json();
  assert.deepEqual(Object.keys(detail), ['id', 'slug', 'title', 'short', 'descriptionMd', 'media', 'ageRating', 'systemRequirements', 'platforms', 'price', 'releasedAt', 'cloudSaves']);
  assert.deepEqual(detail.platforms, ['linux-x64']);
  assert.equal(detail.cloudSaves.unity, null);
  assertError(await server.request('/api/v1/games/no-such-game'), 404, 'not-found');
  assertError(await server.request('/api/v1/nothing/here'), 404, 'not-found');
  assertError(await server.request('/api/v1/games', { method: 'DELETE' }), 405, 'method-not-allowed');
  const auth = (await server.request('/auth/desktop')).json();
  assert.deepEqual(Object.keys(auth), ['issuer', 'clientId', 'scopes']);
});

test('claims fill the library, and each account sees the channels it may use', async (t) => {
  const { server, builds } = await serverWithCatalogue(t);
  assert.deepEqual((await server.request('/api/v1/library', { token: BOB })).json(), { items: [] });

  const claim = await server.request('/api/v1/games/game-1/claim', { method: 'POST', token: BOB });
  assert.equal(claim.status, 200);
  const owned = claim.json();
  assert.deepEqual(owned.game, { id: '00000000-0000-4000-8000-000000000001', slug: 'game-1', title: 'Game 1' });
  assert.equal(owned.source, 'claim');
  assert.ok(parseTimestamp(owned.acquiredAt) !== null);
  // Claiming again changes nothing.
  assert.deepEqual((await server.request('/api/v1/games/game-1/claim', { method: 'POST', token: BOB })).json(), owned);
  assertError(await server.request('/api/v1/games/game-2/claim', { method: 'POST', token: BOB }), 403, 'not-claimable');

  const expected = {
    [BOB]: ['stable'],
    [CAROL]: ['stable', 'beta'],
    [ALICE]: ['stable', 'beta', 'internal'],
  };
  for (const [token, channels] of Object.entries(expected)) {
    await server.request('/api/v1/games/game-1/claim', { method: 'POST', token });
    const library = (await server.request('/api/v1/library', { token })).json();
    assert.equal(library.items.length, 1);
    const entry = library.items[0];
    assert.deepEqual(Object.keys(entry), ['game', 'ownership', 'channels', 'playtime', 'cloudSaves']);
    assert.equal(entry.cloudSaves, true);
    assert.deepEqual(entry.playtime, { totalSeconds: 0, lastPlayedAt: null });
    assert.deepEqual(
      entry.channels['linux-x64'],
      channels.map((c) => ({ channel: c, buildId: builds[c].buildId, version: builds[c].version })),
    );
  }
});

test('current builds: ownership, channel access and the signed manifest', async (t) => {
  const { server, builds } = await serverWithCatalogue(t);
  const current = (token, channel, platform = 'linux-x64') =>
    server.request(`/api/v1/games/game-1/builds/current?channel=${channel}&platform=${platform}`, { token });

  assertError(await current(BOB, 'stable'), 403, 'not-owned');
  await server.request('/api/v1/games/game-1/claim', { method: 'POST', token: BOB });
  await server.request('/api/v1/games/game-1/claim', { method: 'POST', token: CAROL });
  assertError(await current(BOB, 'beta'), 403, 'channel-not-allowed');
  assertError(await current(BOB, 'nightly'), 400, 'invalid-query');
  assertError(await current(BOB, 'stable', 'windows-x64'), 404, 'not-found');

  const answer = (await current(CAROL, 'beta')).json();
  assert.deepEqual(Object.keys(answer), ['buildId', 'version', 'manifest']);
  assert.equal(answer.buildId, builds.beta.buildId);
  const manifest = openEnvelope(answer.manifest, publicKey(), 'build-manifest');
  assert.equal(manifest.buildId, builds.beta.buildId);
  assert.equal(manifest.gameSlug, 'game-1');
});

test('chunk links: only the build\'s chunks, at most 256 per call, and they download', async (t) => {
  const { server, builds } = await serverWithCatalogue(t);
  await server.request('/api/v1/games/game-1/claim', { method: 'POST', token: BOB });
  const answer = (await server.request('/api/v1/games/game-1/builds/current?channel=stable&platform=linux-x64', { token: BOB })).json();
  const manifest = openEnvelope(answer.manifest, publicKey(), 'build-manifest');
  const chunks = manifest.files.flatMap((f) => f.chunks);
  const foreign = 'f'.repeat(64);
  const links = (body, buildId = builds.stable.buildId) =>
    server.request(`/api/v1/builds/${buildId}/chunk-urls`, { method: 'POST', token: BOB, body });

  const res = await links({ sha256s: [...chunks.map((c) => c.sha256), foreign] });
  assert.equal(res.status, 200);
  const { urls, expiresAt } = res.json();
  assert.deepEqual(Object.keys(urls).sort(), [...new Set(chunks.map((c) => c.sha256))].sort());
  assert.ok(parseTimestamp(expiresAt) > Date.now());
  for (const c of chunks) {
    const body = await server.request(urls[c.sha256]);
    assert.equal(body.status, 200);
    assert.equal(sha256(body.body), c.sha256);
  }

  assertError(await links({ sha256s: Array(257).fill(foreign) }), 400, 'too-many-chunks');
  assert.equal((await links({ sha256s: Array(256).fill(foreign) })).status, 200);
  assertError(await links({ sha256s: ['ABC'] }), 400, 'invalid-body');
  assertError(await links({ sha256s: [] }, '00000000-0000-4000-8000-0000000000ff'), 404, 'not-found');
  assertError(await links(Buffer.from('{not json')), 400, 'invalid-json');
  assertError(await links({ sha256s: [] }, builds.internal.buildId), 403, 'channel-not-allowed');
  assertError(await links(Buffer.alloc(70 * 1024, 0x20)), 413, 'body-too-large');
});

test('play time: valid sessions of owned games count once each', async (t) => {
  const { server } = await serverWithCatalogue(t);
  await server.request('/api/v1/games/game-1/claim', { method: 'POST', token: BOB });
  const gameId = '00000000-0000-4000-8000-000000000001';
  const session = (id, startedAt, endedAt, game = gameId) => ({ id, gameId: game, startedAt, endedAt, deviceId: 'device-1' });
  const body = {
    sessions: [
      session('s1', '2026-03-01T10:00:00.000Z', '2026-03-01T11:30:00.000Z'),
      session('s2', '2026-03-02T10:00:00.000Z', '2026-03-02T09:00:00.000Z'),
      session('s3', '2026-03-02T10:00:00.000Z', '2026-03-02T10:10:00.000Z', '00000000-0000-4000-8000-000000000003'),
      session('s4', '2026-03-03T10:00:00Z', '2026-03-03T10:10:00.000Z'),
    ],
  };
  assert.deepEqual((await server.request('/api/v1/playtime', { method: 'POST', token: BOB, body })).json(), { accepted: 1 });
  // Sent again after a lost answer: taken, not counted twice.
  assert.deepEqual((await server.request('/api/v1/playtime', { method: 'POST', token: BOB, body })).json(), { accepted: 1 });
  const entry = (await server.request('/api/v1/library', { token: BOB })).json().items[0];
  assert.deepEqual(entry.playtime, { totalSeconds: 5400, lastPlayedAt: '2026-03-01T11:30:00.000Z' });
  assertError(await server.request('/api/v1/playtime', { method: 'POST', token: BOB, body: { sessions: 3 } }), 400, 'invalid-body');
  // The counters list each handled request's session count.
  assert.deepEqual((await server.request('/__control/stats')).json().playtimeBatches, [4, 4]);
});

test('cloud saves: upload, commit, conflict with the cloud head, download', async (t) => {
  const { server } = await serverWithCatalogue(t);
  await server.request('/api/v1/games/game-1/claim', { method: 'POST', token: BOB });
  await server.request('/api/v1/games/game-3/claim', { method: 'POST', token: BOB });
  const base = '/api/v1/games/game-1/saves';
  assert.deepEqual((await server.request(base, { token: BOB })).json(), { slots: [] });
  assertError(await server.request('/api/v1/games/game-3/saves', { token: BOB }), 403, 'cloud-saves-disabled');

  const archive = Buffer.from('PK\u0003\u0004 pretend zip archive');
  const announce = (baseRevisionId, bytes = archive) =>
    server.request(`${base}/default/uploads`, {
      method: 'POST',
      token: BOB,
      body: { baseRevisionId, deviceName: 'desk', sha256: sha256(bytes), size: bytes.length },
    });
  const put = (url, bytes) => server.request(url, { method: 'PUT', body: bytes, headers: { 'content-type': 'application/zip' } });
  const commit = (id) => server.request(`${base}/default/revisions/${id}/commit`, { method: 'POST', token: BOB });

  const first = (await announce(null)).json();
  assert.deepEqual(Object.keys(first), ['revisionId', 'putUrl', 'expiresAt']);
  assertError(await commit(first.revisionId), 409, 'upload-missing');
  assertError(await put(first.putUrl, Buffer.from('PK\u0003\u0004 another archive!!')), 400, 'upload-mismatch');
  assertError(await put(first.putUrl.replace('sig=', 'sig=x'), archive), 403, 'bad-signature');
  assert.equal((await put(first.putUrl, archive)).status, 200);
  const revision = (await commit(first.revisionId)).json();
  assert.deepEqual(Object.keys(revision), ['id', 'slot', 'parentId', 'sha256', 'size', 'deviceName', 'createdAt']);
  assert.equal(revision.parentId, null);
  assert.deepEqual((await server.request(base, { token: BOB })).json(), { slots: [{ slot: 'default', head: revision }] });

  // Another computer that has not seen this revision is refused with the cloud's head.
  const stale = await announce(null);
  assert.equal(stale.status, 409);
  assert.deepEqual(stale.json(), {
    error: { code: 'save-conflict', message: 'The save on the server changed since this computer last synced it.' },
    conflict: { head: revision },
  });
  assertError(await announce('00000000-0000-4000-8000-00000000beef'), 409, 'save-conflict');

  // Two uploads on the same base: the second commit loses.
  const next = Buffer.from('PK\u0003\u0004 second');
  const a = (await announce(revision.id, next)).json();
  const b = (await announce(revision.id, next)).json();
  await put(a.putUrl, next);
  await put(b.putUrl, next);
  const committed = (await commit(a.revisionId)).json();
  assert.equal(committed.parentId, revision.id);
  const lost = await commit(b.revisionId);
  assert.equal(lost.status, 409);
  assert.deepEqual(lost.json().conflict.head, committed);

  const link = (await server.request(`${base}/default/revisions/${revision.id}/url`, { token: BOB })).json();
  assert.deepEqual(Object.keys(link), ['url', 'expiresAt']);
  const download = await server.request(link.url);
  assert.equal(download.status, 200);
  assert.ok(download.body.equals(archive));
  assertError(await server.request(`${base}/default/revisions/00000000-0000-4000-8000-000000000000/url`, { token: BOB }), 404, 'not-found');
  assertError(await server.request(`${base}/bad%2Fslot/uploads`, { method: 'POST', token: BOB, body: {} }), 400, 'invalid-slot');
});

test('every answer reads back as its record through tovrin-inspect', { skip: !inspectTool() && 'tovrin-inspect not built' }, async (t) => {
  const { server } = await serverWithCatalogue(t);
  const answers = [];
  const keep = async (record, target, options) => {
    const res = await server.request(target, options);
    answers.push({ record, body: res.body });
    return res.json();
  };
  await keep('GameSummaryPage', '/api/v1/games?limit=2');
  await keep('GameDetail', '/api/v1/games/game-1');
  await keep('NewsPostPage', '/api/v1/games/game-1/news');
  await keep('Me', '/api/v1/me', { token: ALICE });
  await keep('OwnershipResponse', '/api/v1/games/game-1/claim', { method: 'POST', token: ALICE });
  await keep('LibraryResponse', '/api/v1/library', { token: ALICE });
  const build = await keep('CurrentBuildResponse', '/api/v1/games/game-1/builds/current?channel=internal&platform=linux-x64', { token: ALICE });
  await keep('ChunkUrlsResponse', `/api/v1/builds/${build.buildId}/chunk-urls`, { method: 'POST', token: ALICE, body: { sha256s: [] } });
  await keep('PlaytimeResponse', '/api/v1/playtime', { method: 'POST', token: ALICE, body: { sessions: [] } });
  const bytes = Buffer.from('save');
  const upload = await keep('SaveUploadResponse', '/api/v1/games/game-1/saves/default/uploads', {
    method: 'POST', token: ALICE, body: { baseRevisionId: null, sha256: sha256(bytes), size: bytes.length, deviceName: 'd' },
  });
  await server.request(upload.putUrl, { method: 'PUT', body: bytes, headers: { 'content-type': 'application/zip' } });
  const rev = await keep('SaveRevision', `/api/v1/games/game-1/saves/default/revisions/${upload.revisionId}/commit`, { method: 'POST', token: ALICE });
  await keep('SaveSlotsResponse', '/api/v1/games/game-1/saves', { token: ALICE });
  await keep('SaveRevisionUrlResponse', `/api/v1/games/game-1/saves/default/revisions/${rev.id}/url`, { token: ALICE });
  await keep('SaveConflict', '/api/v1/games/game-1/saves/default/uploads', {
    method: 'POST', token: ALICE, body: { baseRevisionId: null, sha256: sha256(bytes), size: 1, deviceName: 'd' },
  });
  await keep('ApiError', '/api/v1/games/game-2/claim', { method: 'POST', token: BOB });

  const dir = tempDir(t);
  for (const { record, body } of answers) {
    const file = path.join(dir, `${record}.json`);
    fs.writeFileSync(file, body);
    const result = runInspect(['record', record, file]);
    assert.equal(result.status, 0, `${record}: ${result.stdout}${result.stderr}`);
  }
});
