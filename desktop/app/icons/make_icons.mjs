// Draws the launcher's icon as PNG files: a blue (#266BD9) rounded square, edges anti-aliased
// into transparency, with a yellow (#FFCC33) triangle pointing right, left of centre.
//   node make_icons.mjs OUTPUT_FOLDER      (writes 32x32.png, 128x128.png, 256x256.png)
import { writeFileSync, mkdirSync } from "node:fs";
import { join } from "node:path";
import { pathToFileURL } from "node:url";
import { deflateSync } from "node:zlib";

const blue = [0x26, 0x6b, 0xd9];
const yellow = [0xff, 0xcc, 0x33];
const triangle = [
  [0.3, 0.27],
  [0.3, 0.73],
  [0.68, 0.5],
];

function insideRoundedSquare(x, y) {
  const r = 0.2;
  const cx = Math.min(Math.max(x, r), 1 - r);
  const cy = Math.min(Math.max(y, r), 1 - r);
  return (x - cx) ** 2 + (y - cy) ** 2 <= r * r;
}

function insideTriangle(x, y) {
  const sign = (a, b) => (x - b[0]) * (a[1] - b[1]) - (a[0] - b[0]) * (y - b[1]);
  const d1 = sign(triangle[0], triangle[1]);
  const d2 = sign(triangle[1], triangle[2]);
  const d3 = sign(triangle[2], triangle[0]);
  return !((d1 < 0 || d2 < 0 || d3 < 0) && (d1 > 0 || d2 > 0 || d3 > 0));
}

// RGBA pixels, 4x4 samples per pixel.
export function pixels(size) {
  const out = Buffer.alloc(size * size * 4);
  const n = 4;
  for (let py = 0; py < size; py++) {
    for (let px = 0; px < size; px++) {
      let cover = 0;
      let tri = 0;
      for (let sy = 0; sy < n; sy++) {
        for (let sx = 0; sx < n; sx++) {
          const x = (px + (sx + 0.5) / n) / size;
          const y = (py + (sy + 0.5) / n) / size;
          if (insideRoundedSquare(x, y)) {
            cover++;
            if (insideTriangle(x, y)) tri++;
          }
        }
      }
      const o = (py * size + px) * 4;
      const t = cover ? tri / cover : 0;
      for (let c = 0; c < 3; c++) out[o + c] = Math.round(blue[c] * (1 - t) + yellow[c] * t);
      out[o + 3] = Math.round((255 * cover) / (n * n));
    }
  }
  return out;
}

const crcTable = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(buffer) {
  let c = 0xffffffff;
  for (const b of buffer) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}
function chunk(type, data) {
  const length = Buffer.alloc(4);
  length.writeUInt32BE(data.length);
  const body = Buffer.concat([Buffer.from(type, "ascii"), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(body));
  return Buffer.concat([length, body, crc]);
}

export function png(size) {
  const rgba = pixels(size);
  const rows = Buffer.alloc(size * (size * 4 + 1));
  for (let y = 0; y < size; y++) {
    rows[y * (size * 4 + 1)] = 0;
    rgba.copy(rows, y * (size * 4 + 1) + 1, y * size * 4, (y + 1) * size * 4);
  }
  const header = Buffer.alloc(13);
  header.writeUInt32BE(size, 0);
  header.writeUInt32BE(size, 4);
  header.set([8, 6, 0, 0, 0], 8);
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk("IHDR", header),
    chunk("IDAT", deflateSync(rows, { level: 9 })),
    chunk("IEND", Buffer.alloc(0)),
  ]);
}

// Run as a program (not imported): write the three files.
const output = process.argv[2];
if (output && import.meta.url === pathToFileURL(process.argv[1]).href) {
  mkdirSync(output, { recursive: true });
  for (const size of [32, 128, 256]) writeFileSync(join(output, `${size}x${size}.png`), png(size));
}
