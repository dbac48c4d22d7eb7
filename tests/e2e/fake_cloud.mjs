// A loopback stand-in for the cloud service, as far as the program's pages reach it: usage
// events, and Kindle delivery with the address kept per device id. Every request goes into the
// journal with its raw body.
import { createServer } from 'node:http';

function envelope(res, status, body) {
  res.writeHead(status, { 'content-type': 'application/json' }).end(JSON.stringify(body));
}

export async function startFakeCloud() {
  const journal = [];
  const kindleEmails = new Map();
  const server = createServer((req, res) => {
    const chunks = [];
    req.on('data', (chunk) => chunks.push(chunk));
    req.on('end', () => {
      const body = Buffer.concat(chunks).toString('utf8');
      const url = new URL(req.url, 'http://127.0.0.1');
      journal.push({ method: req.method, path: url.pathname, target: req.url, headers: req.headers, body });
      let json = null;
      try {
        json = body ? JSON.parse(body) : null;
      } catch {
        return envelope(res, 400, { success: false, error: 'invalid_request' });
      }
      const device = json?.device_id ?? '';
      if (url.pathname === '/api/analytics/event') return envelope(res, 200, { success: true, data: {} });
      if (url.pathname === '/api/kindle/settings' && req.method === 'GET') {
        const email = kindleEmails.get(url.searchParams.get('device_id') ?? '') ?? null;
        return envelope(res, 200, { success: true, data: { kindle_email: email } });
      }
      if (url.pathname === '/api/kindle/configure' && req.method === 'POST') {
        kindleEmails.set(device, json.kindle_email);
        return envelope(res, 200, { success: true, data: { configured: true } });
      }
      if (url.pathname === '/api/kindle/send' && req.method === 'POST') {
        if (!kindleEmails.get(device)) return envelope(res, 400, { success: false, error: 'kindle_not_configured' });
        return envelope(res, 200, { success: true, data: { queued: true } });
      }
      return envelope(res, 404, { success: false, error: 'not_found' });
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    baseUrl: `http://127.0.0.1:${server.address().port}`,
    journal,
    setKindleEmail: (deviceId, email) => kindleEmails.set(deviceId, email),
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}
