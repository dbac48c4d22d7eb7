import { inflateSync } from 'node:zlib';
import { describe, expect, it } from 'vitest';
import { codeLengths, deflate } from '../src/formula-renderer/deflate.js';

let seed = 12345;
const random = (n) => {
  seed = (Math.imul(seed, 1103515245) + 12345) >>> 0;
  return (seed >>> 8) % n;
};

// Rows of a palette picture as the PNG writer hands them over: a filter byte, then mostly the
// ground with a few shaded edges, the same shapes recurring a row or a glyph further on.
function formulaRows(width, height) {
  const rows = new Uint8Array(height * (width + 1));
  for (let y = 0; y < height; y += 1) {
    for (let x = 0; x < width; x += 1) {
      const glyph = Math.floor(x / 37) % 3 === 1 && y % 50 > 10;
      rows[y * (width + 1) + 1 + x] = glyph ? 1 + ((x * 7 + (y >> 3)) % 40) : 0;
    }
  }
  return rows;
}

describe('deflate', () => {
  it.each([
    ['nothing', () => new Uint8Array(0)],
    ['one byte', () => Uint8Array.of(7)],
    ['two bytes', () => Uint8Array.of(255, 0)],
    // Past one block of symbols and past the window: runs of the longest match.
    ['a long run', () => new Uint8Array(200000)],
    ['random bytes, several blocks of literals', () =>
      new Uint8Array(70000).map(() => random(256))],
    ['every byte value in turn', () => new Uint8Array(5000).map((_, i) => i & 255)],
    ['a formula picture wider than the window', () => formulaRows(40000, 3)],
    ['a tall formula picture', () => formulaRows(900, 300)],
    ['repeats farther back than the window reaches', () => {
      const part = new Uint8Array(40000).map(() => random(256));
      const out = new Uint8Array(120000);
      out.set(part, 0);
      out.set(part, 40000);
      out.set(part.subarray(0, 1000), 80000);
      return out;
    }],
  ])('%s comes back unchanged', (_name, make) => {
    const input = make();
    const packed = deflate(input);
    expect(Buffer.from(inflateSync(packed)).equals(Buffer.from(input))).toBe(true);
  });

  // Matched against the run before and the row above only.
  it.each([
    ['a formula picture', () => formulaRows(900, 300), 901],
    ['rows of one byte', () => formulaRows(0, 5000), 1],
    ['rows shorter than the longest match', () => formulaRows(40, 400), 41],
    ['random rows, several blocks of literals', () => new Uint8Array(70000).map(() => random(3)), 700],
    ['a row as long as the window', () => formulaRows(32767, 3), 32768],
    ['rows longer than the window, through the hash chains', () => formulaRows(40000, 3), 40001],
    ['a last row cut short', () => formulaRows(300, 80).subarray(0, 300 * 80 - 17), 301],
  ])('%s by its rows comes back unchanged', (_name, make, rowLength) => {
    const input = make();
    const packed = deflate(input, rowLength);
    expect(Buffer.from(inflateSync(packed)).equals(Buffer.from(input))).toBe(true);
  });

  it('keeps its buffers from one call to the next without mixing the inputs up', () => {
    const first = formulaRows(300, 80);
    const second = new Uint8Array(first.length).map(() => random(4));
    for (const [input, rowLength] of [[first], [second, 301], [first], [first, 301], [second]]) {
      const packed = deflate(input, rowLength);
      expect(Buffer.from(inflateSync(packed)).equals(Buffer.from(input))).toBe(true);
    }
  });

  it('packs a formula picture about as tightly as zlib does', async () => {
    const { deflateSync } = await import('node:zlib');
    const rows = formulaRows(1200, 150);
    expect(deflate(rows).length).toBeLessThan(deflateSync(rows).length * 1.25);
    expect(deflate(rows, 1201).length).toBeLessThan(deflateSync(rows).length * 1.25);
  });
});

describe('code lengths', () => {
  it.each([
    // Fibonacci frequencies make Huffman's code as deep as there are symbols.
    ['past the length limit', Array.from({ length: 30 }, (_, i) => Math.round(1.618 ** i)), 15],
    ['past the code-length limit', Array.from({ length: 19 }, (_, i) => 2 ** i), 7],
    ['a single symbol', [0, 0, 9, 0], 15],
    ['none used', [0, 0, 0], 7],
  ])('%s: a complete code within the limit', (_name, freqs, limit) => {
    const lengths = codeLengths(Uint32Array.from(freqs), limit, new Uint8Array(freqs.length));
    expect(Math.max(...lengths)).toBeLessThanOrEqual(limit);
    freqs.forEach((f, i) => f > 0 && expect(lengths[i]).toBeGreaterThan(0));
    const kraft = Array.from(lengths).reduce((sum, len) => sum + (len ? 2 ** -len : 0), 0);
    expect(kraft).toBe(1);
  });
});
