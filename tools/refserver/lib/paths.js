'use strict';
// The relative-path rules a build manifest's paths must pass on every platform; the
// publisher refuses a folder whose names break them rather than sign a manifest the
// launcher would refuse.

const RESERVED = new Set([
  'CON', 'PRN', 'AUX', 'NUL', 'CONIN$', 'CONOUT$',
  ...[...'0123456789\u00b9\u00b2\u00b3'].map((d) => `COM${d}`),
  ...[...'0123456789\u00b9\u00b2\u00b3'].map((d) => `LPT${d}`),
]);

function isReservedName(segment) {
  const dot = segment.indexOf('.');
  const stem = (dot < 0 ? segment : segment.slice(0, dot)).replace(/ +$/, '');
  if (stem === '') return false;
  return RESERVED.has(stem.replace(/[a-z]/g, (c) => c.toUpperCase()));
}

// Null when the path is acceptable, else the code of the first rule it breaks.
function pathViolation(path) {
  if (path === '') return 'path-empty';
  if (Buffer.byteLength(path, 'utf8') > 4096) return 'path-too-long';
  if (path[0] === '/') return 'path-absolute';
  if (path.includes('\\')) return 'path-backslash';
  if (/[\u0000-\u001f\u007f-\u009f]/.test(path)) return 'path-control-char';
  if (/^[A-Za-z]:/.test(path)) return 'path-drive-letter';
  if (/[<>:"|?*]/.test(path)) return 'path-invalid-char';
  if (path.normalize('NFC') !== path) return 'path-not-nfc';
  for (const segment of path.split('/')) {
    if (segment === '.') return 'path-dot-segment';
    if (segment === '..') return 'path-dotdot';
    if (segment === '') return 'path-empty-segment';
    if (Buffer.byteLength(segment, 'utf8') > 255) return 'path-segment-too-long';
    if (segment.endsWith('.') || segment.endsWith(' ')) return 'path-trailing-dot-space';
    if (isReservedName(segment)) return 'path-reserved-name';
  }
  return null;
}

// Paths that differ only in letter case name the same file on Windows and macOS.
function foldCase(path) {
  return path.toUpperCase();
}

module.exports = { pathViolation, isReservedName, foldCase };
