'use strict';
// The server API under /api/v1 and the desktop sign-in settings: catalogue, news, profile,
// library, claims, current builds, chunk links, play time and cloud saves.

const { HttpError } = require('./http');
const { authenticate, channelAllowed } = require('./accounts');
const { summaryOf, detailOf, newsPostOf } = require('./catalogue');
const { CHANNELS, PLATFORMS, isSha256, newUuid, parseTimestamp, timestamp } = require('./util');

const DEFAULT_PAGE = 20;
const MAX_PAGE = 100;
const MAX_CHUNK_LINKS = 256;
const MAX_SESSIONS = 1000;
const MAX_SAVE_SIZE = 268435456;
const MAX_PENDING_UPLOADS = 16;
const SMALL_BODY = 64 * 1024;
const PLAYTIME_BODY = 1024 * 1024;
const GRANT_TIME = '2026-01-01T00:00:00.000Z';
const SLOT_RE = /^[A-Za-z0-9_.-]{1,64}$/;

const NOT_SIGNED_IN = () =>
  new HttpError(401, 'not-signed-in', "You're not signed in.", { 'www-authenticate': 'Bearer' });

// The caller's account; a token that is sent must be valid even where none is needed.
function account(ex, required) {
  const found = authenticate(ex.req);
  if (!found && (required || ex.req.headers.authorization !== undefined)) throw NOT_SIGNED_IN();
  return found;
}

function findGame(app, key) {
  const game = app.store.catalogue().games.find((g) => g.slug === key || g.id === key);
  if (!game) throw new HttpError(404, 'not-found', 'There is no such game.');
  return game;
}

function ownershipOf(app, acct, game) {
  const own = app.state.owners[acct.name]?.[game.slug];
  if (own) return { source: own.source, acquiredAt: own.acquiredAt, betaAccess: acct.betaAccess };
  const grant = app.store.catalogue().grants.find((g) => g.user === acct.name && g.game === game.slug);
  if (grant) return { source: grant.source, acquiredAt: GRANT_TIME, betaAccess: acct.betaAccess };
  return null;
}

function requireOwnership(app, acct, game) {
  const own = ownershipOf(app, acct, game);
  if (!own) throw new HttpError(403, 'not-owned', "This game isn't in your library.");
  return own;
}

// Cursors are opaque to the launcher; here they carry the list name and an offset.
function page(ex, list, items) {
  const q = ex.url.searchParams;
  let offset = 0;
  let limit = DEFAULT_PAGE;
  if (q.has('cursor')) {
    const decoded = Buffer.from(q.get('cursor'), 'base64url').toString('utf8');
    const m = /^(\w+):(\d{1,9})$/.exec(decoded);
    if (!m || m[1] !== list) throw new HttpError(400, 'invalid-cursor', 'The page cursor is not valid.');
    offset = Number(m[2]);
  }
  if (q.has('limit')) {
    const text = q.get('limit');
    limit = /^\d{1,3}$/.test(text) ? Number(text) : 0;
    if (limit < 1 || limit > MAX_PAGE) {
      throw new HttpError(400, 'invalid-limit', `The page size must be from 1 to ${MAX_PAGE}.`);
    }
  }
  const next = offset + limit < items.length ? Buffer.from(`${list}:${offset + limit}`).toString('base64url') : null;
  return { items: items.slice(offset, offset + limit), nextCursor: next };
}

function currentBuilds(app, slug) {
  return app.store.channels()[slug] ?? {};
}

// The library entry's channel map: for each platform the channels this account may use.
function channelMap(app, acct, game, own) {
  const map = {};
  for (const [platform, byChannel] of Object.entries(currentBuilds(app, game.slug))) {
    const list = [];
    for (const channel of CHANNELS) {
      const build = byChannel[channel] ? app.store.build(byChannel[channel]) : null;
      if (build && channelAllowed(acct, own, channel)) {
        list.push({ channel, buildId: build.buildId, version: build.version });
      }
    }
    map[platform] = list;
  }
  return map;
}

function playtimeOf(app, acct, game) {
  const p = app.state.playtime[acct.name]?.[game.id];
  return { totalSeconds: p?.totalSeconds ?? 0, lastPlayedAt: p?.lastPlayedAt ?? null };
}

function linkExpiry(app) {
  return Date.now() + app.config.linkTtlSeconds * 1000;
}

function storageUrl(app, method, pathname, expiresMs) {
  return `${app.baseUrl}${pathname}?${app.signer.sign(method, pathname, expiresMs)}`;
}

function expiryText(expiresMs) {
  return timestamp(Math.floor(expiresMs / 1000) * 1000);
}

function isPlainObject(v) {
  return v !== null && typeof v === 'object' && !Array.isArray(v);
}

const invalidBody = (what) => new HttpError(400, 'invalid-body', `The request body is not valid: ${what}.`);

// --- cloud saves -----------------------------------------------------------------------

function saveGame(app, ex, acct) {
  const game = findGame(app, ex.params.slug);
  requireOwnership(app, acct, game);
  if (!game.cloudSaves.enabled) throw new HttpError(403, 'cloud-saves-disabled', 'Cloud saves are off for this game.');
  return game;
}

function slotName(ex) {
  const slot = ex.params.slot;
  if (!SLOT_RE.test(slot) || slot === '.' || slot === '..') {
    throw new HttpError(400, 'invalid-slot', 'A save slot name has 1 to 64 letters, digits, ".", "_" or "-".');
  }
  return slot;
}

function slotState(app, acct, game, slot, create) {
  const games = app.state.saves[acct.name] ?? (create ? (app.state.saves[acct.name] = {}) : {});
  const slots = games[game.slug] ?? (create ? (games[game.slug] = {}) : {});
  return slots[slot] ?? (create ? (slots[slot] = { head: null, revisions: {} }) : null);
}

function headOf(slot) {
  return slot && slot.head ? slot.revisions[slot.head] : null;
}

// Refuses a change that does not build on the slot's current head.
function checkBase(slot, baseRevisionId) {
  const head = headOf(slot);
  if ((head?.id ?? null) === baseRevisionId) return;
  if (head) {
    throw Object.assign(new HttpError(409, 'save-conflict', 'The save on the server changed since this computer last synced it.'), {
      extra: { conflict: { head } },
    });
  }
  throw new HttpError(409, 'unknown-base', 'The save this upload builds on is not on the server.');
}

function parseUploadRequest(body) {
  if (!isPlainObject(body)) throw invalidBody('an object is expected');
  const { baseRevisionId = null, sha256, size, deviceName } = body;
  if (baseRevisionId !== null && typeof baseRevisionId !== 'string') throw invalidBody('baseRevisionId');
  if (!isSha256(sha256)) throw invalidBody('sha256');
  if (!Number.isSafeInteger(size) || size < 0) throw invalidBody('size');
  if (size > MAX_SAVE_SIZE) throw new HttpError(413, 'save-too-large', 'The save archive is larger than 256 MiB.');
  if (typeof deviceName !== 'string' || deviceName.length > 256) throw invalidBody('deviceName');
  return { baseRevisionId, sha256, size, deviceName };
}

function registerApi(router, app) {
  const api = (method, pattern, handler) => router.add(method, `/api/v1${pattern}`, handler);

  router.add('GET', '/auth/desktop', (ex) =>
    ex.sendJson(200, { issuer: app.config.issuer ?? `${app.baseUrl}/idp`, clientId: app.config.clientId, scopes: app.config.scopes }),
  );

  api('GET', '/games', (ex) => {
    account(ex, false);
    const games = app.store.catalogue().games.map((g) => summaryOf(g, app.absolute));
    return ex.sendJson(200, page(ex, 'games', games));
  });

  api('GET', '/games/{slug}', (ex) => {
    account(ex, false);
    return ex.sendJson(200, detailOf(findGame(app, ex.params.slug), app.absolute));
  });

  api('GET', '/games/{slug}/news', (ex) => {
    account(ex, false);
    const game = findGame(app, ex.params.slug);
    return ex.sendJson(200, page(ex, 'news', game.news.map((p) => newsPostOf(game, p))));
  });

  api('GET', '/me', (ex) => {
    const acct = account(ex, true);
    return ex.sendJson(200, { sub: acct.sub, name: acct.displayName, email: acct.email, publisherOrgs: acct.publisherOrgs });
  });

  api('GET', '/library', (ex) => {
    const acct = account(ex, true);
    const items = [];
    for (const game of app.store.catalogue().games) {
      const own = ownershipOf(app, acct, game);
      if (!own) continue;
      items.push({
        game: {
          id: game.id,
          slug: game.slug,
          title: game.title,
          iconUrl: app.absolute(game.iconUrl),
          capsuleUrl: app.absolute(game.capsuleUrl),
        },
        ownership: own,
        channels: channelMap(app, acct, game, own),
        playtime: playtimeOf(app, acct, game),
        cloudSaves: game.cloudSaves.enabled,
      });
    }
    return ex.sendJson(200, { items });
  });

  api('POST', '/games/{slug}/claim', (ex) => {
    const acct = account(ex, true);
    const game = findGame(app, ex.params.slug);
    let own = ownershipOf(app, acct, game);
    if (!own) {
      if (game.price.model !== 'free') throw new HttpError(403, 'not-claimable', "This game can't be claimed for free.");
      app.state.owners[acct.name] ??= {};
      app.state.owners[acct.name][game.slug] = { source: 'claim', acquiredAt: timestamp() };
      app.saveState();
      own = ownershipOf(app, acct, game);
    }
    return ex.sendJson(200, { game: { id: game.id, slug: game.slug, title: game.title }, source: own.source, acquiredAt: own.acquiredAt });
  });

  api('GET', '/games/{slug}/builds/current', (ex) => {
    const acct = account(ex, true);
    const game = findGame(app, ex.params.slug);
    const channel = ex.url.searchParams.get('channel');
    const platform = ex.url.searchParams.get('platform');
    if (!CHANNELS.includes(channel) || !PLATFORMS.includes(platform)) {
      throw new HttpError(400, 'invalid-query', 'Name a known channel and platform.');
    }
    const own = requireOwnership(app, acct, game);
    if (!channelAllowed(acct, own, channel)) {
      throw new HttpError(403, 'channel-not-allowed', `You don't have access to the ${channel} channel of this game.`);
    }
    const buildId = currentBuilds(app, game.slug)[platform]?.[channel];
    const build = buildId ? app.store.build(buildId) : null;
    if (!build) throw new HttpError(404, 'not-found', 'This game has no build for that platform and channel.');
    return ex.sendJson(200, { buildId: build.buildId, version: build.version, manifest: build.envelope });
  });

  api('POST', '/builds/{buildId}/chunk-urls', async (ex) => {
    const acct = account(ex, true);
    const body = await ex.readJson(SMALL_BODY);
    if (!isPlainObject(body) || !Array.isArray(body.sha256s)) throw invalidBody('sha256s must be a list');
    if (body.sha256s.length > MAX_CHUNK_LINKS) {
      throw new HttpError(400, 'too-many-chunks', `at most ${MAX_CHUNK_LINKS} chunk links per call`);
    }
    if (!body.sha256s.every(isSha256)) throw invalidBody('every entry of sha256s must be a SHA-256 digest');
    const build = app.store.build(ex.params.buildId);
    if (!build) throw new HttpError(404, 'not-found', 'There is no such build.');
    const game = findGame(app, build.gameSlug);
    const own = requireOwnership(app, acct, game);
    if (!channelAllowed(acct, own, build.channel)) {
      throw new HttpError(403, 'channel-not-allowed', `You don't have access to the ${build.channel} channel of this game.`);
    }
    const expires = linkExpiry(app);
    const urls = {};
    for (const sha of body.sha256s) {
      if (Object.hasOwn(build.chunkSizes, sha)) urls[sha] = storageUrl(app, 'GET', `/storage/chunks/${sha}`, expires);
    }
    return ex.sendJson(200, { urls, expiresAt: expiryText(expires) });
  });

  api('POST', '/playtime', async (ex) => {
    const acct = account(ex, true);
    const body = await ex.readJson(PLAYTIME_BODY);
    if (!isPlainObject(body) || !Array.isArray(body.sessions)) throw invalidBody('sessions must be a list');
    if (body.sessions.length > MAX_SESSIONS) throw invalidBody(`at most ${MAX_SESSIONS} sessions per call`);
    app.stats.playtimeBatches.push(body.sessions.length);
    const games = app.store.catalogue().games;
    let accepted = 0;
    for (const s of body.sessions) {
      if (!isPlainObject(s) || typeof s.id !== 'string' || s.id.length > 128 || typeof s.gameId !== 'string') continue;
      const started = parseTimestamp(s.startedAt);
      const ended = parseTimestamp(s.endedAt);
      const game = games.find((g) => g.id === s.gameId);
      if (started === null || ended === null || ended < started || !game || !ownershipOf(app, acct, game)) continue;
      app.state.playtime[acct.name] ??= {};
      const record = (app.state.playtime[acct.name][game.id] ??= { totalSeconds: 0, lastPlayedAt: null, sessionIds: [] });
      accepted++;
      // A session sent again after a lost answer is taken, but counted once.
      if (record.sessionIds.includes(s.id)) continue;
      record.sessionIds.push(s.id);
      record.totalSeconds += Math.floor((ended - started) / 1000);
      if (record.lastPlayedAt === null || parseTimestamp(record.lastPlayedAt) < ended) record.lastPlayedAt = s.endedAt;
    }
    if (accepted > 0) app.saveState();
    return ex.sendJson(200, { accepted });
  });

  api('GET', '/games/{slug}/saves', (ex) => {
    const acct = account(ex, true);
    const game = saveGame(app, ex, acct);
    const slots = app.state.saves[acct.name]?.[game.slug] ?? {};
    const list = Object.keys(slots)
      .sort()
      .filter((name) => slots[name].head)
      .map((name) => ({ slot: name, head: headOf(slots[name]) }));
    return ex.sendJson(200, { slots: list });
  });

  api('POST', '/games/{slug}/saves/{slot}/uploads', async (ex) => {
    const acct = account(ex, true);
    const game = saveGame(app, ex, acct);
    const slotKey = slotName(ex);
    const request = parseUploadRequest(await ex.readJson(SMALL_BODY));
    checkBase(slotState(app, acct, game, slotKey, false), request.baseRevisionId);
    const revisionId = newUuid();
    const pending = Object.entries(app.state.uploads).filter(
      ([, u]) => u.account === acct.name && u.game === game.slug && u.slot === slotKey,
    );
    // Abandoned uploads are dropped, oldest first, so a client cannot pile them up.
    for (const [id] of pending.slice(0, Math.max(0, pending.length - MAX_PENDING_UPLOADS + 1))) {
      app.dropUpload(id);
    }
    app.state.uploads[revisionId] = { account: acct.name, game: game.slug, slot: slotKey, ...request, uploaded: false };
    app.saveState();
    const expires = linkExpiry(app);
    return ex.sendJson(200, {
      revisionId,
      putUrl: storageUrl(app, 'PUT', `/storage/saves/${revisionId}`, expires),
      expiresAt: expiryText(expires),
    });
  });

  api('POST', '/games/{slug}/saves/{slot}/revisions/{revisionId}/commit', (ex) => {
    const acct = account(ex, true);
    const game = saveGame(app, ex, acct);
    const slotKey = slotName(ex);
    const revisionId = ex.params.revisionId;
    const existing = slotState(app, acct, game, slotKey, false)?.revisions[revisionId];
    if (existing) return ex.sendJson(200, existing);
    const upload = app.state.uploads[revisionId];
    if (!upload || upload.account !== acct.name || upload.game !== game.slug || upload.slot !== slotKey) {
      throw new HttpError(404, 'not-found', 'There is no such upload.');
    }
    if (!upload.uploaded) throw new HttpError(409, 'upload-missing', "The save archive hasn't been uploaded yet.");
    const slot = slotState(app, acct, game, slotKey, true);
    checkBase(slot, upload.baseRevisionId);
    const revision = {
      id: revisionId,
      slot: slotKey,
      parentId: upload.baseRevisionId,
      sha256: upload.sha256,
      size: upload.size,
      deviceName: upload.deviceName,
      createdAt: timestamp(),
    };
    slot.revisions[revisionId] = revision;
    slot.head = revisionId;
    delete app.state.uploads[revisionId];
    app.saveState();
    return ex.sendJson(200, revision);
  });

  api('GET', '/games/{slug}/saves/{slot}/revisions/{revisionId}/url', (ex) => {
    const acct = account(ex, true);
    const game = saveGame(app, ex, acct);
    const revision = slotState(app, acct, game, slotName(ex), false)?.revisions[ex.params.revisionId];
    if (!revision) throw new HttpError(404, 'not-found', 'There is no such save revision.');
    const expires = linkExpiry(app);
    return ex.sendJson(200, {
      url: storageUrl(app, 'GET', `/storage/saves/${revision.id}`, expires),
      expiresAt: expiryText(expires),
    });
  });
}

module.exports = { registerApi, MAX_SAVE_SIZE };
