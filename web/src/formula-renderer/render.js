import { loadFonts, paintElement } from './paint.js';

// The renderer page's work: typeset a formula, rasterise it, crop it to its own pixels, and
// keep the status line. Everything the shell or the engine provides comes in as an argument.

export const SCALE = 3;
const FONT_SIZE = '22px';

// KaTeX reads LaTeX that came out of a PDF: nothing from it may reach a URL or the DOM
// unchecked, and no macro may expand or size it without bound.
export const KATEX_OPTIONS = Object.freeze({
  throwOnError: false,
  strict: false,
  trust: false,
  maxSize: 50,
  maxExpand: 1000,
});

// Past these a capture would take hundreds of megabytes of canvas.
export const MAX_CANVAS_SIDE = 16384;
export const MAX_CANVAS_PIXELS = 16 * 1024 * 1024;

// Transparent and near-white pixels are background.
export function isContentPixel(r, g, b, a) {
  return a > 2 && (r < 250 || g < 250 || b < 250);
}

// The area to keep of a width × height RGBA picture: the content's bounding box widened by one
// CSS pixel and clamped to the picture; null when there is no content.
export function contentBox(data, width, height, scale) {
  let minX = width;
  let minY = height;
  let maxX = -1;
  let maxY = -1;
  for (let y = 0; y < height; y += 1) {
    let row = y * width * 4;
    for (let x = 0; x < width; x += 1, row += 4) {
      if (!isContentPixel(data[row], data[row + 1], data[row + 2], data[row + 3])) continue;
      if (x < minX) minX = x;
      if (x > maxX) maxX = x;
      if (y < minY) minY = y;
      if (y > maxY) maxY = y;
    }
  }
  if (maxX < 0) return null;
  const margin = Math.ceil(1 * scale);
  const left = Math.max(0, minX - margin);
  const top = Math.max(0, minY - margin);
  const right = Math.min(width - 1, maxX + margin);
  const bottom = Math.min(height - 1, maxY + margin);
  return { left, top, width: right - left + 1, height: bottom - top + 1 };
}

export function cropCanvasToContent(canvas, scale) {
  const { width, height } = canvas;
  if (width === 0 || height === 0) return canvas;
  const context = canvas.getContext('2d');
  const pixels = context.getImageData(0, 0, width, height);
  const box = contentBox(pixels.data, width, height, scale);
  if (!box) return canvas;
  const cropped = canvas.ownerDocument.createElement('canvas');
  cropped.width = box.width;
  cropped.height = box.height;
  const part = context.getImageData(box.left, box.top, box.width, box.height);
  cropped.getContext('2d').putImageData(part, 0, 0);
  return cropped;
}

// Progress counts change only by numbers; the text follows the state.
export function applyProgress(counts, payload) {
  const p = payload && typeof payload === 'object' ? payload : {};
  const total = typeof p.total === 'number' ? p.total : counts.total;
  const current = typeof p.current === 'number' ? p.current : counts.current;
  if (p.state === 'done') {
    return { total, current, text: 'Rendering completed. Window will close.', close: true };
  }
  if (p.state === 'failed') {
    return { total, current, text: `Failed: ${p.error || 'Unknown error'}`, close: true };
  }
  const text = total > 0 ? `Rendering formula ${current}/${total}` : 'Rendering formulas…';
  return { total, current, text, close: false };
}

export function showPreview(doc, preview, katex, latex, isBlock) {
  if (!preview) return;
  preview.replaceChildren();
  const element = doc.createElement('div');
  element.className = 'formula';
  element.style.opacity = '0';
  element.style.transform = 'translateY(6px)';
  try {
    katex.render(latex, element, { ...KATEX_OPTIONS, displayMode: isBlock });
  } catch {
    element.textContent = latex;
  }
  preview.appendChild(element);
  doc.defaultView.requestAnimationFrame(() => {
    element.style.opacity = '1';
    element.style.transform = 'translateY(0)';
  });
}

const nextFrame = (win) => new Promise((resolve) => win.requestAnimationFrame(() => resolve()));

// { success, base64, width, height } or { success: false, error }.
export async function renderFormulaToPng({ doc, katex, html2canvas }, latex, isBlock) {
  const host = doc.getElementById('render-root') || doc.body;
  const container = doc.createElement('div');
  Object.assign(container.style, {
    position: 'absolute',
    left: '0',
    top: '0',
    opacity: '0',
    pointerEvents: 'none',
    overflow: 'hidden',
    fontSize: FONT_SIZE,
  });
  const wrapper = doc.createElement('div');
  wrapper.className = 'formula-render-wrapper';
  Object.assign(wrapper.style, {
    whiteSpace: 'nowrap',
    maxWidth: 'none',
    display: 'inline-block',
    padding: '24px',
    backgroundColor: 'transparent',
  });
  container.appendChild(wrapper);
  host.appendChild(container);
  try {
    katex.render(latex, wrapper, { ...KATEX_OPTIONS, displayMode: isBlock });
    await loadFonts(doc, wrapper);
    await doc.fonts.ready;
    await nextFrame(doc.defaultView);
    const w = Math.ceil(wrapper.offsetWidth * SCALE);
    const h = Math.ceil(wrapper.offsetHeight * SCALE);
    if (w > MAX_CANVAS_SIDE || h > MAX_CANVAS_SIDE || w * h > MAX_CANVAS_PIXELS) {
      throw new Error(`Formula too large to render (${w}x${h} pixels)`);
    }
    // Drawn from the page's own layout where it can be: a general capture copies the whole
    // document for every formula. What the painter does not draw goes to html2canvas's own
    // renderer; its SVG foreign-object mode taints the canvas in WebKit, after which no pixel
    // can be read back.
    const canvas =
      (await paintElement(doc, wrapper, SCALE)) ||
      (await html2canvas(wrapper, {
        backgroundColor: null,
        logging: false,
        useCORS: true,
        allowTaint: false,
        scale: SCALE,
        foreignObjectRendering: false,
      }));
    const cropped = cropCanvasToContent(canvas, SCALE);
    const base64 = cropped.toDataURL('image/png').replace(/^data:image\/png;base64,/, '');
    return { success: true, base64, width: cropped.width, height: cropped.height };
  } catch (error) {
    const message = error && error.message ? error.message : error ? String(error) : '';
    return message ? { success: false, error: message } : { success: false };
  } finally {
    // A failed attempt's container would otherwise stay for the rest of a long batch.
    container.remove();
  }
}
