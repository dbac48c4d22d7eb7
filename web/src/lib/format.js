const kUnits = ['B', 'KB', 'MB', 'GB'];

/** Byte count as "1.50 KB"; the unit is picked by whole comparisons, not a float logarithm. */
export function formatSize(size) {
  if (typeof size !== 'number' || !(size > 0)) return 'N/A';
  let unit = 0;
  while (unit < kUnits.length - 1 && size >= 1024 ** (unit + 1)) unit += 1;
  return `${(size / 1024 ** unit).toFixed(2)} ${kUnits[unit]}`;
}

/** Unix seconds (or a date text) as "Jan 7, 2025" in local time. */
export function formatDate(createdAt) {
  if (createdAt === undefined || createdAt === null) return 'Unknown';
  const date = typeof createdAt === 'number' ? new Date(createdAt * 1000) : new Date(createdAt);
  // A date the engine cannot read must not take the whole table down with a RangeError.
  if (Number.isNaN(date.getTime())) return 'Unknown';
  return new Intl.DateTimeFormat('en-US', { month: 'short', day: 'numeric', year: 'numeric' }).format(
    date,
  );
}

/** "1 page", "2 pages", "0 pages": a count with its noun in the form the count takes. */
export function countOf(count, noun, plural = `${noun}s`) {
  return `${count} ${count === 1 ? noun : plural}`;
}
