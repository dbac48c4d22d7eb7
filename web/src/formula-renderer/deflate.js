// A zlib stream (RFC 1950 around RFC 1951) of a byte array, made synchronously on buffers that
// are kept from one call to the next. The page's own compression stream costs more than the
// compression itself for a picture of a few tens of kilobytes: each call sets up a new
// compressor of a quarter of a megabyte, whose pages the engine maps and hands back every time,
// and its reads go through promises.
//
// LZ77 over a 32 KiB window with hash chains, then dynamic Huffman codes per block (or the fixed
// ones where they come out shorter). A formula's rows are long runs of the ground with glyph
// edges between them: the runs become matches of the longest length and the edges literals and
// short matches against the row above.

const WINDOW = 32768;
const WINDOW_MASK = WINDOW - 1;
const HASH_BITS = 15;
const MIN_MATCH = 3;
const MAX_MATCH = 258;
// How many earlier places with the same three bytes are tried, and the match length after which
// no longer one is looked for.
const MAX_CHAIN = 48;
const GOOD_ENOUGH = 64;
// Along the rows of a picture: how many earlier places are tried for a repeat that is neither the
// run before nor the row above, and the shortest such repeat taken.
const ROW_CHAIN = 8;
const ROW_REPEAT = 12;
// Symbols of one block: the codes adapt to each part of a large picture, and the buffers stay
// small.
const BLOCK_SYMBOLS = 16384;

const LENGTH_BASE = [
  3, 4, 5, 6, 7, 8, 9, 10, 11, 13, 15, 17, 19, 23, 27, 31, 35, 43, 51, 59, 67, 83, 99, 115, 131,
  163, 195, 227, 258,
];
const LENGTH_EXTRA = [
  0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0,
];
const DIST_BASE = [
  1, 2, 3, 4, 5, 7, 9, 13, 17, 25, 33, 49, 65, 97, 129, 193, 257, 385, 513, 769, 1025, 1537, 2049,
  3073, 4097, 6145, 8193, 12289, 16385, 24577,
];
const DIST_EXTRA = [
  0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13,
];
// The order in which the code lengths of the code-length alphabet are sent.
const CL_ORDER = [16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15];

// Length code (0-based, add 257) of every match length, and distance code of every distance.
const LENGTH_CODE = new Uint8Array(MAX_MATCH + 1);
for (let code = 0; code < 29; code += 1) {
  const end = code === 28 ? MAX_MATCH + 1 : LENGTH_BASE[code + 1];
  for (let len = LENGTH_BASE[code]; len < end; len += 1) LENGTH_CODE[len] = code;
}
LENGTH_CODE[MAX_MATCH] = 28;
function distCode(dist) {
  let code = 0;
  while (code < 29 && DIST_BASE[code + 1] <= dist) code += 1;
  return code;
}
const DIST_CODE_LOW = new Uint8Array(257); // distances 1..256
for (let d = 1; d <= 256; d += 1) DIST_CODE_LOW[d] = distCode(d);
const DIST_CODE_HIGH = new Uint8Array(256); // (distance - 1) >> 7, for distances above 256
for (let i = 2; i < 256; i += 1) DIST_CODE_HIGH[i] = distCode((i << 7) + 1);
const codeOfDistance = (dist) =>
  dist <= 256 ? DIST_CODE_LOW[dist] : DIST_CODE_HIGH[(dist - 1) >> 7];

const FIXED_LIT = new Uint8Array(288).map((_, i) => (i < 144 ? 8 : i < 256 ? 9 : i < 280 ? 7 : 8));
const FIXED_DIST = new Uint8Array(30).fill(5);

// Code lengths of at most `limit` bits for the given frequencies, a complete code over at least
// two symbols (the decoder refuses an incomplete one): unused symbols get 0.
export function codeLengths(freqs, limit, out) {
  const n = freqs.length;
  out.fill(0);
  // The used symbols by frequency, as frequency * 512 + symbol: a typed array sorts itself
  // natively, without calling back into script for every comparison.
  const keys = new Float64Array(Math.max(n, 2));
  let m = 0;
  for (let i = 0; i < n; i += 1) if (freqs[i] > 0) keys[m++] = freqs[i] * 512 + i;
  // A code needs two symbols; a spare one costs a bit where the alphabet has a single symbol.
  for (let i = 0; m < 2; i += 1) if (freqs[i] === 0) keys[m++] = i;
  keys.subarray(0, m).sort();
  const used = new Int32Array(m);
  const weight = new Float64Array(2 * m);
  const parent = new Int32Array(2 * m);
  for (let i = 0; i < m; i += 1) {
    used[i] = keys[i] % 512;
    weight[i] = Math.floor(keys[i] / 512);
  }
  // Huffman's construction on the sorted leaves with a second queue of merged nodes.
  let leaf = 0;
  let node = m;
  let next = m;
  const take = () => {
    if (leaf < m && (node >= next || weight[leaf] <= weight[node])) return leaf++;
    return node++;
  };
  for (; next < 2 * m - 1; next += 1) {
    const a = take();
    const b = take();
    weight[next] = weight[a] + weight[b];
    parent[a] = next;
    parent[b] = next;
  }
  const depth = new Int32Array(2 * m);
  for (let i = 2 * m - 3; i >= 0; i -= 1) depth[i] = depth[parent[i]] + 1;
  // Past the limit the deepest leaves are cut to it, which overfills the code (Kraft's sum, in
  // units of 2^-limit, above 2^limit): the least frequent shorter codes are lengthened until it
  // fits, and then the most frequent ones shortened as far as the room left allows, which fills
  // it exactly since every length's share is a multiple of the longest one's.
  const full = 1 << limit;
  let kraft = 0;
  for (let i = 0; i < m; i += 1) {
    const len = Math.min(depth[i], limit);
    out[used[i]] = len;
    kraft += 1 << (limit - len);
  }
  for (let i = 0; kraft > full && i < m; i += 1) {
    const symbol = used[i];
    while (kraft > full && out[symbol] < limit) {
      out[symbol] += 1;
      kraft -= 1 << (limit - out[symbol]);
    }
  }
  for (let i = m - 1; kraft < full && i >= 0; i -= 1) {
    const symbol = used[i];
    while (out[symbol] > 1 && kraft + (1 << (limit - out[symbol])) <= full) {
      kraft += 1 << (limit - out[symbol]);
      out[symbol] -= 1;
    }
  }
  return out;
}

// Canonical codes of the lengths, bit-reversed since the stream sends them from their first bit.
function canonicalCodes(lengths, out) {
  const count = new Uint16Array(16);
  for (let i = 0; i < lengths.length; i += 1) count[lengths[i]] += 1;
  count[0] = 0;
  const nextCode = new Uint16Array(16);
  for (let bits = 1, code = 0; bits < 16; bits += 1) {
    code = (code + count[bits - 1]) << 1;
    nextCode[bits] = code;
  }
  for (let i = 0; i < lengths.length; i += 1) {
    const len = lengths[i];
    if (len === 0) continue;
    let code = nextCode[len]++;
    let reversed = 0;
    for (let b = 0; b < len; b += 1, code >>= 1) reversed = (reversed << 1) | (code & 1);
    out[i] = reversed;
  }
  return out;
}

class BitWriter {
  constructor() {
    this.bytes = new Uint8Array(1 << 16);
    this.at = 0;
    this.bits = 0;
    this.count = 0;
  }
  reset() {
    this.at = 0;
    this.bits = 0;
    this.count = 0;
  }
  ensure(more) {
    if (this.at + more <= this.bytes.length) return;
    let size = this.bytes.length * 2;
    while (size < this.at + more) size *= 2;
    const grown = new Uint8Array(size);
    grown.set(this.bytes.subarray(0, this.at));
    this.bytes = grown;
  }
  // At most 16 bits at once.
  put(value, length) {
    this.bits |= value << this.count;
    this.count += length;
    while (this.count >= 8) {
      this.bytes[this.at++] = this.bits & 0xff;
      this.bits >>>= 8;
      this.count -= 8;
    }
  }
  align() {
    if (this.count > 0) this.bytes[this.at++] = this.bits & 0xff;
    this.bits = 0;
    this.count = 0;
  }
  byte(value) {
    this.bytes[this.at++] = value;
  }
}

// Buffers of the compressor, made on first use and kept.
let state = null;
function buffers() {
  if (state) return state;
  state = {
    head: new Int32Array(1 << HASH_BITS),
    prev: new Int32Array(WINDOW),
    // Per symbol: a literal byte (below 256) or a match length (256 + length), and its distance.
    symbols: new Uint16Array(BLOCK_SYMBOLS),
    dists: new Uint16Array(BLOCK_SYMBOLS),
    litFreq: new Uint32Array(286),
    distFreq: new Uint32Array(30),
    litLen: new Uint8Array(286),
    distLen: new Uint8Array(30),
    litCode: new Uint16Array(286),
    distCode: new Uint16Array(30),
    clFreq: new Uint32Array(19),
    clLen: new Uint8Array(19),
    clCode: new Uint16Array(19),
    runs: new Uint16Array(286 + 30),
    writer: new BitWriter(),
  };
  return state;
}

const hashAt = (src, i) =>
  Math.imul((src[i] << 16) | (src[i + 1] << 8) | src[i + 2], 0x9e3779b1) >>> (32 - HASH_BITS);

function adler32(src) {
  let a = 1;
  let b = 0;
  for (let i = 0; i < src.length; ) {
    const end = Math.min(src.length, i + 5552); // no overflow before the next reduction
    for (; i < end; i += 1) {
      a += src[i];
      b += a;
    }
    a %= 65521;
    b %= 65521;
  }
  return ((b << 16) | a) >>> 0;
}

// The code lengths of both alphabets, run-length coded with the symbols 16 to 18, into
// `s.runs` as (symbol | extra << 5); returns how many.
function encodeLengths(s, hlit, hdist) {
  const { litLen, distLen, runs } = s;
  const total = hlit + hdist;
  const lengthAt = (i) => (i < hlit ? litLen[i] : distLen[i - hlit]);
  let count = 0;
  for (let i = 0; i < total; ) {
    const len = lengthAt(i);
    let run = 1;
    while (i + run < total && lengthAt(i + run) === len) run += 1;
    i += run;
    if (len === 0) {
      while (run >= 11) {
        const take = Math.min(run, 138);
        runs[count++] = 18 | ((take - 11) << 5);
        run -= take;
      }
      if (run >= 3) {
        runs[count++] = 17 | ((run - 3) << 5);
        run = 0;
      }
    } else {
      runs[count++] = len;
      run -= 1;
      while (run >= 3) {
        const take = Math.min(run, 6);
        runs[count++] = 16 | ((take - 3) << 5);
        run -= take;
      }
    }
    for (; run > 0; run -= 1) runs[count++] = len;
  }
  return count;
}

function writeSymbols(s, count, w, litLen, litCode, distLen, distCode) {
  const { symbols, dists } = s;
  for (let i = 0; i < count; i += 1) {
    const sym = symbols[i];
    w.ensure(8);
    if (sym < 256) {
      w.put(litCode[sym], litLen[sym]);
      continue;
    }
    const len = sym - 256;
    const lc = LENGTH_CODE[len];
    w.put(litCode[257 + lc], litLen[257 + lc]);
    if (LENGTH_EXTRA[lc] > 0) w.put(len - LENGTH_BASE[lc], LENGTH_EXTRA[lc]);
    const dist = dists[i];
    const dc = codeOfDistance(dist);
    w.put(distCode[dc], distLen[dc]);
    if (DIST_EXTRA[dc] > 0) w.put(dist - DIST_BASE[dc], DIST_EXTRA[dc]);
  }
  w.ensure(4);
  w.put(litCode[256], litLen[256]);
}

const fixedCodes = {
  lit: canonicalCodes(FIXED_LIT, new Uint16Array(288)),
  dist: canonicalCodes(FIXED_DIST, new Uint16Array(30)),
};

// One block of the symbols gathered, with whichever codes make it shorter.
function flushBlock(s, count, last) {
  const w = s.writer;
  s.litFreq[256] = 1;
  codeLengths(s.litFreq, 15, s.litLen);
  codeLengths(s.distFreq, 15, s.distLen);
  let hlit = 286;
  while (hlit > 257 && s.litLen[hlit - 1] === 0) hlit -= 1;
  let hdist = 30;
  while (hdist > 1 && s.distLen[hdist - 1] === 0) hdist -= 1;
  const { runs } = s;
  const runCount = encodeLengths(s, hlit, hdist);
  s.clFreq.fill(0);
  for (let i = 0; i < runCount; i += 1) s.clFreq[runs[i] & 31] += 1;
  codeLengths(s.clFreq, 7, s.clLen);
  let hclen = 19;
  while (hclen > 4 && s.clLen[CL_ORDER[hclen - 1]] === 0) hclen -= 1;

  // Sizes in bits of the block's data under both codes; the extra bits are the same in both.
  let dynamicBits = 14 + 3 * hclen;
  for (let i = 0; i < runCount; i += 1) {
    const sym = runs[i] & 31;
    dynamicBits += s.clLen[sym] + (sym === 16 ? 2 : sym === 17 ? 3 : sym === 18 ? 7 : 0);
  }
  let fixedBits = 0;
  for (let i = 0; i < 286; i += 1) {
    dynamicBits += s.litFreq[i] * s.litLen[i];
    fixedBits += s.litFreq[i] * FIXED_LIT[i];
  }
  for (let i = 0; i < 30; i += 1) {
    dynamicBits += s.distFreq[i] * s.distLen[i];
    fixedBits += s.distFreq[i] * FIXED_DIST[i];
  }

  w.ensure(64 + runCount * 2);
  if (fixedBits <= dynamicBits) {
    w.put(last ? 1 : 0, 1);
    w.put(1, 2);
    writeSymbols(s, count, w, FIXED_LIT, fixedCodes.lit, FIXED_DIST, fixedCodes.dist);
  } else {
    canonicalCodes(s.litLen, s.litCode);
    canonicalCodes(s.distLen, s.distCode);
    canonicalCodes(s.clLen, s.clCode);
    w.put(last ? 1 : 0, 1);
    w.put(2, 2);
    w.put(hlit - 257, 5);
    w.put(hdist - 1, 5);
    w.put(hclen - 4, 4);
    for (let i = 0; i < hclen; i += 1) w.put(s.clLen[CL_ORDER[i]], 3);
    for (let i = 0; i < runCount; i += 1) {
      const r = runs[i];
      const sym = r & 31;
      w.put(s.clCode[sym], s.clLen[sym]);
      if (sym === 16) w.put(r >> 5, 2);
      else if (sym === 17) w.put(r >> 5, 3);
      else if (sym === 18) w.put(r >> 5, 7);
    }
    writeSymbols(s, count, w, s.litLen, s.litCode, s.distLen, s.distCode);
  }
  s.litFreq.fill(0);
  s.distFreq.fill(0);
}

// The zlib stream of `src` (a Uint8Array), as a new Uint8Array. Given the length of a picture's
// rows (`rowLength`), matches are looked for first in the run that ends at the byte before and in
// the row above, where nearly all of a formula's repeats are (the ground, a glyph's edges one row
// further down), and the hash chains only where neither matches: on the mixed formulas the
// streams come out a few per cent shorter than through the hash chains alone, in two thirds of
// the time. Other input, and rows longer than the window, go through the hash chains alone.
export function deflate(src, rowLength = 0) {
  const s = buffers();
  const { head, prev, symbols, dists, litFreq, distFreq } = s;
  const w = s.writer;
  const n = src.length;
  const up = rowLength > 0 && rowLength <= WINDOW ? rowLength : 0;
  head.fill(-1);
  litFreq.fill(0);
  distFreq.fill(0);
  w.reset();
  w.ensure(2);
  w.byte(0x78); // deflate, 32 KiB window
  w.byte(0x9c); // default level; the check bits make the pair a multiple of 31

  const insert = (i) => {
    const h = hashAt(src, i);
    prev[i & WINDOW_MASK] = head[h];
    head[h] = i;
  };
  let count = 0;
  let pos = 0;
  while (pos < n) {
    let best = 0;
    let bestDist = 0;
    if (pos + MIN_MATCH <= n && up > 0) {
      const max = Math.min(MAX_MATCH, n - pos);
      if (pos > 0 && src[pos] === src[pos - 1]) {
        const value = src[pos];
        let run = 1;
        while (run < max && src[pos + run] === value) run += 1;
        best = run;
        bestDist = 1;
      }
      // Only a row above that goes on past the run can beat it.
      const from = pos - up;
      if (best < max && from >= 0 && (best === 0 || src[from + best] === src[pos + best])) {
        let len = 0;
        while (len < max && src[from + len] === src[pos + len]) len += 1;
        if (len > best) {
          best = len;
          bestDist = up;
        }
      }
      // Where neither matches, the same glyph drawn again further along the row (a matrix of
      // zeros, say) may: the places looked up so are the only ones kept in the hash chains,
      // and only a long repeat is taken, since a short one would cut the runs after it short.
      if (best < MIN_MATCH) {
        const h = hashAt(src, pos);
        let candidate = head[h];
        const oldest = pos - WINDOW;
        for (let chain = ROW_CHAIN; candidate > oldest && candidate >= 0 && chain > 0; chain -= 1) {
          let len = 0;
          while (len < max && src[candidate + len] === src[pos + len]) len += 1;
          if (len > best && len >= ROW_REPEAT) {
            best = len;
            bestDist = pos - candidate;
            if (len >= GOOD_ENOUGH || len === max) break;
          }
          const older = prev[candidate & WINDOW_MASK];
          if (older >= candidate) break;
          candidate = older;
        }
        prev[pos & WINDOW_MASK] = head[h];
        head[h] = pos;
      }
    } else if (pos + MIN_MATCH <= n) {
      const max = Math.min(MAX_MATCH, n - pos);
      const h = hashAt(src, pos);
      // Runs of the ground are most of a picture: a long one goes on at distance 1, and no
      // earlier place can do better.
      if (pos > 0 && src[pos] === src[pos - 1]) {
        const value = src[pos];
        let run = 1;
        while (run < max && src[pos + run] === value) run += 1;
        if (run >= GOOD_ENOUGH || run === max) {
          best = run;
          bestDist = 1;
        }
      }
      let candidate = best > 0 ? -1 : head[h];
      const oldest = pos - WINDOW;
      for (let chain = MAX_CHAIN; candidate > oldest && candidate >= 0 && chain > 0; chain -= 1) {
        // Only a candidate that goes on past the best length so far can beat it.
        if (src[candidate + best] === src[pos + best] || best === 0) {
          let len = 0;
          while (len < max && src[candidate + len] === src[pos + len]) len += 1;
          if (len > best) {
            best = len;
            bestDist = pos - candidate;
            if (len >= GOOD_ENOUGH || len === max) break;
          }
        }
        const older = prev[candidate & WINDOW_MASK];
        if (older >= candidate) break;
        candidate = older;
      }
      prev[pos & WINDOW_MASK] = head[h];
      head[h] = pos;
    }
    if (best >= MIN_MATCH) {
      symbols[count] = 256 + best;
      dists[count] = bestDist;
      litFreq[257 + LENGTH_CODE[best]] += 1;
      distFreq[codeOfDistance(bestDist)] += 1;
      // The places inside a long match are only more of the same for later matches: its last
      // few are enough for what follows it.
      if (up === 0) {
        const end = Math.min(pos + best, n - MIN_MATCH + 1);
        const from = best >= GOOD_ENOUGH ? Math.max(pos + 1, end - MIN_MATCH) : pos + 1;
        for (let i = from; i < end; i += 1) insert(i);
      }
      pos += best;
    } else {
      symbols[count] = src[pos];
      litFreq[src[pos]] += 1;
      pos += 1;
    }
    count += 1;
    if (count === BLOCK_SYMBOLS && pos < n) {
      flushBlock(s, count, false);
      count = 0;
    }
  }
  flushBlock(s, count, true);
  w.align();
  w.ensure(4);
  const check = adler32(src);
  w.byte(check >>> 24);
  w.byte((check >>> 16) & 0xff);
  w.byte((check >>> 8) & 0xff);
  w.byte(check & 0xff);
  return w.bytes.slice(0, w.at);
}
