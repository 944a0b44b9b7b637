// The update flow on the real page against the real updater. A build of the
// program at version 1.0.0 runs as `tavoku --serve`; a feed on loopback
// offers a build at 1.1.0, made into a release by scripts/make-release with
// the test key pair both builds trust. The start-up check shows the banner,
// "Update Now" opens the modal, the download fills its progress bar, and the
// program replaces its own file and comes back on the same port as 1.1.0.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { chmodSync, copyFileSync, mkdirSync, readFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { PageHarness, WAIT, freePort, openAppPage, shot } from './harness.mjs';

const OLD = process.env.TAVOKU_UPDATE_OLD_BIN;
const NEW = process.env.TAVOKU_UPDATE_NEW_BIN;
const KEY = process.env.TAVOKU_UPDATE_KEY;
const ROOT = join(dirname(fileURLToPath(import.meta.url)), '..', '..', '..');
const NOTES = 'Faster chats';
const PIECES = 20;

const harness = new PageHarness();
let feed;
let feedUrl;
let program;
let packageBytes;

const visible = (page, selector) => page.waitForSelector(selector, { state: 'visible', ...WAIT });
const text = (page, selector) => page.locator(selector).first().textContent();

// A release as it ships: the build without its debug sections.
function stripped(bin, out) {
  try {
    execFileSync('strip', ['-o', out, bin]);
  } catch {
    copyFileSync(bin, out);
  }
  chmodSync(out, 0o755);
  return out;
}

// Serves the manifest and the package; the package goes out in pieces with
// pauses between them, so the download takes long enough to be watched.
function startFeed(routes) {
  const server = createServer(async (req, res) => {
    const body = routes[req.url];
    if (!body) {
      res.writeHead(404, { 'Content-Length': 0 }).end();
      return;
    }
    res.writeHead(200, { 'Content-Length': body.length });
    const piece = Math.ceil(body.length / PIECES);
    for (let at = 0; at < body.length; at += piece) {
      res.write(body.subarray(at, at + piece));
      if (req.url !== '/update.json') await new Promise((r) => setTimeout(r, 100));
    }
    res.end();
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

// Records every state the update modal shows, including the last ones
// before the program goes away to restart.
function recordUpdateModal() {
  window.__modalStates = [];
  new MutationObserver(() => {
    const status = document.querySelector('#updateStatus')?.textContent;
    if (status === undefined) return;
    const state = {
      status,
      text: document.querySelector('#updateProgressText')?.textContent,
      width: document.querySelector('#updateProgressBar')?.style.width,
    };
    const last = window.__modalStates.at(-1);
    if (!last || last.status !== state.status || last.text !== state.text || last.width !== state.width) {
      window.__modalStates.push(state);
    }
  }).observe(document, { subtree: true, childList: true, characterData: true, attributes: true });
}

const skip = !(OLD && NEW && KEY) && 'the update builds are not given (TAVOKU_UPDATE_OLD_BIN, _NEW_BIN, _KEY)';

before(async () => {
  if (skip) return;
  await harness.start();
  const dir = join(harness.workDir, 'app');
  mkdirSync(dir);
  program = stripped(OLD, join(dir, 'tavoku'));
  const newBuild = stripped(NEW, join(harness.workDir, 'tavoku-new'));
  const routes = {};
  feed = await startFeed(routes);
  feedUrl = `http://127.0.0.1:${feed.address().port}`;
  const out = join(harness.workDir, 'release');
  execFileSync(join(ROOT, 'scripts', 'make-release'), ['--version', '1.1.0', '--key', KEY,
    '--url', `${feedUrl}/package`, '--program', newBuild, '--notes', NOTES, '--out', out], { stdio: 'pipe' });
  packageBytes = readFileSync(join(out, 'tavoku-1.1.0-linux-x86_64'));
  routes['/update.json'] = readFileSync(join(out, 'update.json'));
  routes['/package'] = packageBytes;
});

after(async () => {
  feed?.close();
  await harness.stop();
});

test('the banner offers the update, the modal shows its download, and the program comes back newer', { skip }, async () => {
  const port = await freePort();
  const { url, child } = await harness.cluster.startTavoku('ann', {
    port, bin: program, env: { TAVOKU_UPDATE_URL: `${feedUrl}/update.json` },
  });
  const page = await openAppPage(harness.browser, url, { beforeLoad: (p) => p.addInitScript(recordUpdateModal) });
  await harness.signUp(page, { name: 'ann', email: 'ann@example.com' });

  // The silent check after start-up finds the release.
  await visible(page, '#updateBanner.show');
  assert.equal(await text(page, '#updateBanner .update-banner-text'), 'Version 1.1.0 is ready to install');
  await shot(page, 'update-banner');
  await page.click('#updateBanner [data-banner="update"]');
  await visible(page, '#updateModal');
  await page.waitForFunction(() => /MB \/ /.test(document.querySelector('#updateProgressText')?.textContent ?? ''),
    null, WAIT);
  await shot(page, 'update-downloading');

  // The program replaces itself and starts again with the same arguments:
  // the same port, a new page address.
  const deadline = Date.now() + WAIT.timeout;
  let restarted;
  while (!(restarted = child.lines.map((l) => { try { return JSON.parse(l); } catch { return {}; } })
    .filter((m) => m.url)[1])) {
    assert.ok(Date.now() < deadline, 'the program never came back after installing');
    assert.equal(child.exitCode, null, 'the program ended instead of restarting');
    await new Promise((r) => setTimeout(r, 100));
  }
  assert.ok(restarted.url.includes(`:${port}/`), restarted.url);
  assert.deepEqual(readFileSync(program), packageBytes);

  // What the modal showed on the way: sizes growing to the whole package,
  // the bar with them, then the install.
  const states = await page.evaluate(() => window.__modalStates);
  const sized = states.filter((s) => / MB \/ /.test(s.text ?? ''));
  assert.ok(sized.length >= 3, JSON.stringify(states));
  const mb = (packageBytes.length / 1024 / 1024).toFixed(1);
  assert.equal(sized.at(-1).text, `${mb} MB / ${mb} MB`);
  const widths = sized.map((s) => parseInt(s.width, 10));
  assert.deepEqual(widths, [...widths].sort((a, b) => a - b));
  assert.equal(widths.at(-1), 100);
  assert.ok(states.some((s) => s.status === 'Installing update... App will restart shortly.'), JSON.stringify(states));

  // The new program, reached at its new address, is 1.1.0 and offers nothing.
  await page.goto(`${restarted.url}&prod`);
  await visible(page, '#appContainer');
  await page.click('#titleSettingsBtn');
  await page.click('.settings-nav-item[data-section="about"]');
  await page.waitForFunction(() => document.querySelector('#aboutVersion')?.textContent === 'Version 1.1.0 (Alpha)',
    null, WAIT);
  await page.click('#checkUpdatesBtn');
  await page.waitForFunction(() => document.querySelector('#updateCheckStatus')?.textContent === 'You are running the latest version.',
    null, WAIT);
  assert.equal(await page.locator('#updateBanner').count(), 0);
});
