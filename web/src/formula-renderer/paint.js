// Draws a typeset formula onto a canvas straight from the laid-out page, in place of a
// general-purpose page capture. KaTeX's markup uses only a few means of drawing: text in its
// fonts, solid borders (fraction bars, rules, boxes), background colours, inline SVG (roots,
// stretchy arrows and braces) and clipping. Those are drawn here from the live layout, with no
// copy of the document. Anything else in the subtree makes paintElement answer null, and the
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

const transparent = (color) => color === 'transparent' || /^rgba\(.*,\s*0\)$/.test(color);

// Text that layout draws exactly as its characters stand: no white space it would collapse.
const plainText = (text) => !/^[ \t\n\r\f]|[ \t\n\r\f]$|[ \t\n\r\f]{2}|[\t\n\r\f]/.test(text);

// A style this painter draws faithfully, or Unsupported.
function checkStyle(style) {
  if (style.transform !== 'none' || style.filter !== 'none' || style.opacity !== '1') {
    throw new Unsupported('transformed, filtered or translucent');
  }
  if (style.textShadow !== 'none' || style.backgroundImage !== 'none') {
    throw new Unsupported('shadow or background image');
  }
  if (style.letterSpacing !== 'normal' && style.letterSpacing !== '0px') {
    throw new Unsupported('letter spacing');
  }
  if (style.boxShadow !== 'none') throw new Unsupported('box shadow');
  for (const side of SIDES) {
    const width = parseFloat(style[`border${side}Width`]);
    const kind = style[`border${side}Style`];
    if (width > 0 && kind !== 'none' && kind !== 'hidden' && kind !== 'solid') {
      throw new Unsupported(`${kind} border`);
    }
  }
  for (const corner of ['TopLeft', 'TopRight', 'BottomRight', 'BottomLeft']) {
    if (parseFloat(style[`border${corner}Radius`]) > 0) throw new Unsupported('rounded corners');
  }
}

const fontOf = (style) =>
  `${style.fontStyle} ${style.fontWeight} ${style.fontSize} ${style.fontFamily}`;

// How far below the top of a text box its baseline lies, as layout placed it: measured once per
// font with a zero-height marker that sits on the baseline.
function baselineOf(doc, style, cache) {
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
  cache.set(key, baseline);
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

// The drawing steps for `element` and its subtree, in painting order.
function collect(doc, element, steps, fonts) {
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
      steps.push({ kind: 'image', image: svgImage(doc, element, rect), rect });
    }
    return;
  }
  if (tag !== 'span' && tag !== 'div') throw new Unsupported(`<${tag}> element`);
  checkStyle(style);
  const boxes = Array.from(element.getClientRects());
  if (style.visibility === 'visible') {
    if (!transparent(style.backgroundColor)) {
      for (const r of boxes) steps.push({ kind: 'rect', color: style.backgroundColor, rect: r });
    }
    for (const r of boxes) {
      const w = SIDES.map((side) =>
        style[`border${side}Style`] === 'solid' ? parseFloat(style[`border${side}Width`]) || 0 : 0,
      );
      const edges = [
        { left: r.left, top: r.top, width: r.width, height: w[0] },
        { left: r.right - w[1], top: r.top, width: w[1], height: r.height },
        { left: r.left, top: r.bottom - w[2], width: r.width, height: w[2] },
        { left: r.left, top: r.top, width: w[3], height: r.height },
      ];
      edges.forEach((edge, i) => {
        const color = style[`border${SIDES[i]}Color`];
        if (edge.width > 0 && edge.height > 0 && !transparent(color)) {
          steps.push({ kind: 'rect', color, rect: edge });
        }
      });
    }
  }
  const clips = style.overflowX !== 'visible' || style.overflowY !== 'visible';
  if (clips) {
    if (boxes.length !== 1) throw new Unsupported('clipped inline box');
    const r = boxes[0];
    const left = parseFloat(style.borderLeftWidth) || 0;
    const top = parseFloat(style.borderTopWidth) || 0;
    const right = parseFloat(style.borderRightWidth) || 0;
    const bottom = parseFloat(style.borderBottomWidth) || 0;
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
  for (const child of element.childNodes) {
    if (child.nodeType === 1) {
      collect(doc, child, steps, fonts);
    } else if (child.nodeType === 3 && child.data.length > 0) {
      if (!plainText(child.data)) throw new Unsupported('collapsible white space');
      if (style.visibility !== 'visible' || transparent(style.color)) continue;
      const range = doc.createRange();
      range.selectNodeContents(child);
      const rects = range.getClientRects();
      if (rects.length === 0) continue;
      if (rects.length !== 1) throw new Unsupported('text broken across lines');
      steps.push({
        kind: 'text',
        text: child.data,
        font: fontOf(style),
        color: style.color,
        left: rects[0].left,
        baseline: rects[0].top + baselineOf(doc, style, fonts),
      });
    }
  }
  if (clips) steps.push({ kind: 'unclip' });
}

// Loads the faces the element's text is set in. The engine starts a font's load only some time
// after layout first asks for it, so waiting for the document's fonts alone can still see the
// fallback faces; a formula would then be drawn too small or in the wrong glyphs.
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

const fontCache = new WeakMap();

// A canvas of the element's box times `scale`, with the element drawn on a transparent
// background; null when the element holds something this painter does not draw.
export async function paintElement(doc, element, scale) {
  let fonts = fontCache.get(doc);
  if (!fonts) {
    fonts = new Map();
    fontCache.set(doc, fonts);
  }
  const steps = [];
  try {
    collect(doc, element, steps, fonts);
  } catch (error) {
    if (error instanceof Unsupported) return null;
    throw error;
  }
  await Promise.all(steps.filter((s) => s.kind === 'image').map((s) => s.image.decode()));

  const origin = element.getBoundingClientRect();
  const canvas = doc.createElement('canvas');
  canvas.width = Math.floor(Math.ceil(origin.width) * scale);
  canvas.height = Math.floor(Math.ceil(origin.height) * scale);
  const ctx = canvas.getContext('2d', { willReadFrequently: true });
  ctx.scale(scale, scale);
  ctx.translate(-origin.left, -origin.top);
  ctx.textAlign = 'left';
  ctx.textBaseline = 'alphabetic';
  for (const step of steps) {
    const r = step.rect;
    if (step.kind === 'rect') {
      ctx.fillStyle = step.color;
      ctx.fillRect(r.left, r.top, r.width, r.height);
    } else if (step.kind === 'text') {
      ctx.font = step.font;
      ctx.fillStyle = step.color;
      ctx.fillText(step.text, step.left, step.baseline);
    } else if (step.kind === 'image') {
      ctx.drawImage(step.image, r.left, r.top, r.width, r.height);
    } else if (step.kind === 'clip') {
      ctx.save();
      ctx.beginPath();
      ctx.rect(r.left, r.top, r.width, r.height);
      ctx.clip();
    } else {
      ctx.restore();
    }
  }
  return canvas;
}
