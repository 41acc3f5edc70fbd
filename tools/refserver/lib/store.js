'use strict';
// The data folder: the content-addressed chunk store, published builds, the current build of
// every channel, the catalogue file, save archives and the server's own state. Files that
// the publisher may change while a server runs are re-read when they change on disk.

const fs = require('fs');
const path = require('path');
const { UsageError, isSha256, isUuid, readJson, writeFileAtomic, writeJsonAtomic } = require('./util');
const { normaliseCatalogue } = require('./catalogue');

class DataStore {
  constructor(dataDir) {
    this.dir = path.resolve(dataDir);
    fs.mkdirSync(this.dir, { recursive: true, mode: 0o700 });
    this.cataloguePath = path.join(this.dir, 'catalogue.json');
    this.channelsPath = path.join(this.dir, 'channels.json');
    this.statePath = path.join(this.dir, 'state.json');
    this.chunkDir = path.join(this.dir, 'chunks');
    this.buildDir = path.join(this.dir, 'builds');
    this.saveDir = path.join(this.dir, 'saves');
    this.mediaDir = path.join(this.dir, 'media');
    this.watched = new Map();
    this.builds = new Map();
  }

  // Reads a JSON file again only when it was replaced or changed since the last read.
  readWatched(file, fallback, transform = (v) => v) {
    let stat;
    try {
      stat = fs.statSync(file);
    } catch {
      this.watched.delete(file);
      return transform(fallback);
    }
    const stamp = `${stat.ino}:${stat.size}:${stat.mtimeMs}`;
    const cached = this.watched.get(file);
    if (cached && cached.stamp === stamp) return cached.value;
    const value = transform(readJson(file));
    this.watched.set(file, { stamp, value });
    return value;
  }

  catalogue() {
    return this.readWatched(this.cataloguePath, { games: [] }, normaliseCatalogue);
  }

  rawCatalogue() {
    try {
      return readJson(this.cataloguePath);
    } catch (err) {
      if (err.code === 'ENOENT') return { games: [] };
      throw err;
    }
  }

  writeCatalogue(raw) {
    normaliseCatalogue(raw);
    writeJsonAtomic(this.cataloguePath, raw);
  }

  // channels.json: slug -> platform -> channel -> build id.
  channels() {
    return this.readWatched(this.channelsPath, {});
  }

  setCurrentBuild(slug, platform, channel, buildId) {
    const channels = fs.existsSync(this.channelsPath) ? readJson(this.channelsPath) : {};
    channels[slug] ??= {};
    channels[slug][platform] ??= {};
    channels[slug][platform][channel] = buildId;
    writeJsonAtomic(this.channelsPath, channels);
  }

  chunkPath(sha256) {
    if (!isSha256(sha256)) throw new Error('not a chunk digest');
    return path.join(this.chunkDir, sha256.slice(0, 2), sha256);
  }

  hasChunk(sha256) {
    return fs.existsSync(this.chunkPath(sha256));
  }

  putChunk(sha256, bytes) {
    const file = this.chunkPath(sha256);
    if (fs.existsSync(file)) return false;
    writeFileAtomic(file, bytes);
    return true;
  }

  saveBuild(record) {
    writeJsonAtomic(path.join(this.buildDir, `${record.buildId}.json`), record);
  }

  // A build never changes once published, so it is read once.
  build(buildId) {
    if (!isUuid(buildId)) return null;
    if (this.builds.has(buildId)) return this.builds.get(buildId);
    const file = path.join(this.buildDir, `${buildId}.json`);
    if (!fs.existsSync(file)) return null;
    const record = readJson(file);
    this.builds.set(buildId, record);
    return record;
  }

  savePath(revisionId) {
    if (!isUuid(revisionId)) throw new Error('not a revision id');
    return path.join(this.saveDir, revisionId);
  }

  loadState() {
    const state = fs.existsSync(this.statePath) ? readJson(this.statePath) : {};
    if (!state || typeof state !== 'object') throw new UsageError(`${this.statePath} is damaged`);
    return {
      owners: state.owners ?? {},
      playtime: state.playtime ?? {},
      saves: state.saves ?? {},
      uploads: state.uploads ?? {},
    };
  }

  writeState(state) {
    writeJsonAtomic(this.statePath, state);
  }
}

module.exports = { DataStore };
