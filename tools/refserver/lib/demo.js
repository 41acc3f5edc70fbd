'use strict';
// Demo data: a few games with store pages, news, generated artwork and one small playable
// build each (a shell script), published when the server starts with --demo.

const crypto = require('crypto');
const fs = require('fs');
const path = require('path');
const zlib = require('zlib');
const { publish } = require('./publisher');

const GAMES = [
  {
    slug: 'ember-trail',
    title: 'Ember Trail',
    short: 'Carry the last flame across a frozen valley.',
    colour: [214, 92, 38],
    price: { model: 'free', display: 'Free' },
    dataMiB: 6,
  },
  {
    slug: 'pocket-orbit',
    title: 'Pocket Orbit',
    short: 'Sling tiny moons around a very busy planet.',
    colour: [58, 110, 196],
    price: { model: 'free', display: 'Free' },
    dataMiB: 1,
  },
  {
    slug: 'quiet-harbor',
    title: 'Quiet Harbor',
    short: 'A slow game about boats, tides and tea.',
    colour: [46, 150, 120],
    price: { model: 'test-paid', display: '€4.99 (test)' },
    dataMiB: 2,
  },
];

const CRC_TABLE = (() => {
  const table = new Uint32Array(256);
  for (let n = 0; n < 256; n++) {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    table[n] = c >>> 0;
  }
  return table;
})();

function crc32(bytes) {
  let c = 0xffffffff;
  for (const b of bytes) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function pngChunk(type, data) {
  const head = Buffer.alloc(8);
  head.writeUInt32BE(data.length, 0);
  head.write(type, 4, 'ascii');
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), data])), 0);
  return Buffer.concat([head, data, crc]);
}

// A diagonal gradient in the game's colour, as an RGB PNG.
function gradientPng(width, height, [r, g, b]) {
  const rows = Buffer.alloc((width * 3 + 1) * height);
  for (let y = 0; y < height; y++) {
    const row = y * (width * 3 + 1);
    for (let x = 0; x < width; x++) {
      const t = 0.45 + (0.55 * (x + y)) / (width + height);
      rows[row + 1 + x * 3] = Math.round(r * t);
      rows[row + 2 + x * 3] = Math.round(g * t);
      rows[row + 3 + x * 3] = Math.round(b * t);
    }
  }
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr.set([8, 2, 0, 0, 0], 8);
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    pngChunk('IHDR', ihdr),
    pngChunk('IDAT', zlib.deflateSync(rows)),
    pngChunk('IEND', Buffer.alloc(0)),
  ]);
}

// Deterministic filler, so the demo builds chunk the same way on every machine.
function filler(seed, size) {
  const out = Buffer.alloc(size);
  let block = Buffer.from(seed);
  for (let at = 0; at < size; at += 32) {
    block = crypto.createHash('sha256').update(block).digest();
    block.copy(out, at, 0, Math.min(32, size - at));
  }
  return out;
}

function gameScript(game) {
  return `#!/bin/sh
# ${game.title}: a stand-in game for the Tovrin Launcher demo.
saves="\${HOME}/.local/share/tovrin-demo/${game.slug}"
mkdir -p "$saves"
count=$(cat "$saves/progress.sav" 2>/dev/null || echo 0)
count=$((count + 1))
echo "$count" > "$saves/progress.sav"
echo "${game.title}: session $count. Close the game from the launcher or press Ctrl+C."
sleep 600 &
pid=$!
trap 'kill "$pid" 2>/dev/null; exit 0' TERM INT
wait "$pid"
`;
}

function writeBuildFolder(dir, game) {
  fs.rmSync(dir, { recursive: true, force: true });
  fs.mkdirSync(path.join(dir, 'data'), { recursive: true });
  fs.mkdirSync(path.join(dir, 'logs'), { recursive: true });
  fs.writeFileSync(path.join(dir, 'start.sh'), gameScript(game), { mode: 0o755 });
  fs.writeFileSync(path.join(dir, 'data', 'story.txt'), `${game.title}\n\n${game.short}\n`);
  fs.writeFileSync(path.join(dir, 'data', 'world.bin'), filler(game.slug, game.dataMiB * 1024 * 1024));
}

function catalogueEntry(game) {
  const capsule = `/media/${game.slug}-capsule.png`;
  const post = (n, title, bodyMd, publishedAt) => ({ id: `${game.slug}-news-${n}`, title, bodyMd, publishedAt });
  return {
    short: game.short,
    descriptionMd: `# ${game.title}\n\n${game.short}\n\nA demo game served by the reference server.`,
    capsuleUrl: capsule,
    iconUrl: `/media/${game.slug}-icon.png`,
    media: [
      { id: `${game.slug}-capsule`, kind: 'capsule', url: capsule, altText: `${game.title} artwork`, captionsUrl: null },
      { id: `${game.slug}-shot-1`, kind: 'screenshot', url: capsule, altText: `A scene from ${game.title}`, captionsUrl: null },
    ],
    ageRating: { system: 'PEGI', rating: 7, descriptors: ['mild fantasy'] },
    systemRequirements: {
      'linux-x64': {
        minimum: { os: 'Any 64-bit Linux', cpu: 'Any x86-64', memoryMb: 512, gpu: 'None', storageMb: 64 },
        recommended: { os: 'Debian 12', cpu: 'Two cores', memoryMb: 2048, gpu: 'None', storageMb: 128 },
      },
    },
    price: game.price,
    releasedAt: '2026-01-15T12:00:00.000Z',
    cloudSaves: {
      enabled: true,
      unity: null,
      platforms: { 'linux-x64': { root: `{home}/.local/share/tovrin-demo/${game.slug}`, include: ['*.sav'], exclude: [] } },
    },
    news: [
      post(2, `${game.title} 1.0 is out`, 'The first full release.', '2026-02-01T09:00:00.000Z'),
      post(1, `${game.title} enters testing`, 'Thanks for playing early.', '2026-01-10T09:00:00.000Z'),
    ],
  };
}

// Publishes every demo game that has no stable linux build yet; a restart reuses them.
function setUpDemo(store, signingKey, log = () => {}) {
  fs.mkdirSync(store.mediaDir, { recursive: true });
  const published = [];
  for (const game of GAMES) {
    fs.writeFileSync(path.join(store.mediaDir, `${game.slug}-capsule.png`), gradientPng(460, 215, game.colour));
    fs.writeFileSync(path.join(store.mediaDir, `${game.slug}-icon.png`), gradientPng(64, 64, game.colour));
    if (store.channels()[game.slug]?.['linux-x64']?.stable) continue;
    const src = path.join(store.dir, 'demo-src', game.slug);
    writeBuildFolder(src, game);
    const summary = publish(store, signingKey, {
      game: game.slug,
      title: game.title,
      version: '1.0.0',
      channel: 'stable',
      platform: 'linux-x64',
      dir: src,
      exe: 'start.sh',
    });
    const raw = store.rawCatalogue();
    Object.assign(raw.games.find((g) => g.slug === game.slug), catalogueEntry(game));
    // The one game that is not free comes to the publisher account as a grant.
    if (game.price.model !== 'free') {
      raw.grants = (raw.grants ?? []).filter((g) => g.game !== game.slug);
      raw.grants.push({ user: 'alice', game: game.slug, source: 'grant' });
    }
    store.writeCatalogue(raw);
    published.push(summary);
    log(`published ${game.slug} ${summary.version} (${summary.chunkCount} chunks)`);
  }
  return published;
}

module.exports = { setUpDemo, gradientPng, DEMO_GAMES: GAMES };
