#!/usr/bin/env node
// Makes the page's emoji pack from the openmoji npm package:
//
//   node web/tools/emoji-pack.mjs OUT_DIR   writes the pack into OUT_DIR
//   node web/tools/emoji-pack.mjs --list    prints the names of its files
//
// The pack is manifest.json (the categories the picker offers, in order),
// names.json (readable names by category), one SVG per offered emoji and per
// category icon, named by its upper-case code points joined by "-", and the
// artwork's licence, LICENSE.txt.
//
// Which emojis are offered, and where, comes from the package's metadata
// (data/openmoji.json):
//   - left out: skin-tone variants (the picker offers the plain emoji), the
//     skin-tone swatches and hair pieces of group "component" (they only
//     make sense inside a sequence), OpenMoji's logos, interface icons,
//     touch gestures and emergency signs (subgroups brand, ui-element,
//     interaction, emergency), and the Unicode symbols that are not emoji
//     or not yet standard (extras-unicode symbol-other and food-drink);
//   - smileys: group smileys-emotion except its hearts, which go to symbols;
//   - gestures: the hand subgroups, body parts and person gestures;
//   - people: subgroups person and person-symbol, and the family
//     subgroup's general forms (those whose annotation lists no members);
//   - animals: the animal-* subgroups; nature: the plants and the
//     sky-and-weather subgroup of travel-places;
//   - food, activities, objects: their groups; activities also takes the
//     sport people in their gender-neutral form (no man/woman sign);
//   - travel: travel-places except sky-and-weather and place-other;
//   - symbols: the hearts and the symbols subgroups in SYMBOL_SUBGROUPS;
//   - flags: group flags, the regional-indicator letters and the
//     subdivision flags OpenMoji draws beyond the standard;
//   - other: everything else (roles, fantasy, activities and families of
//     people, letters, keycaps, arrows, shapes, OpenMoji's own additions).
// MOVES and LEFT_OUT adjust single emojis, each for the reason given.
// A category lists the emojis of its icon's group first, then those it takes
// from other groups, each part in the package's order. Readable names (the
// package's annotations) are kept for the first NAMED_PER_CATEGORY emojis of
// each category but people and other, which go without (900 names in all);
// the picker shows the code point where a name is missing.
//
// The output depends only on the package's files: same bytes every run.

import { copyFileSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const PACKAGE = join(dirname(fileURLToPath(import.meta.url)), '..', 'node_modules', 'openmoji');

const CATEGORIES = [
  ['smileys', 'Smileys', '1F600'],
  ['gestures', 'Gestures', '1F44B'],
  ['people', 'People', '1F464'],
  ['animals', 'Animals', '1F431'],
  ['nature', 'Nature', '1F33B'],
  ['food', 'Food', '1F355'],
  ['activities', 'Activities', '26BD'],
  ['travel', 'Travel', '1F697'],
  ['objects', 'Objects', '1F4A1'],
  ['symbols', 'Symbols', '2764'],
  ['other', 'Other', '2699'],
  ['flags', 'Flags', '1F3F3'],
];
const UNNAMED = new Set(['people', 'other']);
const NAMED_PER_CATEGORY = 93;

const GESTURE_SUBGROUPS = new Set(['hand-fingers-open', 'hand-fingers-partial',
  'hand-single-finger', 'hand-fingers-closed', 'hands', 'hand-prop', 'body-parts',
  'person-gesture']);
const SYMBOL_SUBGROUPS = new Set(['transport-sign', 'warning', 'religion', 'zodiac',
  'gender', 'math', 'punctuation', 'other-symbol']);
const LEFT_OUT_SUBGROUPS = new Set(['extras-openmoji/brand', 'extras-openmoji/ui-element',
  'extras-openmoji/interaction', 'extras-openmoji/emergency',
  'extras-unicode/symbol-other', 'extras-unicode/food-drink']);

const LEFT_OUT = new Map([
  ['1F1EE-1F1F1', 'the one flag the page removes from every text'],
  ['1F3F3-FE0F', 'the blank base of the colour flags, a second white flag beside 1F3F3'],
  ['E380', 'a hygiene sign like the emergency ones'],
  ['E381', 'the feed logo, like the other logos'],
]);

const MOVES = new Map([
  ['1F9B4', ['other', 'a bone is no gesture']],
  ['1F46F', ['people', 'a pair of people, like the couples']],
  ['1F980', ['animals', 'crab: drawn as the living animal']],
  ['1F99E', ['animals', 'lobster: drawn as the living animal']],
  ['1F990', ['animals', 'shrimp: drawn as the living animal']],
  ['1F991', ['animals', 'squid: drawn as the living animal']],
  ['1F344', ['food', 'mushroom: eaten more than admired']],
  ...['1F302', '2602', '2614', '26F1'].map((hex) =>
    [hex, ['objects', 'umbrellas: things one carries, not weather']]),
  ['1F321', ['objects', 'thermometer: an instrument, not weather']],
  ['1F5BC', ['objects', 'framed picture: a thing on the wall, not a pastime']],
  ['1F525', ['other', 'fire: used as a sign ("hot") more than as nature']],
  ['26A1', ['other', 'high voltage: a warning sign more than weather']],
  ['1F4A7', ['other', 'droplet: used as a sign (sweat, liquid) more than as nature']],
  ['1F1E6-1F1F6-1F48E', ['flags', 'Antarctica: a real flag among OpenMoji\'s additions']],
  ['1F3F3-1F7E6-1F7E9-1F7E8', ['flags', 'the Berber people: a real flag among OpenMoji\'s additions']],
  ['1F3F3-FE0F-200D-1F7E9-200D-2B50-200D-1F7E9', ['flags', 'Esperanto: a real flag among OpenMoji\'s additions']],
]);

function categoryOf(emoji) {
  const { group, subgroups: sub, hexcode } = emoji;
  if (emoji.skintone !== '' || group === 'component' || LEFT_OUT.has(hexcode)) return null;
  if (LEFT_OUT_SUBGROUPS.has(`${group}/${sub}`)) return null;
  if (MOVES.has(hexcode)) return MOVES.get(hexcode)[0];
  switch (group) {
    case 'smileys-emotion': return sub === 'heart' ? 'symbols' : 'smileys';
    case 'people-body':
      if (GESTURE_SUBGROUPS.has(sub)) return 'gestures';
      if (sub === 'person' || sub === 'person-symbol') return 'people';
      if (sub === 'family' && !emoji.annotation.includes(':')) return 'people';
      if (sub === 'person-sport' && !/-200D-264[02]/.test(hexcode)) return 'activities';
      return 'other';
    case 'animals-nature': return sub.startsWith('animal-') ? 'animals' : 'nature';
    case 'food-drink': return 'food';
    case 'travel-places':
      if (sub === 'sky-weather') return 'nature';
      return sub === 'place-other' ? 'other' : 'travel';
    case 'activities': return 'activities';
    case 'objects': return 'objects';
    case 'symbols': return SYMBOL_SUBGROUPS.has(sub) ? 'symbols' : 'other';
    case 'flags': return 'flags';
    case 'extras-unicode':
      return sub === 'regional-indicator' || sub === 'subdivision-flag' ? 'flags' : 'other';
    default: return 'other';
  }
}

// The pack as a list of [file name, bytes or source file].
export function planPack(packageDir = PACKAGE) {
  const meta = JSON.parse(readFileSync(join(packageDir, 'package.json'), 'utf8'));
  const data = JSON.parse(readFileSync(join(packageDir, 'data', 'openmoji.json'), 'utf8'));
  const known = new Set(data.map((e) => e.hexcode));
  // The lists above name single emojis of this package; a later package
  // that drops one would otherwise change the pack silently.
  for (const hex of [...LEFT_OUT.keys(), ...MOVES.keys(), ...CATEGORIES.map((c) => c[2])]) {
    if (!known.has(hex)) throw new Error(`emoji ${hex} is not in the openmoji package`);
  }

  const byHex = new Map(data.map((e) => [e.hexcode, e]));
  const lists = new Map(CATEGORIES.map(([key]) => [key, []]));
  for (const emoji of data) {
    const key = categoryOf(emoji);
    if (key !== null) lists.get(key).push(emoji);
  }
  // So that Objects does not open on the umbrellas it takes from the weather.
  for (const [key, , icon] of CATEGORIES) {
    const home = byHex.get(icon).group;
    const list = lists.get(key);
    lists.set(key, [...list.filter((e) => e.group === home), ...list.filter((e) => e.group !== home)]);
  }
  const names = CATEGORIES.filter(([key]) => !UNNAMED.has(key)).map(([key]) =>
    [key, Object.fromEntries(lists.get(key).slice(0, NAMED_PER_CATEGORY)
      .map((e) => [e.hexcode, e.annotation.trim()]))]);

  const manifest = {
    name: 'OpenMoji',
    version: meta.version.split('.').slice(0, 2).join('.'),
    format: 'codepoint',
    categories: Object.fromEntries(CATEGORIES.map(([key, label, icon]) =>
      [key, { label, icon, emojis: lists.get(key).map((e) => e.hexcode) }])),
  };
  const svgs = new Set([...[...lists.values()].flat().map((e) => e.hexcode),
    ...CATEGORIES.map((c) => c[2])]);
  // Code points become file names here and shortcodes in messages.
  for (const hex of svgs) {
    if (!/^[0-9A-F]{1,6}(-[0-9A-F]{1,6})*$/.test(hex)) throw new Error(`odd code points "${hex}"`);
  }
  return [
    ['manifest.json', `${JSON.stringify(manifest)}\n`],
    ['names.json', `${JSON.stringify(Object.fromEntries(names))}\n`],
    ['LICENSE.txt', { from: join(packageDir, 'LICENSE.txt') }],
    ...[...svgs].sort().map((hex) =>
      [`${hex}.svg`, { from: join(packageDir, 'color', 'svg', `${hex}.svg`) }]),
  ];
}

export function writePack(outDir, packageDir = PACKAGE) {
  const plan = planPack(packageDir);
  mkdirSync(outDir, { recursive: true });
  for (const [name, content] of plan) {
    if (typeof content === 'string') writeFileSync(join(outDir, name), content);
    else copyFileSync(content.from, join(outDir, name));
  }
  return plan.map(([name]) => name);
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const [arg] = process.argv.slice(2);
  if (process.argv.length !== 3) {
    console.error('usage: emoji-pack.mjs OUT_DIR | --list');
    process.exit(2);
  }
  if (arg === '--list') {
    for (const [name] of planPack()) console.log(name);
  } else {
    writePack(arg);
  }
}
