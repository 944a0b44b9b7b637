// How a direct message reads: the text format, inline media, attachments'
// sizes, grouping, duplicates and download names. Pure functions, no DOM.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import {
  attachmentMediaUrl, dataUrlMime, findMessageIndex, formatClock, formatMessageText,
  formatSize, fromStored, gridClass, highlightText, isDuplicate, joinsGroup, makeTempId, mediaKindOf,
  mergeFriend, parseStickers, previewOf, safeDownloadName, shownStatus, withinTwoMinutes,
} from '../src/ui/format.js';
import {
  attachmentView, base64Bytes, MAX_FILE_BYTES, outgoingFile, outgoingFileName, planOutgoing,
} from '../src/ui/attachments.js';

const PNG = 'data:image/png;base64,iVBORw0KGgo=';
const GIF = 'data:image/gif;base64,R0lGODlhAQABAAAAACw=';
const MP4 = 'data:video/mp4;base64,AAAAGGZ0eXBtcDQy';
const noEmoji = (markup) => markup;

test('message text formats in order: code, inline marks, quotes, lists, line breaks', () => {
  const cases = [
    ['**bold**', '<strong>bold</strong>'],
    ['**_both_**', '<strong><em>both</em></strong>'],
    ['__under__ and _it_', '<u>under</u> and <em>it</em>'],
    ['snake_case_name', 'snake_case_name'],
    ['x_1_ and (_ok_)', 'x_1_ and (<em>ok</em>)'],
    ['~~gone~~', '<s>gone</s>'],
    ['a ||secret|| b', 'a <span class="redact">secret</span> b'],
    ['**no*star**', '**no*star**'],
    // Marks never cross: one that would close inside another's element stays text.
    ['_**x**_', '<em><strong>x</strong></em>'],
    ['**a _b** c_', '<strong>a _b</strong> c_'],
    ['||**s**|| ~~x **y~~ z**', '<span class="redact"><strong>s</strong></span> ~~x <strong>y~~ z</strong>'],
    ['```\n<b>x</b>\n**y**\n```', '<pre><code>&lt;b&gt;x&lt;/b&gt;\n**y**</code></pre>'],
    ['```js\nline1\nline2```', '<pre><code>js\nline1\nline2</code></pre>'],
    ['before\n```\ncode\n```\nafter', 'before<pre><code>code</code></pre>after'],
    ['run `rm -rf <dir>` now', 'run <code>rm -rf &lt;dir&gt;</code> now'],
    ['`**kept**` **bold**', '<code>**kept**</code> <strong>bold</strong>'],
    ['> one\n> two\nafter', '<blockquote>one<br>two</blockquote>after'],
    ['>tight', '<blockquote>tight</blockquote>'],
    ['> a\nmiddle\n> b', '<blockquote>a</blockquote>middle<blockquote>b</blockquote>'],
    ['- a\n- b', '<ul><li>a</li><li>b</li></ul>'],
    ['1. a\n2. b', '<ol><li>a</li><li>b</li></ol>'],
    ['Steps:\n1. a\n2. b', 'Steps:<ul><li>a</li><li>b</li></ul>'],
    ['1. a\ntext\n- b', '<ol><li>a</li></ol>text<ol><li>b</li></ol>'],
    ['1.5 is not a list', '1.5 is not a list'],
    ['line\nnext', 'line<br>next'],
    ['a & b < c > d', 'a &amp; b &lt; c &gt; d'],
    ['flag \u{1F1EE}\u{1F1F1} gone', 'flag  gone'],
  ];
  for (const [text, want] of cases) {
    assert.equal(formatMessageText(text, noEmoji), want, JSON.stringify(text));
  }
});

test('emoji shortcodes go through the composer renderer, never into code', () => {
  const render = (markup) => markup.replace(/:([0-9A-F-]+):/g, '<img class="emoji" alt="emoji">');
  assert.equal(formatMessageText('hi :1F600:', render), 'hi <img class="emoji" alt="emoji">');
  assert.equal(formatMessageText('`:1F600:`', render), '<code>:1F600:</code>');
  // Without a renderer on the page the shortcode stays as typed.
  assert.equal(formatMessageText('hi :1F600:'), 'hi :1F600:');
});

// Every element in formatted output is one the formatter makes; a message
// never adds elements or attributes of its own.
const ALLOWED_TAGS = /^<\/?(strong|em|u|s|code|pre|blockquote|ul|ol|li|br)>$|^<span class="redact">$|^<\/span>$/;

test('hostile text stays text', () => {
  const hostile = [
    '<script>alert(1)</script>',
    '<img src=x onerror=alert(1)>',
    '**<img src=x onerror=alert(1)>**',
    '||"><svg onload=alert(1)>||',
    '```</code></pre><script>x</script>```',
    '`</code><iframe>`',
    '> <a href="javascript:alert(1)">x</a>',
    '- <b onclick=x>y</b>',
    '\u0000 0\u0000 \u00000\u0000 placeholder forgery',
    '__<style>*{}</style>__ ~~<object>~~ _<embed>_',
  ];
  for (const text of hostile) {
    const out = formatMessageText(text, noEmoji);
    for (const tag of out.match(/<[^>]*>/g) ?? []) {
      assert.match(tag, ALLOWED_TAGS, `${JSON.stringify(text)} gave ${out}`);
    }
    assert.ok(!out.includes('\u0000'), `${JSON.stringify(text)} kept a NUL`);
  }
});

test('search shows plain text with every match marked, whatever its case', () => {
  const cases = [
    ['Hello **hello**', 'hello', '<mark class="search-highlight">Hello</mark> **<mark class="search-highlight">hello</mark>**'],
    ['<b>a.b</b> axb', 'a.b', '&lt;b&gt;<mark class="search-highlight">a.b</mark>&lt;/b&gt; axb'],
    ['nothing', 'zzz', 'nothing'],
    ['x', '', 'x'],
  ];
  for (const [text, query, want] of cases) assert.equal(highlightText(text, query), want);
});

test('stickers: a bare one alone, otherwise text parts then one grid', () => {
  const one = parseStickers(`[sticker:image](${PNG})`);
  assert.deepEqual(one, { texts: [], stickers: [{ kind: 'image', spoiler: false, url: PNG }] });

  const afterText = parseStickers(`look at this\n[sticker:gif:spoiler](${GIF})`);
  assert.deepEqual(afterText.texts, ['look at this']);
  assert.deepEqual(afterText.stickers, [{ kind: 'gif', spoiler: true, url: GIF }]);
  assert.equal(gridClass(afterText.stickers.length), 'grid-1');

  const between = parseStickers(`a [sticker:image](${PNG}) b\n[sticker:video](${MP4})  c `);
  assert.deepEqual(between.texts, ['a', 'b', 'c']);
  assert.deepEqual(between.stickers.map((s) => s.kind), ['image', 'video']);

  assert.deepEqual([1, 2, 3, 4, 5, 12].map(gridClass), ['grid-1', 'grid-2', 'grid-3', 'grid-4', 'grid-many', 'grid-many']);
});

test('malformed stickers and refused sources stay text', () => {
  const texts = [
    'plain words',
    `[sticker:audio](${PNG})`,
    `[sticker:image] (${PNG})`,
    `[sticker:image](${PNG}`,
    '[sticker:image](data:image/svg+xml;base64,PHN2Zz4=)',
    '[sticker:image](data:text/html;base64,PGI+)',
    '[sticker:image](javascript:alert(1))',
    '[sticker:image](https://example.com/a.png)',
    '[sticker:image](data:image/png,notbase64)',
    '[sticker:image](data:image/png;base64,ab"cd)',
    `[sticker:video](${PNG})`,
    `[sticker:image](${MP4})`,
  ];
  for (const text of texts) assert.equal(parseStickers(text), null, text);

  const mixed = parseStickers(`[sticker:image](data:image/svg+xml;base64,PHN2Zz4=) [sticker:image](${PNG})`);
  assert.deepEqual(mixed.texts, ['[sticker:image](data:image/svg+xml;base64,PHN2Zz4=)']);
  assert.equal(mixed.stickers.length, 1);
});

test('only base64 data URLs of known image and video types are media', () => {
  const cases = [
    [PNG, 'image'], ['data:image/jpeg;base64,/9j/', 'image'], ['data:image/webp;base64,UklG', 'image'],
    [GIF, 'image'], ['DATA:IMAGE/PNG;BASE64,AAAA', 'image'], [MP4, 'video'], ['data:video/webm;base64,GkXf', 'video'],
    ['data:image/svg+xml;base64,PHN2Zz4=', null], ['data:image/png;charset=utf-8;base64,AAAA', null],
    ['data:video/quicktime;base64,AAAA', null], ['data:text/html;base64,PGI+', null], ['blob:null/1', null],
    ['https://x/y.png', null], ['data:image/png;base64,AA AA', null], [null, null], [42, null],
  ];
  for (const [url, want] of cases) assert.equal(mediaKindOf(url), want, String(url));

  const attachments = [
    [{ mime_type: 'image/png', data: 'AAAA' }, 'data:image/png;base64,AAAA'],
    [{ mime_type: ' Video/MP4 ', data: 'AAAA' }, 'data:video/mp4;base64,AAAA'],
    [{ mime_type: 'image/svg+xml', data: 'AAAA' }, null],
    [{ mime_type: 'application/pdf', data: 'AAAA' }, null],
    [{ mime_type: 'image/png', data: 'AA"><script>' }, null],
    [{ mime_type: 'image/png' }, null],
    [null, null],
  ];
  for (const [attachment, want] of attachments) assert.equal(attachmentMediaUrl(attachment), want, JSON.stringify(attachment));
});

const b64 = (bytes) => Buffer.alloc(bytes).toString('base64');

test('text and pending media become one file message each, the text with the first', () => {
  const image = { type: 'image', data: PNG, spoiler: false, name: 'cat.png' };
  const video = { type: 'video', data: MP4, spoiler: true, name: 'clip.mp4' };
  const sent = (plan) => plan.messages.map((m) => [m.content, m.file && m.file.filename, m.file && m.file.mimeType]);
  const cases = [
    ['just text', 'hi', [], [['hi', null, null]]],
    ['nothing', '  \n', [], []],
    ['no list at all', 'hi', null, [['hi', null, null]]],
    ['text rides with the first file', 'look', [image, video],
      [['look', 'cat.png', 'image/png'], ['', 'SPOILER_clip.mp4', 'video/mp4']]],
    ['media without text', '', [video, image], [['', 'SPOILER_clip.mp4', 'video/mp4'], ['', 'cat.png', 'image/png']]],
    ['blank text is no text', ' \n ', [image], [['', 'cat.png', 'image/png']]],
    ['a refused first item passes the text on', 'look',
      [{ ...image, data: 'data:text/html;base64,PGI+' }, video], [['look', 'SPOILER_clip.mp4', 'video/mp4']]],
    ['all refused: the text goes alone', 'look', [{ ...image, data: 'https://x/y.png' }], [['look', null, null]]],
  ];
  for (const [what, text, media, want] of cases) assert.deepEqual(sent(planOutgoing(text, media)), want, what);

  // The file carries the data URL's base64 and its decoded size.
  const [first] = planOutgoing('', [{ type: 'image', data: `data:image/png;base64,${b64(10)}`, name: 'a.png' }]).messages;
  assert.deepEqual(first.file, { filename: 'a.png', mimeType: 'image/png', fileDataBase64: b64(10), size: 10 });
  // The text is never touched: no media in it.
  assert.equal(planOutgoing('a [x](y)', [image]).messages[0].content, 'a [x](y)');
});

test('only image and video data URLs of at most MAX_FILE_BYTES go', () => {
  const item = (data) => ({ type: 'image', data, spoiler: false, name: 'f' });
  const cases = [
    ['png', PNG, { mimeType: 'image/png' }],
    ['upper case', 'DATA:IMAGE/PNG;BASE64,AAAA', { mimeType: 'image/png', size: 3 }],
    ['recorder parameters dropped', 'data:video/webm;codecs=vp8,opus;base64,AAA=', { mimeType: 'video/webm', size: 2 }],
    ['any image type', 'data:image/bmp;base64,AA==', { mimeType: 'image/bmp', size: 1 }],
    ['empty file', 'data:video/mp4;base64,', { mimeType: 'video/mp4', size: 0 }],
    ['at the limit', `data:image/png;base64,${b64(MAX_FILE_BYTES)}`, { size: MAX_FILE_BYTES }],
    ['one byte over', `data:image/png;base64,${b64(MAX_FILE_BYTES + 1)}`, { refused: 'size' }],
    ['text', 'data:text/plain;base64,AAAA', { refused: 'type' }],
    ['no type', 'data:;base64,AAAA', { refused: 'type' }],
    ['not base64-coded', 'data:image/png,rawbytes', { refused: 'type' }],
    ['network address', 'https://example.com/a.png', { refused: 'type' }],
    ['blob address', 'blob:null/1', { refused: 'type' }],
    ['script', 'javascript:alert(1)', { refused: 'type' }],
    ['type with markup', 'data:image/png"><b>;base64,AAAA', { refused: 'type' }],
    ['unpadded', 'data:image/png;base64,AAA', { refused: 'data' }],
    ['bad characters', 'data:image/png;base64,AA"A', { refused: 'data' }],
    ['missing data', undefined, { refused: 'type' }],
  ];
  for (const [what, data, want] of cases) {
    const got = outgoingFile(item(data));
    for (const [key, value] of Object.entries(want)) assert.equal(got[key], value, `${what}: ${key}`);
  }
  assert.deepEqual(planOutgoing('', [null, item('data:text/plain;base64,AAAA')]).refused,
    [{ name: '', reason: 'type' }, { name: 'f', reason: 'type' }]);
  assert.deepEqual([0, 1, 2, 3, 4].map((n) => base64Bytes(b64(n))), [0, 1, 2, 3, 4]);
});

test('a spoiler travels as the file name\'s prefix, and is read back from it', () => {
  const names = [
    ['cat.png', false, 'cat.png'],
    ['cat.png', true, 'SPOILER_cat.png'],
    ['SPOILER_cat.png', true, 'SPOILER_cat.png'],
    ['', false, 'image.png'],
    [undefined, true, 'SPOILER_image.png'],
    ['../../etc/passwd', false, 'etcpasswd'],
    ['.hidden', true, 'SPOILER_hidden'],
  ];
  for (const [name, spoiler, want] of names) assert.equal(outgoingFileName(name, 'image/png', spoiler), want, `${name} ${spoiler}`);
  assert.equal(outgoingFileName('', 'video/webm', false), 'video.webm');
  const long = outgoingFileName('x'.repeat(300), 'image/png', true);
  assert.ok(long.startsWith('SPOILER_') && long.length === 255);

  const views = [
    [{ filename: 'SPOILER_cat.png', mime_type: 'image/png', data: 'AAAA' },
      { kind: 'image', url: 'data:image/png;base64,AAAA', spoiler: true, name: 'cat.png' }],
    [{ filename: 'cat.png', mime_type: 'image/png', data: 'AAAA' },
      { kind: 'image', url: 'data:image/png;base64,AAAA', spoiler: false, name: 'cat.png' }],
    [{ filename: 'SPOILER_clip.webm', mime_type: 'video/webm', data: 'AAAA' },
      { kind: 'video', url: 'data:video/webm;base64,AAAA', spoiler: true, name: 'clip.webm' }],
    // The mark is the exact prefix.
    [{ filename: 'spoiler_cat.png', mime_type: 'image/png', data: 'AAAA' },
      { kind: 'image', url: 'data:image/png;base64,AAAA', spoiler: false, name: 'spoiler_cat.png' }],
    // Anything not drawn inline is a download under its whole name.
    [{ filename: 'SPOILER_notes.txt', mime_type: 'text/plain', data: 'AAAA' },
      { kind: null, url: null, spoiler: false, name: 'SPOILER_notes.txt' }],
    [{ filename: 'SPOILER_x.svg', mime_type: 'image/svg+xml', data: 'AAAA' },
      { kind: null, url: null, spoiler: false, name: 'SPOILER_x.svg' }],
    [{ filename: 'SPOILER_x.png', mime_type: 'image/png', data: 'AA"><b>' },
      { kind: null, url: null, spoiler: false, name: 'SPOILER_x.png' }],
    [null, { kind: null, url: null, spoiler: false, name: '' }],
  ];
  for (const [attachment, want] of views) assert.deepEqual(attachmentView(attachment), want, JSON.stringify(attachment));

  // What goes out comes back as it was meant.
  const [sent] = planOutgoing('', [{ type: 'video', data: MP4, spoiler: true, name: 'clip.mp4' }]).messages;
  const back = attachmentView({ filename: sent.file.filename, mime_type: sent.file.mimeType, data: sent.file.fileDataBase64 });
  assert.deepEqual([back.kind, back.spoiler, back.name, back.url], ['video', true, 'clip.mp4', MP4]);
});

test('sizes read in B, KB and MB', () => {
  const cases = [
    [0, '0 B'], [1023, '1023 B'], [1024, '1.0 KB'], [1536, '1.5 KB'], [1048575, '1024.0 KB'],
    [1048576, '1.0 MB'], [52428800, '50.0 MB'], [-1, '0 B'], ['x', '0 B'],
  ];
  for (const [bytes, want] of cases) assert.equal(formatSize(bytes), want, String(bytes));
});

test('clock times are the local HH:MM', () => {
  assert.equal(formatClock(new Date(2024, 0, 1, 9, 5).getTime()), '09:05');
  assert.equal(formatClock(new Date(2024, 0, 1, 23, 59).getTime()), '23:59');
  assert.equal(formatClock(undefined), '--:--');
  assert.equal(formatClock('soon'), '--:--');
});

test('a message joins the group of the one before within 2 minutes of the clock', () => {
  const msg = (author, time, extra = {}) => ({ author, time, ...extra });
  const cases = [
    [msg('@a', '10:00'), msg('@a', '10:02'), true, 'exactly 2 minutes'],
    [msg('@a', '10:00'), msg('@a', '10:03'), false, 'over 2 minutes'],
    [msg('@a', '09:59'), msg('@a', '10:01'), true, 'across the hour'],
    [msg('@a', '23:59'), msg('@a', '00:00'), false, 'midnight'],
    [msg('@a', '10:00'), msg('@b', '10:00'), false, 'another author'],
    [msg('@a', '10:00'), msg('@a', '10:00', { attachment: {} }), false, 'an attachment starts a group'],
    [msg('@a', '--:--'), msg('@a', '10:00'), false, 'no time'],
    [null, msg('@a', '10:00'), false, 'first message'],
  ];
  for (const [previous, message, want, why] of cases) assert.equal(joinsGroup(previous, message), want, why);
  // Two 10:00 on different days share a group: only the clock counts.
  const monday = formatClock(new Date(2024, 0, 1, 10, 0).getTime());
  const tuesday = formatClock(new Date(2024, 0, 2, 10, 0).getTime());
  assert.ok(withinTwoMinutes(monday, tuesday));
});

test('a message is a duplicate by content id or by text within the same second', () => {
  const held = [
    { content_id: 'aa', content: 'hello', timestamp_ms: 5000 },
    { content_id: 'bb', content: 'later', timestamp_ms: 9999 },
    { content_id: 'dd', content: '', timestamp_ms: 7000, attachment: { filename: 'a.png', mime_type: 'image/png', size: 3 } },
  ];
  const cases = [
    [{ content_id: 'aa', content: 'other', timestamp_ms: 1 }, true, 'same id'],
    [{ content_id: 'cc', content: 'hello', timestamp_ms: 5999 }, true, 'same text, same second'],
    [{ content_id: 'cc', content: 'hello', timestamp_ms: 6000 }, false, 'same text, next second'],
    [{ content_id: 'cc', content: 'later', timestamp_ms: 9000 }, true, 'same text, second rounded down'],
    [{ content_id: 'cc', content: 'Hello', timestamp_ms: 5000 }, false, 'text differs in case'],
    [{ content_id: undefined, content: 'new', timestamp_ms: 5000 }, false, 'no id, new text'],
    [{ content_id: 'ee', content: '', timestamp_ms: 7100, attachment: { filename: 'b.txt', mime_type: 'text/plain', size: 9 } },
      false, 'another file in the same second'],
    [{ content_id: 'ee', content: '', timestamp_ms: 7100, attachment: { filename: 'a.png', mime_type: 'image/png', size: 3 } },
      true, 'the same file again in the same second'],
    [{ content_id: 'ee', content: '', timestamp_ms: 7100 }, false, 'an empty text is not the file'],
  ];
  for (const [message, want, why] of cases) assert.equal(isDuplicate(held, message), want, why);
});

test('delete finds the first message by id, else by time as text', () => {
  const messages = [
    { content_id: 'temp_1', timestamp_ms: 100 },
    { content_id: 'c'.repeat(64), timestamp_ms: 200 },
    { content_id: undefined, timestamp_ms: 300 },
  ];
  const cases = [
    ['c'.repeat(64), '', 1], ['temp_1', '999', 0], ['', '300', 2], ['nope', '200', 1], ['', '', -1], [null, null, -1],
  ];
  for (const [id, time, want] of cases) assert.equal(findMessageIndex(messages, id, time), want, `${id} ${time}`);
});

test('download names lose paths, controls and leading dots, and fit 255 bytes', () => {
  const cases = [
    ['report.pdf', 'report.pdf'],
    ['../../etc/passwd', 'etcpasswd'],
    ['..\\..\\boot.ini', 'boot.ini'],
    ['.bashrc', 'bashrc'],
    ['a\u0000b\nc\u007f.txt', 'abc.txt'],
    ['evil\u202Etxt.exe', 'eviltxt.exe'],
    ['...', 'file'],
    ['', 'file'],
    [null, 'file'],
    ['  spaced.txt  ', 'spaced.txt'],
  ];
  for (const [name, want] of cases) assert.equal(safeDownloadName(name), want, JSON.stringify(name));
  const long = safeDownloadName(`${'é'.repeat(200)}.txt`);
  assert.ok(new TextEncoder().encode(long).length <= 255);
  assert.equal(long, 'é'.repeat(127));
});

test('temporary ids, stored messages, previews, statuses and profile merges', () => {
  assert.match(makeTempId(1700000000000), /^temp_1700000000000_[0-9a-z]{1,8}$/);
  assert.equal(makeTempId(5, () => 0.5), 'temp_5_i');

  const stored = { content_id: 'ab', content: 'hi', timestamp_ms: 0, is_outgoing: false, attachment: { filename: 'a' } };
  assert.deepEqual(fromStored(stored, 'ann'), {
    time: formatClock(0), author: '@ann', content: 'hi', content_id: 'ab', timestamp_ms: 0, attachment: { filename: 'a' },
  });
  assert.equal(fromStored({ ...stored, is_outgoing: true }, 'ann').author, '@you');

  assert.equal(previewOf([]), 'Start a conversation');
  assert.equal(previewOf([{ content: 'x' }, { content: '😀'.repeat(50) }]), '😀'.repeat(40));
  const file = (filename, content = '') => ({ content, attachment: { filename, mime_type: 'image/png', size: 1, data: 'AA==' } });
  const previews = [
    [[file('cat.png')], 'cat.png'],
    [[file('SPOILER_ending.png')], 'Spoiler'],
    [[file('cat.png', 'look')], 'look'],
    [[file('')], 'Start a conversation'],
  ];
  for (const [messages, want] of previews) assert.equal(previewOf(messages), want);

  const statuses = [
    [{ connected: false, status: 'dnd' }, { status: 'offline', dot: 'offline' }],
    [{ connected: true }, { status: 'online', dot: 'online' }],
    [{ connected: true, status: 'away' }, { status: 'away', dot: 'away' }],
    [{ connected: true, status: 'invisible' }, { status: 'invisible', dot: 'offline' }],
    [{ connected: true, status: 'bogus status' }, { status: 'bogus status', dot: 'offline' }],
  ];
  for (const [friend, want] of statuses) assert.deepEqual(shownStatus(friend), want);

  const merged = mergeFriend(
    { username: 'ann', avatar: PNG, bio: 'old', status: 'away', connected: true, color: '#111111' },
    { username: 'ann', avatar: null, color: '#222222', peer_id: 'P' },
  );
  assert.deepEqual(merged, {
    username: 'ann', avatar: PNG, bio: 'old', status: 'away', connected: true, color: '#222222', peer_id: 'P',
  });

  const mimes = [[PNG, 'image/png'], ['data:;base64,AAAA', 'image/jpeg'], [null, null], ['', null]];
  for (const [url, want] of mimes) assert.equal(dataUrlMime(url), want);
});
