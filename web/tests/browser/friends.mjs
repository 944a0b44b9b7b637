// Friends on the real page: two served programs against one registry, the
// add-friend modal's sends and refusals, a request arriving live through the
// notification socket, accepting, removal reaching the other side, hostile
// names shown as text, and the socket's life: a reconnect 5 seconds after it
// drops, retries while the registry is down, none after log-out.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { PageHarness, visible, hidden, text, shot } from './harness.mjs';

const harness = new PageHarness();
const alice = { name: 'ann', email: 'ann@example.com' };
const bob = { name: 'bob', email: 'bob@example.com' };
let pageA;
let pageB;

// Records every notification socket the page opens (the served page's
// bridge to its back end is a socket too, and is left out).
function recordSockets() {
  window.__sockets = [];
  const Native = window.WebSocket;
  window.WebSocket = class extends Native {
    constructor(...args) {
      super(...args);
      if (String(args[0]).includes('/ws?')) window.__sockets.push(this);
    }
  };
}

const sockets = (page) => page.evaluate(() => window.__sockets.map((s) => s.readyState));
const socketOpen = (page) => page.waitForFunction(() => window.__sockets.at(-1)?.readyState === WebSocket.OPEN);
const friendNames = (page) =>
  page.evaluate(() => import('/src/main.js').then((m) => m.state.friends.map((f) => f.username)));

async function newPage(name, { clock = false } = {}) {
  const page = await (await harness.browser.newContext({ viewport: { width: 1200, height: 800 } })).newPage();
  await page.addInitScript(recordSockets);
  if (clock) await page.clock.install();
  await page.goto(await harness.startTavoku(name));
  await visible(page, 'welcomeStep1');
  return page;
}

async function status(page) {
  return page.locator('#addFriendStatus').evaluate((el) => ({ text: el.textContent, className: el.className }));
}

before(async () => {
  await harness.start();
  pageA = await newPage('device-ann');
  pageB = await newPage('device-bob', { clock: true });
  await harness.signUp(pageA, alice);
  await harness.signUp(pageB, bob);
  await socketOpen(pageA);
  await socketOpen(pageB);
});

after(() => harness.stop());

test('the add-friend modal sends a request, shows refusals, and it arrives live', async () => {
  await pageA.click('#addFriendBtn');
  await visible(pageA, 'addFriendModal');
  assert.equal(await text(pageA, 'friendCount'), '0 friends');
  assert.equal(await pageA.locator('#pendingRequestsSection').isVisible(), false);
  assert.equal(await pageA.getAttribute('#friendUsernameInput', 'placeholder'), 'username');
  assert.equal(await pageA.getAttribute('#friendUsernameInput', 'maxlength'), '32');

  await pageA.click('#sendFriendRequestBtn');
  assert.deepEqual(await status(pageA), { text: '', className: 'afm-status' }, 'an empty name sends nothing');

  const refusals = [
    ['nobody', 'User not found. Check the username and try again.'],
    [alice.name, 'You cannot add yourself as a friend.'],
  ];
  for (const [name, want] of refusals) {
    await pageA.fill('#friendUsernameInput', name);
    await pageA.click('#sendFriendRequestBtn');
    await pageA.waitForFunction(() => document.getElementById('addFriendStatus').textContent !== 'Sending...');
    assert.deepEqual(await status(pageA), { text: want, className: 'afm-status error' }, name);
  }

  await pageA.fill('#friendUsernameInput', ` ${bob.name} `);
  await pageA.press('#friendUsernameInput', 'Enter');
  await pageA.waitForFunction(() => document.getElementById('addFriendStatus').textContent !== 'Sending...');
  assert.deepEqual(await status(pageA), { text: `Friend request sent to @${bob.name}!`, className: 'afm-status success' });
  assert.equal(await pageA.inputValue('#friendUsernameInput'), '');

  // The registry pushes the request to bob: the badge counts it without a reload.
  await visible(pageB, 'friendRequestBadge');
  assert.equal(await text(pageB, 'friendRequestBadge'), '1');
});

test('names someone else chose are shown as text', async () => {
  await pageB.click('#addFriendBtn');
  await visible(pageB, 'pendingRequestsSection');
  const hostile = '<img src=x onerror="window.__owned=1">"\'&';
  await pageB.evaluate(async (name) => {
    const friends = await import('/src/friends.js');
    friends.handleWsNotification({ type: 'friend_request', from_username: name });
    friends.renderFriendRequests();
  }, hostile);
  const rows = await pageB.locator('#incomingRequests .afm-request-item').evaluateAll((items) => items.map((row) => ({
    name: row.querySelector('.request-name').textContent,
    label: row.querySelector('.request-label').textContent,
    initial: row.querySelector('.afm-request-avatar').textContent,
    buttons: [...row.querySelectorAll('button')].map((b) => b.textContent),
    images: row.querySelectorAll('img').length,
  })));
  assert.deepEqual(rows, [
    { name: `@${alice.name}`, label: 'Incoming friend request', initial: 'A', buttons: ['Accept', 'Reject'], images: 0 },
    { name: `@${hostile}`, label: 'Incoming friend request', initial: '<', buttons: ['Accept', 'Reject'], images: 0 },
  ]);
  assert.equal(await pageB.evaluate(() => window.__owned), undefined);
  assert.equal(await text(pageB, 'friendRequestBadge'), '2');
  await shot(pageB, 'add-friend-requests');
});

test('accepting makes both sides friends; a removal reaches the other side', async () => {
  await pageB.locator('#incomingRequests .afm-request-item').first().locator('.afm-accept-btn').click();
  await pageB.waitForFunction(
    (name) => document.getElementById('addFriendStatus').textContent === `You are now friends with @${name}!`,
    alice.name);
  assert.equal(await text(pageB, 'friendCount'), '1 friend');
  // The registry's list replaced the hostile row the test made up.
  await hidden(pageB, 'friendRequestBadge');
  assert.equal(await pageB.locator('#pendingRequestsSection').isVisible(), false);
  assert.deepEqual(await friendNames(pageB), [alice.name]);

  // Ann's open modal counts bob as soon as the acceptance arrives.
  await pageA.waitForFunction(() => document.getElementById('friendCount').textContent === '1 friend');
  assert.deepEqual(await friendNames(pageA), [bob.name]);
  const record = await pageA.evaluate(() => import('/src/main.js').then((m) => m.state.friends[0]));
  assert.match(record.pubkey, /^[0-9a-f]{64}$/);
  assert.equal(typeof record.registered_at, 'number');
  assert.equal(await pageA.locator('#friendRequestBadge').isVisible(), false);

  // The settings' way of removing: at once; bob hears of it live.
  await pageA.click('.afm-close');
  await hidden(pageA, 'addFriendModal');
  await pageA.evaluate((name) => import('/src/main.js').then((m) => m.removeFriend(name)), bob.name);
  assert.deepEqual(await friendNames(pageA), []);
  await pageB.waitForFunction(() => document.getElementById('friendCount').textContent === '0 friends');
  assert.deepEqual(await friendNames(pageB), []);
  await pageB.click('#addFriendModal', { position: { x: 5, y: 5 } });
  await hidden(pageB, 'addFriendModal');
});

test('the notification socket comes back 5 seconds after it drops, and not after log-out', async () => {
  const start = await pageB.evaluate(() => Date.now());
  await pageB.clock.pauseAt(start + 1000);
  const before = (await sockets(pageB)).length;
  await pageB.evaluate(() => window.__sockets.at(-1).close());
  await pageB.waitForFunction(() => window.__sockets.at(-1).readyState === WebSocket.CLOSED);
  await pageB.clock.runFor(4900);
  assert.equal((await sockets(pageB)).length, before, 'no reconnect before 5 seconds');
  await pageB.clock.runFor(200);
  await socketOpen(pageB);
  assert.equal((await sockets(pageB)).length, before + 1, 'one new socket');

  // The registry goes away: one attempt every 5 seconds, each signed anew.
  harness.children[0].kill();
  await pageB.waitForFunction(() => window.__sockets.at(-1).readyState === WebSocket.CLOSED);
  for (let attempt = 1; attempt <= 3; attempt += 1) {
    await pageB.clock.runFor(5000);
    await pageB.waitForFunction(
      (n) => window.__sockets.length === n && window.__sockets.at(-1).readyState === WebSocket.CLOSED,
      before + 1 + attempt);
  }
  const urls = await pageB.evaluate(() => window.__sockets.map((s) => s.url));
  for (const url of urls) assert.match(url, /^ws:\/\/127\.0\.0\.1:\d+\/ws\?username=bob&sig=[0-9a-f]+&timestamp=\d+$/);

  // Log-out cancels the pending retry: nothing more, however long it waits.
  await pageB.click('#titleSettingsBtn');
  await pageB.click('#logoutBtn');
  await visible(pageB, 'welcomeStep1');
  const afterLogOut = (await sockets(pageB)).length;
  await pageB.clock.runFor(30000);
  assert.equal((await sockets(pageB)).length, afterLogOut);
  assert.ok((await sockets(pageB)).every((state) => state === 3), 'every socket closed');
});
