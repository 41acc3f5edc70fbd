'use strict';
// The storage behind signed links as the chunk fetcher meets it: ranges, refusals of bad
// or expired links, every injected fault, and counters that show what was sent.

const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('crypto');
const http = require('http');
const { openEnvelope } = require('../lib/signing');
const { parseRange } = require('../lib/storage');
const { tempDir, publicKey, startTestServer } = require('../testkit/helpers');
const { prepareCatalogue } = require('../testkit/fixtures');

const BOB = 'refserver-token-bob';
const sha256 = (b) => crypto.createHash('sha256').update(b).digest('hex');

// A server where bob owns game-1, with one chunk of its stable build and a link to it.
async function chunkServer(t, options = {}) {
  const server = await startTestServer(t, { ...options, prepare: (store) => prepareCatalogue(store, () => tempDir(t)) });
  await server.request('/api/v1/games/game-1/claim', { method: 'POST', token: BOB });
  const current = (await server.request('/api/v1/games/game-1/builds/current?channel=stable&platform=linux-x64', { token: BOB })).json();
  const manifest = openEnvelope(current.manifest, publicKey(), 'build-manifest');
  const chunk = manifest.files.flatMap((f) => f.chunks).sort((a, b) => b.size - a.size)[0];
  const link = async () => {
    const res = await server.request(`/api/v1/builds/${current.buildId}/chunk-urls`, { method: 'POST', token: BOB, body: { sha256s: [chunk.sha256] } });
    return res.json().urls[chunk.sha256];
  };
  const url = await link();
  const whole = (await server.request(url)).body;
  assert.equal(sha256(whole), chunk.sha256);
  return { server, chunk, url, link, whole };
}

test('byte ranges: 206 with Content-Range, 416 past the end, 200 without a range', async (t) => {
  const { server, chunk, url, whole } = await chunkServer(t);
  const get = (range) => server.request(url, { headers: range ? { range } : {} });
  const size = chunk.size;

  const resumed = await get('bytes=1000-');
  assert.equal(resumed.status, 206);
  assert.equal(resumed.headers['content-range'], `bytes 1000-${size - 1}/${size}`);
  assert.ok(resumed.body.equals(whole.subarray(1000)));

  const middle = await get('bytes=10-19');
  assert.equal(middle.headers['content-range'], `bytes 10-19/${size}`);
  assert.ok(middle.body.equals(whole.subarray(10, 20)));

  const tail = await get('bytes=-5');
  assert.ok(tail.body.equals(whole.subarray(size - 5)));

  const beyond = await get(`bytes=${size}-`);
  assert.equal(beyond.status, 416);
  assert.equal(beyond.headers['content-range'], `bytes */${size}`);

  const full = await get();
  assert.equal(full.status, 200);
  assert.equal(full.headers['accept-ranges'], 'bytes');
  assert.equal(Number(full.headers['content-length']), size);
});

test('range headers this storage does not serve as a range give the whole body', () => {
  const cases = [
    ['bytes=0-0', 10, [0, 0]],
    ['bytes=5-100', 10, [5, 9]],
    ['bytes=-20', 10, [0, 9]],
    ['bytes=10-', 10, 'unsatisfiable'],
    ['bytes=-0', 10, 'unsatisfiable'],
    ['bytes=0-', 0, 'unsatisfiable'],
    ['bytes=5-2', 10, null],
    ['bytes=0-1,4-5', 10, null],
    ['items=0-1', 10, null],
    [undefined, 10, null],
  ];
  for (const [header, size, expected] of cases) assert.deepEqual(parseRange(header, size), expected, header);
});

test('links: a changed signature, path or method and an expired link are refused with 403', async (t) => {
  const { server, chunk, url, link } = await chunkServer(t);
  const tampered = url.replace(/sig=./, (m) => (m.endsWith('A') ? 'sig=B' : 'sig=A'));
  const body = (await server.request(tampered)).json();
  assert.equal(body.error.code, 'bad-signature');
  const other = url.replace(chunk.sha256, 'a'.repeat(64));
  assert.equal((await server.request(other)).status, 403);
  assert.equal((await server.request(url.replace(/expires=\d+/, 'expires=99999999999'))).status, 403);
  assert.equal((await server.request(url.split('?')[0])).status, 403);
  assert.equal((await server.request(url, { method: 'PUT', body: Buffer.from('x') })).status, 405);

  await server.control('POST', '/config', { linkTtlSeconds: 0 });
  const expired = await server.request(await link());
  assert.equal(expired.status, 403);
  assert.equal(expired.json().error.code, 'link-expired');
});

test('injected faults change exactly the requests they match', async (t) => {
  const { server, chunk, url, whole } = await chunkServer(t);
  const route = '/storage/chunks/{sha256}';
  const inject = (rule) => server.control('POST', '/faults', { match: { route }, times: 1, ...rule });

  await inject({ status: 503, retryAfter: 3 });
  const unavailable = await server.request(url);
  assert.equal(unavailable.status, 503);
  assert.equal(unavailable.headers['retry-after'], '3');
  assert.equal(unavailable.json().error.code, 'injected-fault');
  assert.equal((await server.request(url)).status, 200, 'a rule for one request is used up');

  for (const status of [429, 403, 416, 500]) {
    await inject({ status });
    assert.equal((await server.request(url)).status, status);
  }

  await inject({ closeAfterBytes: 1000 });
  const cut = await server.request(url);
  assert.equal(cut.status, 200);
  assert.equal(Number(cut.headers['content-length']), chunk.size);
  assert.equal(cut.aborted, true);
  assert.ok(cut.body.length <= 1000);
  assert.ok(cut.body.equals(whole.subarray(0, cut.body.length)));

  await inject({ corruptAt: 4321 });
  const corrupt = await server.request(url);
  assert.equal(corrupt.body.length, chunk.size);
  assert.notEqual(sha256(corrupt.body), chunk.sha256);
  assert.equal(corrupt.body[4321], whole[4321] ^ 0xff);
  assert.ok(corrupt.body.subarray(4322).equals(whole.subarray(4322)));

  await inject({ ignoreRange: true });
  const ignored = await server.request(url, { headers: { range: 'bytes=100-' } });
  assert.equal(ignored.status, 200);
  assert.ok(ignored.body.equals(whole));

  await inject({ wrongContentRange: true });
  const wrong = await server.request(url, { headers: { range: 'bytes=100-' } });
  assert.equal(wrong.status, 206);
  assert.equal(wrong.headers['content-range'], `bytes 101-${chunk.size - 1}/${chunk.size}`);

  await inject({ bytesPerSecond: 4 * 1024 * 1024, latencyMs: 50 });
  const slow = await server.request(url);
  assert.ok(slow.body.equals(whole), 'a slow body still arrives whole');

  // skip lets the first matching requests through; match by chunk and by method.
  await server.control('POST', '/faults', { match: { chunk: chunk.sha256, method: 'GET' }, skip: 1, times: 1, status: 502 });
  assert.equal((await server.request(url)).status, 200);
  assert.equal((await server.request(url)).status, 502);
  assert.equal((await server.request(url)).status, 200);

  // A run-long rule on the API, then cleared.
  await server.control('POST', '/faults', { match: { pathPrefix: '/api/v1/games' }, status: 500 });
  assert.equal((await server.request('/api/v1/games')).status, 500);
  assert.equal((await server.request('/api/v1/games/game-1')).status, 500);
  assert.equal((await server.control('GET', '/faults')).rules.length, 1);
  await server.control('DELETE', '/faults');
  assert.equal((await server.request('/api/v1/games')).status, 200);
});

test('bad fault rules are refused and change nothing', async (t) => {
  const { server } = await chunkServer(t);
  for (const body of [{ status: 99 }, { match: { route: 'x' } }, { colour: 'red', status: 500 }, { rules: [{ status: 500 }, { times: 0, status: 500 }] }]) {
    const res = await server.request('/__control/faults', { method: 'POST', body });
    assert.equal(res.status, 400, JSON.stringify(body));
    assert.equal(res.json().error.code, 'invalid-fault');
  }
  assert.deepEqual((await server.control('GET', '/faults')).rules, []);
});

test('counters show that a resumed download sends only the missing bytes', async (t) => {
  const { server, chunk, url } = await chunkServer(t);
  await server.control('DELETE', '/stats');
  await server.control('POST', '/faults', { match: { chunk: chunk.sha256 }, times: 1, closeAfterBytes: 300000 });
  const first = await server.request(url);
  const have = first.body.length;
  const rest = await server.request(url, { headers: { range: `bytes=${have}-` } });
  assert.equal(rest.status, 206);
  assert.equal(have + rest.body.length, chunk.size);
  const stats = await server.control('GET', '/stats');
  assert.equal(stats.chunkBytes[chunk.sha256], chunk.size);
  assert.equal(stats.chunkRequests[chunk.sha256], 2);
  assert.equal(stats.requests['GET /storage/chunks/{sha256}'], 2);
  // Every request here opens its own connection: two downloads and two control calls.
  assert.equal(stats.connections, 4);
  assert.equal(stats.faultsApplied, 1);
});

test('the request log shows each piece sent, and a request open or left by its client', async (t) => {
  const { server, chunk, url } = await chunkServer(t, { http: true });
  const stats = () => server.control('GET', '/stats');
  const until = async (check) => {
    for (let i = 0; i < 500 && !check(await stats()); i++) await new Promise((r) => setTimeout(r, 20));
    assert.ok(check(await stats()), 'the stats never showed it');
  };
  await server.control('DELETE', '/stats');
  await server.control('POST', '/faults', { rules: [
    { match: { chunk: chunk.sha256 }, times: 1, closeAfterBytes: 300000 },
    { match: { chunk: chunk.sha256 }, times: 1, bytesPerSecond: 100000 },
  ] });
  await server.request(url);
  // A slow answer: open while it is sent, "closed" once the client leaves it.
  const slow = http.get(new URL(url, server.baseUrl), { agent: false });
  slow.on('error', () => undefined);
  await until((s) => s.chunkPieces[1]?.sent > 0);
  assert.equal((await stats()).chunkPieces[1].end, 'open');
  slow.destroy();
  await until((s) => s.chunkPieces[1]?.end === 'closed');
  await server.request(url, { headers: { range: 'bytes=300000-' } });
  const { chunkPieces } = await stats();
  assert.equal(chunkPieces.length, 3);
  assert.deepEqual(chunkPieces[0], { chunk: chunk.sha256, from: 0, sent: 300000, end: 'closed' });
  assert.deepEqual({ ...chunkPieces[1], sent: 0 }, { chunk: chunk.sha256, from: 0, sent: 0, end: 'closed' });
  assert.deepEqual(chunkPieces[2], { chunk: chunk.sha256, from: 300000, sent: chunk.size - 300000, end: 'answered' });
});

test('plain http only when asked', async (t) => {
  const server = await startTestServer(t, { http: true });
  assert.match(server.baseUrl, /^http:\/\/127\.0\.0\.1:\d+$/);
  assert.equal(server.caFile, null);
  assert.equal((await server.request('/api/v1/games')).status, 200);
});
