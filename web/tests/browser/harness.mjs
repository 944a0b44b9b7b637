// What the page's browser tests share: a real `tavoku-registry` with the
// console mailer on 127.0.0.1, `tavoku --serve` processes each with its own
// data folder, and Debian's Chromium driven by playwright-core.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, mkdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { chromium } from 'playwright-core';

export const tavokuBin = process.env.TAVOKU_BIN ?? 'build/bin/tavoku';
export const registryBin = process.env.TAVOKU_REGISTRY_BIN ?? 'build/bin/tavoku-registry';
export const artifacts = process.env.TAVOKU_ARTIFACTS ?? join(tmpdir(), 'tavoku-page-artifacts');
export const WAIT = { timeout: 90000 };

export const visible = (page, id) => page.waitForSelector(`#${id}`, { state: 'visible', ...WAIT });
export const hidden = (page, id) => page.waitForSelector(`#${id}`, { state: 'hidden', ...WAIT });
export const text = (page, id) => page.locator(`#${id}`).textContent();
export const shot = (page, name) => page.screenshot({ path: join(artifacts, `${name}.png`) });

export async function inApplication(page) {
  await visible(page, 'appContainer');
  assert.equal(await page.locator('#welcomeScreen').isVisible(), false);
}

export class PageHarness {
  constructor() {
    this.workDir = mkdtempSync(join(tmpdir(), 'tavoku-page-'));
    this.children = [];
    this.browser = null;
    this.registryUrl = null;
    // Codes the console mailer printed, oldest first, and who waits for one.
    this.mail = [];
    this.mailWaiters = [];
  }

  spawnChild(bin, args, env) {
    const child = spawn(bin, args, {
      env: { ...process.env, NO_COLOR: '1', TAVOKU_UPNP: 'off', ...env },
      stdio: ['pipe', 'pipe', 'inherit'],
    });
    this.children.push(child);
    return child;
  }

  // The first JSON line of `child` for which `pick` gives a value.
  firstLine(child, pick, what) {
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`${what}: nothing printed`)), 60000);
      createInterface({ input: child.stdout }).on('line', (line) => {
        if (!line.startsWith('{')) return;
        const message = JSON.parse(line);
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
      child.on('exit', (code) => reject(new Error(`${what} exited with ${code}`)));
    });
  }

  async start() {
    mkdirSync(artifacts, { recursive: true });
    const registry = this.spawnChild(registryBin, [
      '--port', '0', '--bind', '127.0.0.1', '--mailer', 'console', '--db', join(this.workDir, 'registry.db'),
    ]);
    const port = await this.firstLine(registry, (m) => (m.event === 'listening' ? m.port : undefined), 'registry');
    this.registryUrl = `http://127.0.0.1:${port}`;
    this.browser = await chromium.launch({
      executablePath: '/usr/bin/chromium',
      args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run',
        '--disable-background-networking', '--disable-component-update', '--disable-sync'],
    });
  }

  async stop() {
    await this.browser?.close();
    for (const child of this.children) child.kill();
    rmSync(this.workDir, { recursive: true, force: true });
  }

  // A served program with its own data folder; resolves to the page's address.
  async startTavoku(name) {
    const dataDir = join(this.workDir, name);
    mkdirSync(dataDir);
    const child = this.spawnChild(tavokuBin, ['--serve', '0'], {
      TAVOKU_DATA_DIR: dataDir,
      TAVOKU_REGISTRY_URL: this.registryUrl,
    });
    const url = await this.firstLine(child, (m) => m.url, 'tavoku');
    // "prod" in the address: the page talks to the back end's registry rather
    // than the development one on localhost:3000.
    return `${url}&prod`;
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

  // Creates the account `user` ({ name, email }) on `page` and waits for the
  // application frame.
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
  }
}
