#!/usr/bin/env node
'use strict';
// Command line of the reference server: serve (the default) and publish.

const path = require('path');
const { startServer, DEFAULT_DATA_DIR } = require('./lib/server');
const { DataStore } = require('./lib/store');
const { publish } = require('./lib/publisher');
const { publishLauncher } = require('./lib/launcher');
const { setUpDemo } = require('./lib/demo');
const { loadSigningKey, DEFAULT_KEY_DIR } = require('./lib/signing');
const { UsageError } = require('./lib/util');

const USAGE = `usage:
  node tools/refserver [serve] [--port N] [--data DIR] [--key-dir DIR] [--http] [--demo]
                       [--faults FILE] [--link-ttl SECONDS] [--issuer URL] [--client-id ID]
  node tools/refserver publish --game SLUG --title T --version V --channel C --platform P
                       --dir FOLDER [--exe PATH] [--arg A]... [--working-dir DIR]
                       [--data DIR] [--key-dir DIR]
  node tools/refserver publish-launcher --version V --channel C --platform P --arch A --file F
                       [--minimum-version V] [--notes T] [--data DIR]

defaults: --data ${path.relative(process.cwd(), DEFAULT_DATA_DIR) || '.'}, --key-dir ${path.relative(process.cwd(), DEFAULT_KEY_DIR) || '.'}`;

const FLAGS = new Set(['http', 'demo', 'help']);
const REPEATED = new Set(['arg']);
const VALUED = new Set([
  'port', 'data', 'key-dir', 'faults', 'link-ttl', 'issuer', 'client-id',
  'game', 'title', 'version', 'channel', 'platform', 'dir', 'exe', 'arg', 'working-dir',
  'arch', 'file', 'minimum-version', 'notes',
]);

function parseArgs(argv) {
  const options = { arg: [] };
  const positional = [];
  for (let i = 0; i < argv.length; i++) {
    const word = argv[i];
    if (!word.startsWith('--')) {
      positional.push(word);
      continue;
    }
    const eq = word.indexOf('=');
    const name = word.slice(2, eq < 0 ? undefined : eq);
    if (FLAGS.has(name) && eq < 0) {
      options[name] = true;
    } else if (VALUED.has(name)) {
      const value = eq < 0 ? argv[++i] : word.slice(eq + 1);
      if (value === undefined) throw new UsageError(`--${name} needs a value`);
      if (REPEATED.has(name)) options[name].push(value);
      else options[name] = value;
    } else {
      throw new UsageError(`unknown option --${name}`);
    }
  }
  return { command: positional[0] ?? 'serve', extra: positional.slice(1), options };
}

function wholeNumber(text, name) {
  if (text === undefined) return undefined;
  if (!/^\d{1,9}$/.test(text)) throw new UsageError(`--${name} must be a whole number`);
  return Number(text);
}

async function serve(o) {
  const dataDir = o.data ?? DEFAULT_DATA_DIR;
  if (o.demo) {
    const store = new DataStore(dataDir);
    setUpDemo(store, loadSigningKey(o['key-dir'] ?? DEFAULT_KEY_DIR, 'build-manifest'), (line) =>
      process.stderr.write(`refserver: ${line}\n`),
    );
  }
  const port = wholeNumber(o.port, 'port');
  if (port !== undefined && port > 65535) throw new UsageError('--port must be at most 65535');
  const server = await startServer({
    dataDir,
    port,
    http: Boolean(o.http),
    faultsFile: o.faults,
    linkTtlSeconds: wholeNumber(o['link-ttl'], 'link-ttl'),
    issuer: o.issuer,
    clientId: o['client-id'],
    keyDir: o['key-dir'],
  });
  process.stdout.write(
    `${JSON.stringify({
      ready: true,
      baseUrl: server.baseUrl,
      caFile: server.caFile,
      certFile: server.certFile,
      dataDir: server.app.store.dir,
    })}\n`,
  );
  // A connection that never finishes (a half-done TLS handshake) must not keep the process
  // alive after a stop: whoever stops the server waits for it to exit.
  const stop = () => {
    setTimeout(() => process.exit(0), 2000).unref();
    server.close().then(() => process.exit(0));
  };
  process.once('SIGINT', stop);
  process.once('SIGTERM', stop);
}

function runPublish(o) {
  const store = new DataStore(o.data ?? DEFAULT_DATA_DIR);
  const key = loadSigningKey(o['key-dir'] ?? DEFAULT_KEY_DIR, 'build-manifest');
  const summary = publish(store, key, {
    game: o.game,
    title: o.title,
    version: o.version,
    channel: o.channel,
    platform: o.platform,
    dir: o.dir,
    exe: o.exe,
    args: o.arg,
    workingDir: o['working-dir'],
  });
  process.stdout.write(`${JSON.stringify(summary)}\n`);
}

async function main(argv) {
  const { command, extra, options } = parseArgs(argv);
  if (options.help || command === 'help') {
    process.stdout.write(`${USAGE}\n`);
    return;
  }
  if (extra.length > 0) throw new UsageError(`unexpected argument ${extra[0]}`);
  if (command === 'serve') return serve(options);
  if (command === 'publish') return runPublish(options);
  if (command === 'publish-launcher') {
    const o = options;
    const release = publishLauncher(new DataStore(o.data ?? DEFAULT_DATA_DIR), {
      version: o.version, channel: o.channel, platform: o.platform, arch: o.arch, file: o.file,
      minimumVersion: o['minimum-version'], notes: o.notes,
    });
    process.stdout.write(`${JSON.stringify(release)}\n`);
    return undefined;
  }
  throw new UsageError(`unknown command ${command}`);
}

main(process.argv.slice(2)).catch((err) => {
  if (err instanceof UsageError) {
    process.stderr.write(`refserver: ${err.message}\n${USAGE}\n`);
    process.exit(2);
  }
  process.stderr.write(`refserver: ${err.message}\n`);
  process.exit(1);
});
