'use strict';
// Signed, expiring storage links: an HMAC over the method, the path and the expiry, keyed
// by a secret that lives only in this process.

const crypto = require('crypto');

class LinkSigner {
  constructor() {
    this.secret = crypto.randomBytes(32);
  }

  mac(method, pathname, expires) {
    return crypto.createHmac('sha256', this.secret).update(`${method}\n${pathname}\n${expires}`).digest();
  }

  // The query that makes `pathname` usable with `method` until `expiresMs`.
  sign(method, pathname, expiresMs) {
    const expires = Math.floor(expiresMs / 1000);
    return `expires=${expires}&sig=${this.mac(method, pathname, expires).toString('base64url')}`;
  }

  // "ok", "expired" or "bad".
  check(method, pathname, searchParams, nowMs = Date.now()) {
    const expires = searchParams.get('expires');
    const sig = searchParams.get('sig');
    if (!expires || !sig || !/^\d{1,15}$/.test(expires)) return 'bad';
    const given = Buffer.from(sig, 'base64url');
    const wanted = this.mac(method, pathname, expires);
    if (given.length !== wanted.length || !crypto.timingSafeEqual(given, wanted)) return 'bad';
    return Number(expires) * 1000 > nowMs ? 'ok' : 'expired';
  }
}

module.exports = { LinkSigner };
