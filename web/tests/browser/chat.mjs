// Two people chatting: two `tavoku --serve` back ends with their own data
// folders, one `tavoku-registry` (console mailer) and one `tavoku-relay`
// through which the back ends meet, and two Chromium pages. Both sign up,
// become friends through a request and its live notification, and talk;
// then the suite deletes, clears, searches, takes one program offline and
// back, pushes hostile content through every field a friend controls, and
// ends the friendship. Screenshots of the conversation in both themes are
// written to TAVOKU_ARTIFACTS.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { truncateSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { WAIT, freePort, relaySuite, shot, stop } from './harness.mjs';

// A registry, a relay and a browser for this file's tests.
const suite = relaySuite('chat');
const { cluster, workDir } = suite;

const ann = { name: 'ann', email: 'ann@example.com' };
const ben = { name: 'ben', email: 'ben@example.com' };

// Any script a payload manages to run sets this trap; a content security
// policy report means hostile markup reached the document even where the
// policy stopped it from running.
function installTraps() {
  window.__xss = [];
  window.__cspViolations = [];
  document.addEventListener('securitypolicyviolation', (e) => {
    window.__cspViolations.push(`${e.violatedDirective} ${e.blockedURI}`);
  });
  window.__plays = [];
  const play = HTMLMediaElement.prototype.play;
  HTMLMediaElement.prototype.play = function countedPlay() {
    if (this.dataset.sound) window.__plays.push(this.dataset.sound);
    return play.call(this).catch(() => {});
  };
}

const visible = (page, selector) => page.waitForSelector(selector, { state: 'visible', ...WAIT });
const gone = (page, selector) => page.waitForSelector(selector, { state: 'detached', ...WAIT });
const text = (page, selector) => page.locator(selector).first().textContent();
const item = (page, name) => page.locator('#sidebar .conversation-item', { hasText: name });
const bubble = (page, words) => page.locator('#panelContent .message-bubble', { hasText: words });

async function openPage(url) {
  const page = await (await suite.browser.newContext({ viewport: { width: 1200, height: 800 } })).newPage();
  await page.addInitScript(installTraps);
  page.on('pageerror', (err) => console.log(`[page error] ${err.message}`));
  await page.goto(url);
  return page;
}

async function signUp(page, user) {
  user.pubkey = (await cluster.signUp(page, user)).pubkey;
  await page.click('#welcomeTooltipClose');
}

async function openConversation(page, name) {
  await item(page, name).click();
  await page.waitForFunction((n) => document.getElementById('headerName').textContent === n, name, WAIT);
  await visible(page, '#messageInput');
}

// Types into the composer; "\n" is a new line inside the message (Shift+Enter).
async function send(page, message) {
  await page.click('#messageInput');
  const lines = message.split('\n');
  for (const [i, line] of lines.entries()) {
    if (i > 0) await page.keyboard.press('Shift+Enter');
    await page.keyboard.type(line);
  }
  await page.keyboard.press('Enter');
}

const state = (page, words) => bubble(page, words).first().getAttribute('data-state');
async function delivered(page, words) {
  await page.waitForFunction(
    (w) => [...document.querySelectorAll('#panelContent .message-bubble')]
      .some((b) => b.textContent.includes(w) && b.dataset.state === 'delivered'),
    words, WAIT);
}

// Calls a back-end command from the page through its real bridge.
const call = (page, command, args) => page.evaluate(([c, a]) => window.__TAVOKU__.invoke(c, a), [command, args]);

let urlA;
let programA;
let pageA;
let pageB;
let programB;
let portB;

test('two people sign up and become friends through a live request', async () => {
  ({ url: urlA, child: programA } = await cluster.startTavoku('ann'));
  portB = await freePort();
  let urlB;
  ({ url: urlB, child: programB } = await cluster.startTavoku('ben', { port: portB }));
  pageA = await openPage(urlA);
  pageB = await openPage(urlB);
  await signUp(pageA, ann);
  await signUp(pageB, ben);
  assert.match(await text(pageA, '#panelContent'), /No friends yet/);

  // Ben's window is in the background: the request's notification sounds.
  await pageB.evaluate(() => { window.audioSystem.windowFocused = false; window.__plays = []; });

  await pageA.click('#addFriendBtn');
  await visible(pageA, '#addFriendModal');
  assert.equal(await text(pageA, '#friendCount'), '0 friends');
  await pageA.fill('#friendUsernameInput', ben.name);
  await pageA.click('#sendFriendRequestBtn');
  await pageA.waitForFunction(() => document.getElementById('addFriendStatus').textContent === 'Friend request sent to @ben!', null, WAIT);
  // Asking twice is refused by the registry, in the page's words. (Within
  // the same second the signed request would be the same one again, which
  // the registry answers as it did the first time.)
  await pageA.waitForTimeout(1100);
  await pageA.fill('#friendUsernameInput', ben.name);
  await pageA.click('#sendFriendRequestBtn');
  await pageA.waitForFunction(() => document.getElementById('addFriendStatus').textContent === 'A friend request is already pending.', null, WAIT);
  await pageA.locator('#addFriendModal').click({ position: { x: 5, y: 5 } });
  assert.equal(await pageA.locator('#addFriendModal').isVisible(), false);

  // Ben hears of it live, without reloading anything.
  await pageB.waitForFunction(() => document.getElementById('friendRequestBadge').textContent === '1'
    && getComputedStyle(document.getElementById('friendRequestBadge')).display !== 'none', null, WAIT);
  assert.deepEqual(await pageB.evaluate(() => window.__plays), ['message']);
  await pageB.click('#addFriendBtn');
  await visible(pageB, '#incomingRequests');
  const request = pageB.locator('#incomingRequests', { hasText: '@ann' });
  assert.match(await request.textContent(), /Incoming friend request/);
  await request.getByText('Accept', { exact: true }).click();
  await pageB.waitForFunction(() => document.getElementById('addFriendStatus').textContent === 'You are now friends with @ann!', null, WAIT);
  assert.equal(await text(pageB, '#friendCount'), '1 friend');
  assert.equal(await pageB.locator('#friendRequestBadge').isVisible(), false);
  await pageB.locator('#addFriendModal').click({ position: { x: 5, y: 5 } });

  // Both lists show the other: Ben's from the reload after accepting,
  // Ann's from the registry's live notification.
  await item(pageB, ann.name).waitFor(WAIT);
  await item(pageA, ben.name).waitFor(WAIT);
  assert.equal(await item(pageA, ben.name).getAttribute('data-pubkey'), ben.pubkey);
  // Ann's panel no longer says she has no friends.
  assert.match(await text(pageA, '#panelContent'), /Select a friend to start chatting/);
});

test('formatted texts go both ways, render as written and are marked delivered', async () => {
  await openConversation(pageA, ben.name);
  await openConversation(pageB, ann.name);
  // The session shows as the online dot on both sides.
  await pageA.waitForSelector(`#sidebar .conversation-item[data-pubkey="${ben.pubkey}"] .status-dot.online`, WAIT);
  await pageB.waitForSelector(`#sidebar .conversation-item[data-pubkey="${ann.pubkey}"] .status-dot.online`, WAIT);

  await send(pageA, 'Hello **Ben**, this is _fine_ and `code <b>`');
  await bubble(pageB, 'Hello').waitFor(WAIT);
  const hello = bubble(pageB, 'Hello').first();
  assert.equal(await hello.locator('strong').textContent(), 'Ben');
  assert.equal(await hello.locator('em').textContent(), 'fine');
  assert.equal(await hello.locator('code').textContent(), 'code <b>');
  await delivered(pageA, 'Hello');
  // They met through the relay, as two people on two networks would: the
  // only addresses they publish are circuits through it.
  const circuit = (program) => program.lines.some((l) => /Relay: (in|out)bound circuit established/.test(l));
  assert.ok(circuit(programA) && circuit(programB), 'a relayed circuit on both sides');

  await send(pageB, '||the cake|| is a lie');
  await send(pageB, '1. one\n2. two');
  await send(pageB, '> quoted\nplain ~~gone~~ __under__');
  await bubble(pageA, 'quoted').waitFor(WAIT);
  const spoiler = bubble(pageA, 'is a lie').locator('.redact');
  assert.equal(await spoiler.textContent(), 'the cake');
  assert.equal(await spoiler.evaluate((el) => el.classList.contains('revealed')), false);
  await spoiler.click();
  assert.equal(await spoiler.evaluate((el) => el.classList.contains('revealed')), true);
  await spoiler.click();
  assert.equal(await spoiler.evaluate((el) => el.classList.contains('revealed')), false);
  assert.deepEqual(await bubble(pageA, 'one').locator('ol li').allTextContents(), ['one', 'two']);
  assert.equal(await bubble(pageA, 'quoted').locator('blockquote').textContent(), 'quoted');
  assert.equal(await bubble(pageA, 'quoted').locator('del, s').textContent(), 'gone');
  assert.equal(await bubble(pageA, 'quoted').locator('u').textContent(), 'under');
  // Ben's three came from one author within two minutes: one group.
  assert.equal(await pageA.locator('#panelContent .message-group.received').count(), 1);
  await delivered(pageB, 'quoted');
});

test('search filters the conversation and highlights, Escape clears it', async () => {
  await pageA.fill('#chatSearchInput', 'CAKE');
  await pageA.waitForSelector('#panelContent .search-highlight', WAIT);
  assert.deepEqual(await pageA.locator('#panelContent .search-highlight').allTextContents(), ['cake']);
  assert.equal(await pageA.locator('#panelContent .message-bubble').count(), 1);
  await pageA.fill('#chatSearchInput', 'nothing like this');
  await pageA.waitForFunction(() => document.getElementById('panelContent').textContent.includes('No messages matching "nothing like this"'), null, WAIT);
  assert.match(await text(pageA, '#sidebar'), /No results for "nothing like this"/);
  await pageA.press('#chatSearchInput', 'Escape');
  await pageA.waitForFunction(() => document.querySelectorAll('#panelContent .message-bubble').length === 4, null, WAIT);
  assert.equal(await pageA.locator('#panelContent .search-highlight').count(), 0);
});

test('the conversation in both themes', async () => {
  for (const theme of ['dark', 'light']) {
    await pageA.evaluate((t) => document.documentElement.setAttribute('data-theme', t), theme);
    await pageA.waitForTimeout(600); // the colour transitions
    await shot(pageA, `chat-${theme}`);
  }
  await pageA.evaluate(() => document.documentElement.setAttribute('data-theme', 'dark'));
});

test('a delete removes the message on both sides; clearing empties one side only', async () => {
  await send(pageA, 'delete me soon');
  await delivered(pageA, 'delete me soon');
  await bubble(pageB, 'delete me soon').waitFor(WAIT);

  // The bubble's own delete button shows while the pointer is over it.
  const own = bubble(pageA, 'delete me soon').last();
  const deleteButton = own.locator(':scope > [title="Delete message"], :scope > .message-meta [title="Delete message"]');
  await own.hover();
  await deleteButton.click();
  await visible(pageA, '#confirmDeleteMessageModal');
  assert.match(await text(pageA, '#confirmDeleteMessageModal'), /Delete this message\?[\s\S]*This will remove it for both of you\./);
  // Cancel forgets it; the message stays.
  await pageA.click('#cancelDeleteMessageBtn');
  assert.equal(await pageA.locator('#confirmDeleteMessageModal').isVisible(), false);
  assert.equal(await bubble(pageA, 'delete me soon').count(), 1);
  await own.hover();
  await deleteButton.click();
  await pageA.click('#confirmDeleteMessageBtn');
  await gone(pageA, '#panelContent .message-bubble:has-text("delete me soon")');
  await gone(pageB, '#panelContent .message-bubble:has-text("delete me soon")');
  // Both stores forgot it too: reopening draws what is stored.
  for (const [page, name] of [[pageA, ben.name], [pageB, ann.name]]) {
    await openConversation(page, name);
    await bubble(page, 'Hello').waitFor(WAIT);
    assert.equal(await bubble(page, 'delete me soon').count(), 0);
  }

  await pageB.click('#deleteChatBtn');
  await visible(pageB, '#confirmDeleteChatModal');
  assert.match(await text(pageB, '#confirmDeleteChatModal'),
    /Delete Chat[\s\S]*Are you sure you want to delete this chat history\?[\s\S]*This will only delete messages from your device\. The other user will still have their copy\./);
  await pageB.click('#confirmDeleteChatBtn');
  await pageB.waitForFunction(() => document.getElementById('panelContent').textContent.includes('No messages yet. Say hello!'), null, WAIT);
  await openConversation(pageB, ann.name);
  await pageB.waitForTimeout(500);
  assert.match(await text(pageB, '#panelContent'), /No messages yet\. Say hello!/);
  assert.ok(await bubble(pageA, 'Hello').count() > 0, "Ann's copy stays");
});

const PNG_1PX = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNkYAAAAAYAAjCB0C8AAAAASUVORK5CYII=';

test('files attached with the attach control arrive as attachments and stay after reopening', async () => {
  const attach = async (file) => {
    const chooser = pageA.waitForEvent('filechooser', WAIT);
    await pageA.click('#attachBtn');
    await (await chooser).setFiles(file);
  };
  await attach({ name: 'dot.png', mimeType: 'image/png', buffer: Buffer.from(PNG_1PX, 'base64') });
  await attach({ name: 'notes.txt', mimeType: 'text/plain', buffer: Buffer.from('x'.repeat(2048)) });
  const picture = `#panelContent img[src^="data:image/png;base64,${PNG_1PX.slice(0, 16)}"]`;
  const link = '#panelContent a[download="notes.txt"]';
  for (const page of [pageB, pageA]) {
    await page.waitForSelector(picture, WAIT);
    await page.waitForSelector(link, WAIT);
    assert.match(await text(page, '#panelContent'), /dot\.png \(68 B\)[\s\S]*notes\.txt ?\(2\.0 KB\)/);
  }
  await pageA.waitForFunction(() => [...document.querySelectorAll('#panelContent .message-bubble')]
    .filter((b) => b.querySelector('a[download], img') && b.dataset.state === 'delivered').length === 2, null, WAIT);
  // Both stores kept them: reopening draws them from there.
  for (const [page, name] of [[pageA, ben.name], [pageB, ann.name]]) {
    await openConversation(page, name);
    await page.waitForSelector(picture, WAIT);
    await page.waitForSelector(link, WAIT);
  }

  // A file over 50 MB is refused before anything is sent.
  const alerts = [];
  pageA.on('dialog', (dialog) => { alerts.push(dialog.message()); dialog.dismiss(); });
  const bubbles = await pageA.locator('#panelContent .message-bubble').count();
  const big = join(workDir, 'big.bin');
  writeFileSync(big, '');
  truncateSync(big, 52428801);
  await attach(big);
  await pageA.waitForTimeout(500);
  assert.deepEqual(alerts, ['File too large. Maximum size is 50MB.']);
  assert.equal(await pageA.locator('#panelContent .message-bubble').count(), bubbles);
  pageA.removeAllListeners('dialog');
});

test('texts to a friend whose program is stopped wait and arrive after it returns', async () => {
  await stop(programB);
  // The lost connection shows as the offline dot.
  await pageA.waitForSelector(`#sidebar .conversation-item[data-pubkey="${ben.pubkey}"] .status-dot.offline`, WAIT);
  await send(pageA, 'while you were away 1');
  await send(pageA, 'while you were away 2');
  await pageA.waitForFunction(
    () => [...document.querySelectorAll('#panelContent .message-bubble')]
      .filter((b) => b.textContent.includes('while you were away') && b.dataset.state === 'sent').length === 2,
    null, WAIT);

  // The same port keeps the page's origin, and with it the saved session.
  let urlB;
  ({ url: urlB, child: programB } = await cluster.startTavoku('ben', { port: portB }));
  await pageB.goto(urlB);
  await visible(pageB, '#appContainer');
  await openConversation(pageB, ann.name);
  for (const n of [1, 2]) await bubble(pageB, `while you were away ${n}`).waitFor(WAIT);
  for (const n of [1, 2]) await delivered(pageA, `while you were away ${n}`);
  // Ann's own history kept them under the ids Ben got.
  await openConversation(pageA, ben.name);
  for (const n of [1, 2]) await bubble(pageA, `while you were away ${n}`).waitFor(WAIT);
});

// Classic payloads, each with what must show on screen as plain text; any
// of them would set the trap if it ever ran.
const PAYLOADS = [
  ['<script>window.__xss.push("script")</script>'],
  ['<img src=x onerror="window.__xss.push(\'img\')">'],
  // Its two "__" underline the text between them: the markers go, the text shows.
  ['<svg onload="window.__xss.push(\'svg\')"><script>window.__xss.push("svg-script")</script></svg>',
    '<svg onload="window.xss.push(\'svg\')"><script>window.xss.push("svg-script")</script></svg>'],
  ['<a href="javascript:window.__xss.push(\'link\')">click</a>'],
  ['<iframe src="data:text/html,<script>parent.__xss.push(1)</script>"></iframe>'],
  ['<style>body{display:none}</style><div style="background:url(javascript:alert(1))">css</div>'],
  ['**<img src=x onerror=window.__xss.push("bold")>** _<b onmouseover=x>_', '<img src=x onerror=window.__xss.push("bold")>'],
  ['```\n<script>window.__xss.push("fence")</script>\n```', '<script>window.__xss.push("fence")</script>'],
  ['`<img src=x onerror=window.__xss.push("code")>`', '<img src=x onerror=window.__xss.push("code")>'],
  ['"><img src=x onerror=window.__xss.push("attr")>'],
  ['||<img src=x onerror=window.__xss.push("spoiler")>|| > <b>quote</b>', '<img src=x onerror=window.__xss.push("spoiler")>'],
].map(([payload, shows = payload]) => ({ payload, shows }));
const EVIL_URLS = [
  'javascript:window.__xss.push("url")',
  'data:text/html;base64,PHNjcmlwdD5wYXJlbnQuX194c3MucHVzaCgxKTwvc2NyaXB0Pg==',
  'data:image/svg+xml;base64,PHN2ZyBvbmxvYWQ9Il9feHNzLnB1c2goMSkiLz4=',
  'http://127.0.0.1:9/tracker.png',
];
// Elements, attributes and addresses in the application frame that no
// text of a friend may make.
const injectedInto = (page) => page.evaluate(() => {
  const root = document.getElementById('appContainer');
  const bad = [];
  for (const el of root.querySelectorAll('script, iframe, object, embed, style, link, base, form, meta')) bad.push(el.outerHTML.slice(0, 80));
  for (const el of root.querySelectorAll('*')) {
    for (const attr of el.attributes) {
      if (/^on/i.test(attr.name)) bad.push(`${el.tagName} ${attr.name}`);
    }
  }
  for (const el of root.querySelectorAll('[src], [href], [poster]')) {
    const url = el.getAttribute('src') ?? el.getAttribute('href') ?? el.getAttribute('poster');
    const ok = /^data:(image\/(png|jpeg|gif|webp)|video\/(mp4|webm));base64,[A-Za-z0-9+/=]*$/.test(url)
      || url.startsWith('/') || url.startsWith('blob:') || url === '#' || url === ''
      // The page's own emoji artwork, by code point.
      || /^assets\/emojis\/default\/[0-9A-F]+(-[0-9A-F]+)*\.svg$/.test(url)
      // A file to save is offered as bytes of no type the browser would open.
      || (el.tagName === 'A' && el.hasAttribute('download') && url.startsWith('data:application/octet-stream;base64,'));
    if (!ok) bad.push(`${el.tagName} ${url.slice(0, 60)}`);
  }
  return bad;
});

test('hostile content from a friend runs nothing and shows as text', async () => {
  await openConversation(pageA, ben.name);
  const stickers = [
    ...EVIL_URLS.map((u) => `[sticker:image](${u})`),
    ...EVIL_URLS.map((u) => `[sticker:video:spoiler](${u})`),
    '[sticker:image](data:image/png;base64,AAAA" onerror="window.__xss.push(1))',
    '[sticker:image(data:image/png;base64,AAAA)',
    '[sticker:gif]()',
  ];
  const texts = [...PAYLOADS.map((p) => p.payload), ...stickers, `${PAYLOADS[1].payload}\n[sticker:image](data:image/png;base64,${PNG_1PX})`];
  for (const content of texts) {
    await call(pageB, 'send_dm', { peerPubkeyHex: ann.pubkey, content, clientId: null });
  }
  for (const [i, { payload }] of PAYLOADS.entries()) {
    await call(pageB, 'send_dm_with_file', {
      peerPubkeyHex: ann.pubkey,
      content: '',
      filename: `${payload}../../evil${i}.html`,
      mimeType: i % 2 ? 'text/html' : `image/svg+xml" onload="window.__xss.push(${i})`,
      fileDataBase64: Buffer.from(payload).toString('base64'),
    });
  }
  for (const [i, url] of EVIL_URLS.entries()) {
    await call(pageB, 'broadcast_profile', {
      avatar: url, avatarMime: 'image/png', banner: url, bannerMime: 'image/png',
      bio: PAYLOADS[i].payload, status: `online" onmouseover="window.__xss.push(${i})`,
    });
  }
  // The last text arrives after everything above: then all of it is drawn.
  await call(pageB, 'send_dm', { peerPubkeyHex: ann.pubkey, content: 'end of payloads' });
  await bubble(pageA, 'end of payloads').waitFor(WAIT);
  await pageA.waitForTimeout(1000);

  // Everything hostile is on screen as text.
  const shown = await text(pageA, '#panelContent');
  for (const { shows } of PAYLOADS) assert.ok(shown.includes(shows), `shown as text: ${shows}`);
  // Nothing ran, nothing reached the policy, nothing was made of it.
  for (const page of [pageA, pageB]) {
    assert.deepEqual(await page.evaluate(() => window.__xss), []);
    assert.deepEqual(await page.evaluate(() => window.__cspViolations), []);
  }
  assert.deepEqual(await injectedInto(pageA), []);
  // The one real picture after the hostile text is drawn as a picture.
  assert.ok(await pageA.locator(`#panelContent img[src^="data:image/png;base64,${PNG_1PX.slice(0, 16)}"]`).count() >= 1);
  // Attachments' names are shown escaped and cannot name a path.
  assert.ok(shown.includes('evil0.html'));
  const names = await pageA.locator('#panelContent a[download]').evaluateAll((els) => els.map((a) => a.getAttribute('download')));
  for (const name of names) assert.doesNotMatch(name, /[/\\]|^\./, name);

  // Drawn again from the store, it is just as harmless.
  await openConversation(pageA, ben.name);
  await bubble(pageA, 'end of payloads').waitFor(WAIT);
  assert.ok((await text(pageA, '#panelContent')).includes('evil0.html'));
  assert.deepEqual(await injectedInto(pageA), []);
  assert.deepEqual(await pageA.evaluate(() => [window.__xss, window.__cspViolations]), [[], []]);
});

test('a page loaded again finds the node running and still hears it', async () => {
  await pageB.reload();
  await visible(pageB, '#appContainer');
  await openConversation(pageB, ann.name);
  await send(pageA, 'after the reload');
  await bubble(pageB, 'after the reload').waitFor(WAIT);
  await delivered(pageA, 'after the reload');
});

test('removing the friend through the confirmation empties both lists', async () => {
  await openConversation(pageA, ben.name);
  await pageA.click('#removeFriendBtn');
  await visible(pageA, '#confirmRemoveFriendModal');
  assert.match(await text(pageA, '#confirmRemoveFriendModal'),
    /Remove Friend[\s\S]*Are you sure you want to remove @ben from your friends\?[\s\S]*You will need to send a new friend request to chat with them again\./);
  assert.equal(await text(pageA, '#removeFriendName'), '@ben');
  await pageA.click('#confirmRemoveFriendBtn');
  await gone(pageA, '#sidebar .conversation-item');
  await gone(pageB, '#sidebar .conversation-item');
  assert.equal(await pageA.locator('#confirmRemoveFriendModal').isVisible(), false);
});
