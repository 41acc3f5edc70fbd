'use strict';
// Control of cloud saves for tests: POST /__control/saves makes given archive bytes the head
// of an account's save slot, as if another computer had uploaded them. The revision's
// sha256, size, deviceName and createdAt default to the archive's own and may be overridden,
// so a test can hand the launcher a revision that does not match its archive.

const crypto = require('crypto');
const fs = require('fs');
const { HttpError } = require('./http');

// Base64 of a 256 MiB archive and a little room.
const CONTROL_SAVE_BODY = 360 * 1024 * 1024;

function invalid(what) {
  return new HttpError(400, 'invalid-body', `The request body is not valid: ${what}.`);
}

function optionalText(body, key) {
  if (body[key] === undefined) return undefined;
  if (typeof body[key] !== 'string') throw invalid(key);
  return body[key];
}

function registerSavesControl(router, app) {
  router.add('POST', '/__control/saves', async (ex) => {
    const body = await ex.readJson(CONTROL_SAVE_BODY);
    if (body === null || typeof body !== 'object' || Array.isArray(body)) throw invalid('an object is expected');
    const { account, game, slot = 'default', archiveBase64 } = body;
    for (const [key, value] of Object.entries({ account, game, slot, archiveBase64 })) {
      if (typeof value !== 'string' || value.length === 0) throw invalid(key);
    }
    if (body.size !== undefined && (!Number.isSafeInteger(body.size) || body.size < 0)) throw invalid('size');
    const archive = Buffer.from(archiveBase64, 'base64');
    const games = (app.state.saves[account] ??= {});
    const slots = (games[game] ??= {});
    const slotState = (slots[slot] ??= { head: null, revisions: {} });
    const id = crypto.randomUUID();
    fs.mkdirSync(app.store.saveDir, { recursive: true });
    fs.writeFileSync(app.store.savePath(id), archive, { mode: 0o600 });
    const revision = {
      id,
      slot,
      parentId: slotState.head,
      sha256: optionalText(body, 'sha256') ?? crypto.createHash('sha256').update(archive).digest('hex'),
      size: body.size ?? archive.length,
      deviceName: optionalText(body, 'deviceName') ?? 'another computer',
      createdAt: optionalText(body, 'createdAt') ?? new Date().toISOString(),
    };
    slotState.revisions[id] = revision;
    slotState.head = id;
    app.saveState();
    return ex.sendJson(200, revision);
  });
}

module.exports = { registerSavesControl };
