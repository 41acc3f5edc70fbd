'use strict';
// The launcher update service: published launcher releases, the update check that answers
// the newest release above the caller's version as an envelope signed with the build folder's
// "launcher-update" key, the packages (under the fault rules), the publish-launcher command,
// and a control override that serves a given payload or raw answer.

const fs = require('fs');
const path = require('path');
const { HttpError } = require('./http');
const { serveFile } = require('./storage');
const { loadSigningKey, signEnvelope, DEFAULT_KEY_DIR } = require('./signing');
const { UsageError, sha256Hex, timestamp, writeFileAtomic, writeJsonAtomic, readJson } = require('./util');

const PLATFORMS = ['linux', 'windows', 'macos'];
const ARCHES = ['x64', 'arm64'];
const CHANNELS = ['stable', 'beta'];
const SUFFIX = { linux: '.AppImage', windows: '-setup.exe', macos: '.app.tar.gz' };
const CONTROL_BODY = 1024 * 1024;

// Semantic versions: MAJOR.MINOR.PATCH[-pre][+build], compared by precedence.
const SEMVER_RE =
  /^(0|[1-9]\d*)\.(0|[1-9]\d*)\.(0|[1-9]\d*)(?:-((?:0|[1-9]\d*|\d*[A-Za-z-][0-9A-Za-z-]*)(?:\.(?:0|[1-9]\d*|\d*[A-Za-z-][0-9A-Za-z-]*))*))?(?:\+[0-9A-Za-z-]+(?:\.[0-9A-Za-z-]+)*)?$/;

function parseVersion(text) {
  const m = typeof text === 'string' && text.length <= 64 ? SEMVER_RE.exec(text) : null;
  if (!m) return null;
  return { core: [BigInt(m[1]), BigInt(m[2]), BigInt(m[3])], pre: m[4] ? m[4].split('.') : null };
}

// -1, 0 or 1; null when either text is not a version.
function compareVersions(a, b) {
  const x = parseVersion(a);
  const y = parseVersion(b);
  if (!x || !y) return null;
  for (let i = 0; i < 3; i++) if (x.core[i] !== y.core[i]) return x.core[i] < y.core[i] ? -1 : 1;
  if (!x.pre || !y.pre) return x.pre === y.pre ? 0 : x.pre ? -1 : 1;
  for (let i = 0; i < Math.min(x.pre.length, y.pre.length); i++) {
    const p = x.pre[i];
    const q = y.pre[i];
    if (p === q) continue;
    const pn = /^\d+$/.test(p);
    const qn = /^\d+$/.test(q);
    if (pn && qn) return BigInt(p) < BigInt(q) ? -1 : 1;
    if (pn !== qn) return pn ? -1 : 1;
    return p < q ? -1 : 1;
  }
  return Math.sign(x.pre.length - y.pre.length);
}

function launcherDir(store) {
  return path.join(store.dir, 'launcher');
}

function releasesPath(store) {
  return path.join(launcherDir(store), 'releases.json');
}

function packagePath(store, name) {
  return path.join(launcherDir(store), 'packages', name);
}

function readReleases(store) {
  try {
    return readJson(releasesPath(store)).releases ?? [];
  } catch (err) {
    if (err.code === 'ENOENT') return [];
    throw err;
  }
}

const safeName = (text) => text.replace(/[^A-Za-z0-9.-]/g, '_');

// Adds a release (replacing one of the same version, platform and arch) and stores its file.
function publishLauncher(store, o) {
  for (const key of ['version', 'channel', 'platform', 'arch', 'file']) {
    if (o[key] === undefined) throw new UsageError(`--${key} is required`);
  }
  if (!parseVersion(o.version)) throw new UsageError(`--version ${o.version} is not a semantic version`);
  if (o.minimumVersion !== undefined && !parseVersion(o.minimumVersion)) {
    throw new UsageError(`--minimum-version ${o.minimumVersion} is not a semantic version`);
  }
  if (!CHANNELS.includes(o.channel)) throw new UsageError(`--channel must be one of ${CHANNELS.join(', ')}`);
  if (!PLATFORMS.includes(o.platform)) throw new UsageError(`--platform must be one of ${PLATFORMS.join(', ')}`);
  if (!ARCHES.includes(o.arch)) throw new UsageError(`--arch must be one of ${ARCHES.join(', ')}`);
  let bytes;
  try {
    bytes = fs.readFileSync(o.file);
  } catch (err) {
    throw new UsageError(`can't read ${o.file}: ${err.message}`);
  }
  if (bytes.length === 0) throw new UsageError(`${o.file} is empty`);
  const name = `tovrin-launcher-${safeName(o.version)}-${o.platform}-${o.arch}${SUFFIX[o.platform]}`;
  writeFileAtomic(packagePath(store, name), bytes);
  const release = {
    version: o.version,
    channel: o.channel,
    platform: o.platform,
    arch: o.arch,
    name,
    sha256: sha256Hex(bytes),
    size: bytes.length,
    notes: o.notes ?? '',
    pubDate: timestamp(),
    ...(o.minimumVersion !== undefined ? { minimumVersion: o.minimumVersion } : {}),
  };
  const releases = readReleases(store).filter(
    (r) => !(r.version === release.version && r.platform === release.platform && r.arch === release.arch),
  );
  releases.push(release);
  writeJsonAtomic(releasesPath(store), { releases });
  return release;
}

// The newest release above `current` for the target; a stable launcher sees stable releases,
// a beta one both.
function newestRelease(releases, q) {
  let best = null;
  for (const r of releases) {
    if (r.platform !== q.platform || r.arch !== q.arch) continue;
    if (r.channel === 'beta' && q.channel !== 'beta') continue;
    if (compareVersions(r.version, q.current) !== 1) continue;
    if (!best || compareVersions(r.version, best.version) === 1) best = r;
  }
  return best;
}

function queryOf(url) {
  const q = {};
  for (const key of ['platform', 'arch', 'current', 'channel']) {
    q[key] = url.searchParams.get(key);
  }
  if (!PLATFORMS.includes(q.platform) || !ARCHES.includes(q.arch) || !CHANNELS.includes(q.channel) || !parseVersion(q.current)) {
    throw new HttpError(400, 'invalid-query', 'Give platform, arch, current (a version) and channel.');
  }
  return q;
}

function registerLauncher(router, control, app) {
  let signingKey = null;
  const key = () => {
    signingKey ??= loadSigningKey(app.config.keyDir ?? process.env.TOVRIN_DEV_KEY_DIR ?? DEFAULT_KEY_DIR, 'launcher-update');
    return signingKey;
  };
  const sign = (payload) => signEnvelope(key(), 'launcher-update', Buffer.from(JSON.stringify(payload), 'utf8'));

  router.add('GET', '/api/v1/launcher/update', (ex) => {
    const override = app.launcherOverride;
    if (override && override.payload !== undefined) return ex.sendJson(200, sign(override.payload));
    if (override) {
      return ex.sendBody(override.status, { 'content-type': override.contentType }, Buffer.from(override.body, 'utf8'));
    }
    const q = queryOf(ex.url);
    const release = newestRelease(readReleases(app.store), q);
    if (!release) {
      ex.res.writeHead(204).end();
      return undefined;
    }
    return ex.sendJson(
      200,
      sign({
        format: 'tovrin-launcher-update/1',
        version: release.version,
        platform: release.platform,
        arch: release.arch,
        channel: release.channel,
        url: `${app.baseUrl}/launcher/packages/${release.name}`,
        sha256: release.sha256,
        size: release.size,
        notes: release.notes,
        pubDate: release.pubDate,
        ...(release.minimumVersion !== undefined ? { minimumVersion: release.minimumVersion } : {}),
      }),
    );
  });

  router.add('GET', '/launcher/packages/{name}', (ex) => {
    const name = ex.params.name;
    if (!/^[A-Za-z0-9._-]+$/.test(name) || name.startsWith('.')) throw new HttpError(404, 'not-found', 'Not found.');
    return serveFile(ex, packagePath(app.store, name), 'application/octet-stream');
  });

  // {"payload": {...}} serves that payload signed as it is; {"status": N, "body": "..."}
  // serves a raw answer. Until DELETE.
  control.add('POST', '/__control/launcher-update', async (ex) => {
    const body = await ex.readJson(CONTROL_BODY);
    const keys = body !== null && typeof body === 'object' ? Object.keys(body) : [];
    if (keys.length === 1 && keys[0] === 'payload') {
      app.launcherOverride = { payload: body.payload };
    } else if (
      keys.every((k) => ['status', 'body', 'contentType'].includes(k)) &&
      Number.isInteger(body.status) && body.status >= 200 && body.status <= 599 &&
      typeof (body.body ?? '') === 'string'
    ) {
      app.launcherOverride = { status: body.status, body: body.body ?? '', contentType: body.contentType ?? 'application/json' };
    } else {
      throw new HttpError(400, 'invalid-override', 'Send {"payload": {...}} or {"status": N, "body": "..."}.');
    }
    return ex.sendJson(200, { ok: true });
  });

  control.add('DELETE', '/__control/launcher-update', (ex) => {
    app.launcherOverride = null;
    return ex.sendJson(200, { ok: true });
  });
}

module.exports = { registerLauncher, publishLauncher, compareVersions, newestRelease };
