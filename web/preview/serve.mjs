// Serves web/dist for a look in a browser, with the scripted back end of preview/setup.js
// injected before the application's script. Usage: node preview/serve.mjs [port]
import { createServer } from 'node:http';
import { readFile } from 'node:fs/promises';
import { extname, join, normalize } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = fileURLToPath(new URL('..', import.meta.url));
const port = Number(process.argv[2] ?? 4173);
const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.svg': 'image/svg+xml' };

createServer(async (req, res) => {
  const path = normalize(decodeURIComponent(new URL(req.url, 'http://x').pathname));
  const inDist = !path.startsWith('/preview/') && !path.startsWith('/tests/support/');
  const file = join(root, inDist ? 'dist' : '', path === '/' ? 'index.html' : path);
  if (!file.startsWith(root)) return res.writeHead(403).end();
  try {
    let body = await readFile(file);
    if (file.endsWith('index.html')) {
      body = body
        .toString()
        .replace('<script type="module"', '<script type="module" src="./preview/setup.js"></script>\n    <script type="module"');
    }
    res.writeHead(200, { 'content-type': types[extname(file)] ?? 'application/octet-stream' }).end(body);
  } catch {
    res.writeHead(404).end();
  }
}).listen(port, '127.0.0.1', () => console.log(`preview on http://127.0.0.1:${port}/`));
