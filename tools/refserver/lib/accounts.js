'use strict';
// The test accounts and the one place where a request's bearer token becomes an account.
// These tokens exist for tests and the local demo only; the server listens on loopback.

const ACCOUNTS = [
  {
    name: 'alice',
    token: 'refserver-token-alice',
    sub: 'a11ce000-0000-4000-8000-000000000001',
    displayName: 'Alice Example',
    email: 'alice@example.test',
    // A member of a publisher organisation sees the internal channel of every game.
    publisherOrgs: [{ id: '0f9a1c00-0000-4000-8000-00000000a001', name: 'Tovrin Test Studio', role: 'admin' }],
    betaAccess: true,
  },
  {
    name: 'bob',
    token: 'refserver-token-bob',
    sub: 'b0b00000-0000-4000-8000-000000000002',
    displayName: 'Bob Example',
    email: 'bob@example.test',
    publisherOrgs: [],
    betaAccess: false,
  },
  {
    name: 'carol',
    token: 'refserver-token-carol',
    sub: 'ca201000-0000-4000-8000-000000000003',
    displayName: 'Carol Example',
    email: 'carol@example.test',
    publisherOrgs: [],
    betaAccess: true,
  },
];

const byToken = new Map(ACCOUNTS.map((a) => [a.token, a]));
// Other sources of valid tokens (the identity provider's access tokens): token -> account or null.
const tokenResolvers = [];
function addTokenResolver(resolve) {
  tokenResolvers.push(resolve);
}

// The account of the request's "Authorization: Bearer" token, or null.
function authenticate(req) {
  const header = req.headers.authorization;
  if (typeof header !== 'string') return null;
  const match = /^Bearer ([\x21-\x7e]+)$/i.exec(header.trim());
  if (!match) return null;
  return byToken.get(match[1]) ?? tokenResolvers.map((r) => r(match[1])).find((a) => a) ?? null;
}

function accountByName(name) {
  return ACCOUNTS.find((a) => a.name === name) ?? null;
}

// Which channels of an owned game the account may install.
function channelAllowed(account, ownership, channel) {
  if (channel === 'stable') return true;
  if (channel === 'beta') return ownership.betaAccess;
  return account.publisherOrgs.length > 0;
}

module.exports = { ACCOUNTS, authenticate, accountByName, channelAllowed, addTokenResolver };
