// The emoji pack generator, run as the build runs it, into a temporary folder.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { planPack } from '../tools/emoji-pack.mjs';

const WEB = fileURLToPath(new URL('..', import.meta.url));
const SCRIPT = join(WEB, 'tools', 'emoji-pack.mjs');
const OPENMOJI = join(WEB, 'node_modules', 'openmoji');

// Measured at 5,909,395 bytes for OpenMoji 15.0; the whole SVG set would be
// more than three times that.
const MAX_PACK_BYTES = 6_500_000;

const CATEGORIES = [
  ['smileys', 'Smileys', '1F600', 141],
  ['gestures', 'Gestures', '1F44B', 90],
  ['people', 'People', '1F464', 41],
  ['animals', 'Animals', '1F431', 128],
  ['nature', 'Nature', '1F33B', 66],
  ['food', 'Food', '1F355', 130],
  ['activities', 'Activities', '26BD', 101],
  ['travel', 'Travel', '1F697', 154],
  ['objects', 'Objects', '1F4A1', 267],
  ['symbols', 'Symbols', '2764', 114],
  ['other', 'Other', '2699', 581],
  ['flags', 'Flags', '1F3F3', 310],
];
const REMOVED_FLAG = '1F1EE-1F1F1';

let root;
let pack;
let manifest;
let names;

function run(...args) {
  return execFileSync(process.execPath, [SCRIPT, ...args], { encoding: 'utf8' });
}

before(() => {
  root = mkdtempSync(join(tmpdir(), 'emoji-pack-'));
  pack = join(root, 'a');
  run(pack);
  manifest = JSON.parse(readFileSync(join(pack, 'manifest.json'), 'utf8'));
  names = JSON.parse(readFileSync(join(pack, 'names.json'), 'utf8'));
});

after(() => rmSync(root, { recursive: true, force: true }));

test('the manifest lists the twelve categories in order with their counts', () => {
  assert.equal(manifest.name, 'OpenMoji');
  assert.equal(manifest.version, '15.0');
  assert.equal(manifest.format, 'codepoint');
  assert.deepEqual(
    Object.entries(manifest.categories).map(([key, c]) => [key, c.label, c.icon, c.emojis.length]),
    CATEGORIES);
  const all = Object.values(manifest.categories).flatMap((c) => c.emojis);
  assert.equal(all.length, 2123);
  assert.equal(new Set(all).size, all.length, 'an emoji is listed twice');
  for (const hex of all) assert.match(hex, /^[0-9A-F]{1,6}(-[0-9A-F]{1,6})*$/);
});

test('where well-known emojis land, and what is left out', () => {
  const home = new Map(Object.entries(manifest.categories)
    .flatMap(([key, c]) => c.emojis.map((hex) => [hex, key])));
  const cases = [
    ['1F600', 'smileys'], // grinning face
    ['2764', 'symbols'], // red heart: the hearts leave the smileys
    ['1F44B', 'gestures'], // waving hand
    ['1F44B-1F3FB', undefined], // a skin-tone variant
    ['1F3FB', undefined], // the skin-tone swatch itself
    ['1F98A', 'animals'], // fox
    ['1F1E9-1F1EA', 'flags'], // Germany
    ['1F3F3-FE0F-200D-1F308', 'flags'], // rainbow flag
    ['E040', undefined], // a brand logo
    [REMOVED_FLAG, undefined],
  ];
  for (const [hex, key] of cases) assert.equal(home.get(hex), key, hex);
});

test('the removed flag has no entry, no name and no image', () => {
  const text = readFileSync(join(pack, 'manifest.json'), 'utf8') +
    readFileSync(join(pack, 'names.json'), 'utf8');
  assert.ok(!text.includes(REMOVED_FLAG));
  assert.ok(!readdirSync(pack).some((f) => f.includes(REMOVED_FLAG)));
});

test('names.json holds 900 readable names in the ten named categories', () => {
  const named = CATEGORIES.map(([key]) => key).filter((k) => k !== 'people' && k !== 'other');
  assert.deepEqual(Object.keys(names), named);
  let count = 0;
  const seen = new Set();
  for (const [key, map] of Object.entries(names)) {
    const listed = new Set(manifest.categories[key].emojis);
    for (const [hex, name] of Object.entries(map)) {
      assert.ok(listed.has(hex), `${hex} is named in ${key} but not listed there`);
      assert.ok(!seen.has(hex), `${hex} is named twice`);
      seen.add(hex);
      assert.ok(/[a-z]/i.test(name) && name === name.trim() && name !== hex, `${hex}: "${name}"`);
      count += 1;
    }
  }
  assert.equal(count, 900);
  assert.equal(names.smileys['1F600'], 'grinning face');
});

test('the folder holds exactly the listed images, the icons, the two lists and the licence', () => {
  const wanted = new Set(['manifest.json', 'names.json', 'LICENSE.txt']);
  for (const c of Object.values(manifest.categories)) {
    wanted.add(`${c.icon}.svg`);
    for (const hex of c.emojis) wanted.add(`${hex}.svg`);
  }
  const files = readdirSync(pack);
  assert.deepEqual(new Set(files), wanted);
  for (const file of files.filter((f) => f.endsWith('.svg'))) {
    assert.deepEqual(readFileSync(join(pack, file)), readFileSync(join(OPENMOJI, 'color', 'svg', file)), file);
  }
  assert.deepEqual(readFileSync(join(pack, 'LICENSE.txt')), readFileSync(join(OPENMOJI, 'LICENSE.txt')));
  assert.deepEqual(run('--list').trim().split('\n').sort(), [...files].sort());
  const bytes = files.reduce((sum, f) => sum + statSync(join(pack, f)).size, 0);
  assert.ok(bytes < MAX_PACK_BYTES, `the pack has grown to ${bytes} bytes`);
});

test('a second run writes the same bytes', () => {
  const again = join(root, 'b');
  run(again);
  for (const file of readdirSync(pack)) {
    assert.deepEqual(readFileSync(join(again, file)), readFileSync(join(pack, file)), file);
  }
});

test('package data the rules do not fit is refused, not packed', () => {
  const data = JSON.parse(readFileSync(join(OPENMOJI, 'data', 'openmoji.json'), 'utf8'));
  const cases = [
    // A file name that would leave the pack's folder.
    [[...data, { ...data.find((e) => e.hexcode === '1F600'), hexcode: '../../1F600' }], /odd code points/],
    // A later package without an emoji the rules name one by one.
    [data.filter((e) => e.hexcode !== '1F5BC'), /1F5BC is not in the openmoji package/],
    [data.filter((e) => e.hexcode !== '1F3F3'), /1F3F3 is not in the openmoji package/],
  ];
  for (const [entries, error] of cases) {
    const fake = mkdtempSync(join(root, 'package-'));
    mkdirSync(join(fake, 'data'));
    writeFileSync(join(fake, 'package.json'), JSON.stringify({ version: '15.0.0' }));
    writeFileSync(join(fake, 'data', 'openmoji.json'), JSON.stringify(entries));
    assert.throws(() => planPack(fake), error);
  }
});
