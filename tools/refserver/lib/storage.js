'use strict';
// The storage service behind the signed links: chunk and save-archive downloads with single
// byte ranges, save-archive uploads checked against what was announced, and catalogue media.

const crypto = require('crypto');
const fs = require('fs');
const path = require('path');
const { HttpError } = require('./http');
const { isSha256 } = require('./util');

const MEDIA_TYPES = {
  '.png': 'image/png',
  '.jpg': 'image/jpeg',
  '.jpeg': 'image/jpeg',
  '.webp': 'image/webp',
  '.svg': 'image/svg+xml',
  '.mp4': 'video/mp4',
  '.webm': 'video/webm',
  '.vtt': 'text/vtt',
};

// The one range of a "bytes=" header as [start, end], "unsatisfiable", or null to answer
// with the whole body (no header, several ranges or a form this server ignores).
function parseRange(header, size) {
  if (typeof header !== 'string') return null;
  const m = /^bytes=(\d*)-(\d*)$/.exec(header.trim());
  if (!m || (m[1] === '' && m[2] === '')) return null;
  if (m[1] === '') {
    const suffix = Number(m[2]);
    if (suffix === 0 || size === 0) return 'unsatisfiable';
    return [Math.max(0, size - suffix), size - 1];
  }
  const start = Number(m[1]);
  const end = m[2] === '' ? size - 1 : Number(m[2]);
  if (m[2] !== '' && end < start) return null;
  if (start >= size) return 'unsatisfiable';
  return [start, Math.min(end, size - 1)];
}

// Answers a GET of a stored file with 200, 206 or 416, applying the range faults.
function serveFile(ex, file, contentType) {
  let size;
  try {
    const stat = fs.statSync(file);
    if (!stat.isFile()) throw new Error('not a file');
    size = stat.size;
  } catch {
    throw new HttpError(404, 'not-found', 'Not found.');
  }
  const headers = { 'content-type': contentType, 'accept-ranges': 'bytes' };
  const fault = ex.fault ?? {};
  const range = fault.ignoreRange ? null : parseRange(ex.req.headers.range, size);
  if (range === 'unsatisfiable') {
    return ex.sendBody(416, { ...headers, 'content-range': `bytes */${size}` }, Buffer.alloc(0));
  }
  if (range === null) {
    if (size === 0) return ex.sendBody(200, headers, Buffer.alloc(0));
    if (ex.piece) ex.piece.from = 0;
    return ex.sendBody(200, headers, { file, start: 0, end: size - 1 });
  }
  const [start, end] = range;
  if (ex.piece) ex.piece.from = start;
  const shown = fault.wrongContentRange ? start + 1 : start;
  return ex.sendBody(206, { ...headers, 'content-range': `bytes ${shown}-${end}/${size}` }, { file, start, end });
}

function requireSignature(app, ex) {
  const verdict = app.signer.check(ex.req.method, ex.url.pathname, ex.url.searchParams);
  if (verdict === 'expired') throw new HttpError(403, 'link-expired', 'This link has expired.');
  if (verdict !== 'ok') throw new HttpError(403, 'bad-signature', 'This link is not valid.');
}

// Streams an upload into a temporary file while hashing it; keeps it only when its size and
// digest are the ones announced when the upload started.
async function receiveSave(app, ex, upload, revisionId) {
  const declared = ex.req.headers['content-length'];
  if (declared !== undefined && Number(declared) !== upload.size) {
    throw new HttpError(400, 'upload-mismatch', 'The upload is not the size announced for it.');
  }
  fs.mkdirSync(app.store.saveDir, { recursive: true });
  const target = app.store.savePath(revisionId);
  const temp = `${target}.tmp-${process.pid}-${crypto.randomBytes(6).toString('hex')}`;
  const hash = crypto.createHash('sha256');
  const out = fs.openSync(temp, 'w', 0o600);
  let total = 0;
  try {
    for await (const piece of ex.req) {
      total += piece.length;
      if (total > upload.size) {
        ex.res.setHeader('connection', 'close');
        throw new HttpError(413, 'upload-mismatch', 'The upload is larger than announced.');
      }
      hash.update(piece);
      fs.writeSync(out, piece);
    }
    fs.fsyncSync(out);
  } catch (err) {
    fs.closeSync(out);
    fs.rmSync(temp, { force: true });
    throw err;
  }
  fs.closeSync(out);
  if (total !== upload.size || hash.digest('hex') !== upload.sha256) {
    fs.rmSync(temp, { force: true });
    throw new HttpError(400, 'upload-mismatch', 'The upload is not the archive announced for it.');
  }
  fs.renameSync(temp, target);
}

function registerStorage(router, app) {
  router.add('GET', '/storage/chunks/{sha256}', (ex) => {
    requireSignature(app, ex);
    const sha = ex.params.sha256;
    if (!isSha256(sha)) throw new HttpError(404, 'not-found', 'Not found.');
    app.stats.chunkRequests[sha] = (app.stats.chunkRequests[sha] ?? 0) + 1;
    ex.onBodyBytes = (n) => {
      app.stats.chunkBytes[sha] = (app.stats.chunkBytes[sha] ?? 0) + n;
      if (ex.piece && ex.piece.from !== null) ex.piece.sent += n;
    };
    return serveFile(ex, app.store.chunkPath(sha), 'application/octet-stream');
  });

  router.add('PUT', '/storage/saves/{revisionId}', async (ex) => {
    requireSignature(app, ex);
    const revisionId = ex.params.revisionId;
    const upload = app.state.uploads[revisionId];
    if (!upload) throw new HttpError(404, 'not-found', 'There is no such upload.');
    if (ex.req.headers['content-type'] !== 'application/zip') {
      throw new HttpError(415, 'unsupported-media-type', 'A save archive is sent as application/zip.');
    }
    await receiveSave(app, ex, upload, revisionId);
    upload.uploaded = true;
    app.saveState();
    return ex.sendBody(200, {}, Buffer.alloc(0));
  });

  router.add('GET', '/storage/saves/{revisionId}', (ex) => {
    requireSignature(app, ex);
    let file;
    try {
      file = app.store.savePath(ex.params.revisionId);
    } catch {
      throw new HttpError(404, 'not-found', 'Not found.');
    }
    return serveFile(ex, file, 'application/zip');
  });

  router.add('GET', '/media/{name}', (ex) => {
    const name = ex.params.name;
    const type = MEDIA_TYPES[path.extname(name).toLowerCase()];
    if (!/^[A-Za-z0-9_-][A-Za-z0-9._-]{0,127}$/.test(name) || !type) {
      throw new HttpError(404, 'not-found', 'Not found.');
    }
    return serveFile(ex, path.join(app.store.mediaDir, name), type);
  });
}

module.exports = { registerStorage, parseRange, serveFile };
