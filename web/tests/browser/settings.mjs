// The settings modal, the activity tracker and the updater on the real page:
// two `tavoku --serve` back ends, the registry and the relay, and two
// Chromium pages that sign up and become friends. On Sam's page the bridge
// answers the update check and the activity detection itself (the test
// decides what is running and whether an update exists), holds the install
// until the test has sent progress, then lets the real back end answer it.
// Screenshots of every section in both themes go to TAVOKU_ARTIFACTS.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { WAIT, befriend, openAppPage, relaySuite, shot } from './harness.mjs';

const suite = relaySuite('settings');
const { cluster } = suite;

const sam = { name: 'sam', email: 'sam@example.com' };
const tia = { name: 'tia', email: 'tia@example.com' };
const HOSTILE = '<img src=x onerror=window.__xss=1>';

const visible = (page, selector) => page.waitForSelector(selector, { state: 'visible', ...WAIT });
const hidden = (page, selector) => page.waitForSelector(selector, { state: 'hidden', ...WAIT });
const text = (page, selector) => page.locator(selector).first().textContent();
const waitText = (page, selector, want) => page.waitForFunction(([s, w]) => document.querySelector(s)?.textContent === w,
  [selector, want], WAIT);

// Runs in Sam's page before its scripts: wraps the bridge the page is given.
function wrapBridge() {
  window.__running = [];
  window.__updateInfo = { available: true, version: '9.9.9', current_version: '0.1.0', body: null };
  window.__progress = null;
  let releaseInstall;
  window.__installHeld = new Promise((resolve) => { releaseInstall = resolve; });
  window.__releaseInstall = () => releaseInstall();
  window.__installCalls = 0;
  let wrapped;
  Object.defineProperty(window, '__TAVOKU__', {
    configurable: true,
    get() { return wrapped; },
    set(bridge) {
      wrapped = Object.freeze({
        ...bridge,
        invoke(cmd, args) {
          if (cmd === 'check_for_updates') {
            return window.__updateFail ? Promise.reject(window.__updateFail) : Promise.resolve(window.__updateInfo);
          }
          if (cmd === 'detect_running_activities') return Promise.resolve(window.__running);
          if (cmd === 'get_debug_logs' && window.__debugLogs) return Promise.resolve(window.__debugLogs);
          if (cmd === 'install_update') {
            window.__installCalls += 1;
            return window.__installHeld.then(() => bridge.invoke(cmd, args));
          }
          return bridge.invoke(cmd, args);
        },
        listen(event, handler) {
          if (event !== 'update-progress') return bridge.listen(event, handler);
          window.__progress = handler;
          return Promise.resolve(() => { window.__progress = null; });
        },
      });
    },
  });
}

let pageA;
let pageB;
const activityPosts = [];

async function openSettings(page, section) {
  if (!(await page.locator('#settingsModal').isVisible())) {
    await page.click('#titleSettingsBtn');
    await visible(page, '#settingsModal');
  }
  await page.click(`.settings-nav-item[data-section="${section}"]`);
  await page.waitForSelector(`.settings-nav-item.active[data-section="${section}"]`, WAIT);
}

async function screenshots(page, section) {
  for (const theme of ['dark', 'light']) {
    await page.evaluate((t) => document.documentElement.setAttribute('data-theme', t), theme);
    await page.waitForTimeout(400); // the colour transitions
    await shot(page, `settings-${section}-${theme}`);
  }
  await page.evaluate(() => document.documentElement.setAttribute('data-theme', localStorage.getItem('theme') || 'dark'));
}

test('two people sign up and become friends; the update banner appears after start-up', async () => {
  const { url: urlA } = await cluster.startTavoku('sam');
  const { url: urlB } = await cluster.startTavoku('tia');
  pageA = await openAppPage(suite.browser, urlA, {
    beforeLoad: async (page) => {
      page.errors = [];
      page.on('pageerror', (e) => page.errors.push(String(e)));
      page.on('request', (r) => { if (r.url().endsWith('/activity/update')) activityPosts.push(r.postDataJSON()); });
      await page.addInitScript(wrapBridge);
    },
  });
  pageB = await openAppPage(suite.browser, urlB);
  for (const [page, user] of [[pageA, sam], [pageB, tia]]) {
    user.pubkey = (await cluster.signUp(page, user)).pubkey;
    if (page === pageA) {
      await visible(pageA, '#updateBanner.show');
      assert.equal(await text(pageA, '#updateBanner .update-banner-text'), 'Version 9.9.9 is ready to install');
      // "Later" slides it out and removes it.
      await pageA.click('#updateBanner [data-banner="later"]');
      await pageA.waitForSelector('#updateBanner', { state: 'detached', ...WAIT });
    }
    await page.click('#welcomeTooltipClose');
  }
  await befriend(pageA, sam, pageB, tia);
});

test('the tracker totals what runs, uploads once per window, and a friend sees it', async () => {
  const tick = () => pageA.evaluate(async () => (await import('/src/settings/index.js')).trackCurrentActivities());
  await pageA.evaluate(() => { window.__running = [{ name: 'Chess', category: 'Game', process_name: 'chess.exe' }]; });
  await tick(); // first sighting: nothing added, nothing sent
  assert.equal(activityPosts.length, 0);
  await pageA.waitForTimeout(1100);
  const answered = pageA.waitForResponse((r) => r.url().endsWith('/activity/update'), WAIT);
  await tick();
  assert.equal((await answered).status(), 200);
  assert.equal(activityPosts.length, 1);
  const [post] = activityPosts;
  assert.equal(post.username, sam.name);
  assert.equal(typeof post.activity_data, 'string');
  const sent = JSON.parse(post.activity_data);
  assert.equal(sent.Chess.category, 'Game');
  assert.ok(sent.Chess.total_seconds >= 1 && sent.Chess.total_seconds <= 60, post.activity_data);

  // Another tick inside the five minutes adds time locally but sends nothing.
  await pageA.waitForTimeout(1100);
  await tick();
  const stored = JSON.parse(await pageA.evaluate(() => localStorage.getItem('tavoku_activity_data')));
  assert.ok(stored.Chess.total_seconds > sent.Chess.total_seconds);
  assert.equal(activityPosts.length, 1);

  // What the registry keeps is what Tia's profile view of Sam shows.
  const res = await fetch(`${cluster.registryUrl}/activity/${sam.name}`);
  assert.deepEqual((await res.json()).activity_data, sent);
  await pageB.locator('#sidebar .conversation-item', { hasText: sam.name }).click();
  await pageB.click('#viewProfileBtn');
  await visible(pageB, '#viewProfileModal');
  await pageB.click('#viewProfileModal .profile-tab[data-profile-tab="activity"]');
  await visible(pageB, '#viewProfileActivity .activity-item');
  const rows = await pageB.locator('#viewProfileActivity .activity-item').evaluateAll((items) => items.map((item) =>
    ['.activity-icon', '.activity-name', '.activity-category', '.activity-time'].map((c) => item.querySelector(c).textContent)));
  assert.deepEqual(rows, [['🎮', 'Chess', 'Game', '0m']]);
  await pageB.click('#viewProfileCloseBtn');
});

test('account, privacy and appearance show the user and store the sound settings', async () => {
  await openSettings(pageA, 'account');
  const values = await pageA.locator('#settingsContentArea .settings-row').evaluateAll((rows) => rows.map((r) =>
    [r.querySelector('.settings-label').textContent, r.querySelector('.settings-value').textContent]));
  assert.deepEqual(values, [['Username', sam.name], ['Email', sam.email], ['Public Key', sam.pubkey]]);
  assert.equal(await text(pageA, '#storageKeyBox'), 'Hidden');
  await pageA.click('#storageKeyToggle');
  const key = await pageA.evaluate(() => sessionStorage.getItem('tavoku_storage_key'));
  assert.ok(key);
  await waitText(pageA, '#storageKeyBox', key);
  assert.equal(await text(pageA, '#storageKeyToggle'), 'Hide');
  await screenshots(pageA, 'account');
  await pageA.click('#storageKeyToggle');
  assert.equal(await text(pageA, '#storageKeyBox'), 'Hidden');
  assert.equal(await text(pageA, '#storageKeyToggle'), 'Show');

  await openSettings(pageA, 'privacy');
  assert.equal(await text(pageA, '#settingsContentArea .settings-label'), 'Show Online Status');
  assert.equal(await text(pageA, '#settingsContentArea .settings-hint'), "Let friends see when you're online");
  assert.equal(await pageA.locator('#onlineStatusToggle').isChecked(), true);
  await screenshots(pageA, 'privacy');

  await openSettings(pageA, 'appearance');
  await screenshots(pageA, 'appearance');
  // Nothing stored yet: the sound system's defaults.
  const shown = () => pageA.locator('.settings-volume-value').allTextContents();
  assert.deepEqual(await shown(), ['15%', '5%', '40%']);
  assert.equal(await pageA.locator('.theme-option.active').textContent(), 'Dark');
  await pageA.click('[data-theme-choice="light"]');
  assert.equal(await pageA.evaluate(() => document.documentElement.dataset.theme), 'light');
  assert.equal(await pageA.evaluate(() => localStorage.getItem('theme')), 'light');
  assert.equal(await pageA.locator('.theme-option.active').textContent(), 'Light');

  await pageA.locator('#clickSoundToggle').evaluate((el) => el.parentElement.click());
  const slide = (id, value) => pageA.locator(id).evaluate((el, v) => {
    el.value = v;
    el.dispatchEvent(new Event('input', { bubbles: true }));
  }, value);
  await slide('#messageVolumeSlider', '0');
  await slide('#hoverVolumeSlider', '73');
  assert.deepEqual(await shown(), ['73%', '5%', '0%']);
  const stored = await pageA.evaluate(() => [
    localStorage.getItem('clickSoundEnabled'), localStorage.getItem('hoverVolume'), localStorage.getItem('messageVolume'),
    window.audioSystem.enabled.click, window.audioSystem.volumes.hover, window.audioSystem.volumes.message,
  ]);
  assert.deepEqual(stored, ['false', '73', '0', false, 73, 0]);
  // Built anew from what is stored.
  await openSettings(pageA, 'privacy');
  await openSettings(pageA, 'appearance');
  assert.deepEqual(await shown(), ['73%', '5%', '0%']);
  assert.equal(await pageA.locator('#clickSoundToggle').isChecked(), false);
  assert.equal(await pageA.locator('#hoverSoundToggle').isChecked(), true);
  await pageA.click('[data-theme-choice="dark"]');
});

test('network counts the page\'s connections and about checks for updates', async () => {
  await openSettings(pageA, 'network');
  const types = await pageA.evaluate(async () => [...(await import('/src/ui/dms.js')).peerConnectionTypes]);
  assert.ok(types.length >= 1, 'Sam is connected to Tia');
  assert.equal(await text(pageA, '#connectionCount'), String(types.length));
  assert.equal(await text(pageA, '#directCount'), String(types.filter(([, t]) => t === 'direct').length));
  assert.equal(await text(pageA, '#relayedCount'), String(types.filter(([, t]) => t === 'relayed').length));
  assert.deepEqual(await pageA.locator('#connectionDetails .connection-line').allTextContents(),
    types.map(([peer, type]) => `${peer.slice(0, 12)}...${type === 'direct' ? '⚡' : '🔄'} ${type}`));
  assert.ok(['✓ Public', '⚠ Behind NAT', '? Unknown'].includes(await text(pageA, '#natStatusValue')));
  await screenshots(pageA, 'network');


  await openSettings(pageA, 'about');
  const version = await pageA.evaluate(() => window.__TAVOKU__.invoke('get_app_version'));
  assert.equal(await text(pageA, '#aboutVersion'), `Version ${version} (Alpha)`);
  await screenshots(pageA, 'about');
  // First the check fails, then it finds nothing, then it finds an update.
  await pageA.evaluate(() => { window.__updateFail = 'Failed to check for updates: offline'; });
  await pageA.click('#checkUpdatesBtn');
  await pageA.waitForFunction(() => document.querySelector('#updateCheckStatus').classList.contains('failed'), null, WAIT);
  assert.equal(await text(pageA, '#checkUpdatesBtn'), 'Check for Updates');
  assert.equal(await pageA.locator('#checkUpdatesBtn').isEnabled(), true);
  await pageA.evaluate(() => { window.__updateFail = null;
    window.__updateInfo = { available: false, version: null, current_version: '0.1.0', body: null }; });
  await pageA.click('#checkUpdatesBtn');
  await waitText(pageA, '#updateCheckStatus', 'You are running the latest version.');
  await pageA.evaluate(() => { window.__updateInfo = { available: true, version: '9.9.9', current_version: '0.1.0', body: null }; });
  await pageA.click('#checkUpdatesBtn');
  await waitText(pageA, '#updateCheckStatus', 'Update available: v9.9.9');
  assert.equal(await text(pageA, '#checkUpdatesBtn'), 'Install Update');
  assert.equal(await pageA.locator('#updateBanner').count(), 0, 'a check from About shows no banner');
});

test('the debug console shows the back end\'s log as text, and copies it', async () => {
  // The back end logs the name it publishes under: markup from outside.
  await pageA.evaluate((name) => window.__TAVOKU__.invoke('publish_peer_id', { username: name }).catch(() => {}), HOSTILE);
  await openSettings(pageA, 'debug');
  await pageA.waitForSelector('#debugLogBox .debug-log-line', WAIT);
  const line = pageA.locator('#debugLogBox .debug-log-line', { hasText: HOSTILE }).first();
  assert.ok(await line.count(), 'the hostile name is in the log');
  assert.equal(await pageA.locator('#debugLogBox img').count(), 0);
  assert.equal(await pageA.evaluate(() => window.__xss), undefined);
  const infoColor = await pageA.locator('#debugLogBox .debug-log-level', { hasText: '[INFO]' }).first()
    .evaluate((el) => getComputedStyle(el).color);
  assert.equal(infoColor, 'rgb(34, 197, 94)');
  const peerId = await pageA.evaluate(() => window.__TAVOKU__.invoke('get_local_peer_id'));
  await waitText(pageA, '#debugPeerId', peerId);
  await pageA.waitForFunction(() => document.querySelector('#debugAddresses').textContent !== 'Loading...', null, WAIT);
  await screenshots(pageA, 'debug');

  await pageA.context().grantPermissions(['clipboard-read', 'clipboard-write']);
  await pageA.click('#debugCopyBtn');
  await waitText(pageA, '#debugCopyBtn', 'Copied!');
  const copied = await pageA.evaluate(() => navigator.clipboard.readText());
  assert.ok(copied.includes(HOSTILE));
  await waitText(pageA, '#debugCopyBtn', 'Copy All');

  await pageA.click('#debugClearBtn');
  await pageA.waitForFunction((h) => !document.querySelector('#debugLogBox').textContent.includes(h), HOSTILE, WAIT);

  // A log longer than the console holds: only the newest 5000 lines are drawn.
  await pageA.evaluate(() => {
    window.__debugLogs = Array.from({ length: 6000 }, (_, i) => (
      { timestamp: '2026-01-01T00:00:00Z', level: 'DEBUG', target: 'flood', message: `line ${i}` }));
  });
  await pageA.click('#debugRefreshBtn');
  await pageA.waitForFunction(() => document.querySelectorAll('#debugLogBox .debug-log-line').length === 5000, null, WAIT);
  const ends = await pageA.evaluate(() => {
    const lines = document.querySelectorAll('#debugLogBox .debug-log-line');
    return [lines[0].textContent, lines[lines.length - 1].textContent];
  });
  assert.ok(ends[0].endsWith('line 1000') && ends[1].endsWith('line 5999'), ends.join(' … '));
  await pageA.evaluate(() => { window.__debugLogs = null; });
});

test('an update shows its progress, and a failure can be closed and tried again', async () => {
  await openSettings(pageA, 'about');
  await pageA.click('#checkUpdatesBtn');
  await waitText(pageA, '#checkUpdatesBtn', 'Install Update');
  await pageA.click('#checkUpdatesBtn');
  await visible(pageA, '#updateModal');
  assert.equal(await text(pageA, '#updateStatus'), 'Downloading update...');
  assert.equal(await text(pageA, '#updateProgressText'), '0%');
  await pageA.waitForFunction(() => typeof window.__progress === 'function', null, WAIT);
  // A second start while one runs does nothing.
  await pageA.evaluate(() => window.updaterSystem.startUpdate());
  assert.equal(await pageA.evaluate(() => window.__installCalls), 1);

  const send = (payload) => pageA.evaluate((p) => window.__progress({ event: 'update-progress', payload: p }), payload);
  await send({ downloaded: 5242880, progress: 50, total: 10485760 });
  assert.equal(await text(pageA, '#updateProgressText'), '5.0 MB / 10.0 MB');
  assert.equal(await pageA.locator('#updateProgressBar').evaluate((el) => el.style.width), '50%');
  await send({ downloaded: 4096, progress: 0, total: null });
  assert.equal(await text(pageA, '#updateProgressText'), '0%');
  await send({ downloaded: 10485760, progress: 100, total: 10485760 });
  assert.equal(await text(pageA, '#updateStatus'), 'Installing update... App will restart shortly.');
  await screenshots(pageA, 'update-progress');

  // The real back end answers the install; without an updater it fails.
  await pageA.evaluate(() => window.__releaseInstall());
  await visible(pageA, '#updateError');
  assert.equal(await text(pageA, '#updateModal .update-modal-title'), 'Update Failed');
  assert.ok((await text(pageA, '#updateError')).length > 0);
  assert.equal(await pageA.evaluate(() => window.__progress), null, 'no longer listening');
  await pageA.click('#updateErrorClose');
  await pageA.waitForSelector('#updateModal', { state: 'detached', ...WAIT });
  await pageA.evaluate(() => window.updaterSystem.startUpdate());
  await visible(pageA, '#updateError');
  assert.equal(await pageA.evaluate(() => window.__installCalls), 2);
  await pageA.click('#updateErrorClose');
});

test('connections list friends by escaped name and remove them at once', async () => {
  await openSettings(pageA, 'connections');
  assert.equal(await text(pageA, '#settingsContentArea .settings-section-title'), 'Friends');
  assert.deepEqual(await pageA.locator('.settings-friend-name').allTextContents(), [tia.name]);
  assert.equal(await text(pageA, '.settings-friend-avatar'), 'T');
  await screenshots(pageA, 'connections');
  await pageA.click(`.settings-friend-remove[data-username="${tia.name}"]`);
  await waitText(pageA, '#settingsContentArea .settings-empty', 'No friends yet');
  await pageA.click('#settingsCloseBtn');
  await hidden(pageA, '#settingsModal');
  assert.deepEqual(pageA.errors, []);
});
