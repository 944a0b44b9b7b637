// Loads the page from `tavoku --serve` in Debian's Chromium and calls the
// back end through the WebSocket bridge; checks that the server refuses
// requests without its token or from a foreign origin.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { request } from 'node:http';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { chromium } from 'playwright-core';

const tavoku = process.argv[2] ?? process.env.TAVOKU_BIN ?? 'build/bin/tavoku';
let server;
let url;
let browser;
let dataDir;

function startServer() {
  dataDir = mkdtempSync(join(tmpdir(), 'tavoku-serve-'));
  server = spawn(tavoku, ['--serve', '0'], {
    env: { ...process.env, NO_COLOR: '1', TAVOKU_DATA_DIR: dataDir },
    stdio: ['ignore', 'pipe', 'inherit'],
  });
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

before(async () => {
  url = await startServer();
  browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
});

after(async () => {
  await browser?.close();
  server?.kill();
  if (dataDir) rmSync(dataDir, { recursive: true, force: true });
});

test('the page loads and calls the back end through the bridge', async () => {
  const page = await browser.newPage();
  const response = await page.goto(url);
  assert.equal(response.status(), 200);
  assert.match(response.headers()['content-security-policy'], /default-src 'self'/);
  await page.waitForFunction(() => document.getElementById('version').textContent === 'Version 0.0.1');

  const identity = await page.evaluate(() => window.__TAVOKU__.invoke('generate_keypair'));
  assert.match(identity.pubkey_hex, /^[0-9a-f]{64}$/);
  const error = await page.evaluate(() => window.__TAVOKU__.invoke('get_storage_key').catch((e) => e));
  assert.equal(error, 'command get_storage_key not found');
  const signature = await page.evaluate(() => window.__TAVOKU__.invoke('sign_data', { message: 'hi' }));
  assert.match(signature, /^[0-9a-f]{128}$/);
  await page.close();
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
  assert.equal(await upgrade('/__tavoku/ws', { Origin: origin, Cookie: `tavoku_token=${'1'.repeat(64)}` }), 403);
  assert.equal(await upgrade('/__tavoku/ws', { Origin: origin, Cookie: `a=b; tavoku_token=${token}` }), 101);
  assert.equal(await upgrade(`/__tavoku/ws?token=${token}`, { Origin: origin }), 101);
});
