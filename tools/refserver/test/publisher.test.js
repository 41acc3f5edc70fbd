'use strict';
// The publisher: its manifest verifies with the public key and keeps every rule the launcher
// checks; chunks are stored once under their digest; bad folders are refused whole.

const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('crypto');
const fs = require('fs');
const path = require('path');
const { DataStore } = require('../lib/store');
const { publish } = require('../lib/publisher');
const { openEnvelope } = require('../lib/signing');
const { compareBytes, isUuid, parseTimestamp } = require('../lib/util');
const { tempDir, signingKey, publicKey, makeTree, pseudoRandom, inspectTool, runInspect } = require('../testkit/helpers');

const sha256 = (b) => crypto.createHash('sha256').update(b).digest('hex');

function publishTree(t, spec, extra = {}) {
  const store = new DataStore(tempDir(t));
  const dir = makeTree(tempDir(t), spec);
  const options = { game: 'test-game', title: 'Test Game', version: '1.0.0-beta+5', channel: 'stable', platform: 'linux-x64', dir, ...extra };
  return { store, summary: publish(store, signingKey(), options) };
}

test('a published build verifies and its manifest keeps every rule of the format', (t) => {
  const big = pseudoRandom('big', 5 * 1024 * 1024 + 7);
  const { store, summary } = publishTree(t, {
    'bin/game': { content: '#!/bin/sh\necho hi\n', mode: 0o755 },
    'data/big.bin': big,
    'data/copy.bin': big,
    'data/empty.txt': '',
    'data/a-b.txt': 'dash sorts before slash',
    'B.txt': 'upper case sorts first',
    'saves': null,
    'logs/old': null,
  }, { exe: 'bin/game', args: ['--demo', ''], workingDir: 'bin' });

  const build = store.build(summary.buildId);
  assert.equal(build.envelope.kid, 'build-2026-1');
  const m = openEnvelope(build.envelope, publicKey(), 'build-manifest');
  assert.deepEqual(Object.keys(m), ['format', 'gameId', 'gameSlug', 'buildId', 'version', 'platform', 'createdAt', 'launch', 'chunking', 'files', 'emptyDirs', 'totalSize', 'chunkCount']);
  assert.equal(m.format, 'tovrin-launcher-build/1');
  assert.ok(isUuid(m.gameId) && isUuid(m.buildId));
  assert.equal(m.buildId, summary.buildId);
  assert.ok(parseTimestamp(m.createdAt) !== null);
  assert.deepEqual(m.chunking, { algo: 'fastcdc', min: 262144, avg: 1048576, max: 4194304 });
  assert.deepEqual(m.launch, { exe: 'bin/game', args: ['--demo', ''], workingDir: 'bin' });
  assert.deepEqual(m.files.map((f) => f.path), ['B.txt', 'bin/game', 'data/a-b.txt', 'data/big.bin', 'data/copy.bin', 'data/empty.txt']);
  assert.deepEqual(m.emptyDirs, ['logs/old', 'saves']);
  for (let i = 1; i < m.files.length; i++) assert.ok(compareBytes(m.files[i - 1].path, m.files[i].path) < 0);

  const sizes = new Map();
  let total = 0;
  for (const f of m.files) {
    assert.deepEqual(Object.keys(f), ['path', 'size', 'sha256', 'executable', 'chunks']);
    assert.equal(f.executable, f.path === 'bin/game');
    let offset = 0;
    const content = [];
    for (const c of f.chunks) {
      assert.equal(c.offset, offset);
      assert.ok(c.size >= 1 && c.size <= 4194304);
      const stored = fs.readFileSync(store.chunkPath(c.sha256));
      assert.equal(stored.length, c.size);
      assert.equal(sha256(stored), c.sha256);
      content.push(stored);
      sizes.set(c.sha256, c.size);
      offset += c.size;
    }
    assert.equal(offset, f.size);
    assert.equal(sha256(Buffer.concat(content)), f.sha256);
    total += f.size;
  }
  assert.equal(m.files.find((f) => f.path === 'data/empty.txt').chunks.length, 0);
  assert.ok(m.files.find((f) => f.path === 'data/big.bin').chunks.length >= 2);
  assert.equal(m.totalSize, total);
  assert.equal(m.chunkCount, sizes.size);
  // The copy shares every chunk with the original: stored once, counted once.
  const chunkFiles = fs.readdirSync(store.chunkDir, { recursive: true }).filter((p) => p.length > 3);
  assert.equal(chunkFiles.length, sizes.size);

  assert.equal(store.channels()['test-game']['linux-x64'].stable, summary.buildId);
  assert.equal(store.catalogue().games[0].id, m.gameId);
});

test('a second publish of the same game keeps its id and stores only new chunks', (t) => {
  const store = new DataStore(tempDir(t));
  const data = pseudoRandom('again', 3 * 1024 * 1024);
  const dir = makeTree(tempDir(t), { 'run.sh': { content: '#!/bin/sh\n', mode: 0o755 }, 'data.bin': data });
  const options = { game: 'again', title: 'Again', version: '1', channel: 'beta', platform: 'linux-x64', dir };
  const first = publish(store, signingKey(), options);
  fs.appendFileSync(path.join(dir, 'data.bin'), 'a few more bytes');
  const second = publish(store, signingKey(), { ...options, version: '2' });
  assert.equal(second.gameId, first.gameId);
  assert.ok(second.newChunks >= 1 && second.newChunks < second.chunkCount);
  assert.equal(store.channels().again['linux-x64'].beta, second.buildId);
});

test('folders the launcher would refuse are refused before anything is published', async (t) => {
  const exe = { content: '#!/bin/sh\n', mode: 0o755 };
  const cases = [
    { name: 'reserved device name', spec: { 'run.sh': exe, 'con.txt': 'x' }, message: /path-reserved-name/ },
    { name: 'trailing dot', spec: { 'run.sh': exe, 'notes.': 'x' }, message: /path-trailing-dot-space/ },
    { name: 'invalid character', spec: { 'run.sh': exe, 'what?.txt': 'x' }, message: /path-invalid-char/ },
    { name: 'not NFC', spec: { 'run.sh': exe, 'cafe\u0301.txt': 'x' }, message: /path-not-nfc/ },
    { name: 'case collision', spec: { 'run.sh': exe, 'Readme': 'x', 'README': 'y' }, message: /letter case/ },
    { name: 'program not executable', spec: { 'run.sh': '#!/bin/sh\n' }, options: { exe: 'run.sh' }, message: /not executable/ },
    { name: 'program missing', spec: { 'run.sh': exe }, options: { exe: 'other.sh' }, message: /names no file/ },
    { name: 'working folder missing', spec: { 'run.sh': exe }, options: { workingDir: 'bin' }, message: /no folder of the build/ },
    { name: 'bad version', spec: { 'run.sh': exe }, options: { version: '1 0' }, message: /--version/ },
    { name: 'bad slug', spec: { 'run.sh': exe }, options: { game: 'Bad_Slug' }, message: /--game/ },
  ];
  for (const c of cases) {
    await t.test(c.name, (t) => {
      const store = new DataStore(tempDir(t));
      const dir = makeTree(tempDir(t), c.spec);
      const options = { game: 'g', title: 'G', version: '1', channel: 'stable', platform: 'linux-x64', dir, ...c.options };
      assert.throws(() => publish(store, signingKey(), options), c.message);
      assert.equal(fs.existsSync(store.buildDir), false);
      assert.equal(fs.existsSync(store.channelsPath), false);
    });
  }
  await t.test('name that is not UTF-8', (t) => {
    const store = new DataStore(tempDir(t));
    const dir = makeTree(tempDir(t), { 'run.sh': exe });
    fs.writeFileSync(Buffer.concat([Buffer.from(`${dir}/bad`), Buffer.from([0xff])]), 'x');
    const options = { game: 'g', title: 'G', version: '1', channel: 'stable', platform: 'linux-x64', dir };
    assert.throws(() => publish(store, signingKey(), options), /not valid UTF-8/);
  });
  await t.test('symbolic link', (t) => {
    const store = new DataStore(tempDir(t));
    const dir = makeTree(tempDir(t), { 'run.sh': exe });
    fs.symlinkSync('run.sh', path.join(dir, 'link'));
    const options = { game: 'g', title: 'G', version: '1', channel: 'stable', platform: 'linux-x64', dir };
    assert.throws(() => publish(store, signingKey(), options), /only regular files and folders/);
  });
});

test('tovrin-inspect opens the published manifest with the build\'s trusted key', { skip: !inspectTool() && 'tovrin-inspect not built' }, (t) => {
  const { store, summary } = publishTree(t, {
    'game': { content: '#!/bin/sh\n', mode: 0o755 },
    'data/world.bin': pseudoRandom('inspect', 2 * 1024 * 1024),
    'empty': null,
  });
  const file = path.join(tempDir(t), 'envelope.json');
  fs.writeFileSync(file, JSON.stringify(store.build(summary.buildId).envelope));
  const result = runInspect(['manifest', file]);
  assert.equal(result.status, 0, result.stdout + result.stderr);
  assert.equal(result.stdout.trim(), 'ok');
});
