import { describe, expect, it } from 'vitest';
import {
  applyProgress,
  contentBox,
  cropCanvasToContent,
  isContentPixel,
  KATEX_OPTIONS,
} from '../src/formula-renderer/render.js';

// A width × height transparent RGBA picture with the given pixels set.
function picture(width, height, pixels = []) {
  const data = new Uint8ClampedArray(width * height * 4);
  for (const [x, y, rgba] of pixels) data.set(rgba, (y * width + x) * 4);
  return data;
}
const BLACK = [0, 0, 0, 255];

describe('content pixels', () => {
  it.each([
    ['opaque black', [0, 0, 0, 255], true],
    ['alpha 3', [0, 0, 0, 3], true],
    ['alpha 2', [0, 0, 0, 2], false],
    ['alpha 1', [0, 0, 0, 1], false],
    ['alpha 0', [0, 0, 0, 0], false],
    ['white 250', [250, 250, 250, 255], false],
    ['one channel below 250', [250, 249, 250, 255], true],
    ['error red', [204, 0, 0, 255], true],
  ])('%s', (_name, rgba, expected) => {
    expect(isContentPixel(...rgba)).toBe(expected);
  });
});

describe('contentBox', () => {
  it('widens the content by one CSS pixel at scale 3', () => {
    const data = picture(20, 20, [
      [8, 9, BLACK],
      [11, 12, BLACK],
    ]);
    expect(contentBox(data, 20, 20, 3)).toEqual({ left: 5, top: 6, width: 10, height: 10 });
  });

  it('clamps the margin at the edges', () => {
    const data = picture(10, 6, [
      [0, 0, BLACK],
      [9, 5, BLACK],
    ]);
    expect(contentBox(data, 10, 6, 3)).toEqual({ left: 0, top: 0, width: 10, height: 6 });
    expect(contentBox(picture(10, 6, [[1, 4, BLACK]]), 10, 6, 3)).toEqual({
      left: 0,
      top: 1,
      width: 5,
      height: 5,
    });
  });

  it('finds nothing in a transparent or near-white picture', () => {
    const faint = picture(8, 8, [
      [2, 2, [0, 0, 0, 2]],
      [5, 5, [255, 255, 255, 255]],
      [6, 6, [251, 250, 252, 255]],
    ]);
    expect(contentBox(faint, 8, 8, 3)).toBeNull();
  });

  it('uses a whole-pixel margin for fractional scales', () => {
    expect(contentBox(picture(10, 10, [[5, 5, BLACK]]), 10, 10, 1.5)).toEqual({
      left: 3,
      top: 3,
      width: 5,
      height: 5,
    });
  });
});

// Just enough of a canvas for the crop: pixel reads and writes on an RGBA array.
class FakeCanvas {
  constructor(width, height, data = picture(width, height)) {
    this.width = width;
    this.height = height;
    this.data = data;
    this.ownerDocument = { createElement: () => new FakeCanvas(0, 0) };
  }
  getContext() {
    return {
      getImageData: (x, y, w, h) => {
        const out = new Uint8ClampedArray(w * h * 4);
        for (let row = 0; row < h; row += 1) {
          const from = ((y + row) * this.width + x) * 4;
          out.set(this.data.subarray(from, from + w * 4), row * w * 4);
        }
        return { data: out, width: w, height: h };
      },
      putImageData: (image) => {
        this.data = image.data;
      },
    };
  }
}

describe('cropCanvasToContent', () => {
  it('copies the content with its margin pixel for pixel', () => {
    const red = [204, 0, 0, 255];
    const canvas = new FakeCanvas(30, 12, picture(30, 12, [[10, 6, red]]));
    const cropped = cropCanvasToContent(canvas, 3);
    expect([cropped.width, cropped.height]).toEqual([7, 7]);
    expect(Array.from(cropped.data.subarray((3 * 7 + 3) * 4, (3 * 7 + 3) * 4 + 4))).toEqual(red);
    expect(cropped.data.filter((v) => v !== 0).length).toBe(2); // only that one pixel
  });

  it('returns the capture unchanged when nothing is drawn', () => {
    // An empty formula: only the 24 px padding on every side, at scale 3.
    const canvas = new FakeCanvas(144, 144);
    expect(cropCanvasToContent(canvas, 3)).toBe(canvas);
  });
});

describe('progress', () => {
  const start = { total: 0, current: 0 };
  it.each([
    ['start of twelve', { state: 'start', current: 0, total: 12 }, 'Rendering formula 0/12'],
    ['an update', { state: 'update', current: 3, total: 12 }, 'Rendering formula 3/12'],
    ['total 0', { state: 'start', current: 0, total: 0 }, 'Rendering formulas…'],
    ['no payload', undefined, 'Rendering formulas…'],
    ['done', { state: 'done', current: 2, total: 2 }, 'Rendering completed. Window will close.'],
    ['done with an error', { state: 'done', error: 'x' }, 'Rendering completed. Window will close.'],
    ['failed', { state: 'failed', error: 'Formula renderer initialization timeout' },
      'Failed: Formula renderer initialization timeout'],
    ['failed without error', { state: 'failed' }, 'Failed: Unknown error'],
    ['failed with empty error', { state: 'failed', error: '' }, 'Failed: Unknown error'],
  ])('%s', (_name, payload, text) => {
    expect(applyProgress(start, payload).text).toBe(text);
  });

  it('closes the window after done and failed only', () => {
    expect(['start', 'update', 'done', 'failed'].map((state) => applyProgress(start, { state }).close))
      .toEqual([false, false, true, true]);
  });

  it('keeps the previous counts for values that are not numbers', () => {
    const counts = applyProgress(start, { state: 'update', current: 4, total: 9 });
    const next = applyProgress(counts, { state: 'update', current: '5', total: null });
    expect(next).toMatchObject({ current: 4, total: 9, text: 'Rendering formula 4/9' });
  });
});

it('typesets untrusted LaTeX with trust off and bounded sizes and expansions', () => {
  expect(KATEX_OPTIONS).toMatchObject({ trust: false, throwOnError: false, strict: false });
  expect(KATEX_OPTIONS.maxSize).toBeLessThanOrEqual(50);
  expect(KATEX_OPTIONS.maxExpand).toBeLessThanOrEqual(1000);
});
