'use strict';
// The publisher: cuts a game folder into content-defined chunks, stores each distinct chunk
// once, writes and signs the build manifest and makes the build current for its channel.

const crypto = require('crypto');
const fs = require('fs');
const path = require('path');
const fastcdc = require('./fastcdc');
const { pathViolation, foldCase } = require('./paths');
const { signEnvelope } = require('./signing');
const { gameDefaults } = require('./catalogue');
const {
  CHANNELS,
  PLATFORMS,
  UsageError,
  compareBytes,
  isSlug,
  isVersionLabel,
  newUuid,
  timestamp,
} = require('./util');

const MAX_FILE_SIZE = 2 ** 36;

// Lists the folder's regular files and its folders without anything inside, as relative
// paths with "/"; links and special files are refused, since a build cannot carry them.
function walkFolder(root) {
  const files = [];
  const emptyDirs = [];
  const utf8 = new TextDecoder('utf-8', { fatal: true });
  const visit = (abs, rel) => {
    const names = fs.readdirSync(abs, { encoding: 'buffer' });
    if (names.length === 0 && rel !== '') emptyDirs.push(rel);
    for (const raw of names) {
      let name;
      try {
        name = utf8.decode(raw);
      } catch {
        throw new UsageError(`${rel || '.'}: a name in this folder is not valid UTF-8`);
      }
      const childAbs = path.join(abs, name);
      const childRel = rel === '' ? name : `${rel}/${name}`;
      const stat = fs.lstatSync(childAbs);
      if (stat.isDirectory()) visit(childAbs, childRel);
      else if (stat.isFile()) files.push({ path: childRel, abs: childAbs, mode: stat.mode });
      else throw new UsageError(`${childRel}: only regular files and folders can be published`);
    }
  };
  visit(root, '');
  const byPath = (a, b) => compareBytes(a, b);
  files.sort((a, b) => byPath(a.path, b.path));
  emptyDirs.sort(byPath);
  return { files, emptyDirs };
}

// The checks the launcher makes on the names of a build, so that a bad folder fails here
// with a clear message instead of producing a manifest every launcher refuses.
function checkNames(files, emptyDirs) {
  const entries = [...files.map((f) => ({ path: f.path, isFile: true })), ...emptyDirs.map((p) => ({ path: p, isFile: false }))];
  for (const { path: p } of entries) {
    const code = pathViolation(p);
    if (code) throw new UsageError(`${JSON.stringify(p)} can't be published: ${code}`);
  }
  const filesFolded = new Set();
  const dirsFolded = new Set();
  for (const { path: p, isFile } of entries) {
    const folded = foldCase(p);
    if (filesFolded.has(folded) || dirsFolded.has(folded)) {
      throw new UsageError(`${JSON.stringify(p)} differs from another path only in letter case`);
    }
    (isFile ? filesFolded : dirsFolded).add(folded);
  }
  for (const { path: p } of entries) {
    for (let i = p.indexOf('/'); i >= 0; i = p.indexOf('/', i + 1)) {
      const ancestor = foldCase(p.slice(0, i));
      if (filesFolded.has(ancestor) || dirsFolded.has(ancestor)) {
        throw new UsageError(`${JSON.stringify(p)} lies under a path that differs only in letter case`);
      }
    }
  }
}

function chooseExe(files, exe, platform) {
  let chosen;
  if (exe !== undefined) {
    chosen = files.find((f) => f.path === exe);
    if (!chosen) throw new UsageError(`--exe ${exe} names no file of the folder`);
  } else {
    const executables = files.filter((f) => (f.mode & 0o111) !== 0);
    if (executables.length !== 1) {
      throw new UsageError('name the program to start with --exe (the folder has not exactly one executable file)');
    }
    chosen = executables[0];
  }
  if (platform !== 'windows-x64' && (chosen.mode & 0o111) === 0) {
    throw new UsageError(`${chosen.path} is not executable; mark it with chmod +x`);
  }
  return chosen.path;
}

function checkWorkingDir(workingDir, files, emptyDirs) {
  if (workingDir === '') return;
  const code = pathViolation(workingDir);
  if (code) throw new UsageError(`--working-dir ${workingDir}: ${code}`);
  const isAncestor = files.some((f) => f.path.startsWith(`${workingDir}/`));
  if (!isAncestor && !emptyDirs.includes(workingDir)) {
    throw new UsageError(`--working-dir ${workingDir} is no folder of the build`);
  }
}

// Chunks one file into the store; gives its manifest entry.
function chunkOneFile(store, file, chunkSizes, counters) {
  const fd = fs.openSync(file.abs, 'r');
  try {
    const size = fs.fstatSync(fd).size;
    if (size > MAX_FILE_SIZE) throw new UsageError(`${file.path} is larger than 64 GiB`);
    const whole = crypto.createHash('sha256');
    const chunks = [];
    fastcdc.chunkFile(fd, (bytes, offset) => {
      whole.update(bytes);
      const sha256 = crypto.createHash('sha256').update(bytes).digest('hex');
      chunks.push({ sha256, offset, size: bytes.length });
      if (!chunkSizes.has(sha256)) {
        chunkSizes.set(sha256, bytes.length);
        if (store.putChunk(sha256, bytes)) counters.newChunks++;
      }
    });
    const read = chunks.reduce((sum, c) => sum + c.size, 0);
    if (read !== size) throw new UsageError(`${file.path} changed while it was being published`);
    return {
      path: file.path,
      size,
      sha256: whole.digest('hex'),
      executable: (file.mode & 0o111) !== 0,
      chunks,
    };
  } finally {
    fs.closeSync(fd);
  }
}

function checkOptions(o) {
  if (!isSlug(o.game)) throw new UsageError('--game must be a slug: lower-case letters and digits joined by single hyphens');
  if (typeof o.title !== 'string' || o.title === '') throw new UsageError('--title is required');
  if (!isVersionLabel(o.version)) throw new UsageError('--version must be 1 to 64 letters, digits or + - . _');
  if (!CHANNELS.includes(o.channel)) throw new UsageError(`--channel must be one of ${CHANNELS.join(', ')}`);
  if (!PLATFORMS.includes(o.platform)) throw new UsageError(`--platform must be one of ${PLATFORMS.join(', ')}`);
  if (typeof o.dir !== 'string' || !fs.existsSync(o.dir) || !fs.statSync(o.dir).isDirectory()) {
    throw new UsageError('--dir must name a folder');
  }
  for (const arg of o.args ?? []) {
    if (arg.includes('\u0000')) throw new UsageError('a launch argument contains a NUL character');
  }
}

// Publishes the folder as a new build. Options: game, title, version, channel, platform, dir,
// and optionally exe, args, workingDir. Gives a summary of the build.
function publish(store, signingKey, options) {
  checkOptions(options);
  const { files, emptyDirs } = walkFolder(options.dir);
  checkNames(files, emptyDirs);
  const exe = chooseExe(files, options.exe, options.platform);
  const workingDir = options.workingDir ?? '';
  checkWorkingDir(workingDir, files, emptyDirs);

  const raw = store.rawCatalogue();
  raw.games ??= [];
  let game = raw.games.find((g) => g.slug === options.game);
  if (!game) {
    game = { id: newUuid(), slug: options.game, title: options.title, ...gameDefaults() };
    raw.games.push(game);
  }
  game.title = options.title;
  game.platforms ??= [];
  if (!game.platforms.includes(options.platform)) game.platforms.push(options.platform);

  const chunkSizes = new Map();
  const counters = { newChunks: 0 };
  const manifestFiles = files.map((f) => chunkOneFile(store, f, chunkSizes, counters));
  const totalSize = manifestFiles.reduce((sum, f) => sum + f.size, 0);
  if (totalSize > MAX_FILE_SIZE) throw new UsageError('the build is larger than 64 GiB');

  const buildId = newUuid();
  const manifest = {
    format: 'tovrin-launcher-build/1',
    gameId: game.id,
    gameSlug: options.game,
    buildId,
    version: options.version,
    platform: options.platform,
    createdAt: timestamp(),
    launch: { exe, args: options.args ?? [], workingDir },
    chunking: { algo: 'fastcdc', min: fastcdc.MIN_SIZE, avg: fastcdc.AVG_SIZE, max: fastcdc.MAX_SIZE },
    files: manifestFiles,
    emptyDirs,
    totalSize,
    chunkCount: chunkSizes.size,
  };
  const envelope = signEnvelope(signingKey, 'build-manifest', Buffer.from(JSON.stringify(manifest), 'utf8'));
  const identity = {
    buildId,
    gameId: game.id,
    gameSlug: options.game,
    version: options.version,
    platform: options.platform,
    channel: options.channel,
  };
  store.saveBuild({ ...identity, createdAt: manifest.createdAt, chunkSizes: Object.fromEntries(chunkSizes), envelope });
  store.writeCatalogue(raw);
  store.setCurrentBuild(options.game, options.platform, options.channel, buildId);
  return {
    ...identity,
    files: manifestFiles.length,
    totalSize,
    chunkCount: chunkSizes.size,
    newChunks: counters.newChunks,
  };
}

module.exports = { publish, walkFolder };
