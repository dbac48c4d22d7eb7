import { describe, expect, it } from 'vitest';
import { formatDate, formatSize } from '../src/lib/format.js';
import { collectionTitle } from '../src/lib/collection.js';

describe('formatSize', () => {
  it.each([
    [512, '512.00 B'],
    [1536, '1.50 KB'],
    [5_000_000, '4.77 MB'],
    [1_048_575, '1024.00 KB'],
    [1_048_576, '1.00 MB'],
    [1024 ** 3, '1.00 GB'],
    [1024 ** 4 * 2, '2048.00 GB'],
    [0, 'N/A'],
    [-5, 'N/A'],
    [undefined, 'N/A'],
  ])('%s bytes read %s', (size, text) => {
    expect(formatSize(size)).toBe(text);
  });
});

describe('formatDate', () => {
  it.each([
    // Midnight UTC is still the previous evening in New York, where the tests run.
    [1736208000, 'Jan 6, 2025'],
    [1736280000, 'Jan 7, 2025'],
    ['2025-03-04T12:00:00Z', 'Mar 4, 2025'],
    [undefined, 'Unknown'],
    ['not a date', 'Unknown'],
  ])('%s reads %s', (createdAt, text) => {
    expect(formatDate(createdAt)).toBe(text);
  });
});

describe('collectionTitle', () => {
  it.each([
    ['https://www.example.org/x', 'example.org Collection'],
    ['https://newww.example.com/', 'newww.example.com Collection'],
    ['https://news.www.example.com/', 'news.www.example.com Collection'],
    ['https://EXAMPLE.com/', 'example.com Collection'],
    ['https://bücher.example/', 'xn--bcher-kva.example Collection'],
    ['mailto:someone@example.com', ' Collection'],
    ['example.com/x', 'Tab Collection'],
  ])('%s gives %s', (address, title) => {
    expect(collectionTitle(address, 'Tab Collection')).toBe(title);
  });
});
