// How the update checker reads version texts and decides what a published version means.

export const kSkippedVersionKey = 'tomeweave_skipped_version';

/** Major, minor and patch of a version text; "v" in front is dropped, a missing or odd part is 0. */
export function parseVersion(text) {
  const parts = String(text ?? '')
    .replace(/^v/, '')
    .split('.');
  return [0, 1, 2].map((i) => (/^\d+$/.test(parts[i] ?? '') ? Number(parts[i]) : 0));
}

/** "major", "minor" or "patch": only the first two numbers of the published version decide. */
export function updateType(published, current) {
  const [pubMajor, pubMinor] = parseVersion(published);
  const [curMajor, curMinor] = parseVersion(current);
  if (pubMajor > curMajor) return 'major';
  if (pubMinor > curMinor) return 'minor';
  return 'patch';
}
