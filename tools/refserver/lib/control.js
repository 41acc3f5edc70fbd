'use strict';
// The control endpoint /__control for tests: fault rules, counters and link lifetime. It
// answers only callers on the loopback interface.

const { HttpError } = require('./http');
const { parseRule } = require('./faults');
const { registerSavesControl } = require('./saves_control');

const CONTROL_BODY = 64 * 1024;

function isLoopback(address) {
  if (typeof address !== 'string') return false;
  const v4 = address.startsWith('::ffff:') ? address.slice(7) : address;
  return v4.startsWith('127.') || address === '::1';
}

function registerControl(router, app) {
  router.add('GET', '/__control', (ex) =>
    ex.sendJson(200, {
      endpoints: [
        'GET /__control/faults',
        'POST /__control/faults  {rule} or {"rules": [rule, ...]}',
        'DELETE /__control/faults',
        'GET /__control/stats',
        'DELETE /__control/stats',
        'GET /__control/config',
        'POST /__control/config  {"linkTtlSeconds": N}',
        'POST /__control/saves  {account, game, slot, archiveBase64, [sha256, size, deviceName, createdAt]}',
      ],
    }),
  );

  router.add('GET', '/__control/faults', (ex) => ex.sendJson(200, { rules: app.faults.list() }));

  router.add('POST', '/__control/faults', async (ex) => {
    const body = await ex.readJson(CONTROL_BODY);
    const specs = body !== null && typeof body === 'object' && Array.isArray(body.rules) ? body.rules : [body];
    // Check every rule before adding any, so a bad list changes nothing.
    specs.forEach(parseRule);
    const ids = specs.map((spec) => app.faults.add(spec));
    return ex.sendJson(200, { ids });
  });

  router.add('DELETE', '/__control/faults', (ex) => {
    app.faults.clear();
    return ex.sendJson(200, { rules: [] });
  });

  router.add('GET', '/__control/stats', (ex) => ex.sendJson(200, app.stats));

  router.add('DELETE', '/__control/stats', (ex) => {
    app.stats.reset();
    return ex.sendJson(200, app.stats);
  });

  router.add('GET', '/__control/config', (ex) => ex.sendJson(200, { linkTtlSeconds: app.config.linkTtlSeconds }));

  router.add('POST', '/__control/config', async (ex) => {
    const body = await ex.readJson(CONTROL_BODY);
    const ttl = body?.linkTtlSeconds;
    if (!Number.isSafeInteger(ttl) || ttl < 0 || Object.keys(body).length !== 1) {
      throw new HttpError(400, 'invalid-config', 'Send {"linkTtlSeconds": N} with a whole number N of at least 0.');
    }
    app.config.linkTtlSeconds = ttl;
    return ex.sendJson(200, { linkTtlSeconds: ttl });
  });

  registerSavesControl(router, app);
}

module.exports = { registerControl, isLoopback };
