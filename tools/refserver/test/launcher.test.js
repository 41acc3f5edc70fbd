'use strict';
// The launcher update service: which release a launcher is offered, the signed answer, the
// packages under the fault rules, publish-launcher and the control override.

const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('crypto');
const fs = require('fs');
const path = require('path');
const { openEnvelope, publicKeyFromBase64 } = require('../lib/signing');
const { publishLauncher, compareVersions } = require('../lib/launcher');
const { DataStore } = require('../lib/store');
const { tempDir, keyDir, startTestServer } = require('../testkit/helpers');

const sha256 = (b) => crypto.createHash('sha256').update(b).digest('hex');
const updateKey = () => publicKeyFromBase64(fs.readFileSync(path.join(keyDir(), 'launcher-update.pub'), 'utf8'));

function publishAll(t, store) {
  const dir = tempDir(t);
  const release = (version, channel, extra = {}) => {
    const file = path.join(dir, `${version}-${channel}`);
    fs.writeFileSync(file, `launcher ${version} ${channel}`);
    return publishLauncher(store, { version, channel, platform: 'linux', arch: 'x64', file, ...extra });
  };
  release('1.0.0', 'stable');
  release('1.1.0', 'stable', { minimumVersion: '0.9.0', notes: 'Faster.' });
  release('1.2.0-beta.1', 'beta');
  const other = path.join(dir, 'win');
  fs.writeFileSync(other, 'windows');
  publishLauncher(store, { version: '9.0.0', channel: 'stable', platform: 'windows', arch: 'x64', file: other });
}

async function launcherServer(t) {
  return startTestServer(t, { keyDir: keyDir(), prepare: (store) => publishAll(t, store) });
}

const query = (current, channel, platform = 'linux', arch = 'x64') =>
  `/api/v1/launcher/update?platform=${platform}&arch=${arch}&current=${current}&channel=${channel}`;

test('the newest release above the current version, signed; 204 when there is none', async (t) => {
  const server = await launcherServer(t);
  const stable = await server.request(query('0.1.0', 'stable'));
  assert.equal(stable.status, 200);
  const record = openEnvelope(stable.json(), updateKey(), 'launcher-update');
  assert.equal(stable.json().kid, 'update-2026-1');
  assert.equal(record.version, '1.1.0');
  assert.equal(record.channel, 'stable');
  assert.equal(record.minimumVersion, '0.9.0');
  assert.equal(record.notes, 'Faster.');
  assert.equal(record.format, 'tovrin-launcher-update/1');

  const pkg = await server.request(record.url);
  assert.equal(pkg.status, 200);
  assert.equal(pkg.body.length, record.size);
  assert.equal(sha256(pkg.body), record.sha256);

  const beta = openEnvelope((await server.request(query('1.1.0', 'beta'))).json(), updateKey(), 'launcher-update');
  assert.equal(beta.version, '1.2.0-beta.1');
  assert.equal((await server.request(query('1.1.0', 'stable'))).status, 204);
  assert.equal((await server.request(query('1.2.0', 'beta'))).status, 204);
  assert.equal((await server.request(query('0.1.0', 'stable', 'linux', 'arm64'))).status, 204);
  assert.equal((await server.request(query('x', 'stable'))).status, 400);
});

test('packages follow the fault rules', async (t) => {
  const server = await launcherServer(t);
  const record = openEnvelope((await server.request(query('0.1.0', 'stable'))).json(), updateKey(), 'launcher-update');
  const rule = { match: { route: '/launcher/packages/{name}' }, closeAfterBytes: 5, times: 1 };
  assert.equal((await server.request('/__control/faults', { method: 'POST', body: rule })).status, 200);
  const cut = await server.request(record.url);
  assert.ok(cut.aborted);
  assert.equal((await server.request(record.url)).body.length, record.size);
  assert.equal((await server.request('/launcher/packages/absent.AppImage')).status, 404);
  assert.equal((await server.request('/launcher/packages/..')).status, 404);
});

test('the control override serves a payload signed as it is, or a raw answer, until DELETE', async (t) => {
  const server = await launcherServer(t);
  const payload = { format: 'tovrin-launcher-update/1', version: '2.0.0', size: 0, extra: true };
  await server.request('/__control/launcher-update', { method: 'POST', body: { payload } });
  const signed = await server.request(query('0.1.0', 'stable'));
  assert.deepEqual(openEnvelope(signed.json(), updateKey(), 'launcher-update'), payload);

  await server.request('/__control/launcher-update', { method: 'POST', body: { status: 200, body: '<html></html>', contentType: 'text/html' } });
  const raw = await server.request(query('0.1.0', 'stable'));
  assert.equal(raw.body.toString(), '<html></html>');
  assert.equal(raw.headers['content-type'], 'text/html');

  const refused = await server.request('/__control/launcher-update', { method: 'POST', body: { status: 'x' } });
  assert.equal(refused.status, 400);

  await server.request('/__control/launcher-update', { method: 'DELETE' });
  assert.equal(openEnvelope((await server.request(query('0.1.0', 'stable'))).json(), updateKey(), 'launcher-update').version, '1.1.0');
});

test('publish-launcher checks its options and replaces a release of the same target', (t) => {
  const store = new DataStore(tempDir(t));
  const file = path.join(tempDir(t), 'f');
  fs.writeFileSync(file, 'a');
  const base = { version: '1.0.0', channel: 'stable', platform: 'linux', arch: 'x64', file };
  assert.throws(() => publishLauncher(store, { ...base, version: 'v1' }), /semantic version/);
  assert.throws(() => publishLauncher(store, { ...base, channel: 'internal' }), /--channel/);
  assert.throws(() => publishLauncher(store, { ...base, arch: 'x86_64' }), /--arch/);
  publishLauncher(store, base);
  fs.writeFileSync(file, 'bb');
  const again = publishLauncher(store, base);
  assert.equal(again.size, 2);
  const releases = JSON.parse(fs.readFileSync(path.join(store.dir, 'launcher', 'releases.json'), 'utf8')).releases;
  assert.equal(releases.length, 1);
});

test('version precedence', () => {
  const cases = [
    ['1.0.0', '1.0.0', 0], ['1.0.1', '1.0.0', 1], ['1.0.0-alpha', '1.0.0', -1],
    ['1.0.0-alpha.1', '1.0.0-alpha', 1], ['1.0.0-2', '1.0.0-10', -1], ['1.0.0-a', '1.0.0-1', 1],
    ['1.0.0+b', '1.0.0', 0], ['1.0', '1.0.0', null],
  ];
  for (const [a, b, want] of cases) assert.equal(compareVersions(a, b), want, `${a} ${b}`);
});
