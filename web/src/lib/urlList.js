export const kSampleUrls = [
  'https://example.com/article1',
  'https://example.com/article2',
  'https://example.com/article3',
].join('\n');

function isAbsoluteUrl(text) {
  try {
    new URL(text);
    return true;
  } catch {
    return false;
  }
}

/** One row per non-blank line, in line order; every valid row starts selected. */
export function parseUrlList(text) {
  return text
    .split('\n')
    .map((line) => line.trim())
    .filter((line) => line !== '')
    .map((url) =>
      isAbsoluteUrl(url)
        ? { url, isValid: true, selected: true, conversionStatus: 'pending' }
        : {
            url,
            isValid: false,
            selected: false,
            error: 'Invalid URL format',
            conversionStatus: 'pending',
          },
    );
}
