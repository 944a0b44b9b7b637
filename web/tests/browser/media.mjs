// Pictures and videos between two people: two `tavoku --serve` back ends,
// the registry, the relay and two Chromium pages. Ann pastes a picture and a
// video made in her page into the composer, marks the video a spoiler and
// sends them with a line of text; each goes as a file of its own, and both
// sides draw them inline, live and again from their stores. A file over
// 50 MB is refused before anything is sent.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { WAIT, artifacts, befriend, openAppPage, openConversation, relaySuite, visible } from './harness.mjs';

// A registry, a relay and a browser for this file's tests.
const suite = relaySuite('media');
const { cluster, workDir } = suite;
const ann = { name: 'ann', email: 'ann@example.com' };
const ben = { name: 'ben', email: 'ben@example.com' };
// Every alert either page raised, in order.
const dialogs = { ann: [], ben: [] };

const bubbles = (page) => page.locator('#panelContent .message-bubble');
const bubble = (page, words) => page.locator('#panelContent .message-bubble', { hasText: words });

// A 64×48 picture and a short WebM clip drawn on a canvas, as files the
// clipboard could hold; kept on the window with their data URLs.
async function makeMedia() {
  const canvas = document.createElement('canvas');
  canvas.width = 64;
  canvas.height = 48;
  const ctx = canvas.getContext('2d');
  const paint = (hue) => {
    ctx.fillStyle = `hsl(${hue}, 80%, 50%)`;
    ctx.fillRect(0, 0, 64, 48);
    ctx.fillStyle = '#fff';
    ctx.fillRect(16, 12, 32, 24);
  };
  paint(0);
  const png = await new Promise((resolve) => canvas.toBlob(resolve, 'image/png'));

  const type = MediaRecorder.isTypeSupported('video/webm;codecs=vp8') ? 'video/webm;codecs=vp8' : 'video/webm';
  const recorder = new MediaRecorder(canvas.captureStream(25), { mimeType: type });
  const chunks = [];
  recorder.ondataavailable = (e) => { if (e.data.size) chunks.push(e.data); };
  const stopped = new Promise((resolve) => { recorder.onstop = resolve; });
  recorder.start();
  for (let frame = 0; frame < 12; frame++) {
    paint(frame * 30);
    await new Promise((resolve) => setTimeout(resolve, 40));
  }
  recorder.stop();
  await stopped;

  const files = [
    new File([png], 'picture.png', { type: 'image/png' }),
    new File(chunks, 'clip.webm', { type: 'video/webm' }),
  ];
  const urls = await Promise.all(files.map((file) => new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(reader.result);
    reader.onerror = () => reject(reader.error);
    reader.readAsDataURL(file);
  })));
  window.__media = { files, urls };
  return { sizes: files.map((f) => f.size), urls };
}

// Pastes the made files into the composer as the clipboard would.
function pasteMedia() {
  const data = new DataTransfer();
  for (const file of window.__media.files) data.items.add(file);
  const input = document.getElementById('messageInput');
  input.focus();
  input.dispatchEvent(new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true }));
}

const pendingCount = (page, n) => page.waitForFunction((count) => (window.getPendingMedia?.()?.length ?? 0) === count, n, WAIT);

// What a page shows of the two files: per source, the element drawing it,
// whether it sits under a spoiler still hidden, and the caption.
const drawn = (page, urls) => page.evaluate((sources) => sources.map((src) => {
  const media = [...document.querySelectorAll('#panelContent img, #panelContent video')].find((m) => m.getAttribute('src') === src);
  if (!media) return null;
  const spoiler = media.closest('.spoiler-media');
  return {
    tag: media.tagName.toLowerCase(),
    hidden: Boolean(spoiler && !spoiler.classList.contains('revealed') && spoiler.querySelector('.spoiler-overlay')),
    caption: media.closest('.attachment-media')?.querySelector('.attachment-info')?.textContent ?? null,
    withText: media.closest('.message-bubble').querySelector('.message-content')?.textContent ?? '',
  };
}), urls);

const kb = (bytes) => (bytes < 1024 ? `${bytes} B` : `${(bytes / 1024).toFixed(1)} KB`);

let pageA;
let pageB;
let media;
let pending;

test('two friends with a conversation open on both sides', async () => {
  const { url: urlA } = await cluster.startTavoku('ann');
  const { url: urlB } = await cluster.startTavoku('ben');
  pageA = await openAppPage(suite.browser, urlA);
  pageB = await openAppPage(suite.browser, urlB);
  pageA.on('dialog', (d) => { dialogs.ann.push(d.message()); d.dismiss(); });
  pageB.on('dialog', (d) => { dialogs.ben.push(d.message()); d.dismiss(); });
  for (const [page, user] of [[pageA, ann], [pageB, ben]]) {
    user.pubkey = (await cluster.signUp(page, user)).pubkey;
    await page.click('#welcomeTooltipClose');
  }
  await befriend(pageA, ann, pageB, ben);
  await openConversation(pageA, ben.name);
  await openConversation(pageB, ann.name);
});

test('a pasted picture and a spoiler video go with the text and are drawn inline on both sides', async () => {
  media = await pageA.evaluate(makeMedia);
  assert.ok(media.sizes[1] > 0, 'the recorder made a clip');
  await pageA.evaluate(pasteMedia);
  await pendingCount(pageA, 2);
  await visible(pageA, 'mediaPreview');
  // The tray's spoiler toggle of the video's thumbnail.
  await pageA.locator('#mediaPreviewList > *', { has: pageA.locator('video') }).locator('[title="Toggle spoiler"]').click();
  pending = await pageA.evaluate(() => window.getPendingMedia().map((m) => ({ type: m.type, spoiler: m.spoiler, data: m.data })));
  assert.deepEqual(pending.map((m) => [m.type, m.spoiler]).sort(), [['image', false], ['video', true]]);
  const [pictureUrl, clipUrl] = media.urls;
  assert.deepEqual(pending.map((m) => m.data).sort(), [pictureUrl, clipUrl].sort());

  await pageA.click('#messageInput');
  await pageA.keyboard.type('two files for you');
  await pageA.keyboard.press('Enter');
  await pendingCount(pageA, 0);

  const firstUrl = pending[0].data;
  const want = (url) => (url === pictureUrl
    ? { tag: 'img', hidden: false, caption: `picture.png (${kb(media.sizes[0])})` }
    : { tag: 'video', hidden: true, caption: `clip.webm (${kb(media.sizes[1])})` });
  const expectDrawn = async (page, who) => {
    await page.waitForFunction((urls) => urls.every((u) =>
      [...document.querySelectorAll('#panelContent img, #panelContent video')].some((m) => m.getAttribute('src') === u)),
    media.urls, WAIT);
    const seen = await drawn(page, media.urls);
    for (const [i, url] of media.urls.entries()) {
      const { withText, ...shown } = seen[i];
      assert.deepEqual(shown, want(url), `${who}: ${url.slice(0, 20)}`);
      // The text rides with the first file only.
      assert.equal(withText.includes('two files for you'), url === firstUrl, `${who}: text with ${url.slice(0, 20)}`);
    }
    // Drawn, not offered for download; the text did not carry them.
    assert.equal(await page.locator('#panelContent a[download]').count(), 0, who);
    assert.equal(await page.locator('#panelContent').textContent().then((t) => t.includes('data:')), false, who);
    assert.equal(await bubbles(page).count(), 2, who);
  };

  await expectDrawn(pageB, 'ben, live');
  await expectDrawn(pageA, 'ann, as sent');
  // Each file is its own message with its own delivery mark.
  await pageA.waitForFunction(() => [...document.querySelectorAll('#panelContent .message-bubble')]
    .filter((b) => b.dataset.state === 'delivered').length === 2, null, WAIT);

  // The bytes arrived whole: the browser decodes both at their size.
  const image = pageB.locator(`#panelContent img[src="${pictureUrl}"]`);
  await image.scrollIntoViewIfNeeded();
  await pageB.waitForFunction((src) => {
    const img = [...document.querySelectorAll('#panelContent img')].find((m) => m.getAttribute('src') === src);
    return img && img.complete && img.naturalWidth === 64 && img.naturalHeight === 48;
  }, pictureUrl, WAIT);
  const video = pageB.locator(`#panelContent video[src="${clipUrl}"]`);
  await pageB.waitForFunction((src) => {
    const v = [...document.querySelectorAll('#panelContent video')].find((m) => m.getAttribute('src') === src);
    return v && v.videoWidth === 64 && v.videoHeight === 48;
  }, clipUrl, WAIT);

  // The spoiler video waits hidden and still; a click reveals and plays it,
  // the next pauses it.
  assert.equal(await video.evaluate((v) => v.paused), true);
  const veil = pageB.locator('#panelContent .spoiler-media', { has: pageB.locator(`video[src="${clipUrl}"]`) });
  assert.match(await veil.locator('.spoiler-overlay').textContent(), /SPOILER\s*Click to reveal/);
  await veil.click();
  await pageB.waitForFunction((src) => {
    const v = [...document.querySelectorAll('#panelContent video')].find((m) => m.getAttribute('src') === src);
    return v && !v.paused && v.closest('.spoiler-media').classList.contains('revealed');
  }, clipUrl, WAIT);
  assert.equal(await veil.locator('.spoiler-overlay').count(), 0);
  await veil.click();
  await pageB.waitForFunction((src) => [...document.querySelectorAll('#panelContent video')]
    .find((m) => m.getAttribute('src') === src)?.paused === true, clipUrl, WAIT);

  // Drawn again from the stores: Ben leaves the conversation for the
  // messages view and opens it anew, Ann reopens it; opening a conversation
  // reads it from the store, and the spoiler is hidden again.
  await pageB.click('.nav-item[data-view="messages"]');
  await openConversation(pageB, ann.name);
  await expectDrawn(pageB, 'ben, from the store');
  await openConversation(pageA, ben.name);
  await expectDrawn(pageA, 'ann, from the store');
  assert.deepEqual(dialogs, { ann: [], ben: [] });
});

test('a file over 50 MB is refused and nothing is sent', async () => {
  const before = { ann: await bubbles(pageA).count(), ben: await bubbles(pageB).count() };
  // The tray refuses it at once: only what can be sent is ever pending.
  await pageA.evaluate(() => window.addPendingMedia(new File([new Uint8Array(52428801)], 'huge.png', { type: 'image/png' })));
  assert.deepEqual(dialogs.ann, ['File too large. Maximum size is 50MB.\n\nSelected: 50.00MB']);
  assert.equal(await pageA.evaluate(() => window.getPendingMedia()), null);
  assert.equal(await bubbles(pageA).count(), before.ann);

  // A text sent after it is the next and only thing Ben receives.
  await pageA.click('#messageInput');
  await pageA.keyboard.type('after the refused file');
  await pageA.keyboard.press('Enter');
  await bubble(pageB, 'after the refused file').waitFor(WAIT);
  assert.equal(await bubbles(pageB).count(), before.ben + 1);
  assert.equal(await bubbles(pageA).count(), before.ann + 1);
  for (const page of [pageA, pageB]) {
    assert.equal(await page.locator('#panelContent').textContent().then((t) => t.includes('huge.png')), false);
  }
  assert.deepEqual(dialogs.ben, []);
});
