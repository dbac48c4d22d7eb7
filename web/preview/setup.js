// Preview of the built pages in an ordinary browser, with a scripted back end.
// Scenes: ?scene=library | tabs | tabs-empty | urls | urls-running | empty
import { FakeBridge } from '../tests/support/fakeBridge.js';

const scene = new URLSearchParams(location.search).get('scene') ?? 'library';
const day = 86400;
const now = 1736280000;
const books = [
  'The Structure of Scientific Revolutions — notes and commentary from three seminars',
  'Weekend reading: distributed systems',
  'Rust async in depth',
  'Essays on typography',
  'A field guide to databases',
  'The history of the printing press',
  'Morning briefing',
  'Collected letters',
  'Compilers: a reading list',
  'Gardening in small spaces',
  'Interview transcripts',
  'Travel notes',
].map((title, i) => ({
  id: `b${i}`,
  title,
  original_format: 'tabs',
  file_path: `/home/user/Downloads/${title}.epub`,
  filename: `${title}.epub`,
  file_size: [348_221, 1_048_576, 5_000_000, 92_113][i % 4],
  created_at: now - i * day * 3,
  tags: [],
  is_favorite: false,
}));

const bridge = new FakeBridge()
  .on('get_app_version', () => '1.0.3')
  .on('get_ebooks_library', () => (scene === 'empty' ? [] : books))
  .on('convert_urls_to_epub', () => new Promise(() => {}))
  .install();

const tabs = [
  ['How WebKit schedules layout', 'https://www.webkit.example/blog/layout'],
  ['Understanding SQLite WAL mode', 'https://www.webkit.example/docs/wal'],
  ['Designing for small screens: a practical guide with examples', 'https://design.example.net/small-screens'],
  ['Release notes 4.2', 'https://www.webkit.example/releases/4.2'],
];

window.addEventListener('load', () => {
  setTimeout(async () => {
    if (scene === 'tabs-empty') document.querySelector('[data-page="plugin"]').click();
    if (scene === 'tabs') {
      await bridge.deliver('tabs_received', {
        title: '',
        tabs: tabs.map(([title, url]) => ({ title, url, content: '<p></p>', images: [] })),
      });
      document.querySelectorAll('.tab-row')[2]?.click();
    }
    if (scene === 'urls' || scene === 'urls-running') {
      await bridge.deliver('urls_received', {
        title: '',
        urls: [
          'https://www.example.com/article1',
          'https://www.example.com/article2',
          'example.com/no-scheme',
          'https://www.example.com/article3',
        ],
      });
    }
    if (scene === 'urls-running') {
      setTimeout(async () => {
        document.querySelector('.convert-button').click();
        await new Promise((r) => setTimeout(r, 50));
        const p = (current, url, status, error = null) =>
          bridge.deliver('url_conversion_progress', { current, total: 3, url, status, error });
        await p(0, 'https://www.example.com/article1', 'processing');
        await p(1, 'https://www.example.com/article2', 'processing');
        await p(0, 'https://www.example.com/article1', 'success');
        await p(1, 'https://www.example.com/article2', 'failed', 'Network Error: 404 Not Found');
        await p(2, 'https://www.example.com/article3', 'processing');
      }, 50);
    }
  }, 100);
});
