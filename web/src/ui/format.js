// How direct messages read on screen, without a DOM: the text format
// (markdown subset, inline media, emoji shortcodes), media vetting, sizes,
// clock times, grouping, duplicates and safe download names. The view in
// dms.js builds its elements from what these functions return.

import { sanitizeText } from '../helpers.js';

// --- Markup-safe text ---------------------------------------------------------

const TEXT_ESCAPES = { '&': '&amp;', '<': '&lt;', '>': '&gt;' };

// Element content only: & < > become character references.
export function escapeText(text) {
  return String(text ?? '').replace(/[&<>]/g, (c) => TEXT_ESCAPES[c]);
}

// --- Media sources -------------------------------------------------------------

export const IMAGE_TYPES = ['image/png', 'image/jpeg', 'image/gif', 'image/webp'];
export const VIDEO_TYPES = ['video/mp4', 'video/webm'];

const BASE64 = /^[A-Za-z0-9+/]*={0,2}$/;
const DATA_URL = /^data:([a-z0-9.+-]+\/[a-z0-9.+-]+);base64,/i;

// "image", "video" or null: whether a data URL may be used as a media source.
// Only base64 data URLs of the listed types pass; scripts, documents, SVG
// and anything that would load from the network are refused.
export function mediaKindOf(url) {
  if (typeof url !== 'string') return null;
  const m = DATA_URL.exec(url);
  if (!m) return null;
  const type = m[1].toLowerCase();
  const kind = IMAGE_TYPES.includes(type) ? 'image' : VIDEO_TYPES.includes(type) ? 'video' : null;
  if (!kind || !BASE64.test(url.slice(m[0].length))) return null;
  return kind;
}

export function isImageDataUrl(url) {
  return mediaKindOf(url) === 'image';
}

// The data URL of an attachment, or null when its type or data may not be
// shown inline (it is then offered as a download).
export function attachmentMediaUrl(attachment) {
  if (!attachment || typeof attachment.data !== 'string') return null;
  const type = String(attachment.mime_type ?? '').trim().toLowerCase();
  if (!IMAGE_TYPES.includes(type) && !VIDEO_TYPES.includes(type)) return null;
  if (!BASE64.test(attachment.data)) return null;
  return `data:${type};base64,${attachment.data}`;
}

// The MIME type at the start of a data URL, "image/jpeg" when it names none,
// null without an image.
export function dataUrlMime(url) {
  if (!url) return null;
  const m = /^data:([^;,]*)[;,]/i.exec(String(url));
  return m && m[1] ? m[1] : 'image/jpeg';
}

// --- Inline media ("stickers") -----------------------------------------------

const STICKER = /\[sticker:(image|gif|video)(:spoiler)?\]\(([^)]*)\)/g;

function stickerFits(kind, url) {
  const mediaKind = mediaKindOf(url);
  return kind === 'video' ? mediaKind === 'video' : mediaKind === 'image';
}

// Splits a message text into its stickers and the text around them, or
// returns null when it holds no sticker that may be shown. A sticker whose
// source is refused stays part of the text. The texts are trimmed and empty
// ones dropped.
export function parseStickers(text) {
  const source = String(text ?? '');
  const stickers = [];
  const texts = [];
  let plain = '';
  let last = 0;
  for (const m of source.matchAll(STICKER)) {
    const [whole, kind, spoiler, url] = m;
    if (!stickerFits(kind, url)) continue;
    plain += source.slice(last, m.index);
    const piece = plain.trim();
    if (piece) texts.push(piece);
    plain = '';
    last = m.index + whole.length;
    stickers.push({ kind, spoiler: Boolean(spoiler), url });
  }
  if (stickers.length === 0) return null;
  const tail = (plain + source.slice(last)).trim();
  if (tail) texts.push(tail);
  return { texts, stickers };
}

// The grid's class for a number of stickers.
export function gridClass(count) {
  if (count <= 1) return 'grid-1';
  if (count <= 4) return `grid-${count}`;
  return 'grid-many';
}

// --- Message text to markup ---------------------------------------------------

const BLOCK_TAG = /^<(pre|blockquote|ul|ol)[\s>]/;

function defaultEmojiRenderer(markup) {
  const render = globalThis.renderEmojisInText;
  return typeof render === 'function' ? render(markup) : markup;
}

// Whether every element opened in `html` is closed in it, in order. The
// text is escaped, so every "<" in it starts an element made here.
function balanced(html) {
  const open = [];
  for (const [, closing, name] of html.matchAll(/<(\/?)([a-z]+)[^>]*>/g)) {
    if (!closing) open.push(name);
    else if (open.pop() !== name) return false;
  }
  return open.length === 0;
}

// The message text format as markup. Every character of the text is escaped
// before any element is made, so nothing in a message can add markup of its
// own. Code is set aside first, so that nothing inside it is formatted.
export function formatMessageText(text, renderEmojis = defaultEmojiRenderer) {
  // NUL marks the set-aside pieces below; a message cannot carry its own.
  let out = escapeText(sanitizeText(text).replace(/\0/g, ''));
  const kept = [];
  const keep = (html) => `\0${kept.push(html) - 1}\0`;

  out = out.replace(/```\n?([\s\S]*?)\n?```/g, (_, code) => keep(`<pre><code>${code}</code></pre>`));
  out = out.replace(/`([^`\n]+)`/g, (_, code) => keep(`<code>${code}</code>`));

  // A pair of markers wraps its text only when the elements made by the
  // marks before it lie wholly inside or wholly outside: "**a _b** c_"
  // gives bold, not two crossing elements.
  const wrap = (open, close) => (match, inner) => (balanced(inner) ? `${open}${inner}${close}` : match);
  out = out.replace(/\*\*([^*]+)\*\*/g, wrap('<strong>', '</strong>'));
  out = out.replace(/__([^_]+)__/g, wrap('<u>', '</u>'));
  out = out.replace(/(^|[^\p{L}\p{N}])_([^_]+)_(?![\p{L}\p{N}])/gu,
    (match, before, inner) => (balanced(inner) ? `${before}<em>${inner}</em>` : match));
  out = out.replace(/~~([^~]+)~~/g, wrap('<s>', '</s>'));
  out = out.replace(/\|\|([^|]+)\|\|/g, wrap('<span class="redact">', '</span>'));

  const numbered = /^\d+\./.test(String(text ?? ''));
  const pieces = [];
  const lines = out.split('\n');
  for (let i = 0; i < lines.length;) {
    const quote = /^&gt; ?(.*)$/.exec(lines[i]);
    if (quote) {
      const quoted = [];
      for (let m; i < lines.length && (m = /^&gt; ?(.*)$/.exec(lines[i])); i++) quoted.push(m[1]);
      pieces.push(`<blockquote>${quoted.join('\n')}</blockquote>`);
      continue;
    }
    if (listItem(lines[i]) !== null) {
      const items = [];
      for (let item; i < lines.length && (item = listItem(lines[i])) !== null; i++) items.push(`<li>${item}</li>`);
      const tag = numbered ? 'ol' : 'ul';
      pieces.push(`<${tag}>${items.join('')}</${tag}>`);
      continue;
    }
    pieces.push(lines[i]);
    i++;
  }

  // Blocks break the line themselves: no line break next to one.
  const isBlock = (piece) => BLOCK_TAG.test(piece) || /^\0\d+\0$/.test(piece) && BLOCK_TAG.test(kept[piece.slice(1, -1)]);
  let joined = '';
  pieces.forEach((piece, index) => {
    if (index > 0 && !isBlock(piece) && !isBlock(pieces[index - 1])) joined += '\n';
    joined += piece;
  });
  joined = joined.replace(/\n/g, '<br>');

  joined = renderEmojis(joined);
  return joined.replace(/\0(\d+)\0/g, (_, index) => kept[Number(index)]);
}

function listItem(line) {
  const m = /^(?:- |\d+\.\s)(.*)$/.exec(line);
  return m ? m[1] : null;
}

// Plain text with every case-insensitive occurrence of the query marked;
// nothing else is formatted.
export function highlightText(text, query) {
  const plain = sanitizeText(text);
  if (!query) return escapeText(plain);
  const pattern = new RegExp(String(query).replace(/[.*+?^${}()|[\]\\]/g, '\\$&'), 'gi');
  let out = '';
  let last = 0;
  for (const m of plain.matchAll(pattern)) {
    if (m[0].length === 0) break;
    out += escapeText(plain.slice(last, m.index));
    out += `<mark class="search-highlight">${escapeText(m[0])}</mark>`;
    last = m.index + m[0].length;
  }
  return out + escapeText(plain.slice(last));
}

// --- Sizes, times and grouping ------------------------------------------------

export function formatSize(bytes) {
  const n = Number(bytes);
  if (!Number.isFinite(n) || n < 0) return '0 B';
  if (n < 1024) return `${Math.floor(n)} B`;
  if (n < 1048576) return `${(n / 1024).toFixed(1)} KB`;
  return `${(n / 1048576).toFixed(1)} MB`;
}

// Local "HH:MM" of a Unix-millisecond time; "--:--" when it is no time.
export function formatClock(timestampMs) {
  const d = new Date(Number(timestampMs));
  if (timestampMs === null || timestampMs === undefined || Number.isNaN(d.getTime())) return '--:--';
  return `${String(d.getHours()).padStart(2, '0')}:${String(d.getMinutes()).padStart(2, '0')}`;
}

// Minutes since midnight of an "HH:MM" text, or NaN.
export function clockMinutes(time) {
  const m = /^(\d{2}):(\d{2})$/.exec(String(time ?? ''));
  return m ? Number(m[1]) * 60 + Number(m[2]) : NaN;
}

// Whether two "HH:MM" times lie within 2 minutes of each other. The date is
// not compared, so 23:59 and 00:00 are far apart and two 10:00 on different
// days are close.
export function withinTwoMinutes(a, b) {
  return Math.abs(clockMinutes(a) - clockMinutes(b)) <= 2;
}

// Whether a message continues the group of the message before it.
export function joinsGroup(previous, message) {
  if (!previous || !message || message.attachment) return false;
  return previous.author === message.author && withinTwoMinutes(previous.time, message.time);
}

// --- Conversations ------------------------------------------------------------

function secondOf(timestampMs) {
  return Math.floor(Number(timestampMs) / 1000);
}

// A message is already held when one has its content id, or the same text
// in the same whole second.
// The same text in the same second is one message arriving twice (a text
// the peer's queue sent again under a new id); files are told apart too,
// so two files sent within a second with no text are both kept.
export function isDuplicate(messages, message) {
  const id = message.content_id;
  const second = secondOf(message.timestamp_ms);
  const file = attachmentKey(message);
  return messages.some((m) =>
    (id && m.content_id === id) ||
    (m.content === message.content && attachmentKey(m) === file &&
      secondOf(m.timestamp_ms) === second && Number.isFinite(second)));
}

function attachmentKey(message) {
  const a = message.attachment;
  return a ? `${a.filename}|${a.mime_type}|${a.size}` : '';
}

export function sortByTime(messages) {
  return messages.sort((a, b) => (Number(a.timestamp_ms) || 0) - (Number(b.timestamp_ms) || 0));
}

// A stored message (store or back-end memory) as a conversation message.
export function fromStored(stored, friendUsername) {
  const message = {
    time: formatClock(stored.timestamp_ms),
    author: stored.is_outgoing ? '@you' : `@${friendUsername}`,
    content: typeof stored.content === 'string' ? stored.content : '',
    content_id: stored.content_id,
    timestamp_ms: stored.timestamp_ms,
  };
  if (stored.attachment && typeof stored.attachment === 'object') message.attachment = stored.attachment;
  return message;
}

// Index of the first message with the content id, or else with the time
// (compared as text, as the delete buttons keep it); -1 when none. Empty
// values match nothing.
export function findMessageIndex(messages, contentId, timestamp) {
  const id = contentId === null || contentId === undefined ? '' : String(contentId);
  const time = timestamp === null || timestamp === undefined ? '' : String(timestamp);
  return messages.findIndex((m) =>
    (id !== '' && String(m.content_id ?? '') === id) ||
    (time !== '' && String(m.timestamp_ms ?? '') === time));
}

export function makeTempId(nowMs, random = Math.random) {
  return `temp_${nowMs}_${random().toString(36).slice(2, 10)}`;
}

// Whether a content id is one the back end knows (64 hex characters).
export function isRealContentId(id) {
  return typeof id === 'string' && /^[0-9a-f]{64}$/i.test(id);
}

// A file whose name starts with this is shown hidden until clicked. Other
// programs simply see a file of that name.
export const SPOILER_PREFIX = 'SPOILER_';

// The first 40 characters of the last message's text; for a file without
// text its name (a spoiler's stays hidden); else the invitation.
export function previewOf(messages) {
  const last = messages && messages.length ? messages[messages.length - 1] : null;
  let text = last ? last.content : '';
  if (!text && last && last.attachment) {
    const name = String(last.attachment.filename ?? '');
    text = name.startsWith(SPOILER_PREFIX) ? 'Spoiler' : name;
  }
  if (!text) return 'Start a conversation';
  return Array.from(sanitizeText(text)).slice(0, 40).join('');
}

const STATUS_DOTS = { online: 'online', away: 'away', dnd: 'dnd' };
export const KNOWN_STATUSES = ['online', 'away', 'dnd', 'invisible', 'offline'];

// The status a friend shows in the list and the class of its dot.
export function shownStatus(friend) {
  const status = friend && friend.connected ? (friend.status || 'online') : 'offline';
  return { status, dot: STATUS_DOTS[status] || 'offline' };
}

// A friend record merged with a newer one: the newer wins, except that the
// profile fields and the live state it lacks keep their old values.
export function mergeFriend(old, fresh) {
  const merged = { ...old, ...fresh };
  for (const key of ['avatar', 'banner', 'bio', 'status', 'connected']) {
    if ((fresh[key] === undefined || fresh[key] === null) && old && old[key] !== undefined) merged[key] = old[key];
  }
  return merged;
}

// A colour a friend record may paint with: "#" and six hex digits.
export function safeColor(color) {
  return typeof color === 'string' && /^#[0-9a-f]{6}$/i.test(color) ? color : null;
}

export function initialOf(name) {
  const first = Array.from(sanitizeText(name))[0];
  return first ? first.toUpperCase() : '?';
}

// --- Downloads ----------------------------------------------------------------

const UNSAFE_NAME_CHARS = /[/\\\u0000-\u001f\u007f-\u009f\u200e\u200f\u202a-\u202e\u2066-\u2069]/g;

// A file name safe to offer for saving: no path separators, control or
// direction-changing characters, no leading dots, at most 255 UTF-8 bytes;
// "file" when nothing is left.
export function safeDownloadName(name) {
  let out = String(name ?? '').replace(UNSAFE_NAME_CHARS, '').trim().replace(/^[.\s]+/, '');
  const encoder = new TextEncoder();
  if (encoder.encode(out).length > 255) {
    const kept = [];
    let bytes = 0;
    for (const ch of out) {
      const size = encoder.encode(ch).length;
      if (bytes + size > 255) break;
      kept.push(ch);
      bytes += size;
    }
    out = kept.join('').trim();
  }
  return out || 'file';
}
