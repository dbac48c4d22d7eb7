// Lays out KaTeX's own box tree, the spans it would write into the page, the way the page's
// stylesheet lays out that markup, and turns it into the painter's drawing steps without the
// markup ever entering the document. Building the markup, styling and laying it out and then
// reading its boxes back took most of the time of a formula; KaTeX has already fixed every
// vertical position and every space itself, and only the widths of its text are left to measure.
//
// Only the markup described here is laid out: for anything else (a class, an inline style or a
// construct this module does not know) planFromTree answers null and the formula goes through
// the page's own layout.

class Unsupported extends Error {}
const unsupported = (what) => {
  throw new Unsupported(what);
};

// How far, in ems, ink may reach past a run's advance and its height and depth in KaTeX's metrics.
// Only this area is read back; a glyph that reaches further still sends its formula to the whole
// capture.
const GLYPH_OVERHANG_X = 0.25;
const GLYPH_OVERHANG_Y = 0.15;

// KaTeX's size steps: `.sizing.reset-sizeA.sizeB` sets the font size to the ratio of the two.
const SIZE_MULTIPLIERS = [0.5, 0.6, 0.7, 0.8, 0.9, 1, 1.2, 1.44, 1.728, 2.074, 2.488];

// The font classes of KaTeX's stylesheet, in its order, which decides between two of them.
const FONT_CLASSES = [
  ['textbf', { weight: 'bold' }],
  ['textit', { style: 'italic' }],
  ['textrm', { family: 'KaTeX_Main' }],
  ['textsf', { family: 'KaTeX_SansSerif' }],
  ['texttt', { family: 'KaTeX_Typewriter' }],
  ['mathnormal', { family: 'KaTeX_Math', style: 'italic' }],
  ['mathit', { family: 'KaTeX_Main', style: 'italic' }],
  ['mathrm', { style: 'normal' }],
  ['mathbf', { family: 'KaTeX_Main', weight: 'bold' }],
  ['boldsymbol', { family: 'KaTeX_Math', weight: 'bold', style: 'italic' }],
  ['amsrm', { family: 'KaTeX_AMS' }],
  ['mathbb', { family: 'KaTeX_AMS' }],
  ['textbb', { family: 'KaTeX_AMS' }],
  ['mathcal', { family: 'KaTeX_Caligraphic' }],
  ['mathfrak', { family: 'KaTeX_Fraktur' }],
  ['textfrak', { family: 'KaTeX_Fraktur' }],
  ['mathboldfrak', { family: 'KaTeX_Fraktur', weight: 'bold' }],
  ['textboldfrak', { family: 'KaTeX_Fraktur', weight: 'bold' }],
  ['mathtt', { family: 'KaTeX_Typewriter' }],
  ['mathscr', { family: 'KaTeX_Script' }],
  ['textscr', { family: 'KaTeX_Script' }],
  ['mathsf', { family: 'KaTeX_SansSerif' }],
  ['mathboldsf', { family: 'KaTeX_SansSerif', weight: 'bold' }],
  ['textboldsf', { family: 'KaTeX_SansSerif', weight: 'bold' }],
  ['mathitsf', { family: 'KaTeX_SansSerif', style: 'italic' }],
  ['textitsf', { family: 'KaTeX_SansSerif', style: 'italic' }],
  ['mainrm', { family: 'KaTeX_Main', style: 'normal' }],
];
const FONT_CLASS_NAMES = new Set(FONT_CLASSES.map(([name]) => name));

// Classes that change nothing this module draws: math atom kinds and markers of KaTeX's own.
const PLAIN_CLASSES = new Set([
  'mord', 'mbin', 'mrel', 'mopen', 'mclose', 'mpunct', 'minner', 'mop', 'mtight', 'text',
  'katex', 'katex-html', 'base', 'strut', 'mspace', 'msupsub', 'mfrac', 'nulldelimiter',
  'delimsizing', 'size1', 'size2', 'size3', 'size4', 'mult', 'delimcenter', 'op-symbol',
  'small-op', 'large-op', 'op-limits', 'accent', 'accent-body', 'mtable', 'col-align-c',
  'col-align-l', 'col-align-r', 'arraycolsep', 'sqrt', 'svg-align', 'hide-tail', 'root',
  'frac-line', 'overline', 'overline-line', 'underline', 'underline-line', 'hline',
  'vertical-separator', 'delim-size1', 'delim-size4', 'sizing', 'fontsize-ensurer',
  'stretchy', 'vlist-t', 'vlist-t2', 'vlist-r', 'vlist', 'vlist-s', 'pstrut',
]);

// Boxes the stylesheet makes inline-blocks wherever they stand.
const INLINE_BLOCKS = new Set([
  'base', 'strut', 'mspace', 'nulldelimiter', 'frac-line', 'overline-line', 'underline-line',
  'hline', 'arraycolsep', 'vertical-separator',
]);
// Rules the full width of the line they stand in, a solid border at their foot.
const RULES = new Set(['frac-line', 'overline-line', 'underline-line', 'hline']);
// The full width of their line too, clipping what they hold.
const CLIPS = new Set(['hide-tail', 'stretchy']);
// Inline styles this module reads; any other one makes the formula go the page's way.
const KNOWN_STYLES = new Set([
  'height', 'marginRight', 'marginLeft', 'margin', 'top', 'left', 'verticalAlign', 'width',
  'minWidth', 'borderBottomWidth', 'borderRightWidth', 'borderRightStyle', 'paddingLeft',
  'position', 'color',
]);

const COLOR_OK = new Map();
// Whether the engine takes `value` as a colour; one it refuses leaves the inherited colour.
function validColor(css, value) {
  let ok = COLOR_OK.get(value);
  if (ok === undefined) {
    ok = css.supports('color', value);
    if (COLOR_OK.size > 1000) COLOR_OK.clear();
    COLOR_OK.set(value, ok);
  }
  return ok;
}

// A length of KaTeX's inline styles, in pixels at the element's font size.
function length(value, size) {
  if (typeof value !== 'string') return unsupported('length');
  const m = /^(-?[0-9.]+)(em|px)?$/.exec(value.trim());
  if (!m) return unsupported(`length ${value}`);
  const n = parseFloat(m[1]);
  return m[2] === 'px' || (n === 0 && !m[2]) ? n : m[2] === 'em' ? n * size : unsupported(value);
}

// Border widths as the engine keeps them: whole device pixels, and never thinner than one.
function borderWidth(px, ratio) {
  if (!(px > 0)) return 0;
  return Math.max(1, Math.floor(px * ratio)) / ratio;
}

const fontOf = (env) => `${env.fontStyle} ${env.weight} ${env.size}px ${env.family}`;

// The environment a child inherits: font, size, colour and alignment.
function inherit(env, classes, style, css) {
  let next = env;
  const change = () => {
    if (next === env) next = { ...env };
    return next;
  };
  let fontRule = false;
  for (const c of classes) {
    if (FONT_CLASS_NAMES.has(c)) fontRule = true;
  }
  if (fontRule) {
    for (const [name, rule] of FONT_CLASSES) {
      if (!classes.includes(name)) continue;
      const n = change();
      if (rule.family) n.family = rule.family;
      if (rule.style) n.fontStyle = rule.style;
      if (rule.weight) n.weight = rule.weight === 'bold' ? '700' : rule.weight;
    }
  }
  if (classes.includes('sizing') || classes.includes('fontsize-ensurer')) {
    const reset = classes.find((c) => c.startsWith('reset-size'));
    const size = classes.find((c) => /^size[0-9]+$/.test(c));
    const from = reset && SIZE_MULTIPLIERS[Number(reset.slice(10)) - 1];
    const to = size && SIZE_MULTIPLIERS[Number(size.slice(4)) - 1];
    if (!from || !to) unsupported('sizing');
    change().size = (env.size * to) / from;
  }
  if (classes.includes('delimsizing')) {
    for (let n = 1; n <= 4; n += 1) {
      if (classes.includes(`size${n}`)) change().family = `KaTeX_Size${n}`;
    }
    if (classes.includes('mult')) change().mult = true;
  }
  if (classes.includes('op-symbol')) {
    if (classes.includes('small-op')) change().family = 'KaTeX_Size1';
    if (classes.includes('large-op')) change().family = 'KaTeX_Size2';
  }
  // `.delimsizing.mult .delim-size1 > span`: the pieces of a stacked delimiter.
  if (env.multPart) {
    change().family = env.multPart;
    next.multPart = null;
  }
  if (env.mult && (classes.includes('delim-size1') || classes.includes('delim-size4'))) {
    change().multPart = classes.includes('delim-size1') ? 'KaTeX_Size1' : 'KaTeX_Size4';
  }
  if (classes.includes('msupsub') || classes.includes('svg-align')) change().align = 'left';
  if (classes.includes('mfrac')) change().inFrac = true;
  if (classes.includes('mtable')) change().inTable = true;
  if (style.color !== undefined && validColor(css, style.color)) change().color = style.color;
  return next;
}

// The children as the page would hold them: fragments melt into their parent.
function flatten(children, out = []) {
  for (const child of children) {
    if (child && child.isFragment) flatten(child.children, out);
    else out.push(child);
  }
  return out;
}

function checkClasses(classes) {
  for (const c of classes) {
    if (!c || PLAIN_CLASSES.has(c) || FONT_CLASS_NAMES.has(c)) continue;
    if (/^reset-size[0-9]+$/.test(c) || /^size[0-9]+$/.test(c)) continue;
    unsupported(`class ${c}`);
  }
}

function checkStyle(style) {
  for (const key of Object.keys(style)) {
    if (style[key] === undefined || style[key] === '') continue;
    if (!KNOWN_STYLES.has(key)) unsupported(`style ${key}`);
  }
  if (style.position !== undefined && style.position !== 'relative') unsupported('position');
}

// The mapping from an SVG's user space onto its width × height viewport: scales and offsets.
export function viewBoxMatrix(viewBox, aspect, width, height) {
  if (viewBox === undefined) return { sx: 1, sy: 1, tx: 0, ty: 0 };
  const v = viewBox.trim().split(/[\s,]+/).map(Number);
  if (v.length !== 4 || !v.every(Number.isFinite) || !(v[2] > 0 && v[3] > 0)) {
    unsupported('viewBox');
  }
  const [minX, minY, w, h] = v;
  const [align = 'xMidYMid', fit = 'meet', ...rest] = (aspect || '').trim().split(/\s+/).filter(Boolean);
  if (rest.length > 0 || (fit !== 'meet' && fit !== 'slice')) unsupported('preserveAspectRatio');
  if (align === 'none') {
    const sx = width / w;
    const sy = height / h;
    return { sx, sy, tx: -minX * sx, ty: -minY * sy };
  }
  const m = /^x(Min|Mid|Max)Y(Min|Mid|Max)$/.exec(align);
  if (!m) unsupported('preserveAspectRatio');
  const s = fit === 'meet' ? Math.min(width / w, height / h) : Math.max(width / w, height / h);
  const place = (where, room) => (where === 'Min' ? 0 : where === 'Mid' ? room / 2 : room);
  return {
    sx: s,
    sy: s,
    tx: -minX * s + place(m[1], width - w * s),
    ty: -minY * s + place(m[2], height - h * s),
  };
}

// A laid-out box: its advance width and its drawing, relative to where it starts on the
// baseline (y grows downwards).
const box = (width, items = []) => ({ width, items, percent: false });

class Layout {
  constructor(ctx) {
    this.ctx = ctx; // measure(font, text), css, ratio, path(data)
    this.faces = new Map();
  }

  text(node, env, x, items) {
    const text = node.text;
    const font = fontOf(env);
    const width = this.ctx.measure(font, text);
    if (text.length > 0 && text !== '\u200b' && env.color !== 'transparent') {
      let chars = this.faces.get(font);
      if (!chars) this.faces.set(font, (chars = new Set()));
      for (const c of text) chars.add(c);
      items.push({
        kind: 'text',
        text,
        font,
        color: env.color,
        x,
        y: 0,
        size: env.size,
        width,
        // KaTeX's metrics for the run, with room for characters it has none for.
        above: Math.max(node.height || 0, 0.75) * env.size,
        below: Math.max(node.depth || 0, 0.25) * env.size,
      });
    }
    return width;
  }

  // A symbol: bare text, or a span of its classes with the italic correction as its margin.
  symbol(node, env, inWrapper) {
    checkClasses(node.classes);
    checkStyle(node.style);
    const own = inherit(env, node.classes, node.style, this.ctx.css);
    const items = [];
    const width = this.text(node, own, 0, items);
    const italic = node.italic > 0 ? node.italic * own.size : 0;
    if (node.style.marginRight !== undefined || node.style.marginLeft !== undefined) {
      if (inWrapper || italic) unsupported('symbol margins');
      const left = node.style.marginLeft ? length(node.style.marginLeft, own.size) : 0;
      const right = node.style.marginRight ? length(node.style.marginRight, own.size) : 0;
      for (const item of items) item.x += left;
      return box(left + width + right, items);
    }
    return box(width + italic, items);
  }

  // `first` is the same run laid out before without its containing block's width: only the
  // boxes that came out as wide as that block are laid out again, so that nested lists cost one
  // more pass each at their leaves rather than doubling at every level.
  inline(children, env, inWrapper, cbWidth, first = null) {
    const items = [];
    const parts = [];
    let x = 0;
    let percent = false;
    children.forEach((child, i) => {
      const before = first && first.parts[i];
      const b = before && !before.percent ? before : this.node(child, env, inWrapper, cbWidth);
      parts.push(b);
      if (b.width !== 0 || b.items.length > 0) items.push({ kind: 'box', box: b, dx: x, dy: 0 });
      x += b.width;
      percent = percent || b.percent;
    });
    const out = box(x, items);
    out.percent = percent;
    out.parts = parts;
    return out;
  }

  node(node, env, inWrapper, cbWidth) {
    if (node.isSymbol) return this.symbol(node, env, inWrapper);
    if (node.isSpan) return this.span(node, env, inWrapper, cbWidth);
    return unsupported('node');
  }

  span(node, env, inWrapper, cbWidth) {
    const classes = node.classes.filter(Boolean);
    checkClasses(classes);
    const style = node.style;
    checkStyle(style);
    if (node.attributes.href !== undefined) unsupported('link');
    if (classes.includes('vlist-t')) return this.vlist(node, classes, env);
    const own = inherit(env, classes, style, this.ctx.css);
    const size = own.size;
    const has = (c) => classes.includes(c);
    const children = flatten(node.children);
    const svgs = children.filter((c) => c.isSvg);
    const flow = children.filter((c) => !c.isSvg);
    // Inline-blocks: the boxes so styled, and whatever stands directly in a list's item.
    const block = inWrapper || classes.some((c) => INLINE_BLOCKS.has(c));
    const rule = classes.some((c) => RULES.has(c));
    const clips = classes.some((c) => CLIPS.has(c));

    let marginLeft = style.marginLeft !== undefined ? length(style.marginLeft, size) : 0;
    let marginRight = style.marginRight !== undefined ? length(style.marginRight, size) : 0;
    if (style.margin !== undefined) {
      const parts = style.margin.trim().split(/\s+/);
      if (parts.length !== 2 || length(parts[0], size) !== 0) unsupported('margin');
      marginLeft = marginRight = length(parts[1], size);
    }
    if (has('root') && env.inSqrt) {
      marginLeft = 0.27777778 * size;
      marginRight = -0.55555556 * size;
    }
    const paddingLeft = style.paddingLeft !== undefined ? length(style.paddingLeft, size) : 0;

    // Borders: the foot of the rules, the right side of array separators.
    let borderBottom = 0;
    let borderRight = 0;
    if (rule) {
      if (has('frac-line') && !env.inFrac) unsupported('fraction rule outside a fraction');
      const given = style.borderBottomWidth;
      borderBottom = borderWidth(given !== undefined ? length(given, size) : 0, this.ctx.ratio);
    } else if (style.borderBottomWidth !== undefined) {
      unsupported('border');
    }
    if (has('vertical-separator')) {
      if (!env.inTable || style.borderRightStyle !== 'solid') unsupported('separator');
      borderRight = borderWidth(length(style.borderRightWidth, size), this.ctx.ratio);
    } else if (style.borderRightWidth !== undefined || style.borderRightStyle !== undefined) {
      unsupported('border');
    }

    let minWidth = has('vertical-separator') ? 1 : 0;
    if (style.minWidth !== undefined) {
      if (!block) unsupported('min-width of an inline box');
      minWidth = Math.max(minWidth, length(style.minWidth, size));
    }
    let width = null; // a set width, of the border box
    let percent = false; // the width of the line it stands in
    if (rule || clips) {
      if (!inWrapper) unsupported('full-width box outside a list');
      percent = true;
    } else if (style.width !== undefined) {
      if (!block) unsupported('width of an inline box');
      width = length(style.width, size);
    } else if (has('nulldelimiter')) {
      width = 0.12 * size;
    } else if (has('accent-body')) {
      if (!inWrapper) unsupported('accent body');
      width = 0;
    }
    if (!block && (borderBottom || borderRight || svgs.length)) unsupported('inline box');

    const inner = flow.length > 0 ? this.inline(flow, { ...own, inSqrt: has('sqrt') }, false, null)
      : box(0);
    if (inner.percent) unsupported('full-width box inside a box');
    const natural = Math.max(paddingLeft + inner.width + borderRight, minWidth);
    let borderBox;
    if (percent) {
      // A list lays such boxes out twice: first as wide as they must be, then as wide as the
      // list came out.
      borderBox = cbWidth === null ? natural : Math.max(cbWidth, minWidth);
    } else if (width !== null) {
      borderBox = Math.max(width, minWidth, paddingLeft + borderRight);
    } else {
      borderBox = natural;
    }

    // An SVG is placed absolutely: as wide as the nearest positioned box around it. That is
    // this box where it clips, else the list item it stands in, known on the second pass.
    const positioned = clips;
    const svgWidth = positioned ? borderBox : cbWidth;
    if (svgs.length > 0 && svgWidth === null) percent = true;

    // Boxes with no line of text, and clipping ones, stand on the baseline with their foot;
    // the height of one with text would come from its lines, which KaTeX does not give.
    let height = style.height !== undefined ? length(style.height, size) : null;
    if (borderBottom > 0 || borderRight > 0 || svgs.length > 0 || clips) {
      if (flow.length > 0) unsupported('drawn box with text');
      if (height === null) {
        if (rule) height = Math.max(1, borderBottom);
        else unsupported('box without a height');
      }
    }
    let foot = 0; // the box's bottom edge, below the baseline
    if (style.verticalAlign !== undefined && !has('strut')) {
      if (!has('vertical-separator')) unsupported('vertical-align');
      foot = -length(style.verticalAlign, size);
    }
    const top = foot - (height || 0);
    const left = marginLeft;
    const items = [];
    const color = own.color;
    if (borderBottom > 0 && borderBox > 0 && color !== 'transparent') {
      items.push({ kind: 'rect', color, x: left, y: foot - borderBottom, w: borderBox,
        h: borderBottom });
    }
    if (borderRight > 0 && height > 0 && color !== 'transparent') {
      items.push({ kind: 'rect', color, x: left + borderBox - borderRight, y: top, w: borderRight,
        h: height });
    }
    if (clips) items.push({ kind: 'clip', x: left, y: top, w: borderBox, h: height });
    if (svgWidth !== null && color !== 'transparent') {
      for (const svg of svgs) {
        items.push(this.svg(svg, own, left + paddingLeft, top, svgWidth, height));
      }
    }
    if (inner.items.length > 0) items.push({ kind: 'box', box: inner, dx: left + paddingLeft, dy: 0 });
    if (clips) items.push({ kind: 'unclip' });

    // Relative offsets move the drawing, not the line.
    const shiftX = style.left !== undefined ? length(style.left, size) : 0;
    const shiftY = style.top !== undefined ? length(style.top, size) : 0;
    const out = box(marginLeft + borderBox + marginRight,
      shiftX || shiftY ? [{ kind: 'box', box: box(0, items), dx: shiftX, dy: shiftY }] : items);
    out.percent = percent;
    return out;
  }

  // An SVG of KaTeX's (roots, tall delimiters, stretchy arrows): absolutely placed at the start
  // of its box, as wide as its containing block and as tall as its parent. Its paths are filled
  // straight from their data: as an image the engine would first round the picture's size to
  // whole pixels and stretch it back, which left tall bars a tenth short.
  svg(svg, env, x, y, width, height) {
    const attrs = svg.attributes || {};
    for (const key of Object.keys(attrs)) {
      if (!['width', 'height', 'viewBox', 'preserveAspectRatio'].includes(key)) {
        unsupported(`svg ${key}`);
      }
    }
    const paths = [];
    for (const child of svg.children) {
      if (!child.isPath) unsupported('svg content');
      const m = /^<path d='([^']*)'\/>$/.exec(child.toMarkup());
      if (!m) unsupported('svg path');
      paths.push(m[1]);
    }
    const view = viewBoxMatrix(attrs.viewBox, attrs.preserveAspectRatio, width, height);
    return { kind: 'paths', paths, view, color: env.color, x, y, w: width, h: height };
  }

  // KaTeX's vertical lists: a table whose first row's foot is the baseline, each item a block
  // whose strut puts the item's baseline where KaTeX placed it.
  vlist(node, classes, env) {
    const own = inherit(env, classes, node.style, this.ctx.css);
    if (Object.keys(node.style).length > 0) unsupported('styled list');
    const rows = flatten(node.children);
    if (rows.length < 1 || rows.length > 2) unsupported('list rows');
    const [first, second] = rows;
    const cells = flatten(first.children);
    if (!first.isSpan || first.classes.join(' ') !== 'vlist-r') unsupported('list row');
    const list = cells[0];
    if (!list || !list.isSpan || list.classes.join(' ') !== 'vlist') unsupported('list');
    let strut = 0;
    if (cells.length === 2) {
      if (!cells[1].isSpan || cells[1].classes.join(' ') !== 'vlist-s') unsupported('list cell');
      strut = 2;
    } else if (cells.length !== 1) {
      unsupported('list cells');
    }
    if (second) {
      const depth = flatten(second.children);
      if (depth.length !== 1 || depth[0].classes.join(' ') !== 'vlist') unsupported('list foot');
      for (const c of flatten(depth[0].children)) {
        if (!c.isSpan || flatten(c.children).length > 0) unsupported('list foot content');
      }
    }
    // Text alignment inside: the rows of a fraction and of stacked limits and accents centre.
    const cellEnv = { ...own };
    if (node.fracRows) cellEnv.align = 'center';
    if (node.centreNext) cellEnv.align = node.centreNext;

    const wrappers = flatten(list.children).map((wrapper) => {
      if (!wrapper.isSpan) unsupported('list item');
      const wclasses = wrapper.classes.filter(Boolean);
      checkClasses(wclasses);
      checkStyle(wrapper.style);
      const wenv = inherit(cellEnv, wclasses, wrapper.style, this.ctx.css);
      const parts = flatten(wrapper.children);
      if (parts.length === 0) return null;
      const [pstrut, ...content] = parts;
      if (!pstrut.isSpan || pstrut.classes.join(' ') !== 'pstrut') unsupported('list strut');
      const ws = wrapper.style;
      const marginLeft = ws.marginLeft !== undefined ? length(ws.marginLeft, wenv.size) : 0;
      const marginRight = ws.marginRight !== undefined ? length(ws.marginRight, wenv.size) : 0;
      const drop = (ws.top !== undefined ? length(ws.top, wenv.size) : 0) +
        length(pstrut.style.height, wenv.size);
      const laid = this.inline(content, wenv, true, null);
      return { content, wenv, marginLeft, marginRight, drop, laid };
    }).filter(Boolean);

    let width = 0;
    for (const w of wrappers) width = Math.max(width, w.laid.width + w.marginLeft + w.marginRight);
    const items = [];
    for (const w of wrappers) {
      const innerWidth = width - w.marginLeft - w.marginRight;
      const laid = w.laid.percent
        ? this.inline(w.content, w.wenv, true, innerWidth, w.laid)
        : w.laid;
      const room = innerWidth - laid.width;
      const shift = w.wenv.align === 'center' ? room / 2 : w.wenv.align === 'right' ? room : 0;
      items.push({ kind: 'box', box: laid, dx: w.marginLeft + shift, dy: w.drop });
    }
    return box(width + strut - (classes.includes('vlist-t2') ? 2 : 0), items);
  }
}

// Where each class puts the alignment of the lists directly inside it.
function listAlignment(classes) {
  if (classes.includes('op-limits') || classes.includes('accent')) return 'center';
  if (classes.includes('col-align-c')) return 'center';
  if (classes.includes('col-align-l')) return 'left';
  if (classes.includes('col-align-r')) return 'right';
  return null;
}

// The few rules that reach a list through its parent: `.mfrac > span > span` centres the
// rows of a fraction, `.op-limits > .vlist-t` and its kind centre or align a list.
function prepare(node) {
  if (node.isSpan || node.isFragment) {
    const children = flatten(node.children || []);
    const align = node.isSpan ? listAlignment(node.classes) : null;
    for (const child of children) {
      if (child.isSpan && child.classes.includes('vlist-t')) {
        if (node.isSpan && node.classes.includes('mfrac')) child.fracRows = true;
        if (align) child.centreNext = align;
      }
      prepare(child);
    }
  }
}

// The drawing steps of KaTeX's tree at the page's font size, in CSS pixels of a capture whose
// top left corner is (0, 0), laid out as the renderer's wrapper lays it out (24 px of padding);
// null for a tree this module does not lay out. `ctx` gives measure(font, text), css (for
// colour checks), ratio (device pixels per CSS pixel).
export function planFromTree(tree, ctx, { fontSize, color, padding }) {
  const root = tree;
  const layout = new Layout(ctx);
  let laid;
  let display = false;
  let height = 0;
  let depth = 0;
  try {
    tag(root);
    prepare(root);
    let katexNode = root;
    if (root.isSpan && root.classes.includes('katex-display')) {
      display = true;
      const inside = flatten(root.children);
      if (inside.length !== 1) unsupported('display');
      [katexNode] = inside;
    }
    if (!katexNode.isSpan || !katexNode.classes.includes('katex')) unsupported('root');
    const html = flatten(katexNode.children);
    if (html.length !== 1 || !html[0].classes.includes('katex-html')) unsupported('root');
    const env = {
      size: fontSize * 1.21,
      family: 'KaTeX_Main, "Times New Roman", serif',
      fontStyle: 'normal',
      weight: '400',
      color,
      align: 'left',
    };
    const bases = flatten(html[0].children);
    // An empty formula has no line at all, and so no line's height.
    if (bases.length === 0) unsupported('empty formula');
    for (const b of bases) {
      if (!b.isSpan || !b.classes.includes('base')) unsupported('line content');
      height = Math.max(height, b.height || 0);
      depth = Math.max(depth, b.depth || 0);
    }
    laid = layout.inline(bases, env, false, null);
    height *= env.size;
    depth *= env.size;
  } catch (error) {
    if (error instanceof Unsupported) return null;
    throw error;
  }
  // The line's baseline sits below the padding (and a display formula's margin) by the line's
  // height above it: at least the struts', and at least the root font's own.
  const above = Math.max(height, fontSize * 1.21 * 0.9);
  const top = padding + (display ? fontSize : 0);
  const baseline = top + above;
  const steps = [];
  const extent = { left: Infinity, top: Infinity, right: -Infinity, bottom: -Infinity };
  const grow = (l, t, r, b) => {
    extent.left = Math.min(extent.left, l);
    extent.top = Math.min(extent.top, t);
    extent.right = Math.max(extent.right, r);
    extent.bottom = Math.max(extent.bottom, b);
  };
  const walk = (b, x, y) => {
    for (const item of b.items) {
      if (item.kind === 'box') {
        walk(item.box, x + item.dx, y + item.dy);
      } else if (item.kind === 'text') {
        const left = x + item.x;
        const base = y + item.y;
        steps.push({ kind: 'text', text: item.text, font: item.font, color: item.color, left,
          baseline: base });
        // Glyphs may reach past their advance and KaTeX's metrics (italic overhangs).
        const overX = item.size * GLYPH_OVERHANG_X;
        const overY = item.size * GLYPH_OVERHANG_Y;
        grow(left - overX, base - item.above - overY, left + item.width + overX,
          base + item.below + overY);
      } else if (item.kind === 'rect') {
        const rect = { left: x + item.x, top: y + item.y, width: item.w, height: item.h };
        steps.push({ kind: 'rect', color: item.color, rect });
        grow(rect.left - 1, rect.top - 1, rect.left + rect.width + 1, rect.top + rect.height + 1);
      } else if (item.kind === 'paths') {
        const rect = { left: x + item.x, top: y + item.y, width: item.w, height: item.h };
        if (rect.width > 0 && rect.height > 0) {
          const v = item.view;
          const matrix = { a: v.sx, b: 0, c: 0, d: v.sy, e: rect.left + v.tx, f: rect.top + v.ty };
          const shapes = item.paths.map((data) => ({
            path: ctx.path(data),
            fill: item.color,
            alpha: 1,
            rule: 'nonzero',
            matrix,
          }));
          // An inner SVG shows only what falls within its own box.
          steps.push({ kind: 'paths', shapes, rect, clip: true });
          grow(rect.left - 1, rect.top - 1, rect.left + rect.width + 1,
            rect.top + rect.height + 1);
        }
      } else if (item.kind === 'clip') {
        steps.push({ kind: 'clip',
          rect: { left: x + item.x, top: y + item.y, width: item.w, height: item.h } });
      } else {
        steps.push({ kind: 'unclip' });
      }
    }
  };
  walk(laid, padding, baseline);
  const width = Math.ceil(2 * padding + laid.width);
  const heightAll = Math.ceil(baseline + depth + padding + (display ? fontSize : 0));
  return {
    steps,
    faces: layout.faces,
    extent,
    origin: { left: 0, top: 0, width, height: heightAll },
  };
}

// Marks KaTeX's node kinds: its classes are not exported under their names in the packaged
// build, so their shapes tell them apart.
function tag(node) {
  if (node.isSpan || node.isSymbol || node.isSvg || node.isFragment) return;
  if (typeof node.text === 'string' && !node.children) {
    node.isSymbol = true;
    return;
  }
  if (node.attributes && node.children && !node.classes) {
    node.isSvg = true;
    for (const child of node.children) {
      if (typeof child.toMarkup === 'function' && child.pathName !== undefined) child.isPath = true;
    }
    return;
  }
  if (Array.isArray(node.children) && node.classes && node.attributes) {
    node.isSpan = true;
  } else if (Array.isArray(node.children) && node.classes && !node.attributes) {
    node.isFragment = true;
  }
  if (node.children) for (const child of node.children) tag(child);
}
