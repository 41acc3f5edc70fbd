'use strict';
// Test helpers: a server in a temporary data folder, HTTPS requests that trust only the
// server's test CA, signing keys, and the optional tovrin-inspect tool.

const crypto = require('crypto');
const fs = require('fs');
const https = require('https');
const http = require('http');
const os = require('os');
const path = require('path');
const { spawnSync } = require('child_process');
const { startServer } = require('../lib/server');
const { DataStore } = require('../lib/store');
const { generateKeyPair } = require('../lib/idp');
const { loadSigningKey, publicKeyFromBase64, DEFAULT_KEY_DIR } = require('../lib/signing');

function tempDir(t, prefix = 'refserver-test-') {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

// The build folder's development keys when CTest names them (or the default folder has
// them); otherwise a key pair made for this run, in the same file forms.
let keyDirCache = null;
function keyDir() {
  if (keyDirCache) return keyDirCache;
  const candidates = [process.env.TOVRIN_DEV_KEY_DIR, DEFAULT_KEY_DIR].filter(Boolean);
  keyDirCache = candidates.find((d) => fs.existsSync(path.join(d, 'build-manifest.pem')));
  if (!keyDirCache) {
    keyDirCache = fs.mkdtempSync(path.join(os.tmpdir(), 'refserver-keys-'));
    process.on('exit', () => fs.rmSync(keyDirCache, { recursive: true, force: true }));
    for (const name of ['build-manifest', 'launcher-update']) {
      const { privateKey, publicKey } = generateKeyPair('ed25519');
      fs.writeFileSync(path.join(keyDirCache, `${name}.pem`), privateKey.export({ type: 'pkcs8', format: 'pem' }));
      const raw = Buffer.from(publicKey.export({ format: 'jwk' }).x, 'base64url');
      fs.writeFileSync(path.join(keyDirCache, `${name}.pub`), `${raw.toString('base64')}\n`);
    }
  }
  return keyDirCache;
}

function signingKey() {
  return loadSigningKey(keyDir(), 'build-manifest');
}

function publicKey() {
  return publicKeyFromBase64(fs.readFileSync(path.join(keyDir(), 'build-manifest.pub'), 'utf8'));
}

async function startTestServer(t, options = {}) {
  const dataDir = options.dataDir ?? tempDir(t);
  if (options.prepare) options.prepare(new DataStore(dataDir));
  const server = await startServer({ dataDir, ...options });
  t.after(() => server.close());
  const ca = server.caFile ? fs.readFileSync(server.caFile) : null;
  // A fresh connection per request keeps the connection counter exact.
  server.request = (target, { method = 'GET', token, body, headers = {} } = {}) =>
    new Promise((resolve, reject) => {
      const url = new URL(target, server.baseUrl);
      const payload = body === undefined || Buffer.isBuffer(body) ? body : Buffer.from(JSON.stringify(body));
      const allHeaders = { ...headers };
      if (token) allHeaders.authorization = `Bearer ${token}`;
      if (payload && !Buffer.isBuffer(body)) allHeaders['content-type'] = 'application/json';
      const lib = url.protocol === 'https:' ? https : http;
      const req = lib.request(url, { method, headers: allHeaders, ca, agent: false }, (res) => {
        const pieces = [];
        let aborted = false;
        res.on('data', (p) => pieces.push(p));
        res.on('error', () => {
          aborted = true;
        });
        res.on('close', () => {
          const bytes = Buffer.concat(pieces);
          resolve({
            status: res.statusCode,
            headers: res.headers,
            body: bytes,
            aborted: aborted || !res.complete,
            json: () => JSON.parse(bytes.toString('utf8')),
          });
        });
      });
      req.on('error', reject);
      req.end(payload);
    });
  server.control = async (method, route, body) => {
    const res = await server.request(`/__control${route}`, { method, body });
    if (res.status !== 200) throw new Error(`control ${route}: ${res.status} ${res.body}`);
    return res.json();
  };
  return server;
}

// tovrin-inspect when the build made it and its trusted keys are the ones signing here;
// tests that need it skip otherwise.
function inspectTool() {
  const tool = process.env.TOVRIN_INSPECT;
  const keysOfThisBuild = process.env.TOVRIN_DEV_KEY_DIR && keyDir() === process.env.TOVRIN_DEV_KEY_DIR;
  return tool && keysOfThisBuild && fs.existsSync(tool) ? tool : null;
}

function runInspect(args, input) {
  const result = spawnSync(inspectTool(), args, { input, encoding: 'utf8' });
  return { status: result.status, stdout: result.stdout, stderr: result.stderr };
}

// A folder tree from {relative path: content | {mode, content} | null (empty folder)}.
function makeTree(root, spec) {
  for (const [rel, value] of Object.entries(spec)) {
    const abs = path.join(root, rel);
    if (value === null) {
      fs.mkdirSync(abs, { recursive: true });
      continue;
    }
    fs.mkdirSync(path.dirname(abs), { recursive: true });
    const { content, mode = 0o644 } = typeof value === 'object' && !Buffer.isBuffer(value) ? value : { content: value };
    fs.writeFileSync(abs, content, { mode });
  }
  return root;
}

// Deterministic bytes that look random to the chunker.
function pseudoRandom(seed, size) {
  const key = crypto.createHash('sha256').update(String(seed)).digest().subarray(0, 16);
  return crypto.createCipheriv('aes-128-ctr', key, Buffer.alloc(16)).update(Buffer.alloc(size));
}

module.exports = {
  tempDir,
  keyDir,
  signingKey,
  publicKey,
  startTestServer,
  inspectTool,
  runInspect,
  makeTree,
  pseudoRandom,
};
