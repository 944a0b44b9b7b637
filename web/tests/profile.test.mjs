// The profile views' pure rules: the cropper's geometry and output format,
// where the mini profile opens, colour shades, image types from data URLs,
// file checks and the texts of the profile view. Importing must not need a
// DOM.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import {
  adjustColor, bannerGradient, baseScale, displayScale, offsetLimits, constrainOffsets, imagePlacement,
  sourceRect, outputType, outputSize, cropFrame, clampZoom, imageMimeOf, cropperMimeOf, imageFileProblem,
  miniProfilePosition, statusColorVar, ownStatus, statusChangeArgs, profileChangeArgs, shortPublicKey,
  memberSinceText, bioCountText, formatPlaytime, activityRows, MAX_ACTIVITY_ROWS, MAX_IMAGE_BYTES,
  WRONG_TYPE_ALERT, TOO_LARGE_ALERT, ZOOM_MAX,
} from '../src/profile/model.js';

const near = (actual, expected, what) => assert.ok(Math.abs(actual - expected) < 1e-9, `${what}: ${actual} != ${expected}`);

// A 1000 by 500 picture under the 200 by 200 avatar frame.
const wide = (zoom) => ({ naturalWidth: 1000, naturalHeight: 500, frameWidth: 200, frameHeight: 200, zoom });

test('a 1000x500 avatar source: base scale 0.4, shown 400x200, movable ±100 px sideways and not vertically', () => {
  assert.equal(baseScale(1000, 500, 200, 200), 0.4);
  const place = imagePlacement(wide(1), 300, 320, 0, 0);
  assert.deepEqual([place.width, place.height], [400, 200]);
  // Centred in the container: 300/2 - 200 and 320/2 - 100.
  assert.deepEqual([place.left, place.top], [-50, 60]);
  assert.deepEqual(offsetLimits(wide(1)), { x: 100, y: 0 });

  const cases = [
    // asked offsets -> kept offsets
    [[0, 0], [0, 0]],
    [[60, 0], [60, 0]],
    [[300, 0], [100, 0]],
    [[-300, 0], [-100, 0]],
    [[0, 40], [0, 0]],
    [[0, -40], [0, 0]],
    [[250, -250], [100, 0]],
  ];
  for (const [[x, y], [wantX, wantY]] of cases) {
    assert.deepEqual(constrainOffsets(wide(1), x, y), { offsetX: wantX, offsetY: wantY }, `${x},${y}`);
  }
  // Moved by the kept offset on screen.
  assert.equal(imagePlacement(wide(1), 300, 320, 100, 0).left, 50);
});

test('at zoom 3 the limits grow with the scale and the source rectangle stays inside the image', () => {
  near(displayScale(wide(3)), 1.2, 'scale');
  near(offsetLimits(wide(3)).x, 500, 'x limit');
  near(offsetLimits(wide(3)).y, 200, 'y limit');
  const kept = constrainOffsets(wide(3), 9999, -9999);
  near(kept.offsetX, 500, 'kept x');
  near(kept.offsetY, -200, 'kept y');

  // At every corner of the allowed range the framed part touches the image
  // border and never leaves it; its size is the frame over the scale.
  for (const [x, y] of [[500, 200], [-500, -200], [500, -200], [-500, 200], [0, 0]]) {
    const r = sourceRect(wide(3), x, y);
    near(r.width, 200 / 1.2, 'width');
    near(r.height, 200 / 1.2, 'height');
    assert.ok(r.x >= 0 && r.y >= 0, `inside at ${x},${y}`);
    assert.ok(r.x + r.width <= 1000 + 1e-9 && r.y + r.height <= 500 + 1e-9, `inside at ${x},${y}`);
  }
  // Moving the picture right shows its left edge.
  near(sourceRect(wide(3), 500, 200).x, 0, 'left edge');
  near(sourceRect(wide(3), 500, 200).y, 0, 'top edge');
  near(sourceRect(wide(3), -500, -200).x + 200 / 1.2, 1000, 'right edge');
  near(sourceRect(wide(3), -500, -200).y + 200 / 1.2, 500, 'bottom edge');
  // Centred at zoom 1: the middle 500x500 of the picture.
  const centred = sourceRect(wide(1), 0, 0);
  assert.deepEqual([centred.x, centred.y, centred.width, centred.height], [250, 0, 500, 500]);
});

test('every zoom and offset kept by the constraint gives a source rectangle inside the image', () => {
  const shapes = [
    { naturalWidth: 1000, naturalHeight: 500, frameWidth: 200, frameHeight: 200 },
    { naturalWidth: 333, naturalHeight: 1777, frameWidth: 200, frameHeight: 200 },
    { naturalWidth: 1000, naturalHeight: 500, frameWidth: 400, frameHeight: 120 },
    { naturalWidth: 37, naturalHeight: 11, frameWidth: 400, frameHeight: 120 },
    { naturalWidth: 1, naturalHeight: 1, frameWidth: 200, frameHeight: 200 },
  ];
  for (const shape of shapes) {
    for (let zoom = 1; zoom <= ZOOM_MAX + 1e-9; zoom += 0.37) {
      const g = { ...shape, zoom };
      for (const [x, y] of [[1e6, 1e6], [-1e6, -1e6], [1e6, -1e6], [-1e6, 1e6], [3.3, -7.7]]) {
        const { offsetX, offsetY } = constrainOffsets(g, x, y);
        const r = sourceRect(g, offsetX, offsetY);
        const what = `${JSON.stringify(g)} ${x},${y}`;
        assert.ok(r.x >= 0 && r.y >= 0 && r.width > 0 && r.height > 0, what);
        assert.ok(r.x + r.width <= shape.naturalWidth && r.y + r.height <= shape.naturalHeight, what);
        // The frame's shape is kept.
        near(r.width / r.height, shape.frameWidth / shape.frameHeight, `ratio ${what}`);
      }
    }
  }
});

test('the zoom slider value is held between 1 and 3; junk offsets count as none', () => {
  for (const [given, want] of [[1, 1], [2.5, 2.5], [0.2, 1], [7, 3], ['2', 2], ['x', 1], [NaN, 1]]) {
    assert.equal(clampZoom(given), want, String(given));
  }
  assert.deepEqual(constrainOffsets(wide(1), NaN, undefined), { offsetX: 0, offsetY: 0 });
});

test('frames and outputs of the two modes', () => {
  assert.deepEqual(cropFrame('avatar'), { width: 200, height: 200, radius: '50%', title: 'Crop Image' });
  assert.deepEqual(cropFrame('banner'), { width: 400, height: 120, radius: '12px', title: 'Crop Banner' });
  assert.deepEqual(outputSize('avatar'), { width: 256, height: 256 });
  assert.deepEqual(outputSize('banner'), { width: 960, height: 288 });
});

test('output type: a GIF becomes PNG, PNG and WebP stay, the rest becomes JPEG', () => {
  const cases = [
    ['image/gif', 'image/png'],
    ['image/png', 'image/png'],
    ['image/webp', 'image/webp'],
    ['image/jpeg', 'image/jpeg'],
    ['image/bmp', 'image/jpeg'],
    ['image/svg+xml', 'image/jpeg'],
    ['', 'image/jpeg'],
    [null, 'image/jpeg'],
    ['IMAGE/GIF', 'image/png'],
  ];
  for (const [source, want] of cases) assert.equal(outputType(source), want, String(source));
});

test('adjustColor shifts each channel, clamps, and writes lower-case hex', () => {
  const cases = [
    ['#667eea', -30, '#4860cc'],
    ['#667EEA', 0, '#667eea'],
    ['#000000', -30, '#000000'],
    ['#ffffff', 30, '#ffffff'],
    ['#10f0e5', 20, '#24fff9'],
    ['#1e1e1e', -31, '#000000'],
    ['667eea', -30, '#4860cc'],
    ['#fff', -30, null],
    ['red', 10, null],
    [null, 10, null],
    ['#667eea', 'x', null],
  ];
  for (const [color, amount, want] of cases) assert.equal(adjustColor(color, amount), want, `${color} ${amount}`);
  assert.equal(bannerGradient('#667eea'), 'linear-gradient(135deg, #667eea, #4860cc)');
  // A friend's colour is outside input: anything but plain hex is no colour.
  for (const bad of ['#667eea;background:url(x)', 'url(javascript:1)', '', null, 12]) {
    assert.equal(bannerGradient(bad), null, String(bad));
  }
});

test('image types from data URLs', () => {
  const cases = [
    ['data:image/png;base64,AAAA', 'image/png', 'image/png'],
    ['data:image/jpeg;base64,AAAA', 'image/jpeg', 'image/jpeg'],
    ['data:image/svg+xml;base64,AAAA', 'image/svg+xml', 'image/svg+xml'],
    ['data:image/WebP;base64,AAAA', 'image/WebP', 'image/WebP'],
    // Not "image/" followed by letters or "+" and a semicolon.
    ['data:image/x-icon;base64,AAAA', null, 'image/jpeg'],
    ['data:image/png,AAAA', null, 'image/jpeg'],
    ['data:text/html;base64,AAAA', null, 'image/jpeg'],
    ['https://example.com/a.png', null, 'image/jpeg'],
    ['', null, 'image/jpeg'],
    [null, null, 'image/jpeg'],
  ];
  for (const [url, broadcast, cropper] of cases) {
    assert.equal(imageMimeOf(url), broadcast, String(url));
    assert.equal(cropperMimeOf(url), cropper, String(url));
  }
});

test('chosen files: the four image types up to exactly 50 MB', () => {
  const cases = [
    [{ type: 'image/jpeg', size: 10 }, null],
    [{ type: 'image/png', size: MAX_IMAGE_BYTES }, null],
    [{ type: 'image/gif', size: 0 }, null],
    [{ type: 'image/webp', size: 1 }, null],
    [{ type: 'image/png', size: MAX_IMAGE_BYTES + 1 }, TOO_LARGE_ALERT],
    [{ type: 'image/svg+xml', size: 10 }, WRONG_TYPE_ALERT],
    [{ type: 'image/bmp', size: 10 }, WRONG_TYPE_ALERT],
    [{ type: '', size: 10 }, WRONG_TYPE_ALERT],
    [{ type: 'text/plain', size: MAX_IMAGE_BYTES + 1 }, WRONG_TYPE_ALERT],
    [null, WRONG_TYPE_ALERT],
  ];
  for (const [file, want] of cases) assert.equal(imageFileProblem(file), want, JSON.stringify(file));
  assert.equal(MAX_IMAGE_BYTES, 52428800);
  assert.equal(WRONG_TYPE_ALERT, 'Please select a JPEG, PNG, GIF, or WebP image.');
  assert.equal(TOO_LARGE_ALERT, 'Image too large. Maximum size is 50MB.');
});

test('mini profile position rules', () => {
  const rect = (left, top, width, height) => ({ left, top, right: left + width, bottom: top + height });
  const cases = [
    // [what, anchor, W, H, want]
    ['anchor at the left edge: to its right, bottom-aligned', rect(20, 500, 40, 40), 1200, 800, { left: 72, top: 160 }],
    ['left edge, high up: top held at 10', rect(20, 100, 40, 40), 1200, 800, { left: 72, top: 10 }],
    ['left edge, low in a short window: top at most H - 390', rect(20, 560, 40, 40), 1200, 500, { left: 72, top: 110 }],
    ['left edge in a narrow window: left at most W - 350', rect(20, 500, 40, 40), 400, 800, { left: 50, top: 160 }],
    ['title-bar button at the right of a wide window: opens to its left', rect(1100, 4, 32, 32), 1200, 800, { left: 748, top: 10 }],
    ['button in the upper half with room on the right: opens to its right', rect(300, 50, 32, 32), 1200, 800, { left: 344, top: 50 }],
    ['button in the lower half: opens above it', rect(300, 600, 32, 32), 1200, 800, { left: 344, top: 210 }],
    ['lower half, too close to the top to open above: top at least 10', rect(300, 380, 32, 32), 1200, 700, { left: 344, top: 10 }],
    ['upper half, low in a short window: top at most H - 390', rect(300, 180, 32, 32), 1200, 500, { left: 344, top: 110 }],
    ['no room on either side: left at least 10', rect(200, 4, 32, 32), 400, 800, { left: 10, top: 10 }],
    ['narrow window at the profile button', rect(318, 4, 32, 32), 400, 500, { left: 10, top: 10 }],
  ];
  for (const [what, anchor, W, H, want] of cases) assert.deepEqual(miniProfilePosition(anchor, W, H), want, what);
});

test('a window smaller than the popup pins it to the corner instead of off screen', () => {
  assert.deepEqual(miniProfilePosition({ left: 20, top: 10, right: 60, bottom: 50 }, 300, 350), { left: 0, top: 0 });
});

test('status: the four choices and their dot colours', () => {
  const cases = [
    ['online', 'online', '--status-online'],
    ['away', 'away', '--status-away'],
    ['dnd', 'dnd', '--status-dnd'],
    ['invisible', 'invisible', '--status-offline'],
    [undefined, 'online', '--status-online'],
    ['offline', 'online', '--status-online'],
    ['away" onmouseover="x', 'online', '--status-online'],
  ];
  for (const [given, status, color] of cases) {
    assert.equal(ownStatus(given), status, String(given));
    assert.equal(statusColorVar(given), color, String(given));
  }
  assert.deepEqual(statusChangeArgs('away'),
    { avatar: null, avatarMime: null, banner: null, bannerMime: null, bio: null, status: 'away' });
});

test('a picture change sends both pictures with their types, the bio and the status', () => {
  const avatar = 'data:image/png;base64,AAAA';
  const banner = 'data:image/jpeg;base64,BBBB';
  assert.deepEqual(profileChangeArgs({ avatar, banner, bio: 'hi', status: 'dnd' }),
    { avatar, avatarMime: 'image/png', banner, bannerMime: 'image/jpeg', bio: 'hi', status: 'dnd' });
  assert.deepEqual(profileChangeArgs({ avatar: 'data:image/x-icon;base64,AA', banner: null }),
    { avatar: 'data:image/x-icon;base64,AA', avatarMime: null, banner: null, bannerMime: null, bio: null, status: 'online' });
});

test('profile view texts', () => {
  const key = '0123456789abcdef'.repeat(4);
  assert.equal(shortPublicKey(key), '0123456789abcdef...0123456789abcdef');
  assert.equal(shortPublicKey(`${'a'.repeat(16)}${'b'.repeat(32)}${'c'.repeat(16)}`), `${'a'.repeat(16)}...${'c'.repeat(16)}`);
  for (const none of [undefined, null, '', 42]) assert.equal(shortPublicKey(none), '-');
  // 2024-01-05 12:00 UTC: the 4th, 5th or 6th of January in any time zone.
  assert.match(memberSinceText(1704456000), /^Jan [456], 2024$/);
  for (const none of [undefined, null, '1704456000', NaN]) assert.equal(memberSinceText(none), 'Unknown');
  assert.equal(bioCountText(''), '0/600');
  assert.equal(bioCountText('hello'), '5/600');
  assert.equal(bioCountText(undefined), '0/600');
});

test('play time reads in whole hours and minutes', () => {
  const cases = [[0, '0m'], [59, '0m'], [60, '1m'], [3599, '59m'], [3600, '1h 0m'], [3660, '1h 1m'],
    [90061, '25h 1m'], [-5, '0m'], ['x', '0m'], [null, '0m']];
  for (const [seconds, want] of cases) assert.equal(formatPlaytime(seconds), want, String(seconds));
});

test("a friend's activity rows: longest first, icons by category, Software by default, bounded", () => {
  const rows = activityRows({
    a: { name: 'Editor', category: 'Development', total_seconds: 120 },
    b: { name: 'Chess', category: 'Game', total_seconds: 7260 },
    c: { name: 'Tool' },
    d: 'not an entry',
    e: { name: '<b>x</b>', category: 'Game', total_seconds: 'lots' },
  });
  assert.deepEqual(rows, [
    { icon: '🎮', name: 'Chess', category: 'Game', time: '2h 1m' },
    { icon: '💻', name: 'Editor', category: 'Development', time: '2m' },
    { icon: '💻', name: 'Tool', category: 'Software', time: '0m' },
    { icon: '🎮', name: '<b>x</b>', category: 'Game', time: '0m' },
  ]);
  for (const none of [undefined, null, {}, [], 'text']) assert.deepEqual(activityRows(none), []);
  const many = {};
  for (let i = 0; i < MAX_ACTIVITY_ROWS * 3; i++) many[`g${i}`] = { name: `g${i}`, total_seconds: i };
  const bounded = activityRows(many);
  assert.equal(bounded.length, MAX_ACTIVITY_ROWS);
  assert.equal(bounded[0].name, `g${MAX_ACTIVITY_ROWS * 3 - 1}`);
});
