'use strict';
// The chunker's cut points: sizes within the bounds, content-defined boundaries that
// survive an insertion, and the same cuts whether the data comes from memory or a file.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
const fastcdc = require('../lib/fastcdc');
const { tempDir, pseudoRandom } = require('../testkit/helpers');

const { MIN_SIZE, AVG_SIZE, MAX_SIZE } = fastcdc;

test('every chunk but the last lies within min and max, the average near the target', () => {
  const data = pseudoRandom('sizes', 48 * 1024 * 1024);
  const lengths = fastcdc.chunkLengths(data);
  assert.equal(lengths.reduce((a, b) => a + b, 0), data.length);
  for (const n of lengths.slice(0, -1)) {
    assert.ok(n >= MIN_SIZE && n <= MAX_SIZE, `chunk of ${n} bytes`);
  }
  assert.ok(lengths.at(-1) >= 1 && lengths.at(-1) <= MAX_SIZE);
  const average = data.length / lengths.length;
  assert.ok(average > AVG_SIZE / 2 && average < AVG_SIZE * 2, `average ${average}`);
});

test('data without structure is cut at the maximum, and short data is one chunk', () => {
  assert.deepEqual(fastcdc.chunkLengths(Buffer.alloc(9 * 1024 * 1024)), [MAX_SIZE, MAX_SIZE, 1024 * 1024]);
  assert.deepEqual(fastcdc.chunkLengths(Buffer.alloc(MIN_SIZE)), [MIN_SIZE]);
  assert.deepEqual(fastcdc.chunkLengths(Buffer.alloc(0)), []);
});

test('an insertion near the start leaves the later chunks unchanged', () => {
  const data = pseudoRandom('shift', 16 * 1024 * 1024);
  const edited = Buffer.concat([data.subarray(0, 1000), Buffer.from('inserted bytes'), data.subarray(1000)]);
  const cuts = (lengths) => {
    let at = 0;
    return lengths.map((n) => (at += n));
  };
  const before = cuts(fastcdc.chunkLengths(data));
  const after = new Set(cuts(fastcdc.chunkLengths(edited)).map((end) => end - 14));
  const kept = before.filter((end) => after.has(end));
  assert.ok(kept.length >= before.length - 2, `${kept.length} of ${before.length} cut points kept`);
});

test('chunking a file gives the same chunks as chunking its bytes in memory', (t) => {
  const data = pseudoRandom('file', 20 * 1024 * 1024 + 12345);
  const file = path.join(tempDir(t), 'data.bin');
  fs.writeFileSync(file, data);
  const fd = fs.openSync(file, 'r');
  const seen = [];
  try {
    fastcdc.chunkFile(fd, (bytes, offset) => {
      assert.ok(bytes.equals(data.subarray(offset, offset + bytes.length)));
      seen.push(bytes.length);
    });
  } finally {
    fs.closeSync(fd);
  }
  assert.deepEqual(seen, fastcdc.chunkLengths(data));
});
