#!/usr/bin/env node
'use strict';
// Measures how fast the reference server streams one large body over HTTPS on loopback,
// beside a bare Node HTTPS server streaming the same file, both fetched with curl.
// Usage: node tools/refserver/measure-throughput.js [MiB] (default 1024)

const { execFile } = require('child_process');
const { promisify } = require('util');
const crypto = require('crypto');
const fs = require('fs');
const https = require('https');
const os = require('os');
const path = require('path');
const { startServer } = require('./lib/server');

// curl runs as its own process while this one serves, so it is awaited, not waited for.
async function curl(url, caFile) {
  const args = ['-sS', '-o', '/dev/null', '--cacert', caFile, '-w', '%{size_download} %{time_total}', url];
  const { stdout } = await promisify(execFile)('curl', args);
  const [bytes, seconds] = stdout.split(' ').map(Number);
  return { bytes, seconds, mbPerSecond: bytes / 1e6 / seconds };
}

async function main() {
  const mib = Number(process.argv[2] ?? 1024);
  const dataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'refserver-throughput-'));
  try {
    const file = path.join(dataDir, 'body.bin');
    const hash = crypto.createHash('sha256');
    const fd = fs.openSync(file, 'w');
    const block = crypto.randomBytes(8 * 1024 * 1024);
    for (let i = 0; i < mib / 8; i++) {
      fs.writeSync(fd, block);
      hash.update(block);
    }
    fs.closeSync(fd);
    const sha = hash.digest('hex');

    const server = await startServer({ dataDir });
    fs.mkdirSync(path.dirname(server.app.store.chunkPath(sha)), { recursive: true });
    fs.linkSync(file, server.app.store.chunkPath(sha));
    const pathname = `/storage/chunks/${sha}`;
    const url = `${server.baseUrl}${pathname}?${server.app.signer.sign('GET', pathname, Date.now() + 3600e3)}`;

    const tls = path.join(dataDir, 'tls');
    const bare = https.createServer(
      { cert: fs.readFileSync(path.join(tls, 'server.pem')), key: fs.readFileSync(path.join(tls, 'server.key')) },
      (req, res) => {
        res.writeHead(200, { 'content-length': fs.statSync(file).size });
        fs.createReadStream(file).pipe(res);
      },
    );
    await new Promise((resolve) => bare.listen(0, '127.0.0.1', resolve));
    const bareUrl = `https://127.0.0.1:${bare.address().port}/`;

    await curl(url, server.caFile); // warm the page cache
    const results = { refserver: await curl(url, server.caFile), bareNodeStream: await curl(bareUrl, server.caFile) };
    for (const [name, r] of Object.entries(results)) {
      process.stdout.write(`${name}: ${(r.bytes / 1048576).toFixed(0)} MiB in ${r.seconds.toFixed(2)} s = ${r.mbPerSecond.toFixed(0)} MB/s\n`);
    }
    bare.close();
    await server.close();
  } finally {
    fs.rmSync(dataDir, { recursive: true, force: true });
  }
}

main().catch((err) => {
  process.stderr.write(`${err.stack}\n`);
  process.exit(1);
});
