'use strict';
// One HTTP exchange: routing by path pattern, bounded request bodies, the server's error
// body, and answer bodies streamed through the fault shaper (corrupt byte, early close,
// slow body) with the bytes counted.

const fs = require('fs');

class HttpError extends Error {
  constructor(status, code, message, headers = {}) {
    super(message);
    this.status = status;
    this.code = code;
    this.headers = headers;
  }
}

// Routes are "{name}" patterns matched segment by segment; each segment is percent-decoded
// on its own, so "%2F" stays inside its segment.
class Router {
  constructor() {
    this.routes = [];
  }

  add(method, pattern, handler) {
    this.routes.push({ method, pattern, segments: pattern.split('/').slice(1), handler });
  }

  match(method, pathname) {
    const raw = pathname.split('/').slice(1);
    let segments;
    try {
      segments = raw.map((s) => decodeURIComponent(s));
    } catch {
      return { error: new HttpError(400, 'bad-request', 'The address is not valid.') };
    }
    let pathMatched = false;
    for (const route of this.routes) {
      if (route.segments.length !== segments.length) continue;
      const params = {};
      const ok = route.segments.every((seg, i) => {
        if (seg.startsWith('{') && seg.endsWith('}')) {
          params[seg.slice(1, -1)] = segments[i];
          return true;
        }
        return seg === segments[i];
      });
      if (!ok) continue;
      if (route.method !== method) {
        pathMatched = true;
        continue;
      }
      return { route, params };
    }
    if (pathMatched) return { error: new HttpError(405, 'method-not-allowed', 'That method is not allowed here.') };
    return { error: new HttpError(404, 'not-found', 'Not found.') };
  }
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function waitForDrain(res) {
  return new Promise((resolve) => {
    const done = () => {
      res.off('drain', done);
      res.off('close', done);
      resolve();
    };
    res.on('drain', done);
    res.on('close', done);
  });
}

class Exchange {
  constructor(req, res, url) {
    this.req = req;
    this.res = res;
    this.url = url;
    this.params = {};
    this.fault = null;
    this.onBodyBytes = null;
    // A chunk request's entry in the stats' request log, and the length of the body it declared.
    this.piece = null;
    this.bodyLength = null;
  }

  async readBody(limit) {
    const declared = this.req.headers['content-length'];
    if (declared !== undefined && Number(declared) > limit) {
      throw new HttpError(413, 'body-too-large', `The request body is larger than ${limit} bytes.`);
    }
    const pieces = [];
    let total = 0;
    for await (const piece of this.req) {
      total += piece.length;
      if (total > limit) throw new HttpError(413, 'body-too-large', `The request body is larger than ${limit} bytes.`);
      pieces.push(piece);
    }
    return Buffer.concat(pieces);
  }

  async readJson(limit) {
    const body = await this.readBody(limit);
    try {
      return JSON.parse(body.toString('utf8'));
    } catch {
      throw new HttpError(400, 'invalid-json', 'The request body is not valid JSON.');
    }
  }

  sendJson(status, value, headers = {}) {
    const body = Buffer.from(JSON.stringify(value), 'utf8');
    return this.sendBody(status, { 'content-type': 'application/json', ...headers }, body);
  }

  sendError(status, code, message, headers = {}) {
    return this.sendJson(status, { error: { code, message } }, headers);
  }

  // Sends a Buffer or a byte range {file, start, end (inclusive)} of a file. The declared
  // length is always the whole body, so an injected early close shows as a short body.
  async sendBody(status, headers, body) {
    const length = Buffer.isBuffer(body) ? body.length : body.end - body.start + 1;
    this.bodyLength = length;
    this.res.writeHead(status, { ...headers, 'content-length': String(length) });
    if (this.req.method === 'HEAD' || length === 0) {
      this.res.end();
      return;
    }
    const source = Buffer.isBuffer(body)
      ? [body]
      : fs.createReadStream(body.file, { start: body.start, end: body.end, highWaterMark: 1024 * 1024 });
    await this.pump(source, this.fault ?? {});
  }

  async pump(source, shape) {
    const res = this.res;
    const { corruptAt, closeAfterBytes, bytesPerSecond } = shape;
    const limit = closeAfterBytes ?? Infinity;
    const step = bytesPerSecond ? Math.max(1, Math.floor(bytesPerSecond / 10)) : Infinity;
    const started = Date.now();
    let sent = 0;
    for await (let piece of source) {
      if (res.destroyed) return;
      if (corruptAt !== undefined && corruptAt >= sent && corruptAt < sent + piece.length) {
        piece = Buffer.from(piece);
        piece[corruptAt - sent] ^= 0xff;
      }
      if (sent + piece.length > limit) piece = piece.subarray(0, limit - sent);
      for (let at = 0; at < piece.length; at += step) {
        const part = step === Infinity ? piece : piece.subarray(at, at + step);
        if (bytesPerSecond) {
          const due = started + ((sent + part.length) * 1000) / bytesPerSecond;
          if (due > Date.now()) await sleep(due - Date.now());
          if (res.destroyed) return;
        }
        const more = res.write(part);
        sent += part.length;
        if (this.onBodyBytes) this.onBodyBytes(part.length);
        if (!more) await waitForDrain(res);
        if (res.destroyed) return;
      }
      if (sent >= limit) {
        // Half-close after what was written has gone out: the client sees a short body.
        res.socket?.end();
        setTimeout(() => res.socket?.destroy(), 2000).unref();
        return;
      }
    }
    res.end();
  }
}

module.exports = { HttpError, Router, Exchange, sleep };
