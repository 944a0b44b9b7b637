// What the page's browser suites share: starting the real programs (the
// registry with its console mailer, the relay, `tavoku --serve`), reading
// the codes the registry would e-mail, and Debian's Chromium.
import assert from 'node:assert/strict';
import { after, before } from 'node:test';
import { spawn } from 'node:child_process';
import { mkdtempSync, mkdirSync, rmSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { chromium } from 'playwright-core';

export const bins = {
  tavoku: process.env.TAVOKU_BIN ?? 'build/bin/tavoku',
  registry: process.env.TAVOKU_REGISTRY_BIN ?? 'build/bin/tavoku-registry',
  relay: process.env.TAVOKU_RELAY_BIN ?? 'build/bin/tavoku-relay',
};

export const WAIT = { timeout: 90000 };
export const artifacts = process.env.TAVOKU_ARTIFACTS ?? join(tmpdir(), 'tavoku-page-artifacts');

export const visible = (page, id) => page.waitForSelector(`#${id}`, { state: 'visible', ...WAIT });
export const hidden = (page, id) => page.waitForSelector(`#${id}`, { state: 'hidden', ...WAIT });
export const text = (page, id) => page.locator(`#${id}`).textContent();
export const shot = (page, name) => page.screenshot({ path: join(artifacts, `${name}.png`) });

export async function inApplication(page) {
  await visible(page, 'appContainer');
  assert.equal(await page.locator('#welcomeScreen').isVisible(), false);
}

// When a suite fails, the end of each back end's log is printed with it,
// so a failure in CI can be read without running it again.
const logTails = new Map();
const kLogTail = 300;
let starts = 0;
process.on('exit', () => {
  if (!process.exitCode) return;
  for (const [name, lines] of logTails) {
    process.stderr.write(`--- last ${Math.min(lines.length, kLogTail)} log lines of ${name} ---\n`);
    process.stderr.write(lines.slice(-kLogTail).join('\n') + '\n');
  }
});

export class Cluster {
  constructor(workDir) {
    this.workDir = workDir;
    this.children = new Set();
    // Codes the console mailer printed, oldest first, and who waits for one.
    this.mail = [];
    this.mailWaiters = [];
    this.registryUrl = null;
    this.relayAddrs = null;
  }

  spawn(bin, args, env) {
    const child = spawn(bin, args, {
      env: { ...process.env, NO_COLOR: '1', TAVOKU_UPNP: 'off', TAVOKU_MDNS: 'off', ...env },
      stdio: ['pipe', 'pipe', 'inherit'],
    });
    this.children.add(child);
    child.on('exit', () => this.children.delete(child));
    return child;
  }

  // Resolves with the first value `pick` finds in the child's JSON lines.
  firstLine(child, pick, what) {
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`${what}: nothing printed`)), 60000);
      createInterface({ input: child.stdout }).on('line', (line) => {
        if (!line.startsWith('{')) return;
        let message;
        try {
          message = JSON.parse(line);
        } catch {
          return;
        }
        if (message.event === 'mail') {
          this.mail.push(message);
          for (const waiter of this.mailWaiters.splice(0)) waiter();
        }
        const value = pick(message);
        if (value !== undefined) {
          clearTimeout(timer);
          resolve(value);
        }
      });
      child.on('exit', (code) => {
        clearTimeout(timer);
        reject(new Error(`${what} exited with ${code}`));
      });
    });
  }

  async startRegistry() {
    const registry = this.spawn(bins.registry, [
      '--port', '0', '--bind', '127.0.0.1', '--mailer', 'console', '--db', join(this.workDir, 'registry.db'),
    ]);
    const port = await this.firstLine(registry, (m) => (m.event === 'listening' ? m.port : undefined), 'registry');
    this.registryUrl = `http://127.0.0.1:${port}`;
    return this.registryUrl;
  }

  async startRelay() {
    const relay = this.spawn(bins.relay, [
      '--listen', '/ip4/127.0.0.1/tcp/0', '--key-file', join(this.workDir, 'relay-key.hex'),
    ]);
    const info = await this.firstLine(relay, (m) => (m.peer_id ? m : undefined), 'relay');
    this.relayAddrs = info.addrs.join(',');
    return info;
  }

  // Starts a back end with its own data folder; resolves to its page address
  // and the process. "prod" in the address makes the page talk to the back
  // end's registry rather than the development one on localhost:3000.
  // `bin` and `env` run another build of the program, with more settings.
  async startTavoku(name, { port = 0, bin = bins.tavoku, env: extra = {} } = {}) {
    const dataDir = join(this.workDir, name);
    mkdirSync(dataDir, { recursive: true });
    const env = { TAVOKU_DATA_DIR: dataDir, TAVOKU_REGISTRY_URL: this.registryUrl, ...extra };
    if (this.relayAddrs) env.TAVOKU_RELAY_ADDRS = this.relayAddrs;
    const child = this.spawn(bin, ['--serve', String(port)], env);
    // Its log lines, for suites that check what the program did (bounded).
    child.lines = [];
    const tail = [];
    logTails.set(`${name}, start ${++starts} (${bin})`, tail);
    createInterface({ input: child.stdout }).on('line', (line) => {
      if (child.lines.length < 100000) child.lines.push(line);
      tail.push(line);
      if (tail.length > 2 * kLogTail) tail.splice(0, tail.length - kLogTail);
    });
    const url = await this.firstLine(child, (m) => m.url, name);
    return { url: `${url}&prod`, child };
  }

  // The newest code mailed to `to` after `seen` mails had arrived.
  async codeFor(to, seen) {
    const deadline = Date.now() + 60000;
    for (;;) {
      const found = this.mail.slice(seen).reverse().find((m) => m.to.toLowerCase() === to.toLowerCase());
      if (found) return found.code;
      if (Date.now() > deadline) throw new Error(`no code mailed to ${to}`);
      await new Promise((resolve) => {
        this.mailWaiters.push(resolve);
        setTimeout(resolve, 1000);
      });
    }
  }

  // Creates the account `user` ({ name, email }) on `page`, waits for the
  // application frame and resolves to the stored user record.
  async signUp(page, user) {
    await page.click('#getStartedBtn');
    await visible(page, 'welcomeStep2');
    await page.fill('#usernameInput', user.name);
    await page.fill('#emailInput', user.email);
    const seen = this.mail.length;
    await page.click('#createProfileBtn');
    await visible(page, 'welcomeStep3');
    await page.fill('#verificationCodeInput', await this.codeFor(user.email, seen));
    await page.click('#verifyCodeBtn');
    await inApplication(page);
    return JSON.parse(await page.evaluate(() => localStorage.getItem('tavoku_user')));
  }

  stopAll() {
    for (const child of this.children) child.kill();
  }
}

// Stops a child and waits until it is gone (bounded).
export function stop(child, signal = 'SIGTERM') {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  return new Promise((resolve) => {
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
    }, 20000);
    child.once('exit', () => {
      clearTimeout(timer);
      resolve();
    });
    child.kill(signal);
  });
}

// A loopback port free at the time of asking.
export function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

export function launchChromium() {
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
}

// --- Two people chatting ------------------------------------------------------

// A registry, a relay and a browser for the tests of one file, started
// before the first and stopped after the last; `browser` is set once started.
export function relaySuite(name) {
  const workDir = mkdtempSync(join(tmpdir(), `tavoku-${name}-`));
  const suite = { workDir, cluster: new Cluster(workDir), browser: null };
  before(async () => {
    mkdirSync(artifacts, { recursive: true });
    await suite.cluster.startRegistry();
    await suite.cluster.startRelay();
    suite.browser = await launchChromium();
  });
  after(async () => {
    await suite.browser?.close();
    suite.cluster.stopAll();
    rmSync(workDir, { recursive: true, force: true });
  });
  return suite;
}

export const conversationItem = (page, name) => page.locator('#sidebar .conversation-item', { hasText: name });

export async function openConversation(page, name) {
  await conversationItem(page, name).click();
  await page.waitForFunction((n) => document.getElementById('headerName').textContent === n, name, WAIT);
  await visible(page, 'messageInput');
}

// One registry and one browser in a folder of their own, for suites of one
// or two programs without a relay.
export class PageHarness {
  constructor() {
    this.workDir = mkdtempSync(join(tmpdir(), 'tavoku-page-'));
    this.cluster = new Cluster(this.workDir);
    this.browser = null;
  }

  get registryUrl() {
    return this.cluster.registryUrl;
  }

  get mail() {
    return this.cluster.mail;
  }

  // The programs still running, in the order they were started.
  get children() {
    return [...this.cluster.children];
  }

  async start() {
    mkdirSync(artifacts, { recursive: true });
    await this.cluster.startRegistry();
    this.browser = await launchChromium();
  }

  async stop() {
    await this.browser?.close();
    this.cluster.stopAll();
    rmSync(this.workDir, { recursive: true, force: true });
  }

  // A served program with its own data folder; resolves to the page's address.
  async startTavoku(name) {
    return (await this.cluster.startTavoku(name)).url;
  }

  codeFor(to, seen) {
    return this.cluster.codeFor(to, seen);
  }

  signUp(page, user) {
    return this.cluster.signUp(page, user);
  }

}

// --- Two people who are friends ---------------------------------------------

// A page in a context of its own with a desktop window's viewport.
// `beforeLoad(page)` runs before the address is opened (init scripts,
// listeners that must see the page's first requests).
export async function openAppPage(browser, url, { viewport = { width: 1200, height: 800 }, beforeLoad } = {}) {
  const page = await (await browser.newContext({ viewport })).newPage();
  page.on('pageerror', (err) => console.log(`[page error] ${err.message}`));
  if (beforeLoad) await beforeLoad(page);
  await page.goto(url);
  return page;
}

// `a` (signed up on pageA, with its `pubkey`) asks `b` on pageB to be
// friends and b accepts in the add-friend modal. Resolves once each sees the
// other in the sidebar with the online dot, i.e. a session is up.
export async function befriend(pageA, a, pageB, b) {
  const closeOverlay = (page) => page.locator('#addFriendModal').click({ position: { x: 5, y: 5 } });
  await pageA.click('#addFriendBtn');
  await visible(pageA, 'addFriendModal');
  await pageA.fill('#friendUsernameInput', b.name);
  await pageA.click('#sendFriendRequestBtn');
  await pageA.waitForFunction((n) => document.getElementById('addFriendStatus').textContent === `Friend request sent to @${n}!`,
    b.name, WAIT);
  await closeOverlay(pageA);

  await pageB.waitForFunction(() => document.getElementById('friendRequestBadge').textContent === '1', null, WAIT);
  await pageB.click('#addFriendBtn');
  await visible(pageB, 'incomingRequests');
  await pageB.locator('#incomingRequests', { hasText: `@${a.name}` }).getByText('Accept', { exact: true }).click();
  await pageB.waitForFunction((n) => document.getElementById('addFriendStatus').textContent === `You are now friends with @${n}!`,
    a.name, WAIT);
  await closeOverlay(pageB);

  await pageA.waitForSelector(`#sidebar .conversation-item[data-pubkey="${b.pubkey}"] .status-dot.online`, WAIT);
  await pageB.waitForSelector(`#sidebar .conversation-item[data-pubkey="${a.pubkey}"] .status-dot.online`, WAIT);
}
