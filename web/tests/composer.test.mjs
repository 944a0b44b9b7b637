// The composer's pure parts: the field's markup as message text (over small
// node trees shaped like the DOM's), the emoji pack's manifest, shortcodes
// and search, and the pending-media limits.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { finishMarkdown, nodeToMarkdown } from '../src/composer/markdown.js';
import {
  emojiName, listedCodepoints, readManifest, renderShortcodes, searchEmojis,
} from '../src/composer/emoji-data.js';
import { MAX_MEDIA_BYTES, mediaTypeOf, tooLargeMessage } from '../src/composer/media.js';

// --- Node trees -----------------------------------------------------------------

function el(name, attrs, ...children) {
  const node = {
    nodeType: 1,
    nodeName: name.toUpperCase(),
    childNodes: [],
    parentNode: null,
    getAttribute: (key) => (attrs && key in attrs ? attrs[key] : null),
  };
  for (const child of children) {
    const kid = typeof child === 'string' ? { nodeType: 3, nodeValue: child, parentNode: null } : child;
    kid.parentNode = node;
    node.childNodes.push(kid);
  }
  return node;
}

const markdown = (...children) => finishMarkdown(nodeToMarkdown(el('div', null, ...children)));
const ZW = '\u200B';

test('each element of the field is written in the message format', () => {
  const cases = [
    [['plain ', el('b', null, 'bold'), ' ', el('strong', null, 'strong')], 'plain **bold** **strong**'],
    [[el('i', null, 'a'), el('em', null, 'b')], '_a__b_'],
    [[el('u', null, 'under')], '__under__'],
    [[el('s', null, 'a'), el('strike', null, 'b'), el('del', null, 'c')], '~~a~~~~b~~~~c~~'],
    [['run ', el('code', null, 'ls -l'), ' now'], 'run `ls -l` now'],
    [[el('pre', null, 'line 1\nline 2')], '```\nline 1\nline 2\n```'],
    [[el('pre', null, el('code', null, 'x = 1'))], '```\nx = 1\n```'],
    [[el('blockquote', null, 'one', el('br'), 'two')], '> one\n> two'],
    [[el('ul', null, el('li', null, 'a'), el('li', null, 'b'))], '- a\n- b'],
    [[el('ol', null, el('li', null, 'a'), '\n', el('li', null, 'b'), el('li', null, 'c'))], '1. a\n2. b\n3. c'],
    [['a', el('br'), 'b'], 'a\nb'],
    [[el('div', null, 'a'), el('p', null, 'b')], 'a\nb'],
    [['a ', el('span', { class: 'redact' }, 'secret'), ' b'], 'a ||secret|| b'],
    [[el('span', { class: 'other', style: 'color:red' }, 'kept')], 'kept'],
    [[el('font', null, 'kept')], 'kept'],
    // Bold then italic on one word, as the editing engine nests them.
    [[el('b', null, el('i', null, 'word'))], '**_word_**'],
  ];
  for (const [children, expected] of cases) assert.equal(markdown(...children), expected);
});

test('caret holders, blank runs and the ends are cleaned; empty marks write nothing', () => {
  assert.equal(markdown(`${ZW}  hi${ZW}`, el('br'), el('br'), el('br'), el('br'), 'there  '), 'hi\n\nthere');
  assert.equal(markdown('a', el('b', null, ZW), el('code', null, ''), el('span', { class: 'redact' }, ZW), 'b'), 'ab');
  assert.equal(markdown(el('ul', null, el('li', null, ZW))), '-');
});

test('blocks stay on lines of their own beside text', () => {
  assert.equal(markdown('before', el('blockquote', null, 'quoted'), 'after'), 'before\n> quoted\nafter');
  assert.equal(markdown('see', el('pre', null, 'x\n'), el('br'), 'then'), 'see\n```\nx\n```\nthen');
  assert.equal(markdown('list:', el('ul', null, el('li', null, 'a')), 'end'), 'list:\n- a\nend');
  assert.equal(markdown('first', el('div', null, 'second')), 'first\nsecond');
});

// --- The emoji pack ----------------------------------------------------------------

const MANIFEST = {
  name: 'OpenMoji',
  version: '15.0',
  format: 'codepoint',
  categories: {
    smileys: { label: 'Smileys', icon: '1F600', emojis: ['1F600', '1F60D', '1F970'] },
    symbols: { label: 'Symbols', icon: '2764', emojis: ['2764', '1F494', '"><img src=x>', 'abc', '1F3F3-FE0F-200D-1F308'] },
    broken: { label: 'Broken' },
  },
};
const NAMES = {
  smileys: { '1F600': 'grinning face', '1F60D': 'smiling face with heart-eyes', '1F970': 'smiling face with hearts' },
  symbols: { 2764: 'red heart', '1F494': 'broken heart' },
};

test('the manifest keeps its order and only pack file names', () => {
  const categories = readManifest(MANIFEST);
  assert.deepEqual(categories.map((c) => [c.key, c.label, c.icon]), [['smileys', 'Smileys', '1F600'], ['symbols', 'Symbols', '2764']]);
  assert.deepEqual(categories[1].emojis, ['2764', '1F494', '1F3F3-FE0F-200D-1F308']);
  for (const bad of [null, {}, { categories: 'x' }, { categories: {} }]) assert.equal(readManifest(bad), null);
});

test('listed shortcodes in message markup become images; others and tag insides stay', () => {
  const listed = listedCodepoints(readManifest(MANIFEST));
  const img = (cp) => `<img class="emoji" src="assets/emojis/default/${cp}.svg" alt="emoji">`;
  const cases = [
    [':1f600:', img('1F600')],
    ['hi :1F600::2764: there', `hi ${img('1F600')}${img('2764')} there`],
    [':1f3f3-fe0f-200d-1f308:', img('1F3F3-FE0F-200D-1F308')],
    [':1F9FF1:', ':1F9FF1:'],
    [':-:', ':-:'],
    [':ABC:', ':ABC:'],
    ['<strong>:1F600:</strong>', `<strong>${img('1F600')}</strong>`],
    ['<span class="a:1F600:b">x</span>', '<span class="a:1F600:b">x</span>'],
  ];
  for (const [markup, expected] of cases) assert.equal(renderShortcodes(markup, listed), expected);
});

test('readable names come from the category, then any category, then the code point', () => {
  assert.equal(emojiName(NAMES, '2764', 'symbols'), 'red heart');
  assert.equal(emojiName(NAMES, '2764', 'smileys'), 'red heart');
  assert.equal(emojiName(NAMES, '1F3F3-FE0F-200D-1F308', 'symbols'), '1F3F3-FE0F-200D-1F308');
  assert.equal(emojiName(null, '1F600', 'smileys'), '1F600');
});

test('search looks through every category in order by name and code point, up to the limit', () => {
  const categories = readManifest(MANIFEST);
  const found = searchEmojis(categories, NAMES, '  HEART ');
  assert.deepEqual(found.results.map((r) => r.codepoint), ['1F60D', '1F970', '2764', '1F494']);
  assert.equal(found.more, 0);
  assert.deepEqual(searchEmojis(categories, NAMES, 'fe0f').results.map((r) => r.name), ['1F3F3-FE0F-200D-1F308']);
  assert.deepEqual(searchEmojis(categories, NAMES, 'no such thing'), { results: [], more: 0 });
  for (const blank of ['', '   ', null]) assert.equal(searchEmojis(categories, NAMES, blank), null);

  // A pack with more matches than the limit: the first ones, and a count.
  const many = readManifest({
    categories: {
      a: { label: 'A', emojis: Array.from({ length: 80 }, (_, i) => `1F${String(i).padStart(3, '0')}`) },
      b: { label: 'B', emojis: Array.from({ length: 80 }, (_, i) => `2F${String(i).padStart(3, '0')}`) },
    },
  });
  const capped = searchEmojis(many, null, 'f');
  assert.equal(capped.results.length, 100);
  assert.equal(capped.more, 60);
  assert.equal(capped.results[79].codepoint, '1F079');
  assert.equal(capped.results[80].codepoint, '2F000');
});

// --- Pending media -------------------------------------------------------------------

test('only images and videos are taken; the size refusal names the size', () => {
  assert.deepEqual(
    ['image/png', 'IMAGE/GIF', 'video/mp4', 'text/plain', 'application/pdf', '', undefined].map((type) => mediaTypeOf({ type })),
    ['image', 'image', 'video', null, null, null, null]);
  assert.equal(MAX_MEDIA_BYTES, 50 * 1024 * 1024);
  assert.equal(tooLargeMessage(MAX_MEDIA_BYTES + 1), 'File too large. Maximum size is 50MB.\n\nSelected: 50.00MB');
  assert.equal(tooLargeMessage(123456789), 'File too large. Maximum size is 50MB.\n\nSelected: 117.74MB');
});
