// The message composer on the real page: two served programs, the registry
// and the relay; Ann and Ben are friends with their conversation open.
// Formatting from the toolbar and the keys as the message text that is
// stored and the bubble drawn from it; every key the field handles; the
// toolbar's showing and hiding; copy and paste both ways, and a hostile
// clipboard; the pending-media tray and its limits; the emoji picker over
// the page's emoji pack and shortcodes in a message Ben sends. Screenshots
// of the open picker in both themes go to TAVOKU_ARTIFACTS.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, mkdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { Cluster, WAIT, artifacts, launchChromium } from './harness.mjs';

const workDir = mkdtempSync(join(tmpdir(), 'tavoku-composer-'));
const cluster = new Cluster(workDir);
let browser;
let pageA;
let pageB;

const ann = { name: 'ann', email: 'ann@example.com' };
const ben = { name: 'ben', email: 'ben@example.com' };

const PNG_1PX = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNkYAAAAAYAAjCB0C8AAAAASUVORK5CYII=';

// Any script that hostile markup manages to run sets this trap.
function installTraps() {
  window.__xss = [];
}

const visible = (page, selector) => page.waitForSelector(selector, { state: 'visible', ...WAIT });
const item = (page, name) => page.locator('#sidebar .conversation-item', { hasText: name });
const bubble = (page, words) => page.locator('#panelContent .message-bubble', { hasText: words });
const field = (page) => page.locator('#messageInput');
const fieldHtml = (page) => field(page).evaluate((el) => el.innerHTML);
const fieldText = (page) => page.evaluate(() => window.htmlToMarkdown(document.getElementById('messageInput').innerHTML));

async function openPage(url) {
  const context = await browser.newContext({ viewport: { width: 1200, height: 800 } });
  await context.grantPermissions(['clipboard-read', 'clipboard-write']);
  const page = await context.newPage();
  await page.addInitScript(installTraps);
  page.on('pageerror', (err) => console.log(`[page error] ${err.message}`));
  page.alerts = [];
  page.on('dialog', (dialog) => {
    page.alerts.push(dialog.message());
    dialog.dismiss();
  });
  await page.goto(url);
  return page;
}

async function openConversation(page, name) {
  await item(page, name).click();
  await page.waitForFunction((n) => document.getElementById('headerName').textContent === n, name, WAIT);
  await visible(page, '#messageInput');
}

// Puts markup in the field and a selection in it: each end is a path of
// child indexes from the field and an offset.
function setField(page, html, start, end = start) {
  return page.evaluate(([markup, from, to]) => {
    const input = document.getElementById('messageInput');
    input.innerHTML = markup;
    input.focus();
    const at = (path) => path.reduce((node, i) => node.childNodes[i], input);
    const range = document.createRange();
    range.setStart(at(from[0]), from[1]);
    range.setEnd(at(to[0]), to[1]);
    const selection = document.getSelection();
    selection.removeAllRanges();
    selection.addRange(range);
  }, [html, start, end]);
}

async function clearField(page) {
  await page.evaluate(() => {
    const input = document.getElementById('messageInput');
    input.innerHTML = '';
    input.focus();
  });
}

// Ann's texts to Ben as her program stored them, oldest first.
function storedTexts(page) {
  return page.evaluate(async (peer) => {
    const stored = await window.__TAVOKU__.invoke('load_stored_messages', { peerPubkeyHex: peer, limit: 100 });
    return stored.filter((m) => m.is_outgoing).sort((a, b) => a.timestamp_ms - b.timestamp_ms).map((m) => m.content);
  }, ben.pubkey);
}

// Presses Enter and returns the message text that went out, as stored.
async function sendAndRead(page) {
  const before = (await storedTexts(page)).length;
  await page.keyboard.press('Enter');
  for (let i = 0; i < 300; i += 1) {
    const texts = await storedTexts(page);
    if (texts.length > before) return texts[texts.length - 1];
    await page.waitForTimeout(100);
  }
  throw new Error('nothing was stored');
}

before(async () => {
  mkdirSync(artifacts, { recursive: true });
  await cluster.startRegistry();
  await cluster.startRelay();
  browser = await launchChromium();
  pageA = await openPage((await cluster.startTavoku('ann')).url);
  pageB = await openPage((await cluster.startTavoku('ben')).url);
  ann.pubkey = (await cluster.signUp(pageA, ann)).pubkey;
  ben.pubkey = (await cluster.signUp(pageB, ben)).pubkey;
  for (const page of [pageA, pageB]) await page.click('#welcomeTooltipClose');

  await pageA.click('#addFriendBtn');
  await pageA.fill('#friendUsernameInput', ben.name);
  await pageA.click('#sendFriendRequestBtn');
  await pageA.waitForFunction(() => document.getElementById('addFriendStatus').textContent.startsWith('Friend request sent'), null, WAIT);
  await pageA.locator('#addFriendModal').click({ position: { x: 5, y: 5 } });
  await pageB.waitForFunction(() => document.getElementById('friendRequestBadge').textContent === '1', null, WAIT);
  await pageB.click('#addFriendBtn');
  await pageB.locator('#incomingRequests', { hasText: '@ann' }).getByText('Accept', { exact: true }).click();
  await pageB.waitForFunction(() => document.getElementById('addFriendStatus').textContent.startsWith('You are now friends'), null, WAIT);
  await pageB.locator('#addFriendModal').click({ position: { x: 5, y: 5 } });
  await openConversation(pageA, ben.name);
  await openConversation(pageB, ann.name);
  await pageA.waitForSelector(`#sidebar .conversation-item[data-pubkey="${ben.pubkey}"] .status-dot.online`, WAIT);
});

after(async () => {
  await browser?.close();
  cluster.stopAll();
  rmSync(workDir, { recursive: true, force: true });
});

test('bold then italic on one word: both markers in the text sent, bold and italic on screen', async () => {
  await clearField(pageA);
  await pageA.keyboard.type('make this word');
  for (let i = 0; i < 4; i += 1) await pageA.keyboard.press('Shift+ArrowLeft');
  await pageA.click('[data-format="bold"]');
  await pageA.click('[data-format="italic"]');
  assert.deepEqual(await pageA.$$eval('#formatToolbar button.active', (bs) => bs.map((b) => b.dataset.format)), ['bold', 'italic']);
  assert.equal(await sendAndRead(pageA), 'make this **_word_**');
  // Enter takes the marks off the buttons.
  assert.equal(await pageA.locator('#formatToolbar button.active').count(), 0);
  const word = bubble(pageA, 'make this').last().locator('strong em, em strong');
  assert.equal(await word.textContent(), 'word');
  const look = await word.evaluate((el) => [Number(getComputedStyle(el).fontWeight), getComputedStyle(el).fontStyle]);
  assert.ok(look[0] >= 600, `bold weight ${look[0]}`);
  assert.equal(look[1], 'italic');
  await bubble(pageB, 'make this').waitFor(WAIT);
  assert.equal(await bubble(pageB, 'make this').locator('strong em, em strong').textContent(), 'word');
});

test('three selected lines become a numbered list, and plain lines again', async () => {
  const typeLines = async () => {
    await clearField(pageA);
    for (const [i, line] of ['a', 'b', 'c'].entries()) {
      if (i > 0) await pageA.keyboard.press('Shift+Enter');
      await pageA.keyboard.type(line);
    }
    await pageA.keyboard.press('Control+A');
  };
  await typeLines();
  await pageA.click('[data-format="number"]');
  assert.deepEqual(await pageA.$$eval('#messageInput ol > li', (items) => items.map((li) => li.textContent)), ['a', 'b', 'c']);
  assert.equal(await sendAndRead(pageA), '1. a\n2. b\n3. c');
  assert.deepEqual(await bubble(pageA, 'a').last().locator('ol li').allTextContents(), ['a', 'b', 'c']);

  await typeLines();
  await pageA.click('[data-format="number"]');
  await pageA.click('[data-format="number"]');
  assert.equal(await pageA.locator('#messageInput ol, #messageInput ul').count(), 0);
  assert.equal(await sendAndRead(pageA), 'a\nb\nc');

  // The other kind of list converts, keeping the items.
  await typeLines();
  await pageA.click('[data-format="bullet"]');
  await pageA.click('[data-format="number"]');
  assert.equal(await fieldText(pageA), '1. a\n2. b\n3. c');
});

test('Space leaves inline code; a space gets into code only by wrapping a selection', async () => {
  await clearField(pageA);
  await pageA.keyboard.type('run ls -l');
  for (let i = 0; i < 5; i += 1) await pageA.keyboard.press('Shift+ArrowLeft');
  await pageA.click('[data-format="code"]');
  await pageA.keyboard.press('End');
  await pageA.keyboard.type('a now');
  assert.equal(await fieldHtml(pageA), 'run <code>ls -la</code> now');
  assert.equal(await sendAndRead(pageA), 'run `ls -la` now');
  assert.equal(await bubble(pageA, 'run').last().locator('code').textContent(), 'ls -la');
});

// Every key of the field: markup and caret before, the key, what is typed
// after it, and the field's message text (or markup) then.
const KEY_CASES = [
  { name: 'Shift+Enter in a list item adds an item', html: '<ol><li>one</li><li>two</li></ol>', at: [[0, 0, 0], 1], key: 'Shift+Enter', type: 'new', text: '1. one\n2. new\n3. two' },
  { name: 'Shift+Enter elsewhere breaks the line', html: 'ab', at: [[0], 1], key: 'Shift+Enter', type: 'x', text: 'a\nxb' },
  { name: 'Ctrl+B', html: 'abc', at: [[0], 0], to: [[0], 3], key: 'Control+b', text: '**abc**' },
  { name: 'Ctrl+I', html: 'abc', at: [[0], 0], to: [[0], 3], key: 'Control+i', text: '_abc_' },
  { name: 'Ctrl+U', html: 'abc', at: [[0], 0], to: [[0], 3], key: 'Control+u', text: '__abc__' },
  { name: 'Space leaves a spoiler', html: 'a <span class="redact">xyz</span>b', at: [[1, 0], 3], key: 'Space', type: 'Q', text: 'a ||xyz|| Qb' },
  { name: 'Space inside a code block stays', html: '<pre>xy</pre>', at: [[0, 0], 2], key: 'Space', type: 'Q', text: '```\nxy Q\n```' },
  { name: 'Right arrow at the end of code leaves it', html: 'a <code>xyz</code> b', at: [[1, 0], 3], key: 'ArrowRight', type: 'Q', text: 'a `xyz`Q b' },
  { name: 'Right arrow within code moves on', html: 'a <code>xyz</code>', at: [[1, 0], 1], key: 'ArrowRight', type: 'Q', text: 'a `xyQz`' },
  { name: 'Backspace removes code of one character', html: 'a <code>x</code> b', at: [[1, 0], 1], key: 'Backspace', html_after: 'a  b' },
  { name: 'Backspace in longer code deletes a character', html: 'a <code>xy</code> b', at: [[1, 0], 2], key: 'Backspace', text: 'a `x` b' },
  { name: 'Backspace removes an empty quote', html: 'a<blockquote>\u200B</blockquote>', at: [[1, 0], 1], key: 'Backspace', html_after: 'a' },
  { name: 'Backspace removes an empty list', html: 'a<ul><li>\u200B</li></ul>', at: [[1, 0, 0], 1], key: 'Backspace', html_after: 'a' },
  { name: 'Delete with the whole field selected empties it', html: 'abc <b>def</b>', at: [[0], 0], to: [[1, 0], 3], key: 'Delete', html_after: '' },
  { name: 'Backspace over a whole spoiler removes it', html: 'a <span class="redact">xyz</span> b', at: [[1, 0], 0], to: [[1, 0], 3], key: 'Backspace', html_after: 'a  b' },
  { name: 'Down arrow leaves a list', html: '<ul><li>one</li><li>two</li></ul>', at: [[0, 1, 0], 1], key: 'ArrowDown', type: 'Q', text: '- one\n- two\nQ' },
  { name: 'Down arrow leaves a quote for the text after it', html: '<blockquote>q</blockquote>after', at: [[0, 0], 1], key: 'ArrowDown', type: 'Q', text: '> q\nQafter' },
];

test('every key the field handles does what it should', async () => {
  for (const c of KEY_CASES) {
    await setField(pageA, c.html, c.at, c.to ?? c.at);
    await pageA.keyboard.press(c.key);
    if (c.type) await pageA.keyboard.type(c.type);
    if ('html_after' in c) assert.equal(await fieldHtml(pageA), c.html_after, c.name);
    else assert.equal(await fieldText(pageA), c.text, c.name);
  }
});

test('Enter sends the field and the pending media; an empty field with media still sends', async () => {
  await clearField(pageA);
  const before = await pageA.locator('#panelContent .message-bubble').count();
  await pageA.evaluate(async (png) => {
    const bytes = Uint8Array.from(atob(png), (c) => c.charCodeAt(0));
    await window.addPendingMedia(new File([bytes], 'dot.png', { type: 'image/png' }));
  }, PNG_1PX);
  await visible(pageA, '#mediaPreview');
  await pageA.keyboard.press('Enter');
  await pageA.waitForFunction((n) => document.querySelectorAll('#panelContent .message-bubble').length > n, before, WAIT);
  assert.equal(await pageA.evaluate(() => window.getPendingMedia()), null);
  assert.equal(await pageA.locator('#mediaPreview').isVisible(), false);
  assert.ok(await bubble(pageA, '').last().locator('img').count() >= 1, 'the picture is in the message');
});

test('the toolbar shows while the field has the focus or holds text', async () => {
  const toolbar = () => pageA.locator('#formatToolbar').isVisible();
  const waitToolbar = (shown) => pageA.waitForFunction(
    (s) => (document.getElementById('formatToolbar').style.display !== 'none') === s, shown, WAIT);
  assert.deepEqual(await pageA.$$eval('#formatToolbar button', (bs) => bs.map((b) => [b.dataset.format, b.title])), [
    ['bold', 'Bold (Ctrl+B)'], ['italic', 'Italic (Ctrl+I)'], ['underline', 'Underline (Ctrl+U)'], ['strike', 'Strikethrough'],
    ['code', 'Inline Code'], ['codeblock', 'Code Block'], ['quote', 'Blockquote'],
    ['bullet', 'Bullet List'], ['number', 'Numbered List'], ['redact', 'Redact (Spoiler)'],
  ]);
  await clearField(pageA);
  await pageA.click('#panelContent');
  await waitToolbar(false);
  await pageA.click('#messageInput');
  assert.equal(await toolbar(), true);
  await pageA.keyboard.type('kept');
  await pageA.click('#panelContent');
  // A toolbar button still works after the field lost the focus.
  await pageA.click('[data-format="strike"]');
  await pageA.keyboard.type(' gone');
  assert.equal(await fieldText(pageA), 'kept~~ gone~~');
  await pageA.click('#panelContent');
  assert.equal(await toolbar(), true);
  // Only white space: the field empties on leaving, the placeholder shows
  // and the toolbar goes.
  await clearField(pageA);
  await pageA.keyboard.type('   ');
  await pageA.click('#panelContent');
  await waitToolbar(false);
  assert.equal(await fieldHtml(pageA), '');
  assert.equal(await field(pageA).evaluate((el) => getComputedStyle(el, '::before').content), '"Message @ben"');
});

// --- The clipboard ----------------------------------------------------------------

test('a copy is markdown for other programs and keeps its formatting when pasted back', async () => {
  const markup = 'plain <b>bold <i>both</i></b> <code>c</code> <span class="redact">secret</span>';
  await setField(pageA, markup, [[], 0], [[], 6]);
  await pageA.keyboard.press('Control+C');
  const copied = await pageA.evaluate(async () => {
    const [entry] = await navigator.clipboard.read();
    const read = async (type) => (entry.types.includes(type) ? (await entry.getType(type)).text() : null);
    return { plain: await read('text/plain'), html: await read('text/html') };
  });
  assert.equal(copied.plain, 'plain **bold _both_** `c` ||secret||');
  assert.match(copied.html, /data-tavoku-format="true"/);

  await clearField(pageA);
  await pageA.keyboard.type('> ');
  await pageA.keyboard.press('Control+V');
  assert.equal(await fieldHtml(pageA), `&gt; ${markup}`);

  // Part of an element still carries its look, and cut takes the text out.
  await setField(pageA, 'x <b>bold</b> y', [[1, 0], 1], [[1, 0], 3]);
  await pageA.keyboard.press('Control+X');
  assert.equal(await fieldHtml(pageA), 'x <b>bd</b> y');
  await clearField(pageA);
  await pageA.keyboard.press('Control+V');
  assert.equal(await fieldHtml(pageA), '<b>ol</b>');

  // Text from another program comes in plain.
  await pageA.evaluate(() => navigator.clipboard.write([new ClipboardItem({
    'text/plain': new Blob(['from **elsewhere**'], { type: 'text/plain' }),
    'text/html': new Blob(['<b style="color:red">from</b> <i>elsewhere</i>'], { type: 'text/html' }),
  })]));
  await clearField(pageA);
  await pageA.keyboard.press('Control+V');
  assert.equal(await fieldHtml(pageA), 'from **elsewhere**');
});

// Pastes with a synthesized clipboard, as a hostile program could fill it.
function pasteInto(page, data) {
  return page.evaluate((items) => {
    const input = document.getElementById('messageInput');
    input.innerHTML = '';
    input.focus();
    const transfer = new DataTransfer();
    for (const [type, value] of Object.entries(items)) transfer.setData(type, value);
    input.dispatchEvent(new ClipboardEvent('paste', { clipboardData: transfer, bubbles: true, cancelable: true }));
    return input.innerHTML;
  }, data);
}

test('a hostile clipboard brings in only the field\'s own elements, bare', async () => {
  const hostile = '<div data-tavoku-format="true">'
    + '<b style="color:red" onclick="window.__xss.push(1)">bold</b>'
    + '<script>window.__xss.push(2)</script>'
    + '<img src=x onerror="window.__xss.push(3)">'
    + '<a href="javascript:window.__xss.push(4)">link</a>'
    + '<span class="redact evil" style="position:fixed" data-x="1">secret</span>'
    + '<code class="c" id="messageInput">k</code>'
    + '<style>body{display:none}</style>'
    + '<svg onload="window.__xss.push(5)"><text>drawn</text></svg>'
    + '<iframe srcdoc="<script>parent.__xss.push(6)</script>"></iframe>'
    + '<ul id="u"><li onmouseover="window.__xss.push(7)">item</li></ul>'
    + '<font color="red"><blink>old</blink></font>'
    + '<template><img src=x onerror="window.__xss.push(8)"></template>'
    + '</div>';
  const pasted = await pasteInto(pageA, { 'text/plain': 'plain form', 'text/html': hostile });
  assert.equal(pasted, '<b>bold</b>link<span class="redact">secret</span><code>k</code><ul><li>item</li></ul>old');
  await pageA.waitForTimeout(300);
  assert.deepEqual(await pageA.evaluate(() => window.__xss), []);
  // Outside markup without the mark is only text.
  assert.equal(await pasteInto(pageA, { 'text/plain': 'a <b>b</b>', 'text/html': '<img src=x onerror="window.__xss.push(9)"><b>b</b>' }),
    'a &lt;b&gt;b&lt;/b&gt;');
  assert.deepEqual(await pageA.evaluate(() => window.__xss), []);
});

// --- Pending media ------------------------------------------------------------------

// Hands files to the page as a drop on the main panel, a paste into the
// field or a direct call; each file is [name, type, size in bytes or "png"].
function deliverFiles(page, how, files) {
  return page.evaluate(async ([way, list, png]) => {
    const pngBytes = Uint8Array.from(atob(png), (c) => c.charCodeAt(0));
    const files = list.map(([name, type, size]) => new File([size === 'png' ? pngBytes : new Uint8Array(size)], name, { type }));
    const transfer = new DataTransfer();
    for (const file of files) transfer.items.add(file);
    if (way === 'drop') {
      const panel = document.getElementById('panelContent');
      const fire = (type) => panel.dispatchEvent(new DragEvent(type, { dataTransfer: transfer, bubbles: true, cancelable: true }));
      fire('dragenter');
      const shown = !document.getElementById('dropOverlay').hidden;
      const text = document.getElementById('dropOverlay').textContent;
      fire('drop');
      return { shown, text };
    }
    if (way === 'paste') {
      const input = document.getElementById('messageInput');
      input.innerHTML = '';
      input.focus();
      transfer.setData('text/plain', 'not inserted');
      input.dispatchEvent(new ClipboardEvent('paste', { clipboardData: transfer, bubbles: true, cancelable: true }));
      return { text: input.innerHTML };
    }
    await window.addPendingMediaFiles(files);
    return {};
  }, [how, files, PNG_1PX]);
}

const pendingNames = (page) => page.evaluate(() => (window.getPendingMedia() ?? []).map((m) => m.name));
async function waitPending(page, count) {
  await page.waitForFunction((n) => (window.getPendingMedia() ?? []).length === n, count, WAIT);
}

test('files dropped on the panel or pasted join the tray, at most ten, each at most 50 MB', async () => {
  await pageA.evaluate(() => window.clearPendingMedia());
  pageA.alerts.length = 0;

  // The overlay stays while the pointer crosses child elements.
  const overlay = await pageA.evaluate(() => {
    const panel = document.getElementById('mainPanel');
    const child = document.getElementById('panelContent');
    const transfer = new DataTransfer();
    transfer.items.add(new File(['x'], 'a.png', { type: 'image/png' }));
    const fire = (type, el) => el.dispatchEvent(new DragEvent(type, { dataTransfer: transfer, bubbles: true, cancelable: true }));
    const seen = [];
    const shown = () => getComputedStyle(document.getElementById('dropOverlay')).display !== 'none';
    fire('dragenter', panel); seen.push(shown());
    fire('dragenter', child); seen.push(shown());
    fire('dragleave', panel); seen.push(shown());
    fire('dragleave', child); seen.push(shown());
    return seen;
  });
  assert.deepEqual(overlay, [true, true, true, false]);

  const dropped = await deliverFiles(pageA, 'drop', [
    ['one.png', 'image/png', 'png'], ['clip.webm', 'video/webm', 64], ['notes.txt', 'text/plain', 8],
  ]);
  assert.deepEqual(dropped, { shown: true, text: 'Drop file to attach' });
  await waitPending(pageA, 2);
  assert.equal(await pageA.locator('#dropOverlay').isVisible(), false);
  assert.deepEqual(await pageA.evaluate(() => window.getPendingMedia().map((m) => [m.name, m.type, m.spoiler, m.data.split(';')[0]])),
    [['one.png', 'image', false, 'data:image/png'], ['clip.webm', 'video', false, 'data:video/webm']]);

  // A pasted picture goes to the tray, not into the text.
  assert.deepEqual(await deliverFiles(pageA, 'paste', [['pasted.png', 'image/png', 'png']]), { text: '' });
  await waitPending(pageA, 3);

  // The tray: a thumbnail each (the video muted and looping), spoiler and remove.
  await visible(pageA, '#mediaPreview');
  assert.deepEqual(await pageA.$$eval('#mediaPreviewList .media-preview-item', (items) => items.map((i) => {
    const media = i.querySelector('img, video');
    return [media.tagName, media.muted ?? null, media.loop ?? null, [...i.querySelectorAll('button')].map((b) => b.title)];
  })), [
    ['IMG', null, null, ['Toggle spoiler', 'Remove']],
    ['VIDEO', true, true, ['Toggle spoiler', 'Remove']],
    ['IMG', null, null, ['Toggle spoiler', 'Remove']],
  ]);
  await pageA.locator('#mediaPreviewList .media-preview-item').nth(0).locator('[title="Toggle spoiler"]').click({ force: true });
  await pageA.locator('#mediaPreviewList .media-preview-item').nth(1).locator('[title="Remove"]').click({ force: true });
  assert.deepEqual(await pageA.evaluate(() => window.getPendingMedia().map((m) => [m.name, m.spoiler])), [['one.png', true], ['pasted.png', false]]);
  assert.equal(await pageA.locator('#mediaPreviewList .media-preview-item.spoiler').count(), 1);
  assert.equal(await pageA.evaluate(() => document.activeElement.id), 'messageInput');

  // Eleven files: ten are taken, the eleventh refused.
  await pageA.click('#mediaClearAll');
  await pageA.waitForSelector('#mediaPreview', { state: 'hidden', ...WAIT });
  assert.equal(await pageA.evaluate(() => window.getPendingMedia()), null);
  await deliverFiles(pageA, 'call', Array.from({ length: 11 }, (_, i) => [`p${i}.png`, 'image/png', 'png']));
  await waitPending(pageA, 10);
  assert.deepEqual(pageA.alerts, ['Maximum 10 attachments allowed']);
  assert.deepEqual(await pendingNames(pageA), Array.from({ length: 10 }, (_, i) => `p${i}.png`));

  // Over 50 MB is refused with its size, whatever the count.
  await pageA.click('#mediaClearAll');
  pageA.alerts.length = 0;
  await deliverFiles(pageA, 'call', [['big.mp4', 'video/mp4', 52428801], ['fits.png', 'image/png', 'png']]);
  await waitPending(pageA, 1);
  assert.deepEqual(pageA.alerts, ['File too large. Maximum size is 50MB.\n\nSelected: 50.00MB']);
  assert.deepEqual(await pendingNames(pageA), ['fits.png']);
  await pageA.click('#mediaClearAll');
});

// --- The emoji pack --------------------------------------------------------------

// The pack as served, read by the test itself.
function servedPack(page) {
  return page.evaluate(async () => {
    const manifest = await (await fetch('assets/emojis/default/manifest.json')).json();
    const names = await (await fetch('assets/emojis/default/names.json')).json();
    return { manifest, names };
  });
}

function expectedMatches({ manifest, names }, query) {
  const found = [];
  for (const [key, category] of Object.entries(manifest.categories)) {
    for (const cp of category.emojis) {
      const name = names[key]?.[cp] ?? Object.values(names).find((m) => m[cp])?.[cp] ?? cp;
      if (name.toLowerCase().includes(query) || cp.toLowerCase().includes(query)) found.push(name);
    }
  }
  return found;
}

test('the picker offers the pack by category and finds emojis by name and code point', async () => {
  const pack = await servedPack(pageA);
  const keys = Object.keys(pack.manifest.categories);
  await clearField(pageA);
  await pageA.keyboard.type('say  please');
  for (let i = 0; i < 7; i += 1) await pageA.keyboard.press('ArrowLeft');
  await pageA.click('#emojiBtn');
  await visible(pageA, '#emojiPicker');
  await pageA.waitForFunction(() => document.activeElement.id === 'emojiSearch', null, WAIT);

  assert.deepEqual(await pageA.$$eval('#emojiCategories button', (bs) => bs.map((b) => b.title)),
    keys.map((k) => pack.manifest.categories[k].label));
  assert.equal(await pageA.getAttribute('#emojiCategories button.active', 'title'), pack.manifest.categories[keys[0]].label);
  const first = pack.manifest.categories[keys[0]].emojis;
  assert.equal(await pageA.locator('#emojiGrid button').count(), first.length);
  assert.equal(await pageA.getAttribute('#emojiGrid button >> nth=0', 'data-shortcode'), `:${first[0]}:`);
  assert.equal(await pageA.getAttribute('#emojiGrid button >> nth=0', 'title'), pack.names[keys[0]]?.[first[0]] ?? first[0]);
  // The artwork is there: the first image loads.
  await pageA.waitForFunction(() => document.querySelector('#emojiGrid img')?.naturalWidth > 0, null, WAIT);

  for (const query of ['heart', '1f', 'zzzz']) {
    await pageA.fill('#emojiSearch', query);
    const matches = expectedMatches(pack, query);
    const grid = await pageA.$$eval('#emojiGrid > *', (nodes) => nodes.map((n) => (n.tagName === 'BUTTON' ? n.title : `note:${n.textContent}`)));
    const shown = matches.slice(0, 100);
    const note = matches.length > 100 ? [`note:${matches.length - 100} more...`] : matches.length ? [] : ['note:No emojis found'];
    assert.deepEqual(grid, [...shown, ...note], query);
    assert.equal(await pageA.locator('#emojiCategories').isVisible(), false);
  }
  assert.ok(expectedMatches(pack, '1f').length > 100, 'the capped search is exercised');

  // A blank search shows the category again; another category clears the search.
  await pageA.fill('#emojiSearch', '  ');
  assert.equal(await pageA.locator('#emojiGrid button').count(), first.length);
  await pageA.fill('#emojiSearch', 'heart');
  await pageA.click('#emojiSearch');
  await pageA.fill('#emojiSearch', '');
  await pageA.locator('#emojiCategories button').nth(keys.length - 1).click();
  assert.equal(await pageA.inputValue('#emojiSearch'), '');
  assert.equal(await pageA.locator('#emojiGrid button').count(), pack.manifest.categories[keys.at(-1)].emojis.length);

  // Choosing puts the shortcode at the caret; the picker stays open.
  await pageA.locator('#emojiCategories button').nth(0).click();
  await pageA.locator('#emojiGrid button').nth(0).click();
  assert.equal(await fieldText(pageA), `say :${first[0]}: please`);
  assert.equal(await pageA.locator('#emojiPicker').isVisible(), true);

  for (const theme of ['dark', 'light']) {
    await pageA.evaluate((t) => document.documentElement.setAttribute('data-theme', t), theme);
    await pageA.waitForTimeout(600); // the colour transitions
    await pageA.screenshot({ path: join(artifacts, `composer-picker-${theme}.png`) });
  }
  await pageA.evaluate(() => document.documentElement.setAttribute('data-theme', 'dark'));

  // A click elsewhere closes it and forgets the search.
  await pageA.fill('#emojiSearch', 'heart');
  await pageA.click('#panelContent');
  assert.equal(await pageA.locator('#emojiPicker').isVisible(), false);
  await pageA.click('#emojiBtn');
  assert.equal(await pageA.inputValue('#emojiSearch'), '');
  assert.equal(await pageA.locator('#emojiCategories').isVisible(), true);
  await pageA.click('#emojiBtn');
  assert.equal(await pageA.locator('#emojiPicker').isVisible(), false);
});

test('a shortcode Ben sends shows as its emoji; an unlisted one stays text', async () => {
  await clearField(pageB);
  await pageB.keyboard.type('look :1f600: and :1f9ff1: and :1F600-1F600:');
  await pageB.keyboard.press('Enter');
  const received = bubble(pageA, 'look');
  await received.waitFor(WAIT);
  const img = received.locator('img.emoji');
  assert.equal(await img.count(), 1);
  assert.equal(await img.getAttribute('src'), 'assets/emojis/default/1F600.svg');
  assert.equal(await img.getAttribute('alt'), 'emoji');
  await pageA.waitForFunction(() => document.querySelector('#panelContent img.emoji')?.naturalWidth > 0, null, WAIT);
  assert.match(await received.textContent(), /look\s+and :1f9ff1: and :1F600-1F600:/);
});
