'use strict';
// Small shared helpers: text encodings, timestamps, identifiers, atomic JSON files.

const crypto = require('crypto');
const fs = require('fs');
const path = require('path');

const REPO_ROOT = path.resolve(__dirname, '..', '..', '..');

function base64url(bytes) {
  return Buffer.from(bytes).toString('base64url');
}

// The launcher's timestamp form: 24 characters, milliseconds and a final Z.
function timestamp(ms = Date.now()) {
  return new Date(ms).toISOString();
}

const TIMESTAMP_RE = /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z$/;

// Milliseconds of a timestamp text, or null when the text is not one (Date also
// rolls 31 April into May, so the text must survive the round trip).
function parseTimestamp(text) {
  if (typeof text !== 'string' || !TIMESTAMP_RE.test(text)) return null;
  const ms = Date.parse(text);
  if (Number.isNaN(ms) || new Date(ms).toISOString() !== text) return null;
  return ms;
}

const SHA256_RE = /^[0-9a-f]{64}$/;
const SLUG_RE = /^[0-9a-z]+(-[0-9a-z]+)*$/;
const UUID_RE = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/;
const VERSION_RE = /^[A-Za-z0-9+._-]{1,64}$/;

const isSha256 = (t) => typeof t === 'string' && SHA256_RE.test(t);
const isSlug = (t) => typeof t === 'string' && t.length <= 64 && SLUG_RE.test(t);
const isUuid = (t) => typeof t === 'string' && UUID_RE.test(t);
const isVersionLabel = (t) => typeof t === 'string' && VERSION_RE.test(t);

const PLATFORMS = ['linux-x64', 'windows-x64', 'macos-arm64', 'macos-x64'];
const CHANNELS = ['stable', 'beta', 'internal'];

function newUuid() {
  return crypto.randomUUID();
}

// Byte order of the UTF-8 texts, which is the order signed documents list paths in.
function compareBytes(a, b) {
  return Buffer.compare(Buffer.from(a, 'utf8'), Buffer.from(b, 'utf8'));
}

function sha256Hex(bytes) {
  return crypto.createHash('sha256').update(bytes).digest('hex');
}

let tempCounter = 0;

// Writes a file so that readers see either the old or the new content, never a part.
function writeFileAtomic(file, data, mode = 0o644) {
  const dir = path.dirname(file);
  fs.mkdirSync(dir, { recursive: true });
  const tmp = path.join(dir, `.${path.basename(file)}.tmp-${process.pid}-${tempCounter++}`);
  const fd = fs.openSync(tmp, 'w', mode);
  try {
    fs.writeFileSync(fd, data);
    fs.fsyncSync(fd);
  } finally {
    fs.closeSync(fd);
  }
  try {
    fs.renameSync(tmp, file);
  } catch (err) {
    fs.rmSync(tmp, { force: true });
    throw err;
  }
  const dirFd = fs.openSync(dir, 'r');
  try {
    fs.fsyncSync(dirFd);
  } finally {
    fs.closeSync(dirFd);
  }
}

function writeJsonAtomic(file, value) {
  writeFileAtomic(file, JSON.stringify(value, null, 2) + '\n');
}

function readJson(file) {
  const text = fs.readFileSync(file, 'utf8');
  try {
    return JSON.parse(text);
  } catch (err) {
    throw new Error(`${file} is not valid JSON: ${err.message}`);
  }
}

// An error whose message is meant for the person running the tool.
class UsageError extends Error {}

module.exports = {
  REPO_ROOT,
  PLATFORMS,
  CHANNELS,
  UsageError,
  base64url,
  timestamp,
  parseTimestamp,
  isSha256,
  isSlug,
  isUuid,
  isVersionLabel,
  newUuid,
  compareBytes,
  sha256Hex,
  writeFileAtomic,
  writeJsonAtomic,
  readJson,
};
