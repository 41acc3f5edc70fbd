'use strict';
// Content-defined chunking (FastCDC with normalised chunking): cuts a byte stream into
// chunks of 256 KiB to 4 MiB, about 1 MiB on average, at positions chosen by the content,
// so an edit moves only the chunks around it.

const crypto = require('crypto');
const fs = require('fs');

const MIN_SIZE = 262144;
const AVG_SIZE = 1048576;
const MAX_SIZE = 4194304;

// A 32-bit gear hash shifts one bit per byte, so its top bits see the last 32 bytes.
// Normalised chunking: before the average size a cut needs 22 zero bits (harder), after
// it 18 (easier), which pulls chunk sizes towards the average.
const MASK_BEFORE_AVG = 0xfffffc00 | 0;
const MASK_AFTER_AVG = 0xffffc000 | 0;

// A fixed table, so every run cuts the same content at the same places.
const GEAR = (() => {
  const table = new Int32Array(256);
  for (let block = 0; block < 32; block++) {
    const digest = crypto.createHash('sha256').update(`tovrin-fastcdc-gear-${block}`).digest();
    for (let k = 0; k < 8; k++) table[block * 8 + k] = digest.readInt32LE(k * 4);
  }
  return table;
})();

// Length of the chunk that starts at buf[offset], given `available` bytes from there
// (all that remain of the stream when fewer than MAX_SIZE are available).
function cutPoint(buf, offset, available) {
  if (available <= MIN_SIZE) return available;
  const end = Math.min(available, MAX_SIZE);
  const normal = Math.min(AVG_SIZE, end);
  let fp = 0;
  let i = MIN_SIZE;
  for (; i < normal; i++) {
    fp = ((fp << 1) + GEAR[buf[offset + i]]) | 0;
    if ((fp & MASK_BEFORE_AVG) === 0) return i + 1;
  }
  for (; i < end; i++) {
    fp = ((fp << 1) + GEAR[buf[offset + i]]) | 0;
    if ((fp & MASK_AFTER_AVG) === 0) return i + 1;
  }
  return end;
}

const READ_SIZE = 8 * 1024 * 1024;

// Calls onChunk(bytes, offset) for every chunk of the open file, in order. `bytes` is a
// view into a reused buffer: the callback must be done with it when it returns.
function chunkFile(fd, onChunk) {
  const buf = Buffer.allocUnsafe(MAX_SIZE + READ_SIZE);
  let start = 0;
  let end = 0;
  let eof = false;
  let offset = 0;
  for (;;) {
    if (end - start < MAX_SIZE && !eof) {
      buf.copy(buf, 0, start, end);
      end -= start;
      start = 0;
      while (end < buf.length) {
        const n = fs.readSync(fd, buf, end, buf.length - end, null);
        if (n === 0) {
          eof = true;
          break;
        }
        end += n;
      }
    }
    if (end === start) return;
    const length = cutPoint(buf, start, end - start);
    onChunk(buf.subarray(start, start + length), offset);
    start += length;
    offset += length;
  }
}

// Chunk lengths of an in-memory buffer (used by the tests).
function chunkLengths(buf) {
  const lengths = [];
  for (let start = 0; start < buf.length; ) {
    const n = cutPoint(buf, start, buf.length - start);
    lengths.push(n);
    start += n;
  }
  return lengths;
}

module.exports = { MIN_SIZE, AVG_SIZE, MAX_SIZE, cutPoint, chunkFile, chunkLengths };
