// Draws a typeset formula onto a canvas straight from the laid-out page, in place of a
// general-purpose page capture. KaTeX's markup uses only a few means of drawing: text in its
// fonts, solid borders (fraction bars, rules, boxes), background colours, inline SVG (roots,
// stretchy arrows and braces) and clipping. Those are drawn here from the live layout, with no
// copy of the document. Anything else in the subtree makes planPaint answer null, and the
// caller captures the formula the general way instead.

const SVG_NS = 'http://www.w3.org/2000/svg';

// SVG properties KaTeX's stylesheet sets; an SVG drawn as an image no longer sees the page's
// stylesheets, so each element carries its own computed values.
const SVG_PROPERTIES = [
  'fill',
  'fill-opacity',
  'fill-rule',
  'stroke',
  'stroke-width',
  'stroke-opacity',
  'stroke-linecap',
  'stroke-linejoin',
  'stroke-miterlimit',
  'stroke-dasharray',
  'stroke-dashoffset',
];

const SIDES = ['Top', 'Right', 'Bottom', 'Left'];

class Unsupported extends Error {}

// How far, in ems of its own font, a glyph's ink may reach outside its text box: sideways
// (italic overhangs) more than up and down, where the box already spans the face's ascent and
// descent. Every pixel of the area is read back, so a generous guess costs on every formula;
// a glyph that reaches further sends its formula to the whole capture (cropPlanToContent).
const GLYPH_OVERHANG_X = 0.25;
const GLYPH_OVERHANG_Y = 0.1;

const emptyExtent = () => ({ left: Infinity, top: Infinity, right: -Infinity, bottom: -Infinity });

function grow(extent, rect, by, byY = by) {
  extent.left = Math.min(extent.left, rect.left - by);
  extent.top = Math.min(extent.top, rect.top - byY);
  extent.right = Math.max(extent.right, rect.left + rect.width + by);
  extent.bottom = Math.max(extent.bottom, rect.top + rect.height + byY);
}

const transparent = (color) => color === 'transparent' || /^rgba\(.*,\s*0\)$/.test(color);

// Text that layout draws exactly as its characters stand: no white space it would collapse.
const plainText = (text) => !/^[ \t\n\r\f]|[ \t\n\r\f]$|[ \t\n\r\f]{2}|[\t\n\r\f]/.test(text);

// Each computed property is read once and only where it can matter: every read makes the
// engine build a fresh value, and KaTeX's markup has dozens of elements to a formula.

// The width of each side's border, 0 where it has none; Unsupported for one this painter
// does not draw.
function bordersOf(style) {
  return SIDES.map((side) => {
    const kind = style[`border${side}Style`];
    if (kind === 'none' || kind === 'hidden') return 0;
    const width = parseFloat(style[`border${side}Width`]) || 0;
    if (width > 0 && kind !== 'solid') throw new Unsupported(`${kind} border`);
    return width;
  });
}

// A style this painter draws faithfully, or Unsupported. Text shadows and letter spacing
// reach only text, and text carries them as its parent's (inherited) style.
function checkStyle(style, hasText) {
  if (style.transform !== 'none' || style.filter !== 'none' || style.opacity !== '1') {
    throw new Unsupported('transformed, filtered or translucent');
  }
  if (style.backgroundImage !== 'none') throw new Unsupported('shadow or background image');
  if (style.boxShadow !== 'none') throw new Unsupported('box shadow');
  if (hasText) {
    if (style.textShadow !== 'none') throw new Unsupported('shadow or background image');
    const spacing = style.letterSpacing;
    if (spacing !== 'normal' && spacing !== '0px') throw new Unsupported('letter spacing');
  }
}

// Rounded corners change what a background, a border or a clip covers.
function checkCorners(style) {
  for (const corner of ['TopLeft', 'TopRight', 'BottomRight', 'BottomLeft']) {
    if (parseFloat(style[`border${corner}Radius`]) > 0) throw new Unsupported('rounded corners');
  }
}

const fontOf = (style) =>
  `${style.fontStyle} ${style.fontWeight} ${style.fontSize} ${style.fontFamily}`;

// How far below the top of a text box its baseline lies, as layout placed it: measured once per
// font with a zero-height marker that sits on the baseline. Kept only once the font's face is
// in, since a fallback face sits its baseline elsewhere.
function baselineOf(doc, style, cache, sample) {
  const key = fontOf(style);
  const known = cache.get(key);
  if (known !== undefined) return known;
  const probe = doc.createElement('div');
  probe.style.cssText =
    'position:absolute;left:0;top:0;visibility:hidden;white-space:nowrap;line-height:normal';
  const span = doc.createElement('span');
  span.style.fontFamily = style.fontFamily;
  span.style.fontSize = style.fontSize;
  span.style.fontWeight = style.fontWeight;
  span.style.fontStyle = style.fontStyle;
  const text = doc.createTextNode('Hidpq');
  span.appendChild(text);
  const marker = doc.createElement('span');
  marker.style.cssText = 'display:inline-block;width:0;height:0;vertical-align:baseline';
  span.appendChild(marker);
  probe.appendChild(span);
  doc.body.appendChild(probe);
  const range = doc.createRange();
  range.selectNodeContents(text);
  const baseline = marker.getBoundingClientRect().top - range.getBoundingClientRect().top;
  probe.remove();
  if (doc.fonts.check(key, sample)) cache.set(key, baseline);
  return baseline;
}

// The SVG element as a stand-alone image of its laid-out size, styled as the page styles it.
function svgImage(doc, svg, rect) {
  const copy = svg.cloneNode(true);
  const originals = [svg, ...svg.querySelectorAll('*')];
  const copies = [copy, ...copy.querySelectorAll('*')];
  const view = doc.defaultView;
  originals.forEach((element, i) => {
    const style = view.getComputedStyle(element);
    const declarations = SVG_PROPERTIES.map((p) => `${p}:${style.getPropertyValue(p)}`);
    copies[i].setAttribute('style', declarations.join(';'));
  });
  copy.setAttribute('xmlns', SVG_NS);
  copy.setAttribute('width', `${rect.width}`);
  copy.setAttribute('height', `${rect.height}`);
  const markup = new view.XMLSerializer().serializeToString(copy);
  const image = new view.Image();
  image.src = `data:image/svg+xml;charset=utf-8,${encodeURIComponent(markup)}`;
  return image;
}

const FILL_RULES = new Set(['nonzero', 'evenodd']);

// The SVG element's shapes as canvas paths in its own user space, with the matrix from there to
// the page, when they are paths that are only filled (KaTeX's roots, stretchy arrows, braces and
// tall delimiters); null for anything else, which is drawn as an image. Filling the same path
// data needs no copy of the markup, no image to load and decode, and no document of its own for
// every root sign.
function svgPaths(view, svg, svgStyle) {
  if (svgStyle.transform !== 'none' || svgStyle.filter !== 'none' || svgStyle.opacity !== '1') {
    return null;
  }
  const shapes = [];
  for (const child of svg.children) {
    if (child.namespaceURI !== SVG_NS || child.localName !== 'path') return null;
    const style = view.getComputedStyle(child);
    if (style.display === 'none') continue;
    if (style.stroke !== 'none' || style.opacity !== '1' || style.filter !== 'none') return null;
    if (child.children.length > 0 || child.hasAttribute('transform')) return null;
    if (style.visibility !== 'visible' || style.fill === 'none') continue;
    const data = child.getAttribute('d');
    const rule = style.fillRule;
    const alpha = parseFloat(style.fillOpacity);
    const matrix = child.getScreenCTM();
    if (!data || !FILL_RULES.has(rule) || !(alpha >= 0 && alpha <= 1) || !matrix) return null;
    if (!/^(rgba?\([^()]*\)|#[0-9a-f]+|[a-z]+)$/i.test(style.fill)) return null; // no paint server
    shapes.push({ path: new view.Path2D(data), fill: style.fill, alpha, rule, matrix });
  }
  return shapes;
}

// The drawing steps for `element` and its subtree, in painting order; `plan.faces` gathers the
// characters each font sets, `plan.extent` the area that ink may cover.
function collect(doc, element, plan) {
  const { steps, baselines: fonts } = plan;
  const view = doc.defaultView;
  const style = view.getComputedStyle(element);
  if (style.display === 'none') return;
  if (element.classList && element.classList.contains('katex-mathml')) return; // for readers only
  const tag = element.localName;
  if (element.namespaceURI === SVG_NS) {
    if (tag !== 'svg') throw new Unsupported('SVG content outside an svg element');
    if (style.visibility !== 'visible') return;
    const rect = element.getBoundingClientRect();
    if (rect.width > 0 && rect.height > 0) {
      const shapes = svgPaths(view, element, style);
      if (shapes) {
        // An inner SVG shows only what falls within its own box, unless told otherwise.
        const clip = style.overflowX !== 'visible' || style.overflowY !== 'visible';
        steps.push({ kind: 'paths', shapes, rect, clip });
      } else {
        steps.push({ kind: 'image', image: svgImage(doc, element, rect), rect });
      }
      grow(plan.extent, rect, 1);
    }
    return;
  }
  if (tag !== 'span' && tag !== 'div') throw new Unsupported(`<${tag}> element`);
  let hasText = false;
  for (const child of element.childNodes) {
    if (child.nodeType === 3 && child.data.length > 0) hasText = true;
  }
  checkStyle(style, hasText);
  const visible = style.visibility === 'visible';
  const background = visible ? style.backgroundColor : 'transparent';
  const painted = !transparent(background);
  const borders = bordersOf(style);
  const bordered = visible && borders.some((w) => w > 0);
  const clips = style.overflowX !== 'visible' || style.overflowY !== 'visible';
  if (painted || bordered || clips) checkCorners(style);
  const boxes = painted || bordered || clips ? Array.from(element.getClientRects()) : [];
  if (painted) {
    for (const r of boxes) {
      steps.push({ kind: 'rect', color: background, rect: r });
      grow(plan.extent, r, 1);
    }
  }
  if (bordered) {
    const colors = SIDES.map((side, i) => (borders[i] > 0 ? style[`border${side}Color`] : ''));
    for (const r of boxes) {
      const edges = [
        { left: r.left, top: r.top, width: r.width, height: borders[0] },
        { left: r.right - borders[1], top: r.top, width: borders[1], height: r.height },
        { left: r.left, top: r.bottom - borders[2], width: r.width, height: borders[2] },
        { left: r.left, top: r.top, width: borders[3], height: r.height },
      ];
      edges.forEach((edge, i) => {
        if (edge.width > 0 && edge.height > 0 && !transparent(colors[i])) {
          steps.push({ kind: 'rect', color: colors[i], rect: edge });
          grow(plan.extent, edge, 1);
        }
      });
    }
  }
  if (clips) {
    if (boxes.length !== 1) throw new Unsupported('clipped inline box');
    const r = boxes[0];
    const [top, right, bottom, left] = borders;
    steps.push({
      kind: 'clip',
      rect: {
        left: r.left + left,
        top: r.top + top,
        width: r.width - left - right,
        height: r.height - top - bottom,
      },
    });
  }
  let font = null;
  let color = null;
  for (const child of element.childNodes) {
    if (child.nodeType === 1) {
      collect(doc, child, plan);
    } else if (child.nodeType === 3 && child.data.length > 0) {
      if (!plainText(child.data)) throw new Unsupported('collapsible white space');
      if (!visible) continue;
      if (color === null) color = style.color;
      if (transparent(color)) continue;
      const range = doc.createRange();
      range.selectNodeContents(child);
      const rects = range.getClientRects();
      if (rects.length === 0) continue;
      if (rects.length !== 1) throw new Unsupported('text broken across lines');
      if (font === null) font = fontOf(style);
      let chars = plan.faces.get(font);
      if (!chars) plan.faces.set(font, (chars = new Set()));
      for (const c of child.data) chars.add(c);
      steps.push({
        kind: 'text',
        text: child.data,
        font,
        color,
        left: rects[0].left,
        baseline: rects[0].top + baselineOf(doc, style, fonts, child.data),
      });
      // Glyphs may reach past their text box (italic overhangs, tall operators).
      const size = parseFloat(style.fontSize) || 0;
      grow(plan.extent, rects[0], size * GLYPH_OVERHANG_X, size * GLYPH_OVERHANG_Y);
    }
  }
  if (clips) steps.push({ kind: 'unclip' });
}

// Loads the faces the element's text is set in, for a capture that does not plan its own.
// The engine starts a font's load only some time after layout first asks for it, so waiting for
// the document's fonts alone can still see the fallback faces; a formula would then be drawn
// too small or in the wrong glyphs.
export async function loadFonts(doc, element) {
  const view = doc.defaultView;
  const texts = new Map();
  const walker = doc.createTreeWalker(element, 4 /* text nodes */);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    const font = fontOf(view.getComputedStyle(node.parentElement));
    texts.set(font, (texts.get(font) || '') + node.data);
  }
  await Promise.all(Array.from(texts, ([font, text]) => doc.fonts.load(font, text)));
}

const baselineCache = new WeakMap();

function collectPlan(doc, element) {
  let baselines = baselineCache.get(doc);
  if (!baselines) {
    baselines = new Map();
    baselineCache.set(doc, baselines);
  }
  const plan = { steps: [], faces: new Map(), extent: emptyExtent(), baselines };
  try {
    collect(doc, element, plan);
  } catch (error) {
    if (error instanceof Unsupported) return null;
    throw error;
  }
  plan.origin = element.getBoundingClientRect();
  return plan;
}

// What to draw for `element`, laid out in the faces it asks for; null when it holds something
// this painter does not draw. Faces that are not loaded yet are loaded and the layout measured
// again, since the fallback faces set the formula at other sizes.
export async function planPaint(doc, element) {
  let plan = collectPlan(doc, element);
  if (!plan) return null;
  const missing = Array.from(plan.faces, ([font, chars]) => [font, Array.from(chars).join('')])
    .filter(([font, text]) => !doc.fonts.check(font, text));
  if (missing.length > 0) {
    await Promise.all(missing.map(([font, text]) => doc.fonts.load(font, text)));
    plan = collectPlan(doc, element);
    if (!plan) return null;
  }
  await Promise.all(plan.steps.filter((s) => s.kind === 'image').map((s) => s.image.decode()));
  return plan;
}

// The size in canvas pixels of the whole capture of the planned element at `scale`.
export function captureSize(plan, scale) {
  return {
    width: Math.floor(Math.ceil(plan.origin.width) * scale),
    height: Math.floor(Math.ceil(plan.origin.height) * scale),
  };
}

// The part of the capture, in canvas pixels, that holds all ink, with `spare` pixels beyond it
// where the capture has them; the whole capture when the plan draws nothing.
export function inkRegion(plan, scale, spare) {
  const full = captureSize(plan, scale);
  const e = plan.extent;
  if (!(e.right > e.left && e.bottom > e.top)) return { left: 0, top: 0, ...full };
  const left = Math.max(0, Math.floor((e.left - plan.origin.left) * scale) - spare);
  const top = Math.max(0, Math.floor((e.top - plan.origin.top) * scale) - spare);
  const right = Math.min(full.width, Math.ceil((e.right - plan.origin.left) * scale) + spare);
  const bottom = Math.min(full.height, Math.ceil((e.bottom - plan.origin.top) * scale) + spare);
  if (right <= left || bottom <= top) return { left: 0, top: 0, ...full };
  return { left, top, width: right - left, height: bottom - top };
}

// One canvas serves every formula: a new one each time costs an allocation the size of the
// capture and leaves the old ones for the collector.
let scratch = null;
const KEEP_SCRATCH_PIXELS = 4 * 1024 * 1024;

// The pixels of `region` (canvas pixels of the capture at `scale`) with the plan drawn on a
// transparent background, as ImageData.
export function paintRegion(doc, plan, scale, region) {
  if (!scratch || scratch.ownerDocument !== doc) scratch = doc.createElement('canvas');
  if (scratch.width < region.width || scratch.height < region.height) {
    scratch.width = Math.max(scratch.width, region.width);
    scratch.height = Math.max(scratch.height, region.height);
  }
  const ctx = scratch.getContext('2d', { willReadFrequently: true });
  ctx.save();
  ctx.setTransform(1, 0, 0, 1, 0, 0);
  ctx.clearRect(0, 0, region.width, region.height);
  ctx.beginPath();
  ctx.rect(0, 0, region.width, region.height);
  ctx.clip();
  ctx.setTransform(
    scale,
    0,
    0,
    scale,
    -plan.origin.left * scale - region.left,
    -plan.origin.top * scale - region.top,
  );
  ctx.textAlign = 'left';
  ctx.textBaseline = 'alphabetic';
  // Setting a font or a colour makes the canvas parse it again, and look the font up: most
  // steps keep those of the step before.
  let font = null;
  let color = null;
  const paintWith = (next) => {
    if (next !== color) ctx.fillStyle = color = next;
  };
  for (const step of plan.steps) {
    const r = step.rect;
    if (step.kind === 'rect') {
      paintWith(step.color);
      ctx.fillRect(r.left, r.top, r.width, r.height);
    } else if (step.kind === 'text') {
      if (step.font !== font) ctx.font = font = step.font;
      paintWith(step.color);
      ctx.fillText(step.text, step.left, step.baseline);
    } else if (step.kind === 'image') {
      ctx.drawImage(step.image, r.left, r.top, r.width, r.height);
    } else if (step.kind === 'paths') {
      ctx.save();
      if (step.clip) {
        ctx.beginPath();
        ctx.rect(r.left, r.top, r.width, r.height);
        ctx.clip();
      }
      for (const shape of step.shapes) {
        const m = shape.matrix;
        ctx.save();
        ctx.transform(m.a, m.b, m.c, m.d, m.e, m.f);
        ctx.fillStyle = shape.fill;
        ctx.globalAlpha = shape.alpha;
        ctx.fill(shape.path, shape.rule);
        ctx.restore();
      }
      // Back to the font and colour of the step before, which the cache above still holds.
      ctx.restore();
    } else if (step.kind === 'clip') {
      ctx.save();
      ctx.beginPath();
      ctx.rect(r.left, r.top, r.width, r.height);
      ctx.clip();
    } else {
      // Back to the font and colour of before the clip.
      ctx.restore();
      font = null;
      color = null;
    }
  }
  ctx.restore();
  const pixels = ctx.getImageData(0, 0, region.width, region.height);
  if (scratch.width * scratch.height > KEEP_SCRATCH_PIXELS) {
    // A huge formula's canvas is not kept for the small ones after it.
    scratch.width = 0;
    scratch.height = 0;
    scratch = null;
  }
  return pixels;
}
