'use strict';
// Starts the reference server on 127.0.0.1: HTTPS with the test CA (plain http only when
// asked), the API, the storage, the control endpoint, fault injection and counters.

const fs = require('fs');
const http = require('http');
const https = require('https');
const path = require('path');
const { DataStore } = require('./store');
const { ensureTls } = require('./tls');
const { Faults, Stats } = require('./faults');
const { LinkSigner } = require('./links');
const { HttpError, Router, Exchange, sleep } = require('./http');
const { registerApi } = require('./api');
const { registerStorage } = require('./storage');
const { registerControl, isLoopback } = require('./control');
const { registerLauncher } = require('./launcher');
const { registerIdp, registerIdpControl } = require('./idp');
const { REPO_ROOT, readJson } = require('./util');

const DEFAULT_DATA_DIR = path.join(REPO_ROOT, 'build', 'refserver-data');
const DEFAULT_LINK_TTL = 900;

function createApp(options) {
  const store = new DataStore(options.dataDir ?? DEFAULT_DATA_DIR);
  const app = {
    store,
    signer: new LinkSigner(),
    faults: new Faults(),
    stats: new Stats(),
    config: {
      linkTtlSeconds: options.linkTtlSeconds ?? DEFAULT_LINK_TTL,
      issuer: options.issuer ?? null,
      clientId: options.clientId ?? 'tovrin-launcher-desktop',
      scopes: options.scopes ?? 'openid profile email offline_access',
      keyDir: options.keyDir ?? null,
    },
    baseUrl: null,
    state: store.loadState(),
  };
  app.saveState = () => store.writeState(app.state);
  app.absolute = (url) => (typeof url === 'string' && url.startsWith('/') ? `${app.baseUrl}${url}` : url ?? null);
  app.dropUpload = (id) => {
    delete app.state.uploads[id];
    fs.rmSync(store.savePath(id), { force: true });
  };
  // A broken catalogue file fails the start, not the first request.
  store.catalogue();
  if (options.faultsFile) {
    const spec = readJson(options.faultsFile);
    for (const rule of Array.isArray(spec.rules) ? spec.rules : [spec]) app.faults.add(rule);
  }
  return app;
}

function errorAnswer(ex, err) {
  if (ex.res.headersSent) {
    ex.res.destroy();
    return;
  }
  if (err instanceof HttpError) {
    return ex.sendJson(err.status, { error: { code: err.code, message: err.message }, ...(err.extra ?? {}) }, err.headers);
  }
  process.stderr.write(`refserver: ${err.stack ?? err}\n`);
  return ex.sendJson(500, { error: { code: 'internal', message: 'The server failed to answer.' } });
}

function makeHandler(app) {
  const router = new Router();
  registerApi(router, app);
  registerStorage(router, app);
  registerIdp(router, app);
  const control = new Router();
  registerControl(control, app);
  registerLauncher(router, control, app);
  registerIdpControl(control, app);

  return async (req, res) => {
    let url;
    try {
      url = new URL(req.url, 'http://127.0.0.1');
    } catch {
      res.writeHead(400).end();
      return;
    }
    const ex = new Exchange(req, res, url);
    try {
      if (url.pathname === '/__control' || url.pathname.startsWith('/__control/')) {
        if (!isLoopback(req.socket.remoteAddress)) throw new HttpError(404, 'not-found', 'Not found.');
        const found = control.match(req.method, url.pathname);
        if (found.error) throw found.error;
        await found.route.handler(ex);
        return;
      }
      const found = router.match(req.method, url.pathname);
      const routeName = found.route ? found.route.pattern : '(no route)';
      const key = `${req.method} ${routeName}`;
      app.stats.requests[key] = (app.stats.requests[key] ?? 0) + 1;
      res.on('finish', () => {
        app.stats.statuses[res.statusCode] = (app.stats.statuses[res.statusCode] ?? 0) + 1;
      });
      const chunk = routeName === '/storage/chunks/{sha256}' ? found.params.sha256 : undefined;
      if (chunk !== undefined && req.method === 'GET') ex.piece = app.stats.logChunkRequest(chunk, ex);
      ex.fault = app.faults.take({
        method: req.method,
        route: routeName,
        path: url.pathname,
        chunk,
      });
      if (ex.fault) {
        app.stats.faultsApplied++;
        if (ex.fault.latencyMs) await sleep(ex.fault.latencyMs);
        if (ex.fault.reset) return void req.socket.destroy();
        if (ex.fault.body !== undefined) return void (await ex.sendJson(ex.fault.status ?? 200, ex.fault.body));
        if (ex.fault.status) {
          const headers = ex.fault.retryAfter !== undefined ? { 'retry-after': String(ex.fault.retryAfter) } : {};
          await ex.sendJson(ex.fault.status, { error: { code: 'injected-fault', message: 'An injected fault.' } }, headers);
          return;
        }
      }
      if (found.error) throw found.error;
      ex.params = found.params;
      await found.route.handler(ex);
    } catch (err) {
      await errorAnswer(ex, err);
    }
  };
}

// Options: dataDir, port (0 = any), http (plain http), linkTtlSeconds, faultsFile, issuer,
// clientId, scopes, keyDir. Gives {baseUrl, caFile, certFile, port, app, close()}.
async function startServer(options = {}) {
  const app = createApp(options);
  const handler = makeHandler(app);
  let server;
  let caFile = null;
  let certFile = null;
  if (options.http) {
    server = http.createServer(handler);
  } else {
    const tls = ensureTls(app.store.dir);
    caFile = tls.caFile;
    certFile = tls.certFile;
    server = https.createServer({ cert: fs.readFileSync(tls.certFile), key: fs.readFileSync(tls.keyFile) }, handler);
  }
  server.on('connection', () => app.stats.connections++);
  server.on('clientError', (err, socket) => socket.destroy());
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(options.port ?? 0, '127.0.0.1', resolve);
  });
  const port = server.address().port;
  app.baseUrl = `${options.http ? 'http' : 'https'}://127.0.0.1:${port}`;
  const close = () =>
    new Promise((resolve) => {
      server.close(() => resolve());
      server.closeAllConnections();
    });
  return { baseUrl: app.baseUrl, caFile, certFile, port, app, close };
}

module.exports = { startServer, DEFAULT_DATA_DIR };
