'use strict';
// A small catalogue with published builds, shared by the API and storage tests.

const { publish } = require('../lib/publisher');
const { signingKey, makeTree, pseudoRandom } = require('./helpers');

function game(n, extra = {}) {
  return {
    id: `00000000-0000-4000-8000-00000000000${n}`,
    slug: `game-${n}`,
    title: `Game ${n}`,
    short: `The ${n}th game.`,
    ...extra,
  };
}

const CATALOGUE = {
  games: [
    game(1, {
      cloudSaves: { enabled: true, platforms: { 'linux-x64': { root: '{home}/g1', include: ['*'], exclude: [] } } },
      news: [1, 2, 3].map((k) => ({ id: `n${k}`, title: `News ${k}`, bodyMd: 'text', publishedAt: null })),
      capsuleUrl: '/media/g1.png',
    }),
    game(2, { price: { model: 'test-paid', display: '1 (test)' } }),
    game(3),
    game(4),
    game(5),
  ],
};

// Writes the catalogue and publishes game-1 on all three channels of linux-x64; gives the
// build summaries by channel.
function prepareCatalogue(store, dirFor) {
  store.writeCatalogue(CATALOGUE);
  const builds = {};
  for (const [i, channel] of ['stable', 'beta', 'internal'].entries()) {
    const dir = makeTree(dirFor(), {
      'run.sh': { content: '#!/bin/sh\n', mode: 0o755 },
      'data.bin': pseudoRandom(`g1-${channel}`, 1024 * 1024 + i * 700000),
    });
    builds[channel] = publish(store, signingKey(), {
      game: 'game-1', title: 'Game 1', version: `1.${i}.0`, channel, platform: 'linux-x64', dir,
    });
  }
  return builds;
}

module.exports = { CATALOGUE, prepareCatalogue };
