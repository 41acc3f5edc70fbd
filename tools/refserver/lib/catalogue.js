'use strict';
// The catalogue file: the games, their store pages, media, prices and news that the server
// serves, with the checks that keep every answer readable as the launcher's records.

const { UsageError, isSlug, isUuid } = require('./util');

// The store-page fields a game gets when the catalogue leaves them out.
function gameDefaults() {
  return {
    short: '',
    descriptionMd: '',
    capsuleUrl: null,
    iconUrl: null,
    media: [],
    ageRating: { system: 'PEGI', rating: 3, descriptors: [] },
    systemRequirements: {},
    platforms: [],
    price: { model: 'free', display: 'Free' },
    releasedAt: null,
    cloudSaves: { enabled: false, unity: null, platforms: {} },
    news: [],
  };
}

// Shapes: 'string', 'string?' (string or null), 'bool', 'u8', 'u64', ['list', s],
// ['map', s] (object with any keys), ['record?', {...}] and plain objects for records.
const REQUIREMENTS = { os: 'string', cpu: 'string', memoryMb: 'u64', gpu: 'string', storageMb: 'u64' };
const GAME_SHAPE = {
  id: 'string',
  slug: 'string',
  title: 'string',
  short: 'string',
  descriptionMd: 'string',
  capsuleUrl: 'string?',
  iconUrl: 'string?',
  media: ['list', { id: 'string', kind: 'string', url: 'string', altText: 'string', captionsUrl: 'string?' }],
  ageRating: { system: 'string', rating: 'u8', descriptors: ['list', 'string'] },
  systemRequirements: ['map', { minimum: REQUIREMENTS, recommended: REQUIREMENTS }],
  platforms: ['list', 'string'],
  price: { model: 'string', display: 'string' },
  releasedAt: 'string?',
  cloudSaves: {
    enabled: 'bool',
    unity: ['record?', { company: 'string', product: 'string' }],
    platforms: ['map', { root: 'string', include: ['list', 'string'], exclude: ['list', 'string'] }],
  },
  news: ['list', { id: 'string', title: 'string', bodyMd: 'string', publishedAt: 'string?' }],
};
const GRANT_SHAPE = { user: 'string', game: 'string', source: 'string' };

const OPTIONAL_MEMBERS = new Set(['capsuleUrl', 'iconUrl', 'releasedAt', 'captionsUrl', 'unity', 'publishedAt']);

function check(value, shape, where) {
  const fail = (what) => {
    throw new UsageError(`catalogue: ${where} must be ${what}`);
  };
  if (shape === 'string') return typeof value === 'string' || fail('a string');
  if (shape === 'string?') return value === null || typeof value === 'string' || fail('a string or null');
  if (shape === 'bool') return typeof value === 'boolean' || fail('true or false');
  if (shape === 'u8') return (Number.isInteger(value) && value >= 0 && value <= 255) || fail('a whole number from 0 to 255');
  if (shape === 'u64') return (Number.isSafeInteger(value) && value >= 0) || fail('a whole number of at least 0');
  if (Array.isArray(shape)) {
    const [kind, inner] = shape;
    if (kind === 'record?') return value === null || check(value, inner, where);
    if (kind === 'list') {
      if (!Array.isArray(value)) fail('a list');
      value.forEach((v, i) => check(v, inner, `${where}[${i}]`));
      return true;
    }
    if (value === null || typeof value !== 'object' || Array.isArray(value)) fail('an object');
    for (const [k, v] of Object.entries(value)) check(v, inner, `${where}.${k}`);
    return true;
  }
  if (value === null || typeof value !== 'object' || Array.isArray(value)) fail('an object');
  for (const [key, inner] of Object.entries(shape)) {
    if (!(key in value)) {
      if (OPTIONAL_MEMBERS.has(key)) continue;
      throw new UsageError(`catalogue: ${where}.${key} is missing`);
    }
    check(value[key], inner, `${where}.${key}`);
  }
  return true;
}

// Fills the defaults and checks every game; gives the catalogue ready to serve.
function normaliseCatalogue(raw) {
  if (raw === null || typeof raw !== 'object' || Array.isArray(raw)) {
    throw new UsageError('catalogue: the file must hold a JSON object');
  }
  const games = raw.games ?? [];
  if (!Array.isArray(games)) throw new UsageError('catalogue: games must be a list');
  const seenSlugs = new Set();
  const seenIds = new Set();
  const normalised = games.map((entry, i) => {
    const game = { ...gameDefaults(), ...entry };
    check(game, GAME_SHAPE, `games[${i}]`);
    if (!isSlug(game.slug)) throw new UsageError(`catalogue: games[${i}].slug is not a valid slug`);
    if (!isUuid(game.id)) throw new UsageError(`catalogue: games[${i}].id is not a lower-case UUID`);
    if (seenSlugs.has(game.slug)) throw new UsageError(`catalogue: the slug ${game.slug} is used twice`);
    if (seenIds.has(game.id)) throw new UsageError(`catalogue: the id ${game.id} is used twice`);
    seenSlugs.add(game.slug);
    seenIds.add(game.id);
    return game;
  });
  const grants = raw.grants ?? [];
  check(grants, ['list', GRANT_SHAPE], 'grants');
  for (const [i, g] of grants.entries()) {
    if (!seenSlugs.has(g.game)) throw new UsageError(`catalogue: grants[${i}].game names no game`);
  }
  return { games: normalised, grants };
}

const orNull = (v) => (v === undefined ? null : v);

// The store list item (GameSummary), keys in the record's order.
function summaryOf(game, absolute) {
  return {
    id: game.id,
    slug: game.slug,
    title: game.title,
    short: game.short,
    capsuleUrl: absolute(orNull(game.capsuleUrl)),
    iconUrl: absolute(orNull(game.iconUrl)),
    platforms: game.platforms,
    price: { model: game.price.model, display: game.price.display },
    releasedAt: orNull(game.releasedAt),
  };
}

// The store page (GameDetail), keys in the record's order.
function detailOf(game, absolute) {
  return {
    id: game.id,
    slug: game.slug,
    title: game.title,
    short: game.short,
    descriptionMd: game.descriptionMd,
    media: game.media.map((m) => ({
      id: m.id,
      kind: m.kind,
      url: absolute(m.url),
      altText: m.altText,
      captionsUrl: absolute(orNull(m.captionsUrl)),
    })),
    ageRating: game.ageRating,
    systemRequirements: game.systemRequirements,
    platforms: game.platforms,
    price: { model: game.price.model, display: game.price.display },
    releasedAt: orNull(game.releasedAt),
    cloudSaves: {
      enabled: game.cloudSaves.enabled,
      unity: orNull(game.cloudSaves.unity),
      platforms: game.cloudSaves.platforms,
    },
  };
}

function newsPostOf(game, post) {
  return {
    id: post.id,
    gameId: game.id,
    title: post.title,
    bodyMd: post.bodyMd,
    publishedAt: orNull(post.publishedAt),
  };
}

module.exports = { gameDefaults, normaliseCatalogue, summaryOf, detailOf, newsPostOf };
