// The tab path as a user drives it, in the real program through WebKitWebDriver: the extension
// posts the realistic 50-tab set to the bridge as its multipart form, the Tabs page lists it,
// Convert is pressed and the book is written. Reported per run and as medians: the push until
// the bridge answers, and from that answer until the page shows the finished book (listing,
// the click, the conversion by key and its reply). Then the same 50 tabs with every picture
// inline go to convert_tabs_to_epub in the command's own arguments, as other callers send them,
// timed in the page from the call to its reply; beside it, what the engine alone costs for that
// call: writing the message text in the page, and carrying the same text to the back end and its
// answer back (a message the back end refuses at its first byte).
//
//   xvfb-run -a -s "-screen 0 1600x1200x24" node bench/tabs/tab_path_bench.mjs <build-dir> [runs]
//
// <build-dir> holds desktop/tomeweave and bench/memory/memory_tab_fixture.
import { readFileSync, rmSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { realisticTabForm } from '../../tests/e2e/program_home.mjs';
import { startProgram, stopProgram, waitFor } from '../../tests/e2e/webdriver.mjs';
import { prepareTabBench } from '../memory/tab_bench_home.mjs';

const [buildArg, runsArg] = process.argv.slice(2);
if (!buildArg) {
  console.error('usage: node tab_path_bench.mjs <build-dir> [runs]');
  process.exit(2);
}
const build = resolve(buildArg);
const runs = Number(runsArg ?? 5);
const kTabs = 50;

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
};

/** The fixture's tabs with the uploaded pictures put back inline, as Base64 data URLs. */
function inlineTabsText(folder) {
  const tabs = JSON.parse(readFileSync(join(folder, 'tabs.json'), 'utf8'));
  const mapping = JSON.parse(readFileSync(join(folder, 'image_mapping.json'), 'utf8'));
  for (const tab of tabs) {
    for (const image of tab.images) {
      const field = mapping[image.id];
      if (field) image.data = `data:image/png;base64,${readFileSync(join(folder, field)).toString('base64')}`;
    }
  }
  return JSON.stringify(tabs);
}

// Runs in the page: once the set titled `title` is listed, presses Convert and reports when
// the status line shows the outcome (Date.now() on the machine's clock, as the driver's).
const kWatchAndConvert = `
  const [rows, title, done] = arguments;
  const times = {};
  let busySeen = false;
  const poll = () => {
    if (!times.listed) {
      const field = document.querySelector('#ebook-title');
      if (document.querySelectorAll('.tab-row').length === rows && field && field.value === title) {
        times.listed = Date.now();
        document.querySelector('.convert-button').click();
      }
    } else {
      const line = document.querySelector('.status-line')?.textContent ?? '';
      if (line.includes('Reading pages...')) busySeen = true;
      else if (busySeen && (line.includes('✓') || line.includes('✗'))) {
        times.done = Date.now();
        times.line = line.trim();
        return done(times);
      }
    }
    setTimeout(poll, 2);
  };
  poll();`;

const kInvokeWithTabs = `
  const [title, done] = arguments;
  const start = performance.now();
  window.__TOMEWEAVE__.core
    .invoke('convert_tabs_to_epub', { request: { tabs: window.__benchTabs, ebook_title: title } })
    .then((reply) => done({ ms: performance.now() - start, ok: reply.success === true, text: reply.filename }),
          (error) => done({ ms: performance.now() - start, ok: false, text: String(error) }));`;

const kEngineAlone = `
  const [title, done] = arguments;
  let start = performance.now();
  const text = JSON.stringify({ cmd: 'convert_tabs_to_epub', args: { request: { tabs: window.__benchTabs, ebook_title: title } } });
  const written = performance.now() - start;
  start = performance.now();
  window.webkit.messageHandlers.ipc
    .postMessage('#' + text)
    .then((reply) => done({ written, carried: performance.now() - start, reply }));`;

async function main() {
  const { root, fixture, bridgePort, env } = await prepareTabBench(build, 'tomeweave-tab-path-');
  let program;
  try {
    program = await startProgram(env, join(build, 'desktop', 'tomeweave'), { scriptMs: 300000, readyMs: 120000 });
    const { session } = program;
    await waitFor('the bridge', async () => (await fetch(`http://127.0.0.1:${bridgePort}/health`)).ok, 30000);

    const pushes = [];
    const afterAnswer = [];
    for (let i = 1; i <= runs; i++) {
      const title = `Path ${i}`;
      const watched = session.executeAsync(kWatchAndConvert, kTabs, title);
      const sent = Date.now();
      const reply = await fetch(`http://127.0.0.1:${bridgePort}/api/tabs`, {
        method: 'POST',
        body: realisticTabForm(fixture, title),
      });
      const answered = Date.now();
      if (!reply.ok) throw new Error(`bridge refused the tab set: ${reply.status}`);
      const times = await watched;
      if (!times.line.startsWith('✓ ')) throw new Error(`conversion ${i}: ${times.line}`);
      pushes.push(answered - sent);
      afterAnswer.push(times.done - answered);
      console.log(
        `push ${i}: answered after ${answered - sent} ms; listed ${times.listed - answered} ms and the book ` +
          `shown ${times.done - answered} ms after the answer`,
      );
    }

    const text = inlineTabsText(fixture);
    await session.executeAsync('const [text, done] = arguments; window.__benchTabs = JSON.parse(text); done();', text);
    const commands = [];
    const written = [];
    const carried = [];
    for (let i = 1; i <= runs; i++) {
      const outcome = await session.executeAsync(kInvokeWithTabs, `Arguments ${i}`);
      if (!outcome.ok) throw new Error(`command ${i}: ${outcome.text}`);
      const engine = await session.executeAsync(kEngineAlone, `Arguments ${i}`);
      if (!engine.reply.includes('invalid IPC message')) throw new Error(`engine alone ${i}: ${engine.reply}`);
      commands.push(outcome.ms);
      written.push(engine.written);
      carried.push(engine.carried);
      console.log(
        `command ${i}: ${outcome.ms.toFixed(0)} ms with ${(text.length / 1e6).toFixed(1)} MB of tabs in its ` +
          `arguments; the engine alone: ${engine.written.toFixed(0)} ms to write the message, ` +
          `${engine.carried.toFixed(0)} ms to carry it there and back`,
      );
    }
    console.log(
      `medians over ${runs}: push answered ${median(pushes)} ms; book shown ${median(afterAnswer)} ms after the ` +
        `answer; command with the tabs in its arguments ${median(commands).toFixed(0)} ms, of which the engine ` +
        `alone ${median(written).toFixed(0)} ms writing and ${median(carried).toFixed(0)} ms carrying the message`,
    );
  } finally {
    if (program) await stopProgram(program);
    rmSync(root, { recursive: true, force: true });
  }
}

main().then(
  () => process.exit(0),
  (error) => {
    console.error(`tab path benchmark: ${error.message}`);
    process.exit(1);
  },
);
