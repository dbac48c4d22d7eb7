// The PDF page's rules: what it accepts, how it names and sizes a file, what its progress means.

// 250 MiB; a file of exactly this size is still taken.
export const kMaxPdfBytes = 250 * 1024 * 1024;

const kSizeUnits = ['Bytes', 'KB', 'MB', 'GB'];

/** "1.5 KB": two decimals at most, trailing zeros dropped; the unit is picked by whole comparisons. */
export function formatFileSize(size) {
  if (!(size > 0)) return '0 Bytes';
  if (size === 1) return '1 Byte';
  let unit = 0;
  while (unit < kSizeUnits.length - 1 && size >= 1024 ** (unit + 1)) unit += 1;
  return `${parseFloat((size / 1024 ** unit).toFixed(2))} ${kSizeUnits[unit]}`;
}

/** The file name of a path from the dialog, whichever separator it uses. */
export function fileNameOf(path) {
  const name = String(path).split(/[/\\]/).pop();
  return name === '' ? 'unknown.pdf' : name;
}

export function titleFromFileName(name) {
  return name.replace(/\.pdf$/i, '');
}

const kStageTexts = {
  uploading: 'Uploading PDF...',
  reading: 'Reading PDF...',
  converting_formulas: 'Converting formulas...',
  building: 'Crafting ebook...',
};

export function stageText(stage) {
  return Object.hasOwn(kStageTexts, stage) ? kStageTexts[stage] : 'Preparing...';
}

export function idleProgress() {
  return { state: 'idle', current: 0, total: 0, error: null };
}

/**
 * A formula-progress payload as the page keeps it, or null when it is to be ignored: it may come
 * as JSON text, and one without a state says nothing.
 */
export function progressFromPayload(payload) {
  let value = payload;
  if (typeof value === 'string') {
    try {
      value = JSON.parse(value);
    } catch {
      return null;
    }
  }
  if (value === null || typeof value !== 'object' || !value.state) return null;
  let error = null;
  if (typeof value.error === 'string') error = value.error;
  else if (value.error) error = JSON.stringify(value.error);
  return { state: value.state, current: value.current ?? 0, total: value.total ?? 0, error };
}

/** The stage a formula-progress state stands for, or null when it leaves the stage alone. */
export function stageForProgress(state) {
  if (state === 'start' || state === 'update') return 'converting_formulas';
  if (state === 'done') return 'building';
  return null;
}

export function progressPercent({ current, total }) {
  if (!(total > 0)) return 0;
  return Math.min(100, Math.round((current / total) * 100));
}
