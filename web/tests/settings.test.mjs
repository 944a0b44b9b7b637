// The settings panels' pure rules: activity totals per tick, upload pacing,
// the update progress text, NAT and log-level display.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  accumulateActivity, parseActivityTotals, uploadDue, activitySignedText, activityUploadBody,
  progressView, natStatusView, natStatusFromEvent, logLevelColor, connectionSummary, shortPeerId,
  isRelayedAddress, MAX_TRACKED_ACTIVITIES,
} from '../src/settings/model.js';

const GTA = { name: 'Grand Theft Auto V', category: 'Game', process_name: 'gta5.exe' };
const CODE = { name: 'Visual Studio Code', category: 'IDE', process_name: 'code.exe' };
const T0 = 1_700_000_000_000;

test('each tick adds the whole seconds since an application was last seen, up to 60', () => {
  const cases = [
    // [gap in ms, seconds added]
    [30_000, 30],
    [60_000, 60],
    [60_999, 60], // rounded down to 60: still counted
    [61_000, 0], // over the cap: the machine slept or the program was closed
    [90_000, 0],
    [999, 0],
    [0, 0],
    [-5_000, 0], // the clock went back
  ];
  for (const [gap, added] of cases) {
    const totals = {};
    assert.equal(accumulateActivity(totals, [GTA], T0), false, 'a first sighting adds nothing');
    assert.equal(accumulateActivity(totals, [GTA], T0 + gap), added > 0, `gap ${gap}`);
    assert.equal(totals[GTA.name].total_seconds, added, `gap ${gap}`);
    assert.equal(totals[GTA.name].last_seen, T0 + gap, 'last_seen always moves on');
  }
});

test('after a long gap an application counts again from its new sighting', () => {
  const totals = {};
  accumulateActivity(totals, [GTA, CODE], T0);
  accumulateActivity(totals, [GTA, CODE], T0 + 30_000);
  accumulateActivity(totals, [GTA], T0 + 120_000); // 90 s gap for GTA
  accumulateActivity(totals, [GTA], T0 + 150_000);
  assert.equal(totals[GTA.name].total_seconds, 60);
  assert.equal(totals[CODE.name].total_seconds, 30);
  assert.deepEqual(Object.keys(totals[GTA.name]).sort(), ['category', 'last_seen', 'name', 'total_seconds']);
  assert.equal(totals[GTA.name].category, 'Game');
});

test('the totals hold a bounded number of applications and ignore nameless entries', () => {
  const totals = {};
  const many = Array.from({ length: MAX_TRACKED_ACTIVITIES + 50 }, (_, i) => ({ name: `App ${i}`, category: 'Game' }));
  accumulateActivity(totals, [...many, { category: 'Game' }, null, { name: 42 }], T0);
  assert.equal(Object.keys(totals).length, MAX_TRACKED_ACTIVITIES);
  // Stored text past the bound, or not a map, is cut or dropped on load.
  const stored = Object.fromEntries(many.map((a) => [a.name, { ...a, total_seconds: 5, last_seen: T0 }]));
  assert.equal(Object.keys(parseActivityTotals(JSON.stringify(stored))).length, MAX_TRACKED_ACTIVITIES);
  for (const bad of [null, '', 'not json', '[]', '42', '"text"']) assert.deepEqual(parseActivityTotals(bad), {}, String(bad));
  assert.deepEqual(parseActivityTotals(JSON.stringify({ X: { name: 'X', total_seconds: -3, last_seen: 'soon' }, Y: 7 })),
    { X: { name: 'X', category: '', total_seconds: 0, last_seen: 0 } });
});

test('uploads go at once after start, then at most every five minutes', () => {
  const cases = [
    [0, T0, true],
    [T0, T0, false],
    [T0, T0 + 299_999, false],
    [T0, T0 + 300_000, true],
    [T0, T0 + 3_600_000, true],
  ];
  for (const [last, now, due] of cases) assert.equal(uploadDue(last, now), due, `${last} → ${now}`);
});

test('the upload signs the registry text and carries the totals as JSON text', () => {
  const totals = {};
  accumulateActivity(totals, [GTA], T0);
  accumulateActivity(totals, [GTA], T0 + 30_000);
  assert.equal(activitySignedText('dora', 1700000030), 'update_activity:dora:1700000030');
  const body = activityUploadBody('dora', totals, 1700000030, 'ab'.repeat(64));
  assert.deepEqual(Object.keys(body), ['username', 'activity_data', 'timestamp', 'sig']);
  assert.equal(typeof body.activity_data, 'string');
  assert.equal(JSON.parse(body.activity_data)[GTA.name].total_seconds, 30);
});

test('update progress reads megabytes when the size is known, else the percentage', () => {
  const cases = [
    [{ downloaded: 0, total: 10_485_760, progress: 0 }, '0%', '0.0 MB / 10.0 MB', false],
    [{ downloaded: 5_242_880, total: 10_485_760, progress: 50 }, '50%', '5.0 MB / 10.0 MB', false],
    [{ downloaded: 1_153_434, total: 2_097_152, progress: 55 }, '55%', '1.1 MB / 2.0 MB', false],
    [{ downloaded: 10_000_000, total: 10_000_000, progress: 100 }, '100%', '9.5 MB / 9.5 MB', true],
    [{ downloaded: 4096, total: null, progress: 0 }, '0%', '0%', false],
    [{ downloaded: 4096, progress: 37 }, '37%', '37%', false],
    [{ downloaded: 1, total: 1, progress: 4294967295 }, '100%', '0.0 MB / 0.0 MB', true],
    [{ progress: 'lots' }, '0%', '0%', false],
    [null, '0%', '0%', false],
  ];
  for (const [event, width, text, installing] of cases) {
    assert.deepEqual(progressView(event), { width, text, installing }, JSON.stringify(event));
  }
});

test('the NAT status shows public, behind NAT or unknown', () => {
  const cases = [
    ['public', '✓ Public', 'var(--status-online)'],
    ['private', '⚠ Behind NAT', 'var(--status-away)'],
    ['unknown', '? Unknown', 'var(--text-muted)'],
    [undefined, '? Unknown', 'var(--text-muted)'],
  ];
  for (const [value, text, color] of cases) assert.deepEqual(natStatusView(value), { text, color }, String(value));
  const events = [
    [{ is_public: true }, 'public'],
    [{ is_public: false }, 'private'],
    [{ is_public: 'true' }, 'unknown'],
    [{}, 'unknown'],
    [null, 'unknown'],
  ];
  for (const [payload, value] of events) assert.equal(natStatusFromEvent(payload), value, JSON.stringify(payload));
});

test('log levels have their colours and anything else is grey', () => {
  const cases = [
    ['ERROR', '#ef4444'], ['WARN', '#f59e0b'], ['INFO', '#22c55e'], ['DEBUG', '#6b7280'], ['TRACE', '#4b5563'],
    ['error', '#9ca3af'], ['FATAL', '#9ca3af'], ['', '#9ca3af'], ['constructor', '#9ca3af'], ['__proto__', '#9ca3af'],
  ];
  for (const [level, color] of cases) assert.equal(logLevelColor(level), color, level);
});

test('connections are counted by type and shown by a short peer id', () => {
  const types = new Map([['12D3KooWAAAAAAAAAAAAAAAA', 'direct'], ['12D3KooWBBBBBBBBBBBB', 'relayed'], ['12D3KooWCCCC', 'unknown']]);
  assert.deepEqual(connectionSummary(types), { total: 3, direct: 1, relayed: 1 });
  assert.deepEqual(connectionSummary(new Map()), { total: 0, direct: 0, relayed: 0 });
  assert.equal(shortPeerId('12D3KooWAAAAAAAAAAAAAAAA'), '12D3KooWAAAA...');
  assert.equal(isRelayedAddress('/ip4/1.2.3.4/tcp/1/p2p/12D3KooWX/p2p-circuit'), true);
  assert.equal(isRelayedAddress('/ip4/1.2.3.4/tcp/1'), false);
});
