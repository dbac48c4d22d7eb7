// Memory the running program gives back: the real tomeweave, driven through WebKitWebDriver as a
// user would drive it, converts the realistic 50-tab set ten times (posted to the bridge each
// time, then Convert clicked), then takes ten 4 MB uploads on the bridge. The program's VmRSS is
// read from /proc after each step, once the step has settled.
//
//   xvfb-run -a -s "-screen 0 1600x1200x24" node bench/memory/memory_bench.mjs <build-dir> \
//       [conversions] [uploads] [program]
//
// <build-dir> holds desktop/tomeweave and bench/memory/memory_tab_fixture. [program] replaces
// the executable the driver starts, e.g. a script that execs tomeweave under a heap profiler.
import { spawn, spawnSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { randomBytes } from 'node:crypto';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { crc32, deflateSync } from 'node:zlib';
import { Session, waitFor } from '../../tests/e2e/webdriver.mjs';

const [buildArg, conversionsArg, uploadsArg, programArg] = process.argv.slice(2);
if (!buildArg) {
  console.error('usage: node memory_bench.mjs <build-dir> [conversions] [uploads] [program]');
  process.exit(2);
}
const build = resolve(buildArg);
const conversions = Number(conversionsArg ?? 10);
const uploads = Number(uploadsArg ?? 10);
const program = programArg ? resolve(programArg) : join(build, 'desktop', 'tomeweave');
// After a step the program may still be finishing (history rows, the reply, freeing); RSS is
// read once it has been quiet this long.
const kSettleMs = 3000;

function freePort() {
  return new Promise((done, fail) => {
    const server = createServer();
    server.once('error', fail);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => done(port));
    });
  });
}

// A configuration whose cloud service is a closed loopback port: usage events fail at once
// instead of reaching out.
const kConfig = `[epub]
include_toc = true
toc_depth = 1

[storage]
temp_dir = "temp"

[logging]
level = "info"

[timeouts]
http_request_timeout = 5
url_fetch_timeout = 5
file_upload_timeout = 5
file_download_timeout = 5

[debug]
keep_temp_files = false

[auth]
landing_root = "http://127.0.0.1:9"

[pdf]
ocr_bridge_url = "http://127.0.0.1:9"
include_images = true

[pdf.post_processor]
llm_api_endpoint = "http://127.0.0.1:9/api/pdf/post-process"
max_tokens = 4096
temperature = 0.1
enable_content_cleaning = true
enable_heading_correction = true

[presigned_url]
upload_expires_seconds = 3600
download_expires_seconds = 3600
`;

function prepareHome(root, bridgePort) {
  const env = {};
  for (const [name, sub] of [
    ['HOME', 'home'],
    ['XDG_DATA_HOME', 'data'],
    ['XDG_CONFIG_HOME', 'config'],
    ['XDG_CACHE_HOME', 'cache'],
    ['XDG_RUNTIME_DIR', 'runtime'],
  ]) {
    env[name] = join(root, sub);
    mkdirSync(env[name], { recursive: true, mode: 0o700 });
  }
  const output = join(root, 'books');
  mkdirSync(output);
  const data = join(env.XDG_DATA_HOME, 'Corvallo');
  mkdirSync(data, { recursive: true });
  writeFileSync(join(data, 'config.toml'), kConfig);
  writeFileSync(
    join(data, 'settings.json'),
    JSON.stringify({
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
    }),
  );
  return { env, output };
}

function childrenOf(pid) {
  const children = [];
  try {
    for (const task of readdirSync(`/proc/${pid}/task`)) {
      const text = readFileSync(`/proc/${pid}/task/${task}/children`, 'utf8').trim();
      if (text) children.push(...text.split(/\s+/).map(Number));
    }
  } catch {
    // Gone already.
  }
  return children;
}

function descendants(pid) {
  const all = [];
  for (let queue = childrenOf(pid); queue.length > 0; ) {
    const next = queue.shift();
    all.push(next);
    queue.push(...childrenOf(next));
  }
  return all;
}

function programPid(driverPid) {
  return descendants(driverPid).find((pid) => {
    try {
      return readFileSync(`/proc/${pid}/comm`, 'utf8').trim() === 'tomeweave';
    } catch {
      return false;
    }
  });
}

function status(pid) {
  const fields = {};
  for (const line of readFileSync(`/proc/${pid}/status`, 'utf8').split('\n')) {
    const match = /^(\w+):\s+(\d+) kB/.exec(line);
    if (match) fields[match[1]] = Number(match[2]) / 1024;
  }
  return fields;
}

/** A PNG of noise, `side` pixels square: image bytes no compressor shrinks. */
function noisePng(side) {
  const chunk = (type, data) => {
    const head = Buffer.alloc(8);
    head.writeUInt32BE(data.length, 0);
    head.write(type, 4, 'latin1');
    const sum = Buffer.alloc(4);
    sum.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), data])), 0);
    return Buffer.concat([head, data, sum]);
  };
  const header = Buffer.alloc(13);
  header.writeUInt32BE(side, 0);
  header.writeUInt32BE(side, 4);
  header.set([8, 2, 0, 0, 0], 8);
  const rows = randomBytes((side * 3 + 1) * side);
  for (let y = 0; y < side; y++) rows[y * (side * 3 + 1)] = 0;
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', header),
    chunk('IDAT', deflateSync(rows, { level: 0 })),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

function fixtureForm(folder, title) {
  const form = new FormData();
  form.append('ebook_title', title);
  form.append('tabs', readFileSync(join(folder, 'tabs.json'), 'utf8'));
  const mappingText = readFileSync(join(folder, 'image_mapping.json'), 'utf8');
  form.append('image_mapping', mappingText);
  for (const field of new Set(Object.values(JSON.parse(mappingText)))) {
    form.append(field, new Blob([readFileSync(join(folder, field))]), field);
  }
  return form;
}

function uploadForm(n) {
  const image = noisePng(1180); // about 4.2 MB
  const form = new FormData();
  form.append('ebook_title', `Upload ${n}`);
  form.append(
    'tabs',
    JSON.stringify([
      {
        title: `Upload ${n}`,
        url: `https://uploads.example/${n}`,
        content: `<article><h1>Upload ${n}</h1><p>A page with one large picture.</p><img src="https://uploads.example/${n}.png"></article>`,
        images: [{ id: 'big', url: `https://uploads.example/${n}.png`, alt: 'big', width: 1180, height: 1180 }],
      },
    ]),
  );
  form.append('image_mapping', JSON.stringify({ big: 'image_1' }));
  form.append('image_1', new Blob([image], { type: 'image/png' }), 'big.png');
  return form;
}

const sleep = (ms) => new Promise((done) => setTimeout(done, ms));

function books(output) {
  return readdirSync(output).filter((name) => name.endsWith('.epub')).length;
}

async function main() {
  const root = mkdtempSync(join(tmpdir(), 'tomeweave-memory-'));
  const fixture = join(root, 'fixture');
  const made = spawnSync(join(build, 'bench', 'memory', 'memory_tab_fixture'), [fixture], { encoding: 'utf8' });
  if (made.status !== 0) throw new Error(`fixture: ${made.stderr}`);
  console.log(`fixture: ${made.stdout.trim()}`);

  const bridgePort = await freePort();
  const { env: dirs, output } = prepareHome(root, bridgePort);
  const env = {
    ...process.env,
    ...dirs,
    NO_PROXY: '127.0.0.1,localhost',
    no_proxy: '127.0.0.1,localhost',
    WEBKIT_DISABLE_DMABUF_RENDERER: '1',
    LIBGL_ALWAYS_SOFTWARE: '1',
    NO_AT_BRIDGE: '1',
  };
  const driverPort = await freePort();
  const driver = spawn('WebKitWebDriver', [`--port=${driverPort}`], { env, stdio: ['ignore', 'ignore', 'inherit'] });
  const server = `http://127.0.0.1:${driverPort}`;
  const rows = [];
  let session;
  try {
    await waitFor('WebKitWebDriver', async () => (await fetch(`${server}/status`)).ok, 15000);
    session = await Session.create(server, { 'webkitgtk:browserOptions': { binary: program, args: ['--automation'] } });
    await session.setTimeouts({ script: 120000 });
    await waitFor('the front end', async () => (await session.findAll('.nav-entry')).length === 5, 120000);
    await waitFor('the start-up overlay to go', async () => (await session.findAll('.startup-overlay')).length === 0, 60000);
    const pid = await waitFor('the program', () => programPid(driver.pid), 10000);
    await waitFor('the bridge', async () => (await fetch(`http://127.0.0.1:${bridgePort}/health`)).ok, 30000);
    await sleep(kSettleMs);
    const sample = (step) => {
      const s = status(pid);
      rows.push({ step, rss: s.VmRSS, anon: s.RssAnon, peak: s.VmHWM });
      const last = rows[rows.length - 1];
      console.log(`${step.padEnd(14)} VmRSS ${last.rss.toFixed(0).padStart(5)} MB   RssAnon ${last.anon.toFixed(0).padStart(5)} MB   VmHWM ${last.peak.toFixed(0).padStart(5)} MB`);
    };
    sample('idle');

    for (let i = 1; i <= conversions; i++) {
      const reply = await fetch(`http://127.0.0.1:${bridgePort}/api/tabs`, { method: 'POST', body: fixtureForm(fixture, `Memory ${i}`) });
      if (!reply.ok) throw new Error(`bridge refused the tab set: ${reply.status}`);
      await waitFor('the listed tabs', async () => (await session.findAll('.tab-row')).length === 50, 60000);
      await waitFor('the title', async () => (await (await session.find('#ebook-title')).property('value')) === `Memory ${i}`);
      await (await session.find('.convert-button')).click();
      await waitFor(`book ${i}`, () => books(output) === i, 300000, 200);
      const line = await waitFor('the outcome', async () => {
        const text = await (await session.find('.status-line')).text();
        return text.startsWith('✓ ') || text.startsWith('✗ ') ? text : null;
      }, 60000);
      if (!line.startsWith('✓ ')) throw new Error(`conversion ${i}: ${line}`);
      await sleep(kSettleMs);
      sample(`conversion ${i}`);
    }
    for (let i = 1; i <= uploads; i++) {
      const reply = await fetch(`http://127.0.0.1:${bridgePort}/api/tabs`, { method: 'POST', body: uploadForm(i) });
      if (!reply.ok) throw new Error(`bridge refused upload ${i}: ${reply.status}`);
      await sleep(kSettleMs);
      sample(`upload ${i}`);
    }
  } finally {
    await Promise.race([session?.close(), sleep(10000)]);
    driver.kill('SIGTERM');
    rmSync(root, { recursive: true, force: true });
  }

  const report = (label, kind) => {
    const steps = rows.filter((r) => r.step.startsWith(kind));
    if (steps.length < 2) return;
    const first = steps[0].rss;
    const last = steps[steps.length - 1].rss;
    console.log(
      `${label}: VmRSS after the first ${first.toFixed(0)} MB, after the last (${steps.length}) ${last.toFixed(0)} MB, ` +
        `grown ${(last - first).toFixed(0)} MB; largest ${Math.max(...steps.map((r) => r.rss)).toFixed(0)} MB`,
    );
  };
  report('conversions', 'conversion');
  report('uploads', 'upload');
}

main().then(
  () => process.exit(0),
  (error) => {
    console.error(`memory benchmark: ${error.message}${error.cause ? ` (${error.cause.message})` : ''}`);
    process.exit(1);
  },
);
