// Where the companion extension is listed; opened in the user's own browser.
export const kStorePages = {
  chrome: 'https://chromewebstore.google.com/search/Tomeweave',
  firefox: 'https://addons.mozilla.org/firefox/search/?q=Tomeweave',
};
