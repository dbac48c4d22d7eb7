import { deflate } from './deflate.js';

// PNG files straight from pixels the page has already read back. Going through a canvas and
// toDataURL would read the same pixels a second time and run the engine's encoder, which tries
// every row filter: on formulas (glyphs on a transparent ground) unfiltered rows compress about
// a third smaller, and copying rows costs next to nothing. A formula is set in one or two
// colours, whose edges blend into the ground in a couple of hundred shades at most: written
// with a palette, a pixel takes one byte instead of four, which halves the file again and
// leaves the compressor a quarter of the work.

const SIGNATURE = [137, 80, 78, 71, 13, 10, 26, 10];

const CRC_TABLE = (() => {
  const table = new Uint32Array(256);
  for (let n = 0; n < 256; n += 1) {
    let c = n;
    for (let k = 0; k < 8; k += 1) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    table[n] = c >>> 0;
  }
  return table;
})();

function crc32(bytes, start, end) {
  let c = 0xffffffff;
  for (let i = start; i < end; i += 1) c = CRC_TABLE[(c ^ bytes[i]) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function chunk(type, data) {
  const out = new Uint8Array(12 + data.length);
  const view = new DataView(out.buffer);
  view.setUint32(0, data.length);
  for (let i = 0; i < 4; i += 1) out[4 + i] = type.charCodeAt(i);
  out.set(data, 8);
  view.setUint32(8 + data.length, crc32(out, 4, 8 + data.length));
  return out;
}

// One buffer holds every formula's rows, unless a huge one needed more than is worth keeping.
let kept = new Uint8Array(0);
const KEEP_BYTES = 4 * 1024 * 1024;
function rowBuffer(size) {
  if (size > KEEP_BYTES) return new Uint8Array(size);
  if (kept.length < size) kept = new Uint8Array(Math.max(size, 2 * kept.length));
  return kept.subarray(0, size);
}

// The rows of the box as palette indices, each row led by its filter type (0: none), and the
// palette as RGBA values in the order first met; null past 256 colours.
function indexed(data, stride, { left, top, width, height }) {
  // Signed words: the engine keeps them as small integers, where an unsigned word with its top
  // bit set (any opaque pixel) would become a floating-point number.
  const pixels = new Int32Array(data.buffer, data.byteOffset, data.byteLength >> 2);
  const SLOTS = 1024; // open addressing, never more than a quarter full
  const keys = new Int32Array(SLOTS);
  const slots = new Int16Array(SLOTS).fill(-1);
  const palette = new Int32Array(256);
  let colours = 0;
  const rows = rowBuffer(height * (width + 1));
  let last = -1;
  let lastIndex = 0;
  for (let y = 0; y < height; y += 1) {
    rows[y * (width + 1)] = 0; // filter: none
    let at = y * (width + 1) + 1;
    const end = (top + y) * stride + left + width;
    for (let i = (top + y) * stride + left; i < end; i += 1, at += 1) {
      const value = pixels[i];
      if (value !== last) {
        let slot = Math.imul(value, 0x9e3779b1) >>> 22;
        while (slots[slot] >= 0 && keys[slot] !== value) slot = (slot + 1) & (SLOTS - 1);
        if (slots[slot] < 0) {
          if (colours === 256) return null;
          keys[slot] = value;
          slots[slot] = colours;
          palette[colours] = value;
          colours += 1;
        }
        last = value;
        lastIndex = slots[slot];
      }
      rows[at] = lastIndex;
    }
  }
  return { rows, palette: palette.subarray(0, colours) };
}

// The `box` of an RGBA picture `stride` pixels wide (not premultiplied, as getImageData gives
// it) as the bytes of an 8-bit PNG file.
export function encodePng(data, stride, box) {
  const { left, top, width, height } = box;
  const header = new Uint8Array(13);
  const view = new DataView(header.buffer);
  view.setUint32(0, width);
  view.setUint32(4, height);
  const chunks = [];
  const few = indexed(data, stride, box);
  if (few) {
    header.set([8, 3, 0, 0, 0], 8); // 8 bits, palette, deflate, no filter method, no interlace
    const rgb = new Uint8Array(few.palette.length * 3);
    const alpha = new Uint8Array(few.palette.length);
    few.palette.forEach((value, i) => {
      // Little-endian words: red in the low byte.
      rgb[i * 3] = value & 0xff;
      rgb[i * 3 + 1] = (value >>> 8) & 0xff;
      rgb[i * 3 + 2] = (value >>> 16) & 0xff;
      alpha[i] = (value >>> 24) & 0xff;
    });
    chunks.push(chunk('IHDR', header), chunk('PLTE', rgb), chunk('tRNS', alpha));
    chunks.push(chunk('IDAT', deflate(few.rows, width + 1)));
  } else {
    const rowBytes = width * 4;
    const raw = new Uint8Array(height * (rowBytes + 1));
    for (let y = 0; y < height; y += 1) {
      const from = ((top + y) * stride + left) * 4;
      raw.set(data.subarray(from, from + rowBytes), y * (rowBytes + 1) + 1);
    }
    header.set([8, 6, 0, 0, 0], 8); // 8 bits, RGBA
    chunks.push(chunk('IHDR', header), chunk('IDAT', deflate(raw)));
  }
  chunks.push(chunk('IEND', new Uint8Array(0)));
  const out = new Uint8Array(SIGNATURE.length + chunks.reduce((n, c) => n + c.length, 0));
  out.set(SIGNATURE, 0);
  let at = SIGNATURE.length;
  for (const part of chunks) {
    out.set(part, at);
    at += part.length;
  }
  return out;
}

// Base64 written as bytes and read as one string: building it from character codes in pieces
// and handing it to btoa copied it twice more and took the engine several times as long.
const BASE64_CODES = Uint8Array.from(
  'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/',
  (c) => c.charCodeAt(0),
);
const PAD = 61; // '='
const ascii = new TextDecoder();
let base64Bytes = new Uint8Array(0);

export function toBase64(bytes) {
  const n = bytes.length;
  const size = Math.ceil(n / 3) * 4;
  const out =
    size > KEEP_BYTES
      ? new Uint8Array(size)
      : base64Bytes.length >= size
        ? base64Bytes
        : (base64Bytes = new Uint8Array(Math.max(size, 2 * base64Bytes.length)));
  let at = 0;
  let i = 0;
  for (; i + 2 < n; i += 3) {
    const v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out[at++] = BASE64_CODES[v >> 18];
    out[at++] = BASE64_CODES[(v >> 12) & 63];
    out[at++] = BASE64_CODES[(v >> 6) & 63];
    out[at++] = BASE64_CODES[v & 63];
  }
  if (i < n) {
    const two = i + 1 < n;
    const v = (bytes[i] << 16) | (two ? bytes[i + 1] << 8 : 0);
    out[at++] = BASE64_CODES[v >> 18];
    out[at++] = BASE64_CODES[(v >> 12) & 63];
    out[at++] = two ? BASE64_CODES[(v >> 6) & 63] : PAD;
    out[at++] = PAD;
  }
  return ascii.decode(out.subarray(0, at));
}
