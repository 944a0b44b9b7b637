// Profiles between two people: two `tavoku --serve` back ends, the registry
// and the relay, and two Chromium pages that sign up and become friends.
// Ann crops pictures in the real cropper, edits her profile and status, and
// Ben sees what reaches him; Ann looks at Ben's profile. Screenshots of the
// editor and the cropper in both themes go to TAVOKU_ARTIFACTS.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { truncateSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { WAIT, befriend, openAppPage, relaySuite, shot } from './harness.mjs';

// A registry, a relay and a browser for this file's tests.
const suite = relaySuite('profile');
const { cluster, workDir } = suite;

const ann = { name: 'ann', email: 'ann@example.com' };
const ben = { name: 'ben', email: 'ben@example.com' };

const visible = (page, selector) => page.waitForSelector(selector, { state: 'visible', ...WAIT });
const hidden = (page, selector) => page.waitForSelector(selector, { state: 'hidden', ...WAIT });
const text = (page, selector) => page.locator(selector).first().textContent();
const storedUser = (page) => page.evaluate(() => JSON.parse(localStorage.getItem('tavoku_user')));
const box = (page, selector) => page.locator(selector).evaluate((el) => {
  const r = el.getBoundingClientRect();
  return { left: r.left, top: r.top, right: r.right, bottom: r.bottom, width: r.width, height: r.height };
});

async function setTheme(page, theme) {
  await page.evaluate((t) => document.documentElement.setAttribute('data-theme', t), theme);
  await page.waitForTimeout(600); // the colour transitions
}

// Commands Ann's page sends its back end, in order, as the bridge's frames.
const annCommands = [];
function recordCommands(page) {
  page.on('websocket', (socket) => {
    if (!socket.url().includes('/__tavoku/ws')) return;
    socket.on('framesent', ({ payload }) => {
      try {
        const message = JSON.parse(String(payload));
        if (message && message.cmd) annCommands.push(message);
      } catch {
        // Not a command.
      }
    });
  });
}

// Every command the page sent before `marker`, a harmless command sent last:
// the frames arrive in order, so once the marker is recorded nothing sent
// before it can still be on its way.
async function commandsUntilMarker(page, from) {
  const seen = annCommands.length;
  await page.evaluate(() => window.__TAVOKU__.invoke('get_local_peer_id', {}));
  const deadline = Date.now() + 30000;
  while (!annCommands.slice(seen).some((m) => m.cmd === 'get_local_peer_id')) {
    assert.ok(Date.now() < deadline, 'the marker command was never seen');
    await page.waitForTimeout(50);
  }
  const all = annCommands.slice(from);
  return all.slice(0, all.findIndex((m, i) => i >= seen - from && m.cmd === 'get_local_peer_id'));
}

// A PNG without transparency, made by the page: red, green, blue and yellow
// quarters (top left, top right, bottom left, bottom right).
const RED = [255, 0, 0, 255];
const YELLOW = [255, 255, 0, 255];
function quartersPng(page, width, height) {
  return page.evaluate(([w, h]) => {
    const canvas = document.createElement('canvas');
    canvas.width = w;
    canvas.height = h;
    const g = canvas.getContext('2d');
    for (const [x, y, colour] of [[0, 0, '#ff0000'], [w / 2, 0, '#00ff00'], [0, h / 2, '#0000ff'], [w / 2, h / 2, '#ffff00']]) {
      g.fillStyle = colour;
      g.fillRect(x, y, w / 2, h / 2);
    }
    return canvas.toDataURL('image/png').split(',')[1];
  }, [width, height]).then((b64) => ({ name: 'quarters.png', mimeType: 'image/png', buffer: Buffer.from(b64, 'base64') }));
}

// A two-frame animated GIF89a (red, then yellow) of the given size. The
// picture data restarts the code table every two pixels, so every code
// stays three bits wide.
function twoFrameGif(width, height) {
  const out = [];
  const u16 = (n) => [n & 255, (n >> 8) & 255];
  out.push(...Buffer.from('GIF89a'), ...u16(width), ...u16(height), 0x91, 0, 0);
  out.push(255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 0); // red, green, blue, yellow
  out.push(0x21, 0xff, 11, ...Buffer.from('NETSCAPE2.0'), 3, 1, 0, 0, 0); // loop for ever
  for (const index of [0, 3]) {
    out.push(0x21, 0xf9, 4, 0x04, ...u16(20), 0, 0); // 200 ms each
    out.push(0x2c, 0, 0, 0, 0, ...u16(width), ...u16(height), 0);
    const codes = [];
    for (let i = 0; i < width * height; i += 2) {
      codes.push(4, index);
      if (i + 1 < width * height) codes.push(index);
    }
    codes.push(5);
    const data = [];
    let bits = 0;
    let used = 0;
    for (const code of codes) {
      bits |= code << used;
      used += 3;
      while (used >= 8) {
        data.push(bits & 255);
        bits >>= 8;
        used -= 8;
      }
    }
    if (used > 0) data.push(bits & 255);
    out.push(2);
    for (let i = 0; i < data.length; i += 255) {
      const block = data.slice(i, i + 255);
      out.push(block.length, ...block);
    }
    out.push(0);
  }
  out.push(0x3b);
  return { name: 'moving.gif', mimeType: 'image/gif', buffer: Buffer.from(out) };
}

// Size and corner pixels of a picture given as a data URL.
const corners = (page, url) => page.evaluate(async (u) => {
  const img = new Image();
  img.src = u;
  await img.decode();
  const canvas = document.createElement('canvas');
  canvas.width = img.naturalWidth;
  canvas.height = img.naturalHeight;
  const g = canvas.getContext('2d');
  g.drawImage(img, 0, 0);
  const at = (x, y) => Array.from(g.getImageData(x, y, 1, 1).data);
  const w = canvas.width - 1;
  const h = canvas.height - 1;
  return { width: canvas.width, height: canvas.height, corners: [at(0, 0), at(w, 0), at(0, h), at(w, h)] };
}, url);

// Drags the cropper's picture by (dx, dy) with the mouse, in steps.
async function drag(page, dx, dy) {
  const area = await box(page, '#cropperContainer');
  const x = area.left + area.width / 2;
  const y = area.top + area.height / 2;
  await page.mouse.move(x, y);
  await page.mouse.down();
  await page.mouse.move(x + dx, y + dy, { steps: 8 });
  await page.mouse.up();
}

const imageOffset = async (page) => {
  const img = await box(page, '#cropperImage');
  const frame = await box(page, '#cropCircle');
  return {
    x: (img.left + img.width / 2) - (frame.left + frame.width / 2),
    y: (img.top + img.height / 2) - (frame.top + frame.height / 2),
    img,
    frame,
  };
};

// Waits until the element's opening animation is over, so that measured
// positions are the resting ones.
const settled = (page, selector) => page.waitForFunction(
  (sel) => document.querySelector(sel).getAnimations().every((a) => a.playState === 'finished'), selector, WAIT);

const near = (actual, expected, what) => assert.ok(Math.abs(actual - expected) < 0.6, `${what}: ${actual} != ${expected}`);

async function openEditor(page) {
  await page.click('#titleProfileBtn');
  await visible(page, '#miniProfile');
  await page.click('#miniEditProfileBtn');
  await visible(page, '#editProfileModal');
  assert.equal(await page.locator('#miniProfile').isVisible(), false);
}

async function chooseFile(page, button, file) {
  const chooser = page.waitForEvent('filechooser', WAIT);
  await page.click(button);
  await (await chooser).setFiles(file);
}

async function openConversation(page, name) {
  await page.locator('#sidebar .conversation-item', { hasText: name }).click();
  await page.waitForFunction((n) => document.getElementById('headerName').textContent === n, name, WAIT);
}

let pageA;
let pageB;

test('two people sign up and become friends', async () => {
  const { url: urlA } = await cluster.startTavoku('ann');
  const { url: urlB } = await cluster.startTavoku('ben');
  pageA = await openAppPage(suite.browser, urlA, { beforeLoad: recordCommands });
  pageB = await openAppPage(suite.browser, urlB);
  for (const [page, user] of [[pageA, ann], [pageB, ben]]) {
    user.pubkey = (await cluster.signUp(page, user)).pubkey;
    await page.click('#welcomeTooltipClose');
  }
  await befriend(pageA, ann, pageB, ben);
  // Ben keeps every profile he receives, in order.
  await pageB.evaluate(() => {
    window.__profiles = [];
    return window.__TAVOKU__.listen('profile-received', (e) => window.__profiles.push(e.payload));
  });
});

test('the mini profile shows the user and opens the editor filled from the record', async () => {
  await pageA.click('#titleProfileBtn');
  await visible(pageA, '#miniProfile');
  assert.equal(await text(pageA, '#miniName'), 'ann');
  assert.equal(await text(pageA, '#miniTagline'), '');
  assert.match(await text(pageA, '#miniMemberSince'), /^[A-Z][a-z]{2} \d{1,2}, \d{4}$|^Unknown$/);
  assert.equal(await text(pageA, '#miniAvatar'), 'A');
  assert.deepEqual(await pageA.locator('#miniProfile .status-option').allTextContents(),
    ['Online', 'Away', 'Do Not Disturb', 'Invisible']);
  assert.equal(await pageA.locator('#miniProfile .status-option.active').getAttribute('data-status'), 'online');
  assert.equal(await pageA.locator('#miniActivitySection').isVisible(), false);
  // A click inside keeps it open; one elsewhere closes it.
  await pageA.click('#miniName');
  assert.equal(await pageA.locator('#miniProfile').isVisible(), true);
  await pageA.click('#panelContent');
  await hidden(pageA, '#miniProfile');

  await openEditor(pageA);
  assert.equal(await pageA.inputValue('#editDisplayName'), 'ann');
  assert.equal(await pageA.inputValue('#editBio'), '');
  assert.equal(await text(pageA, '#bioCharCount'), '0/600');
  await pageA.fill('#editBio', 'hello there');
  assert.equal(await text(pageA, '#bioCharCount'), '11/600');
  await pageA.click('#cancelEditProfileBtn');
  await hidden(pageA, '#editProfileModal');
  assert.equal((await storedUser(pageA)).bio, undefined, 'Cancel saves nothing');
});

test('the cropper moves a 1000x500 picture only within the frame and cuts image pixels at the limits', async () => {
  await openEditor(pageA);
  await chooseFile(pageA, '#editAvatarBtn', await quartersPng(pageA, 1000, 500));
  await visible(pageA, '#imageCropperModal');
  await visible(pageA, '#cropperImage');
  assert.equal(await text(pageA, '#cropperTitle'), 'Crop Image');
  await pageA.waitForFunction(() => document.getElementById('cropperImage').style.width === '400px', null, WAIT);
  await settled(pageA, '#imageCropperModal .modal');
  let at = await imageOffset(pageA);
  assert.deepEqual([at.img.width, at.img.height, at.frame.width, at.frame.height], [400, 200, 200, 200]);
  near(at.x, 0, 'centred');
  near(at.y, 0, 'centred');

  // Zoom 1: at most 100 px sideways, not at all up or down.
  await drag(pageA, 300, 120);
  at = await imageOffset(pageA);
  near(at.x, 100, 'dragged right');
  near(at.y, 0, 'dragged down');
  await drag(pageA, -40, -80);
  at = await imageOffset(pageA);
  near(at.x, 60, 'dragged back');
  near(at.y, 0, 'dragged up');
  await drag(pageA, -400, 0);
  near((await imageOffset(pageA)).x, -100, 'dragged far left');

  for (const theme of ['dark', 'light']) {
    await setTheme(pageA, theme);
    await shot(pageA, `cropper-${theme}`);
  }
  await setTheme(pageA, 'dark');

  // Zoom 3, pushed to the bottom-right limit: the frame's edges meet the
  // picture's right and bottom edges.
  await pageA.locator('#cropperZoom').evaluate((slider) => {
    slider.value = '3';
    slider.dispatchEvent(new Event('input', { bubbles: true }));
  });
  for (let i = 0; i < 3; i++) await drag(pageA, -300, -150);
  at = await imageOffset(pageA);
  near(at.img.width, 1200, 'zoomed width');
  near(at.img.right, at.frame.right, 'right edges');
  near(at.img.bottom, at.frame.bottom, 'bottom edges');

  await pageA.click('#applyCropBtn');
  await hidden(pageA, '#imageCropperModal');
  const preview = await pageA.locator('#editAvatarPreview img').getAttribute('src');
  assert.match(preview, /^data:image\/png;base64,/);
  const out = await corners(pageA, preview);
  assert.deepEqual([out.width, out.height], [256, 256]);
  assert.deepEqual(out.corners, [YELLOW, YELLOW, YELLOW, YELLOW], 'only the bottom-right quarter, no empty canvas');

  for (const theme of ['dark', 'light']) {
    await setTheme(pageA, theme);
    await shot(pageA, `profile-editor-${theme}`);
  }
  await setTheme(pageA, 'dark');
  // Closing drops the cropped picture.
  await pageA.click('#cancelEditProfileBtn');
  assert.equal((await storedUser(pageA)).avatar, null);
});

test('a bio change alone is not sent; a new avatar reaches the friend', async () => {
  const from = annCommands.length;
  await openEditor(pageA);
  await pageA.fill('#editBio', '  only my bio  ');
  await pageA.fill('#editDisplayName', 'Ann A.');
  await pageA.click('#saveProfileBtn');
  await hidden(pageA, '#editProfileModal');
  const saved = await storedUser(pageA);
  assert.equal(saved.bio, 'only my bio');
  assert.equal(saved.displayName, 'Ann A.');
  const sent = await commandsUntilMarker(pageA, from);
  assert.deepEqual(sent.filter((m) => m.cmd === 'broadcast_profile'), [], 'nothing broadcast for the bio');

  const before = annCommands.length;
  await openEditor(pageA);
  assert.equal(await pageA.inputValue('#editDisplayName'), 'Ann A.');
  assert.equal(await text(pageA, '#bioCharCount'), '11/600');
  await chooseFile(pageA, '#editAvatarBtn', await quartersPng(pageA, 640, 640));
  await visible(pageA, '#cropperImage');
  await pageA.click('#applyCropBtn');
  await hidden(pageA, '#imageCropperModal');
  await pageA.click('#saveProfileBtn');
  await hidden(pageA, '#editProfileModal');
  const avatar = (await storedUser(pageA)).avatar;
  assert.match(avatar, /^data:image\/png;base64,/);
  // The title bar shows it.
  assert.equal(await pageA.locator('#titleBarAvatar img').getAttribute('src'), avatar);
  const broadcasts = (await commandsUntilMarker(pageA, before)).filter((m) => m.cmd === 'broadcast_profile');
  assert.equal(broadcasts.length, 1);
  assert.deepEqual(broadcasts[0].args, {
    avatar, avatarMime: 'image/png', banner: null, bannerMime: null, bio: 'only my bio', status: 'online',
  });

  // Ben's list and Ann's profile show it.
  await pageB.waitForFunction(
    ([key, src]) => document.querySelector(`#sidebar .conversation-item[data-pubkey="${key}"] .conversation-avatar img`)?.getAttribute('src') === src,
    [ann.pubkey, avatar], WAIT);
  // The first profile Ben got with the new bio is the one with the picture:
  // the bio alone never travelled.
  const received = await pageB.evaluate(() => window.__profiles);
  const first = received.find((p) => p.bio === 'only my bio');
  assert.equal(first.avatar, avatar);
  await openConversation(pageB, ann.name);
  await pageB.click('#viewProfileBtn');
  await visible(pageB, '#viewProfileModal');
  assert.equal(await pageB.locator('#viewProfileAvatar img').getAttribute('src'), avatar);
  assert.equal(await text(pageB, '#viewProfileName'), '@ann');
  assert.equal(await text(pageB, '#viewProfileBio'), 'only my bio');
  assert.equal(await text(pageB, '#viewProfilePubkey'), `${ann.pubkey.slice(0, 16)}...${ann.pubkey.slice(-16)}`);
  await pageB.click('#viewProfileCloseBtn');
  await hidden(pageB, '#viewProfileModal');
});

test('an animated GIF becomes a still PNG', async () => {
  await openEditor(pageA);
  // With an avatar saved, the button crops it again; a new file comes
  // through "Select new image".
  await pageA.click('#editAvatarBtn');
  await visible(pageA, '#cropperImage');
  await chooseFile(pageA, '#cropperSelectNewBtn', twoFrameGif(60, 30));
  await pageA.waitForFunction(() => document.getElementById('cropperImage')?.naturalWidth === 60, null, WAIT);
  await pageA.click('#applyCropBtn');
  await hidden(pageA, '#imageCropperModal');
  const preview = await pageA.locator('#editAvatarPreview img').getAttribute('src');
  assert.match(preview, /^data:image\/png;base64,/);
  const png = Buffer.from(preview.split(',')[1], 'base64');
  assert.equal(png.includes(Buffer.from('acTL')), false, 'not an animated PNG');
  const out = await corners(pageA, preview);
  assert.deepEqual([out.width, out.height], [256, 256]);
  for (const pixel of out.corners) assert.ok(pixel[3] === 255 && [0, 255].includes(pixel[1]), `a frame's colour: ${pixel}`);
  await pageA.click('#editProfileModal .close-btn');
  await hidden(pageA, '#editProfileModal');
});

test('wrong types and files over 50 MB are refused with alerts', async () => {
  const alerts = [];
  const onDialog = (dialog) => {
    alerts.push(dialog.message());
    dialog.dismiss();
  };
  pageA.on('dialog', onDialog);
  // The refusal comes from the chooser's change handler; one more round trip
  // to the page after it shows no second alert followed.
  const alerted = async () => {
    for (let i = 0; i < 300 && alerts.length === 0; i++) await pageA.waitForTimeout(100);
    await pageA.evaluate(() => 0);
  };
  const big = join(workDir, 'big.png');
  writeFileSync(big, '');
  truncateSync(big, 52428801);
  const notPicture = { name: 'notes.png', mimeType: 'text/plain', buffer: Buffer.from('not a picture') };
  const svg = { name: 'x.svg', mimeType: 'image/svg+xml', buffer: Buffer.from('<svg xmlns="http://www.w3.org/2000/svg"/>') };
  const cases = [
    [notPicture, 'Please select a JPEG, PNG, GIF, or WebP image.'],
    [svg, 'Please select a JPEG, PNG, GIF, or WebP image.'],
    [big, 'Image too large. Maximum size is 50MB.'],
  ];
  await openEditor(pageA);
  // No banner yet: its button opens the chooser.
  for (const [file, want] of cases) {
    alerts.length = 0;
    await chooseFile(pageA, '#changeBannerBtn', file);
    await alerted();
    assert.deepEqual(alerts, [want]);
    assert.equal(await pageA.locator('#imageCropperModal').isVisible(), false);
  }
  // The same checks guard "Select new image"; the cropper keeps its picture.
  await pageA.click('#editAvatarBtn');
  await visible(pageA, '#cropperImage');
  for (const [file, want] of cases) {
    alerts.length = 0;
    await chooseFile(pageA, '#cropperSelectNewBtn', file);
    await alerted();
    assert.deepEqual(alerts, [want]);
    assert.equal(await pageA.locator('#cropperImage').isVisible(), true);
  }
  // Cancel drops the callback: nothing becomes pending.
  await pageA.click('#cropperCancelBtn');
  await hidden(pageA, '#imageCropperModal');
  assert.equal(await pageA.evaluate(async () => (await import('/src/main.js')).state.pendingAvatar), null);
  await pageA.click('#cancelEditProfileBtn');
  pageA.off('dialog', onDialog);
});

test('the status "away" colours the dot, stays after reopening and reaches the friend', async () => {
  const away = await pageA.evaluate(() => {
    const probe = document.createElement('span');
    probe.style.background = 'var(--status-away)';
    document.body.appendChild(probe);
    const colour = getComputedStyle(probe).backgroundColor;
    probe.remove();
    return colour;
  });
  const dotColour = () => pageA.locator('#miniStatusDot').evaluate((el) => getComputedStyle(el).backgroundColor);
  await pageA.click('#titleProfileBtn');
  await visible(pageA, '#miniProfile');
  await pageA.click('#miniProfile .status-option[data-status="away"]');
  assert.equal(await pageA.locator('#miniProfile').isVisible(), true);
  assert.equal(await dotColour(), away);
  assert.equal(await pageA.locator('#miniProfile .status-option.active').getAttribute('data-status'), 'away');
  assert.equal((await storedUser(pageA)).status, 'away');
  await pageA.click('#titleProfileBtn');
  await hidden(pageA, '#miniProfile');
  await pageA.click('#titleProfileBtn');
  await visible(pageA, '#miniProfile');
  assert.equal(await dotColour(), away);
  assert.equal(await pageA.locator('#miniProfile .status-option.active').getAttribute('data-status'), 'away');
  await pageB.waitForSelector(`#sidebar .conversation-item[data-pubkey="${ann.pubkey}"] .status-dot.away`, WAIT);
  // Back to online for the rest.
  await pageA.click('#miniProfile .status-option[data-status="online"]');
  await pageA.click('#panelContent');
  await hidden(pageA, '#miniProfile');
});

test("a friend's profile: key or \"-\", activity from the registry, removal through the confirmation", async () => {
  // Ben reports activity to the registry, signed as the page would.
  const seconds = Math.floor(Date.now() / 1000);
  const sig = await pageB.evaluate((m) => window.__TAVOKU__.invoke('sign_data', { message: m }),
    `update_activity:${ben.name}:${seconds}`);
  const activity = {
    Chess: { name: 'Chess', category: 'Game', total_seconds: 3660, last_seen: 1 },
    '<img src=x onerror=window.__xss=1>': { name: '<img src=x onerror=window.__xss=1>', total_seconds: 120, last_seen: 1 },
  };
  const res = await fetch(`${cluster.registryUrl}/activity/update`, {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify({ username: ben.name, activity_data: JSON.stringify(activity), timestamp: seconds, sig }),
  });
  assert.equal(res.status, 200, await res.text());

  await openConversation(pageA, ben.name);
  await pageA.click('#viewProfileBtn');
  await visible(pageA, '#viewProfileModal');
  assert.equal(await text(pageA, '#viewProfilePubkey'), `${ben.pubkey.slice(0, 16)}...${ben.pubkey.slice(-16)}`);
  assert.equal(await text(pageA, '#viewProfileBio'), 'No bio set');
  assert.equal(await pageA.locator('#viewProfileActivity').isVisible(), false);
  await pageA.click('#viewProfileModal .profile-tab[data-profile-tab="activity"]');
  await visible(pageA, '#viewProfileActivity .activity-item');
  assert.equal(await pageA.locator('#viewProfileInfo').isVisible(), false);
  const rows = await pageA.locator('#viewProfileActivity .activity-item').evaluateAll((items) => items.map((item) =>
    ['.activity-icon', '.activity-name', '.activity-category', '.activity-time'].map((c) => item.querySelector(c).textContent)));
  assert.deepEqual(rows, [
    ['🎮', 'Chess', 'Game', '1h 1m'],
    ['💻', '<img src=x onerror=window.__xss=1>', 'Software', '2m'],
  ]);
  assert.equal(await pageA.locator('#viewProfileActivity img').count(), 0);
  // Opening again starts on Info.
  await pageA.click('#viewProfileCloseBtn');
  await pageA.click('#viewProfileBtn');
  assert.equal(await pageA.locator('#viewProfileInfo').isVisible(), true);

  // "Remove Friend" hands over to the confirmation; cancelling keeps Ben.
  await pageA.click('#viewProfileRemoveBtn');
  await hidden(pageA, '#viewProfileModal');
  await visible(pageA, '#confirmRemoveFriendModal');
  assert.equal(await text(pageA, '#removeFriendName'), '@ben');
  await pageA.click('#cancelRemoveFriendBtn');

  // The record the page holds for Ben, without its key.
  const key = await pageA.evaluate(async () => {
    const dms = await import('/src/ui/dms.js');
    const friend = dms.getActiveConversation().friend;
    const held = friend.pubkey;
    delete friend.pubkey;
    return held;
  });
  await pageA.click('#headerAvatar');
  await visible(pageA, '#viewProfileModal');
  assert.equal(await text(pageA, '#viewProfilePubkey'), '-');
  await pageA.click('#viewProfileCloseBtn');
  await pageA.evaluate(async (k) => {
    const dms = await import('/src/ui/dms.js');
    dms.getActiveConversation().friend.pubkey = k;
  }, key);
});

test('hostile profile data from a friend shows as text and no foreign picture is used', async () => {
  const payload = '<img src=x onerror="window.__xss=1">';
  await pageB.evaluate(([bio]) => window.__TAVOKU__.invoke('broadcast_profile', {
    avatar: 'data:image/svg+xml;base64,PHN2ZyBvbmxvYWQ9Il9feHNzPTEiLz4=', avatarMime: 'image/svg+xml',
    banner: 'javascript:window.__xss=1', bannerMime: 'image/png', bio, status: 'online',
  }), [payload]);
  await openConversation(pageA, ben.name);
  await pageA.evaluate(async () => { window.__dms = await import('/src/ui/dms.js'); });
  await pageA.waitForFunction((b) => window.__dms.getActiveConversation()?.friend?.bio === b, payload, WAIT);
  await pageA.click('#headerName');
  await visible(pageA, '#viewProfileModal');
  assert.equal(await text(pageA, '#viewProfileBio'), payload);
  const sources = await pageA.locator('#viewProfileModal img').evaluateAll((imgs) => imgs.map((i) => i.getAttribute('src')));
  for (const src of sources) assert.match(src, /^data:image\/(png|jpeg|gif|webp);base64,/);
  assert.equal(await pageA.evaluate(() => window.__xss), undefined);
  await pageA.click('#viewProfileCloseBtn');
});

test('the mini profile opens beside the title-bar button in a wide and a narrow window', async () => {
  const cases = [
    // A wide window has no room right of the button: the popup opens to its
    // left, level with it.
    [{ width: 1400, height: 900 }, (anchor) => ({ left: anchor.left - 352, top: Math.max(10, anchor.top) })],
    // A narrow one pins it 10 px from the left edge.
    [{ width: 420, height: 560 }, (anchor) => ({ left: 10, top: Math.max(10, anchor.top) })],
  ];
  for (const [viewport, want] of cases) {
    await pageA.setViewportSize(viewport);
    await pageA.click('#titleProfileBtn');
    await visible(pageA, '#miniProfile');
    await settled(pageA, '#miniProfile');
    const anchor = await box(pageA, '#titleProfileBtn');
    const popup = await box(pageA, '#miniProfile');
    const expected = want(anchor);
    near(popup.left, expected.left, `left in ${viewport.width}x${viewport.height}`);
    near(popup.top, expected.top, `top in ${viewport.width}x${viewport.height}`);
    assert.ok(popup.right <= viewport.width - 10 + 0.5, 'inside the window');
    await pageA.click('#titleProfileBtn');
    await hidden(pageA, '#miniProfile');
  }
});
