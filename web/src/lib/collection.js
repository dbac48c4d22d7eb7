/**
 * The title offered for a collection of pages: the first address's host with a leading "www."
 * dropped, plus " Collection". Only a leading "www." goes: "newww.example.com" keeps its name.
 * Answers `fallback` when the address is not an absolute URL.
 */
export function collectionTitle(address, fallback) {
  let host;
  try {
    host = new URL(address).hostname;
  } catch {
    return fallback;
  }
  if (host.startsWith('www.')) host = host.slice('www.'.length);
  return `${host} Collection`;
}
