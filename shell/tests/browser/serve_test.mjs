// Loads the page from `tavoku --serve` in Debian's Chromium and calls the
// back end through the WebSocket bridge; checks the page's content security
// policy and bridge settings, the embedded fonts, and that the server
// refuses requests without its token or from a foreign origin.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { request } from 'node:http';
import { connect } from 'node:net';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { createInterface } from 'node:readline';
import { chromium } from 'playwright-core';

const tavoku = process.argv[2] ?? process.env.TAVOKU_BIN ?? 'build/bin/tavoku';
const fonts = join(dirname(fileURLToPath(import.meta.url)), '../../../web/node_modules/@fontsource');
const registryUrl = 'https://registry.example:8443';
const servers = [];
let url;
let browser;

// Starts `tavoku --serve` on a free port; resolves to the printed address.
function startServer(registry) {
  const dataDir = mkdtempSync(join(tmpdir(), 'tavoku-serve-'));
  const server = spawn(tavoku, ['--serve', '0'], {
    env: {
      ...process.env,
      NO_COLOR: '1',
      TAVOKU_DATA_DIR: dataDir,
      TAVOKU_REGISTRY_URL: registry,
      TAVOKU_UPNP: 'off',
      TAVOKU_MDNS: 'off',
    },
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  servers.push({ server, dataDir });
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('no URL printed')), 30000);
    createInterface({ input: server.stdout }).on('line', (line) => {
      if (!line.startsWith('{')) return;
      const message = JSON.parse(line);
      if (message.url) {
        clearTimeout(timer);
        resolve(message.url);
      }
    });
    server.on('exit', (code) => reject(new Error(`tavoku exited with ${code}`)));
  });
}

// Opens the page; fails on any report of the content security policy.
async function openPage(address) {
  const page = await browser.newPage();
  const refusals = [];
  page.on('console', (m) => { if (/Content Security Policy/i.test(m.text())) refusals.push(m.text()); });
  const response = await page.goto(address);
  assert.equal(response.status(), 200);
  await page.evaluate(() => document.fonts.ready);
  return { page, response, refusals };
}

before(async () => {
  url = await startServer(registryUrl);
  browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
});

after(async () => {
  await browser?.close();
  for (const { server, dataDir } of servers) {
    server.kill();
    rmSync(dataDir, { recursive: true, force: true });
  }
});

test('the page runs under its policy and calls the back end through the bridge', async () => {
  const { page, response, refusals } = await openPage(url);
  const port = new URL(url).port;
  assert.equal(response.headers()['content-security-policy'],
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; font-src 'self'; "
    + "img-src 'self' data: blob:; media-src 'self' data: blob:; object-src 'none'; base-uri 'none'; "
    + `form-action 'none'; connect-src 'self' ws://127.0.0.1:${port} ws://localhost:${port} `
    + 'http://localhost:3000 ws://localhost:3000 https://registry.example:8443 wss://registry.example:8443');
  assert.equal(await page.evaluate(() => window.__TAVOKU__.invoke('get_app_version')), '0.0.1');
  assert.equal(await page.evaluate(() => window.__TAVOKU__.registryUrl), registryUrl);

  const identity = await page.evaluate(() => window.__TAVOKU__.invoke('generate_keypair'));
  assert.match(identity.pubkey_hex, /^[0-9a-f]{64}$/);
  const error = await page.evaluate(() => window.__TAVOKU__.invoke('get_storage_key').catch((e) => e));
  assert.equal(error, 'command get_storage_key not found');
  const signature = await page.evaluate(() => window.__TAVOKU__.invoke('sign_data', { message: 'hi' }));
  assert.match(signature, /^[0-9a-f]{128}$/);
  assert.deepEqual(refusals, []);
  await page.close();
});

test('a registry address cannot break out of the bridge script', async () => {
  const hostile = 'http://x/"\'</script><script>window.pwned=1</script><!--\u2028\\';
  const address = await startServer(hostile);
  const { page, response, refusals } = await openPage(address);
  assert.equal(await page.evaluate(() => window.__TAVOKU__.registryUrl), hostile);
  assert.equal(await page.evaluate(() => window.pwned), undefined);
  assert.equal(await page.evaluate(() => window.__TAVOKU__.invoke('get_app_version')), '0.0.1');
  // Not a usable address, so the policy names no registry but the development one.
  assert.match(response.headers()['content-security-policy'],
    / http:\/\/localhost:3000 ws:\/\/localhost:3000$/);
  assert.deepEqual(refusals, []);
  await page.close();
});

test('fonts are served from the embedded files', async () => {
  const token = new URL(url).searchParams.get('token');
  const cases = [
    'inter/files/inter-latin-400-normal.woff2',
    'inter/files/inter-latin-ext-800-normal.woff2',
    'jetbrains-mono/files/jetbrains-mono-latin-ext-400-normal.woff2',
  ];
  for (const file of cases) {
    const response = await fetch(new URL(`/fonts/${file.split('/').pop()}?token=${token}`, url));
    assert.equal(response.status, 200, file);
    assert.equal(response.headers.get('content-type'), 'font/woff2', file);
    assert.ok(Buffer.from(await response.arrayBuffer()).equals(readFileSync(join(fonts, file))), file);
  }
});

test('requests without the token or from another origin are refused', async () => {
  const base = new URL(url);
  const bare = `${base.origin}/index.html`;
  assert.equal((await fetch(bare)).status, 403);
  assert.equal((await fetch(`${bare}?token=${'0'.repeat(64)}`)).status, 403);
  assert.equal((await fetch(url, { headers: { Origin: 'http://evil.example' } })).status, 403);
  assert.equal((await fetch(url)).status, 200);

  // The bridge socket needs the token too, and the page's own origin.
  const upgrade = (path, headers = {}) => new Promise((resolve, reject) => {
    const req = request({
      host: base.hostname, port: base.port, path, agent: false,
      headers: {
        Connection: 'Upgrade', Upgrade: 'websocket', 'Sec-WebSocket-Version': '13',
        'Sec-WebSocket-Key': 'dGhlIHNhbXBsZSBub25jZQ==', ...headers,
      },
    });
    req.on('upgrade', (res, socket) => { socket.destroy(); resolve(res.statusCode); });
    req.on('response', (res) => { res.resume(); resolve(res.statusCode); });
    req.on('error', reject);
    req.end();
  });
  const token = base.searchParams.get('token');
  const origin = base.origin;
  assert.equal(await upgrade('/__tavoku/ws', { Origin: origin }), 403);
  assert.equal(await upgrade(`/__tavoku/ws?token=${token}`, { Origin: 'http://evil.example' }), 403);
  const cookie = `tavoku_token_${base.port}`;
  assert.equal(await upgrade('/__tavoku/ws', { Origin: origin, Cookie: `${cookie}=${'1'.repeat(64)}` }), 403);
  // Another port's cookie is not ours.
  assert.equal(await upgrade('/__tavoku/ws', { Origin: origin, Cookie: `tavoku_token_1=${token}` }), 403);
  assert.equal(await upgrade('/__tavoku/ws', { Origin: origin, Cookie: `a=b; ${cookie}=${token}` }), 101);
  assert.equal(await upgrade(`/__tavoku/ws?token=${token}`, { Origin: origin }), 101);
});

test('HEAD has the headers of GET and no body, and no address is passed on', async () => {
  const base = new URL(url);
  const raw = (method) => new Promise((resolve, reject) => {
    const socket = connect(Number(base.port), base.hostname, () => {
      socket.write(`${method} /index.html${base.search} HTTP/1.1\r\nHost: ${base.host}\r\n`
        + 'Connection: close\r\n\r\n');
    });
    const chunks = [];
    socket.on('data', (c) => chunks.push(c));
    socket.on('end', () => resolve(Buffer.concat(chunks).toString('latin1')));
    socket.on('error', reject);
  });
  const split = (text) => {
    const end = text.indexOf('\r\n\r\n');
    return { head: text.slice(0, end), body: text.slice(end + 4) };
  };
  const get = split(await raw('GET'));
  const head = split(await raw('HEAD'));
  const length = (h) => /\r\ncontent-length: (\d+)/i.exec(h)[1];
  assert.match(head.head, /^HTTP\/1\.1 200/);
  assert.equal(length(head.head), length(get.head));
  assert.ok(Number(length(get.head)) > 0);
  assert.equal(get.body.length, Number(length(get.head)));
  assert.equal(head.body, '');
  assert.match(get.head, /\r\nreferrer-policy: no-referrer/i);
});

test('two servers work side by side in one browser profile, without the token in view', async () => {
  const other = await startServer(registryUrl);
  const context = await browser.newContext();
  const pages = [];
  for (const address of [url, other]) {
    const page = await context.newPage();
    await page.goto(address);
    await page.waitForFunction(() => !location.search.includes('token='));
    pages.push(page);
  }
  // Reloaded without the token, each page still reaches its own server
  // through its own cookie.
  for (const [i, page] of pages.entries()) {
    await page.reload();
    assert.equal(new URL(page.url()).search, '');
    assert.equal(await page.evaluate(() => window.__TAVOKU__.invoke('get_app_version')), '0.0.1', `page ${i}`);
  }
  const cookies = (await context.cookies()).map((c) => c.name).sort();
  assert.deepEqual(cookies, [`tavoku_token_${new URL(url).port}`, `tavoku_token_${new URL(other).port}`].sort());
  await context.close();
});
