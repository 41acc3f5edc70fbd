'use strict';
// Fault injection and counters. A rule matches requests (by method, route pattern, path
// prefix or chunk digest) and changes their answers; it lasts for the run or for a given
// number of matching requests. The counters let tests prove what was sent.

const { HttpError } = require('./http');

const MATCH_KEYS = { method: 'string', route: 'string', pathPrefix: 'string', chunk: 'string' };
const ACTION_KEYS = {
  status: 'status',
  retryAfter: 'count',
  latencyMs: 'count',
  closeAfterBytes: 'count',
  corruptAt: 'count',
  bytesPerSecond: 'positive',
  wrongContentRange: 'bool',
  ignoreRange: 'bool',
  body: 'json',
  reset: 'bool',
};
const COUNT_KEYS = { times: 'positive', skip: 'count' };
const MAX_RULES = 256;

function invalid(message) {
  return new HttpError(400, 'invalid-fault', message);
}

function checkValue(kind, value, key) {
  const ok =
    (kind === 'string' && typeof value === 'string' && value.length <= 512) ||
    (kind === 'bool' && typeof value === 'boolean') ||
    (kind === 'json' && value !== undefined && JSON.stringify(value).length <= 65536) ||
    (kind === 'count' && Number.isSafeInteger(value) && value >= 0) ||
    (kind === 'positive' && Number.isSafeInteger(value) && value > 0) ||
    (kind === 'status' && Number.isInteger(value) && value >= 200 && value <= 599);
  if (!ok) throw invalid(`${key} has a value of the wrong kind`);
}

// Checks a rule as given to the control endpoint or the --faults file.
function parseRule(spec) {
  if (spec === null || typeof spec !== 'object' || Array.isArray(spec)) throw invalid('a fault rule is an object');
  const rule = { match: {}, action: {}, times: null, skip: 0 };
  for (const [key, value] of Object.entries(spec)) {
    if (key === 'match') {
      if (value === null || typeof value !== 'object' || Array.isArray(value)) throw invalid('match is an object');
      for (const [mk, mv] of Object.entries(value)) {
        if (!(mk in MATCH_KEYS)) throw invalid(`unknown match key ${mk}`);
        checkValue(MATCH_KEYS[mk], mv, mk);
        rule.match[mk] = mv;
      }
    } else if (key in ACTION_KEYS) {
      checkValue(ACTION_KEYS[key], value, key);
      rule.action[key] = value;
    } else if (key in COUNT_KEYS) {
      checkValue(COUNT_KEYS[key], value, key);
      rule[key] = value;
    } else {
      throw invalid(`unknown fault key ${key}`);
    }
  }
  if (Object.keys(rule.action).length === 0) throw invalid('a fault rule needs at least one action');
  return rule;
}

class Faults {
  constructor() {
    this.rules = [];
    this.nextId = 1;
  }

  add(spec) {
    const rule = parseRule(spec);
    if (this.rules.length >= MAX_RULES) throw invalid(`at most ${MAX_RULES} fault rules`);
    rule.id = this.nextId++;
    this.rules.push(rule);
    return rule.id;
  }

  clear() {
    this.rules = [];
  }

  list() {
    return this.rules.map((r) => ({ id: r.id, match: r.match, ...r.action, times: r.times, skip: r.skip }));
  }

  // The action of the first rule that matches this request, counting it against the rule.
  take(request) {
    for (const rule of this.rules) {
      const m = rule.match;
      if (m.method !== undefined && m.method !== request.method) continue;
      if (m.route !== undefined && m.route !== request.route) continue;
      if (m.pathPrefix !== undefined && !request.path.startsWith(m.pathPrefix)) continue;
      if (m.chunk !== undefined && m.chunk !== request.chunk) continue;
      if (rule.skip > 0) {
        rule.skip--;
        continue;
      }
      if (rule.times !== null && --rule.times === 0) this.rules = this.rules.filter((r) => r !== rule);
      return rule.action;
    }
    return null;
  }
}

// The request log of chunks keeps the first ones of a run: enough for any test's download.
const MAX_CHUNK_PIECES = 100000;

class Stats {
  constructor() {
    this.reset();
  }

  reset() {
    this.connections = 0;
    this.requests = {};
    this.statuses = {};
    this.chunkBytes = {};
    this.chunkRequests = {};
    this.chunkPieces = [];
    this.faultsApplied = 0;
    this.playtimeBatches = [];
  }

  // One entry per chunk request, held or faulted ones too, in arrival order: the chunk, the
  // offset its answer starts at (null before it starts), the body bytes sent, and "open" until
  // the whole answer is out ("answered") or the connection ends first ("closed"). So a test sees
  // which piece of a chunk went out twice, and a request still open that may send one again.
  logChunkRequest(chunk, ex) {
    if (this.chunkPieces.length >= MAX_CHUNK_PIECES) return null;
    const piece = { chunk, from: null, sent: 0, end: 'open' };
    this.chunkPieces.push(piece);
    ex.res.on('finish', () => {
      piece.end = 'answered';
    });
    // A client that holds the whole body may close before 'finish' comes (on a busy machine,
    // before the server even ends the answer): every byte of the body written is answered too.
    ex.res.on('close', () => {
      if (piece.end !== 'open') return;
      piece.end = ex.res.writableEnded || piece.sent === ex.bodyLength ? 'answered' : 'closed';
    });
    return piece;
  }

  toJSON() {
    return {
      connections: this.connections,
      requests: this.requests,
      statuses: this.statuses,
      chunkBytes: this.chunkBytes,
      chunkRequests: this.chunkRequests,
      chunkPieces: this.chunkPieces,
      faultsApplied: this.faultsApplied,
      playtimeBatches: this.playtimeBatches,
    };
  }
}

module.exports = { Faults, Stats, parseRule };
