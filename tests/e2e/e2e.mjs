// End-to-end tests: the real program in the real engine, driven through WebKitWebDriver.
// Usage (see run.sh): node e2e.mjs <tomeweave executable> <artefact folder>
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { startFakeSite } from './fake_site.mjs';
import { Session, waitFor } from './webdriver.mjs';

const [exe, artefacts] = process.argv.slice(2);
const here = fileURLToPath(new URL('.', import.meta.url));
const kSizes = [
  [800, 600],
  [1200, 800],
];
// A 1 by 1 PNG, the image the tab scenario uploads.
const kPixelPng = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR4nGNgYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==',
  'base64',
);

const watchdog = setTimeout(() => {
  console.error('end-to-end: watchdog fired, giving up');
  process.exit(1);
}, 12 * 60 * 1000);

function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

/** A fresh home for the program: XDG folders, an output folder, settings with our bridge port. */
function prepareHome(root, bridgePort) {
  const dirs = {
    HOME: join(root, 'home'),
    XDG_DATA_HOME: join(root, 'data'),
    XDG_CONFIG_HOME: join(root, 'config'),
    XDG_CACHE_HOME: join(root, 'cache'),
    XDG_RUNTIME_DIR: join(root, 'runtime'),
  };
  for (const dir of Object.values(dirs)) mkdirSync(dir, { recursive: true, mode: 0o700 });
  const output = join(root, 'books');
  mkdirSync(output);
  const dataFolder = join(dirs.XDG_DATA_HOME, 'Corvallo');
  mkdirSync(dataFolder, { recursive: true });
  writeFileSync(
    join(dataFolder, 'settings.json'),
    JSON.stringify(
      {
        http_port: bridgePort,
        default_author: 'Tomeweave User',
        output_format: 'epub',
        kindle_email: null,
        sender_email: null,
        auto_send_to_kindle: false,
        output_directory: output,
        open_folder_after_conversion: false,
        keep_temp_files: false,
        network_timeout: 30,
        enable_image_optimization: true,
        enable_debug_mode: false,
      },
      null,
      2,
    ),
  );
  return { env: dirs, output };
}

function startProcess(command, args, env, name) {
  const child = spawn(command, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
  const lines = [];
  const keep = (chunk) => {
    for (const line of chunk.toString().split('\n')) if (line) lines.push(`[${name}] ${line}`);
  };
  child.stdout.on('data', keep);
  child.stderr.on('data', keep);
  return { child, lines };
}

function stopProcess(handle) {
  if (handle && handle.child.exitCode === null) handle.child.kill('SIGTERM');
}

async function startDriver(env) {
  const port = await freePort();
  const driver = startProcess('WebKitWebDriver', [`--port=${port}`], env, 'driver');
  const server = `http://127.0.0.1:${port}`;
  await waitFor('WebKitWebDriver', async () => (await fetch(`${server}/status`)).ok, 15000);
  return { driver, server };
}

class App {
  constructor(session) {
    this.s = session;
  }

  async ready() {
    await waitFor('the front end', async () => (await this.s.findAll('.nav-entry')).length === 5, 60000);
    await waitFor('the start-up overlay to go', async () => (await this.s.findAll('.startup-overlay')).length === 0);
  }

  async goTo(pageId) {
    await (await this.s.find(`[data-page="${pageId}"]`)).click();
  }

  async texts(css) {
    const elements = await this.s.findAll(css);
    return Promise.all(elements.map((e) => e.text()));
  }

  /** Library titles, from their tooltips: the cells themselves may be cut with an ellipsis. */
  async bookTitles() {
    const cells = await this.s.findAll('.book-title');
    return Promise.all(cells.map((cell) => cell.attribute('title')));
  }

  async text(css) {
    return (await this.s.find(css)).text();
  }

  async clickText(css, text) {
    for (const element of await this.s.findAll(css)) {
      if ((await element.text()).trim() === text) return element.click();
    }
    throw new Error(`no ${css} reading "${text}"`);
  }

  async fill(css, value) {
    const element = await this.s.find(css);
    await element.clear();
    // The driver drops a bare line feed; Enter is what starts a new line in a text area.
    if (value) await element.type(value.replaceAll('\n', '\uE007'));
  }

  async screenshots(name) {
    for (const [width, height] of kSizes) {
      await this.s.setWindowRect({ width, height });
      await new Promise((resolve) => setTimeout(resolve, 300));
      writeFileSync(join(artefacts, `${name}-${width}x${height}.png`), await this.s.screenshot());
    }
  }

  invoke(cmd, args) {
    return this.s.executeAsync(
      `const done = arguments[arguments.length - 1];
       window.__TOMEWEAVE__.core.invoke(arguments[0], arguments[1])
         .then((value) => done({ ok: true, value }), (error) => done({ ok: false, error: String(error) }));`,
      cmd,
      args,
    );
  }
}

function check(condition, message) {
  if (!condition) throw new Error(message);
}

// ---- Scenarios ---------------------------------------------------------------------------------

async function tabsFromTheBridge(app, ctx) {
  const tabs = [
    {
      title: 'First tab',
      url: ctx.site.url('/article1'),
      content: '<article><h1>First tab</h1><p>Text of the first tab, long enough to keep.</p></article>',
      images: [{ id: 'img-1', url: ctx.site.url('/pixel.png'), alt: 'pixel', width: 1, height: 1 }],
    },
    {
      title: 'Second tab',
      url: ctx.site.url('/article2'),
      content: '<article><h1>Second tab</h1><p>Text of the second tab, long enough to keep.</p></article>',
      images: [],
    },
  ];
  const form = new FormData();
  form.append('ebook_title', 'Bridge Tabs');
  form.append('tabs', JSON.stringify(tabs));
  form.append('image_mapping', JSON.stringify({ 'img-1': 'image_1' }));
  form.append('image_1', new Blob([kPixelPng], { type: 'image/png' }), 'pixel.png');
  const started = Date.now();
  const posted = fetch(`http://127.0.0.1:${ctx.bridgePort}/api/tabs`, { method: 'POST', body: form });

  await waitFor('two tab rows', async () => (await app.s.findAll('.tab-row')).length === 2);
  check((await (await app.s.find('#ebook-title')).property('value')) === 'Bridge Tabs', 'payload title shown');
  const reply = await posted;
  const answer = await reply.json();
  check(reply.ok && answer.success === true, `bridge reply ${reply.status} ${JSON.stringify(answer)}`);
  // An answer well inside the bridge's 10 s wait means the page confirmed the hand-over.
  check(Date.now() - started < 9000, 'bridge answered only after its own time-out');
  await app.screenshots('tabs');

  await (await app.s.find('.convert-button')).click();
  const status = await waitFor('the conversion outcome', async () => {
    const line = await app.text('.status-line');
    return line.startsWith('✓ ') || line.startsWith('✗ ') ? line : null;
  }, 120000);
  check(status.startsWith('✓ '), `tab conversion failed: ${status}`);
  const filename = (await app.text('.status-line .result-success')).slice(2).trim();
  check(filename.endsWith('.epub') && existsSync(join(ctx.output, filename)), `book ${filename} written`);

  await app.clickText('.status-line .link-button', 'View in Library →');
  await waitFor('the book in the library', async () => (await app.bookTitles()).includes('Bridge Tabs'));
}

async function urlListWithOneFailure(app, ctx) {
  await app.goTo('urls');
  const urls = [ctx.site.url('/article1'), ctx.site.url('/missing'), ctx.site.url('/article2')];
  await app.fill('#urls', urls.join('\n'));
  await app.fill('#ebook-title', 'Site Articles');
  await (await app.s.find('.convert-button')).click();

  const seen = urls.map(() => new Set());
  let sawReading = false;
  let screenshotTaken = false;
  const status = await waitFor(
    'the URL conversion outcome',
    async () => {
      const rows = await app.s.findAll('.url-row');
      for (const [i, row] of rows.entries()) seen[i]?.add(await row.attribute('data-status'));
      const line = await app.text('.status-line');
      if (line.includes('Reading pages (')) sawReading = true;
      // Only once every row was seen busy: a screenshot takes long enough to miss a short state.
      if (!screenshotTaken && seen.every((s) => s.has('processing'))) {
        screenshotTaken = true;
        await app.screenshots('urls-progress');
      }
      return line.startsWith('✓ ') || line.startsWith('✗ ') ? line : null;
    },
    120000,
    50,
  );
  check(sawReading, 'progress count shown while reading');
  check(seen.every((s) => s.has('processing')), `every address showed progress: ${seen.map((s) => [...s])}`);
  const finals = [];
  for (const row of await app.s.findAll('.url-row')) finals.push(await row.attribute('data-status'));
  check(JSON.stringify(finals) === JSON.stringify(['success', 'failed', 'success']), `final badges ${finals}`);
  check((await (await app.s.find('.badge.failed')).attribute('title')).length > 0, 'failure text as tooltip');
  check(status.startsWith('✓ '), `partial success writes the book: ${status}`);
  await app.screenshots('urls');
}

async function libraryPagingDeleteReveal(app, ctx) {
  for (let i = 1; i <= 10; i += 1) {
    const answer = await app.invoke('convert_urls_to_epub', {
      request: { urls: [ctx.site.url(`/book${i}`)], ebook_title: `Shelf Book ${i}` },
    });
    check(answer.ok && answer.value.success, `seed book ${i}: ${JSON.stringify(answer)}`);
  }
  await app.goTo('plugin');
  await app.goTo('library');
  await waitFor('twelve books', async () => (await app.text('.footer-count')) === 'Showing 1 to 10 of 12 books');
  check((await app.s.findAll('.book-row')).length === 10, 'ten rows on page 1');
  check((await app.text('.pager-text')) === 'Page 1 of 2', 'two pages');
  await app.screenshots('library');

  await app.clickText('.pager-button', 'Next');
  await waitFor('page 2', async () => (await app.text('.footer-count')) === 'Showing 11 to 12 of 12 books');
  check((await app.s.findAll('.book-row')).length === 2, 'two rows on page 2');
  await app.clickText('.pager-button', 'Previous');

  const [title] = await app.bookTitles();
  const [del] = await app.s.findAll('.icon-action.delete');
  await del.click();
  const question = await app.text('.modal-text');
  check(question.includes(`"${title}"`), `confirmation names the book: ${question}`);
  await (await app.s.find('.modal-delete')).click();
  await waitFor('eleven books', async () => (await app.text('.footer-count')) === 'Showing 1 to 10 of 11 books');
  check(!(await app.bookTitles()).includes(title), 'deleted book gone from the list');

  const [reveal] = await app.s.findAll('.icon-action.reveal');
  await reveal.click();
  const shown = await waitFor('the file manager to be asked', () => {
    if (!existsSync(ctx.fileManagerJournal)) return null;
    const lines = readFileSync(ctx.fileManagerJournal, 'utf8').trim().split('\n').filter(Boolean);
    return lines.length ? JSON.parse(lines[lines.length - 1]) : null;
  });
  check(shown.method === 'ShowItems' && shown.uris.length === 1, `ShowItems call: ${JSON.stringify(shown)}`);
  const revealed = fileURLToPath(shown.uris[0]);
  check(revealed.startsWith(ctx.output) && existsSync(revealed), `revealed ${revealed}`);
}

async function frameGuards(app) {
  await app.s.execute('window.__e2eMarker = 42;');
  await app.s.keys([
    { type: 'keyDown', value: '\uE035' },
    { type: 'keyUp', value: '\uE035' },
    { type: 'keyDown', value: '\uE009' },
    { type: 'keyDown', value: 'r' },
    { type: 'keyUp', value: 'r' },
    { type: 'keyUp', value: '\uE009' },
  ]);
  await new Promise((resolve) => setTimeout(resolve, 1000));
  check((await app.s.execute('return window.__e2eMarker;')) === 42, 'F5 / Ctrl+R reloaded the page');
  await app.goTo('pdf');
  await app.screenshots('pdf');
  await app.goTo('settings');
  await app.screenshots('settings');
  // A stylesheet the engine refuses (a missing or wrong content type) leaves a working but
  // unstyled page; the sidebar's fixed width tells the two apart.
  const sidebar = await app.s.execute(
    "return getComputedStyle(document.querySelector('.sidebar')).width;",
  );
  check(sidebar === '192px', `stylesheet not applied: sidebar is ${sidebar} wide`);
}

// ---- Runner ------------------------------------------------------------------------------------

async function main() {
  mkdirSync(artefacts, { recursive: true });
  const root = mkdtempSync(join(tmpdir(), 'tomeweave-e2e-'));
  const bridgePort = await freePort();
  const { env: dirs, output } = prepareHome(root, bridgePort);
  const env = { ...process.env, ...dirs, NO_PROXY: '127.0.0.1,localhost', no_proxy: '127.0.0.1,localhost' };
  const fileManagerJournal = join(root, 'file-manager.jsonl');
  const site = await startFakeSite({ delayMs: 4000 });
  // Debian's own interpreter: the GObject bindings come from the system packages.
  const fileManager = startProcess('/usr/bin/python3', [join(here, 'fake_file_manager.py'), fileManagerJournal], env, 'fm');
  await waitFor('the fake file manager', () => fileManager.lines.some((l) => l.includes('file manager ready')));
  const { driver, server } = await startDriver(env);

  const ctx = { site, output, bridgePort, fileManagerJournal };
  const results = [];
  let session;
  try {
    session = await Session.create(server, { 'webkitgtk:browserOptions': { binary: exe, args: ['--automation'] } });
    await session.setTimeouts({ script: 120000 });
    const app = new App(session);
    await app.ready();
    for (const [name, scenario] of [
      ['tabs posted to the bridge are converted and listed', tabsFromTheBridge],
      ['a URL list shows per-address progress and ends in partial success', urlListWithOneFailure],
      ['the library pages, deletes after confirmation and reveals a file', libraryPagingDeleteReveal],
      ['the frame is styled, ignores reload keys, and every page has its screenshots', frameGuards],
    ]) {
      try {
        await scenario(app, ctx);
        results.push([name, null]);
      } catch (error) {
        results.push([name, error]);
        writeFileSync(join(artefacts, `failed-${results.length}.png`), await session.screenshot().catch(() => ''));
      }
    }
  } catch (error) {
    results.push(['the program starts under automation', error]);
  } finally {
    await session?.close();
    stopProcess(driver);
    stopProcess(fileManager);
    await site.close();
  }

  let failed = 0;
  for (const [name, error] of results) {
    console.log(`${error ? 'FAIL' : 'ok  '} ${name}${error ? `\n     ${error.message}` : ''}`);
    if (error) failed += 1;
  }
  if (failed) {
    console.log([...driver.lines, ...fileManager.lines].slice(-80).join('\n'));
    console.log(`end-to-end: ${failed} failed; artefacts and the home folder kept in ${artefacts}, ${root}`);
  } else {
    rmSync(root, { recursive: true, force: true });
    console.log(`end-to-end: all passed; screenshots in ${artefacts}`);
  }
  clearTimeout(watchdog);
  process.exit(failed ? 1 : 0);
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
