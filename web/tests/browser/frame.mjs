// The frame around the views on the real page: the theme before the first
// paint, start-up surviving a failing modal set-up, the chat header's
// actions and their confirmations, modals that close themselves, the
// minimal composer, the event handlers registered once, and the start-up
// update check. The direct-message view is replaced by a recording stand-in
// so the frame's side of each call can be seen.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { PageHarness, visible, hidden, text } from './harness.mjs';

const harness = new PageHarness();
const user = { name: 'dora', email: 'dora@example.com' };

// Stands in for src/ui/dms.js: records each call in window.__view.calls and
// takes its active conversation from window.__view.active.
const FAKE_VIEW = `
window.__view = { calls: [], active: null };
const log = (...call) => window.__view.calls.push(call);
export const peerConnectionTypes = new Map();
export function setCurrentUser(user) { log('setCurrentUser', user && user.name); }
export function setFriends(list) { log('setFriends', list.length); }
export async function startP2PNode() { log('startP2PNode'); return null; }
export async function initP2PListeners() { log('initP2PListeners'); }
export function initDMs() { log('initDMs'); }
export function clearSearch() {}
export const clearDmSearch = clearSearch;
export function getActiveConversation() { return window.__view.active; }
export function clearActiveChat() { log('clearActiveChat'); return true; }
export function clearActiveConversation() { log('clearActiveConversation'); window.__view.active = null; }
export function sendMessage(text, media) { log('sendMessage', text, media); }
`;

// Wraps the back-end bridge the served page loads, answering the update
// check with `answer` and recording every command's name.
function wrapBridge(answer) {
  window.__commands = [];
  let wrapped;
  Object.defineProperty(window, '__TAVOKU__', {
    configurable: true,
    get() { return wrapped; },
    set(bridge) {
      wrapped = Object.freeze({
        ...bridge,
        invoke(cmd, args) {
          window.__commands.push(cmd);
          if (cmd !== 'check_for_updates') return bridge.invoke(cmd, args);
          return 'reject' in answer ? Promise.reject(answer.reject) : Promise.resolve(answer.result);
        },
      });
    },
  });
}

async function openPage(device, { update = { result: { available: false } }, init = null } = {}) {
  const url = await harness.startTavoku(device);
  const page = await (await harness.browser.newContext({ viewport: { width: 1200, height: 800 } })).newPage();
  page.errors = [];
  page.on('console', (m) => { if (m.type() === 'error') page.errors.push(m.text()); });
  page.on('pageerror', (e) => page.errors.push(String(e)));
  await page.route('**/src/ui/dms.js', (route) =>
    route.fulfill({ status: 200, contentType: 'text/javascript', body: FAKE_VIEW }));
  await page.addInitScript(wrapBridge, update);
  if (init) await page.addInitScript(init);
  await page.goto(url);
  return page;
}

// Waits (at most 30 s) for an error line starting with `prefix`.
async function loggedError(page, prefix) {
  for (let i = 0; i < 300 && !page.errors.some((e) => e.startsWith(prefix)); i += 1) {
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  assert.ok(page.errors.some((e) => e.startsWith(prefix)), `no "${prefix}" in ${page.errors.join('\n')}`);
}

const calls = (page, name) => page.evaluate((n) => window.__view.calls.filter((c) => c[0] === n), name);
const shown = (page, id) => page.locator(`#${id}`).isVisible();

before(() => harness.start());
after(() => harness.stop());

test('the stored theme is on the page before its script runs', async () => {
  const url = await harness.startTavoku('device-theme');
  const page = await (await harness.browser.newContext()).newPage();
  await page.addInitScript(() => localStorage.setItem('theme', 'light'));
  let release;
  const held = new Promise((resolve) => { release = resolve; });
  await page.route('**/src/main.js', async (route) => {
    await held;
    await route.continue();
  });
  await page.goto(url, { waitUntil: 'commit' });
  await page.waitForSelector('link[href="src/style/base.css"]', { state: 'attached' });
  assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), 'light');
  assert.equal(await page.evaluate(() => typeof window.updaterSystem), 'undefined', 'the module has not run');
  release();
  await visible(page, 'welcomeStep1');
  await page.context().close();
});

test('a failing modal set-up is logged and the welcome screen still comes', async () => {
  const page = await openPage('device-broken', {
    init: () => {
      const all = Document.prototype.querySelectorAll;
      Document.prototype.querySelectorAll = function brokenForOverlays(selector) {
        if (selector === '[data-stop-propagation]') throw new Error('broken markup');
        return all.call(this, selector);
      };
    },
  });
  await visible(page, 'welcomeStep1');
  assert.ok(page.errors.some((e) => e.startsWith('setupModals failed:')), page.errors.join('\n'));
  await page.context().close();
});

let page;

test('the chat header acts on the active conversation only, through its confirmations', async () => {
  page = await openPage('device-dora');
  await visible(page, 'welcomeStep1');
  await harness.signUp(page, user);
  await page.click('#welcomeTooltipClose');

  // No conversation: the header's buttons open nothing.
  for (const button of ['deleteChatBtn', 'removeFriendBtn', 'viewProfileBtn']) {
    await page.click(`#${button}`);
  }
  for (const modal of ['confirmDeleteChatModal', 'confirmRemoveFriendModal', 'viewProfileModal']) {
    assert.equal(await shown(page, modal), false, modal);
  }

  const name = 'zed<b>"';
  await page.evaluate((n) => { window.__view.active = { friend: { username: n, pubkey: 'e'.repeat(64) } }; }, name);

  // Delete chat: Cancel and the overlay close it; "Delete Chat" clears and closes.
  await page.click('#deleteChatBtn');
  await visible(page, 'confirmDeleteChatModal');
  assert.deepEqual(await page.locator('#confirmDeleteChatModal').evaluate((m) => [...m.querySelectorAll('h3, p, button')]
    .map((el) => el.textContent)), [
    'Delete Chat', 'Are you sure you want to delete this chat history?',
    'This will only delete messages from your device. The other user will still have their copy.',
    'Cancel', 'Delete Chat',
  ]);
  await page.click('#cancelDeleteChatBtn');
  await hidden(page, 'confirmDeleteChatModal');
  await page.click('#deleteChatBtn');
  await page.click('#confirmDeleteChatModal', { position: { x: 5, y: 5 } });
  await hidden(page, 'confirmDeleteChatModal');
  assert.deepEqual(await calls(page, 'clearActiveChat'), []);
  await page.click('#deleteChatBtn');
  await page.click('#confirmDeleteChatBtn');
  await hidden(page, 'confirmDeleteChatModal');
  assert.equal((await calls(page, 'clearActiveChat')).length, 1);

  // Remove friend: the registry refuses (not a friend), so the modal stays.
  await page.click('#removeFriendBtn');
  await visible(page, 'confirmRemoveFriendModal');
  assert.equal(await text(page, 'removeFriendName'), `@${name}`);
  assert.equal(await page.locator('#confirmRemoveFriendModal .confirm-text').textContent(),
    `Are you sure you want to remove @${name} from your friends?`);
  assert.equal(await page.locator('#confirmRemoveFriendModal .confirm-warning').textContent(),
    'You will need to send a new friend request to chat with them again.');
  assert.equal(await page.locator('#confirmRemoveFriendModal b').count(), 0);
  await page.click('#confirmRemoveFriendBtn');
  await loggedError(page, '[Friends] Failed to remove friend:');
  assert.equal(await shown(page, 'confirmRemoveFriendModal'), true);
  assert.deepEqual(await calls(page, 'clearActiveConversation'), []);
  await page.click('#cancelRemoveFriendBtn');
  await hidden(page, 'confirmRemoveFriendModal');

  // Profiles: the friend's from the header and from the view's event, the
  // user's own from its event, which fills the editor; names as text.
  await page.click('#viewProfileBtn');
  await visible(page, 'viewProfileModal');
  assert.equal(await page.locator('#viewProfileName').textContent(), `@${name}`);
  await page.click('#viewProfileModal .close-btn');
  await page.evaluate(() => document.dispatchEvent(new CustomEvent('open-friend-profile', { detail: { username: 'amy' } })));
  assert.equal(await page.locator('#viewProfileName').textContent(), '@amy');
  await page.click('#viewProfileModal', { position: { x: 5, y: 5 } });
  await hidden(page, 'viewProfileModal');
  await page.evaluate(() => document.dispatchEvent(new CustomEvent('open-own-profile')));
  await visible(page, 'editProfileModal');
  assert.equal(await page.inputValue('#editDisplayName'), user.name);
  await page.click('#editProfileModal .close-btn');
  await hidden(page, 'editProfileModal');
});

test('the delete-message confirmation is left to the view that opened it', async () => {
  await page.evaluate(() => { document.getElementById('confirmDeleteMessageModal').style.display = 'flex'; });
  assert.deepEqual(await page.locator('#confirmDeleteMessageModal').evaluate((m) => [...m.querySelectorAll('h3, p, button')]
    .map((el) => el.textContent)), ['Delete this message?', 'This will remove it for both of you.', 'Cancel', 'Delete']);
  await page.click('#confirmDeleteMessageModal', { position: { x: 5, y: 5 } });
  await page.click('#cancelDeleteMessageBtn');
  assert.equal(await shown(page, 'confirmDeleteMessageModal'), true);
  await page.evaluate(() => { document.getElementById('confirmDeleteMessageModal').style.display = 'none'; });
});

test('Enter sends the field through the view, Shift+Enter breaks the line', async () => {
  assert.equal(await page.getAttribute('#messageInput', 'data-placeholder'), 'Type a message...');
  assert.equal(await page.getAttribute('#attachBtn', 'title'), 'Attach a file');
  await page.evaluate(() => { document.getElementById('inputArea').style.display = 'block'; });
  await page.click('#messageInput');
  await page.keyboard.type('hello');
  await page.keyboard.press('Shift+Enter');
  await page.keyboard.type('world');
  assert.deepEqual(await calls(page, 'sendMessage'), []);
  await page.keyboard.press('Enter');
  assert.deepEqual(await calls(page, 'sendMessage'), [['sendMessage', 'hello\nworld', []]]);
  // Emptying the field is the view's part, once it has taken the text.
  await page.evaluate(() => { document.getElementById('messageInput').replaceChildren(); });
  await page.keyboard.type('again');
  await page.keyboard.press('Enter');
  assert.deepEqual((await calls(page, 'sendMessage')).at(-1), ['sendMessage', 'again', []]);
});

test('the view\'s event handlers are registered once across log-out and sign-in', async () => {
  assert.equal((await calls(page, 'initP2PListeners')).length, 1);
  await page.click('#titleSettingsBtn');
  await page.click('#logoutBtn');
  await visible(page, 'welcomeStep1');
  assert.ok((await calls(page, 'clearActiveConversation')).length >= 1, 'log-out forgets the open conversation');
  await page.click('#loginBtn');
  await page.fill('#loginEmailInput', user.email);
  const seen = harness.mail.length;
  await page.click('#sendLoginCodeBtn');
  await visible(page, 'loginStep2');
  await page.fill('#loginCodeInput', await harness.codeFor(user.email, seen));
  await page.click('#verifyLoginBtn');
  await visible(page, 'appContainer');
  await page.waitForFunction(() => window.__view.calls.filter((c) => c[0] === 'initDMs').length >= 2);
  assert.equal((await calls(page, 'startP2PNode')).length, 2);
  assert.equal((await calls(page, 'initP2PListeners')).length, 1);
  await page.context().close();
});

test('the start-up update check shows the banner only for an update', async () => {
  const cases = [
    ['an update', { result: { available: true, version: '9.9.9<i>', current_version: '0.1.0' } }, true],
    ['no update', { result: { available: false, current_version: '0.1.0' } }, false],
    ['a failed check', { reject: 'update server unreachable' }, false],
  ];
  for (const [index, [what, update, banner]] of cases.entries()) {
    const p = await openPage(`device-update-${index}`, { update });
    await visible(p, 'welcomeStep1');
    // The check runs once, 3 seconds after the page loads.
    await p.waitForFunction(() => window.__commands.includes('check_for_updates'), null, { timeout: 30000 });
    if (banner) await visible(p, 'updateBanner');
    assert.equal(await p.locator('#updateBanner').count(), banner ? 1 : 0, what);
    assert.ok(!p.errors.some((e) => e.includes('Uncaught')), `${what}: ${p.errors.join('\n')}`);
    if (banner) {
      assert.equal(await p.locator('#updateBanner .update-banner-title').textContent(), 'Update Available');
      assert.equal(await p.locator('#updateBanner .update-banner-text').textContent(),
        'Version 9.9.9<i> is ready to install');
      await p.click('#updateBanner [data-banner="later"]');
      await p.waitForSelector('#updateBanner', { state: 'detached', timeout: 30000 });
      // A silent check records the update and shows nothing.
      const info = await p.evaluate(() => window.updaterSystem.checkForUpdates(true));
      assert.equal(info.available, true);
      assert.equal(await p.locator('#updateBanner').count(), 0);
    }
    await p.context().close();
  }
});
