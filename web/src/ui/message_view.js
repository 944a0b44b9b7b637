// How messages look in the panel: groups, bubbles with their meta line and
// delete button, stickers, attachments and delivery marks. Only DOM work; the
// conversations and what happens on a click live in dms.js.

import { sanitizeText } from '../helpers.js';
import {
  formatMessageText, formatSize, gridClass, highlightText, isImageDataUrl, joinsGroup, parseStickers, safeDownloadName,
} from './format.js';
import { attachmentView } from './attachments.js';

// The bubble drawn for a message, and the message of a bubble.
export const bubbleOf = new WeakMap();
const messageOf = new WeakMap();

const TRASH_ICON = '<svg viewBox="0 0 24 24" width="14" height="14" aria-hidden="true"><path d="M4 7h16M9 7V4h6v3M6 7l1 13h10l1-13" stroke="currentColor" stroke-width="2" fill="none" stroke-linejoin="round" stroke-linecap="round"/></svg>';
const DOWNLOAD_ICON = '<svg viewBox="0 0 24 24" width="16" height="16" aria-hidden="true"><path d="M12 4v11M7 10l5 5 5-5M5 20h14" stroke="currentColor" stroke-width="2" fill="none" stroke-linecap="round" stroke-linejoin="round"/></svg>';
const MARK_ICONS = {
  sending: '<svg viewBox="0 0 16 16" width="12" height="12" aria-hidden="true"><circle cx="8" cy="8" r="6" stroke="currentColor" stroke-width="1.6" fill="none"/><path d="M8 4.5V8l2.5 1.5" stroke="currentColor" stroke-width="1.6" fill="none" stroke-linecap="round"/></svg>',
  sent: '<svg viewBox="0 0 16 16" width="12" height="12" aria-hidden="true"><path d="M3 8.5l3 3 7-7" stroke="currentColor" stroke-width="1.8" fill="none" stroke-linecap="round" stroke-linejoin="round"/></svg>',
  delivered: '<svg viewBox="0 0 20 16" width="15" height="12" aria-hidden="true"><path d="M1.5 8.5l3 3 7-7M8 11.5l7-7" stroke="currentColor" stroke-width="1.8" fill="none" stroke-linecap="round" stroke-linejoin="round"/></svg>',
  failed: '<svg viewBox="0 0 16 16" width="12" height="12" aria-hidden="true"><circle cx="8" cy="8" r="6" stroke="currentColor" stroke-width="1.6" fill="none"/><path d="M8 4.5v4M8 11v.5" stroke="currentColor" stroke-width="1.8" stroke-linecap="round"/></svg>',
};
const MARK_TITLES = { sending: 'Sending', sent: 'Sent', delivered: 'Delivered', failed: 'Not sent' };

// What the Retry button of a failed message does (dms.js sets it).
let retryHandler = () => {};

export function onRetry(handler) {
  retryHandler = handler;
}

export function el(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

export function renderMessages(panel, conversation, search) {
  if (!panel) return;
  panel.replaceChildren();
  const query = search || '';
  const all = conversation.messages;
  const shown = query ? all.filter((m) => String(m.content ?? '').toLowerCase().includes(query)) : all;
  if (all.length === 0 || shown.length === 0) {
    const empty = el('div', 'panel-empty');
    empty.appendChild(el('p', '', all.length === 0 ? 'No messages yet. Say hello!' : `No messages matching "${query}"`));
    panel.appendChild(empty);
    return;
  }
  const container = el('div', 'messages-container');
  let previous = null;
  let group = null;
  for (const message of shown) {
    if (group && joinsGroup(previous, message)) {
      group.appendChild(makeBubble(message, { grouped: true, query }));
    } else {
      group = makeGroup(message, { query, withDelete: true });
      container.appendChild(group);
    }
    previous = message;
  }
  panel.appendChild(container);
  panel.scrollTop = panel.scrollHeight;
}

export function isOwn(message) {
  return message.author === '@you';
}

function makeMeta(message, withDelete) {
  const own = isOwn(message);
  const meta = el('div', 'message-meta');
  const author = el('span', 'message-author clickable', own ? 'You' : sanitizeText(String(message.author ?? '').slice(1)));
  author.dataset.authorType = own ? 'self' : 'friend';
  meta.appendChild(author);
  meta.appendChild(el('span', 'message-time', message.time));
  if (own && withDelete) meta.appendChild(deleteButton(message));
  return meta;
}

function makeGroup(message, { query = '', withDelete = true } = {}) {
  const group = el('div', `message-group ${isOwn(message) ? 'own' : 'received'}`);
  const bubble = makeBubble(message, { grouped: false, query, withDelete });
  group.appendChild(bubble);
  return group;
}

function deleteButton(message) {
  const button = el('button', 'message-delete-btn');
  button.type = 'button';
  button.title = 'Delete message';
  button.innerHTML = TRASH_ICON;
  setDeleteData(button, message);
  return button;
}

function setDeleteData(button, message) {
  button.dataset.contentId = message.content_id ? String(message.content_id) : '';
  button.dataset.timestamp = message.timestamp_ms !== undefined && message.timestamp_ms !== null ? String(message.timestamp_ms) : '';
}

function makeBubble(message, { grouped, query = '', withDelete = true }) {
  const bubble = el('div', grouped ? 'message-bubble grouped' : 'message-bubble');
  if (!grouped) bubble.appendChild(makeMeta(message, withDelete));
  else if (isOwn(message) && withDelete) bubble.appendChild(deleteButton(message));
  if (message.content) bubble.appendChild(messageContent(message.content, query));
  if (message.attachment) bubble.appendChild(attachmentElement(message.attachment, Boolean(message.content)));
  bubbleOf.set(message, bubble);
  messageOf.set(bubble, message);
  if (message.state) drawState(message, bubble);
  return bubble;
}

function formattedPart(text, query) {
  const part = el('div', 'message-text');
  part.innerHTML = query ? highlightText(text, query) : formatMessageText(text);
  return part;
}

function messageContent(text, query) {
  const media = parseStickers(text);
  if (!media) {
    const content = formattedPart(text, query);
    content.className = 'message-content';
    return content;
  }
  const content = el('div', 'message-content');
  if (media.texts.length === 0 && media.stickers.length === 1) {
    content.appendChild(stickerElement(media.stickers[0], true));
    return content;
  }
  const box = el('div', 'media-message');
  for (const piece of media.texts) box.appendChild(formattedPart(piece, query));
  const grid = el('div', `media-grid ${gridClass(media.stickers.length)}`);
  for (const sticker of media.stickers) grid.appendChild(stickerElement(sticker, false));
  box.appendChild(grid);
  content.appendChild(box);
  return content;
}

function stickerElement(sticker, single) {
  const wrap = el('div', single ? 'sticker media-single' : 'sticker');
  let media;
  if (sticker.kind === 'video') {
    media = el('video');
    media.muted = true;
    media.defaultMuted = true;
    media.loop = true;
    media.playsInline = true;
    media.setAttribute('muted', '');
    media.setAttribute('playsinline', '');
    media.preload = 'metadata';
    if (!sticker.spoiler) media.autoplay = true;
  } else {
    media = el('img');
    media.loading = 'lazy';
    media.decoding = 'async';
    media.alt = sticker.kind === 'gif' ? 'GIF' : 'Image';
  }
  media.src = sticker.url;
  wrap.appendChild(media);

  let hidden = sticker.spoiler;
  if (hidden) {
    wrap.classList.add('spoiler-media');
    const overlay = el('div', 'spoiler-overlay');
    overlay.appendChild(el('span', 'spoiler-label', 'SPOILER'));
    overlay.appendChild(el('span', 'spoiler-hint', 'Click to reveal'));
    wrap.appendChild(overlay);
  }
  wrap.addEventListener('click', () => {
    if (hidden) {
      hidden = false;
      wrap.querySelector('.spoiler-overlay')?.remove();
      wrap.classList.add('revealed');
      if (media.tagName === 'VIDEO') media.play().catch(() => {});
      return;
    }
    if (media.tagName === 'VIDEO') {
      if (media.paused) media.play().catch(() => {});
      else media.pause();
    } else {
      openImageWindow(sticker.url);
    }
  });
  return wrap;
}

// Shows an image in a window of its own: a blank page holding one <img>, so
// nothing but an image type is ever opened.
function openImageWindow(url) {
  if (!isImageDataUrl(url)) return;
  const win = window.open('', '_blank');
  if (!win) return;
  try {
    win.opener = null;
    const doc = win.document;
    doc.title = 'Image';
    doc.body.style.cssText = 'margin:0;min-height:100vh;display:flex;align-items:center;justify-content:center;background:#0a0a0f';
    const img = doc.createElement('img');
    img.style.cssText = 'max-width:100%;max-height:100vh;object-fit:contain';
    img.alt = '';
    img.src = url;
    doc.body.replaceChildren(img);
  } catch (err) {
    console.warn('[DM] Could not show the image:', err);
  }
}

// Images and videos are drawn as stickers are, hidden when their name marks
// them a spoiler, with the name and size beneath; other files are offered
// for saving.
function attachmentElement(attachment, afterText) {
  const view = attachmentView(attachment);
  const name = sanitizeText(view.name);
  const size = formatSize(attachment.size);
  if (view.kind) {
    const wrap = el('div', 'attachment attachment-media');
    const media = stickerElement({ kind: view.kind, spoiler: view.spoiler, url: view.url }, !afterText);
    if (afterText) {
      const grid = el('div', `media-grid ${gridClass(1)}`);
      grid.appendChild(media);
      wrap.appendChild(grid);
    } else {
      wrap.appendChild(media);
    }
    const caption = el('div', 'attachment-info', `${name} (${size})`);
    caption.title = name;
    wrap.appendChild(caption);
    return wrap;
  }
  const wrap = el('div', 'attachment');
  const link = el('a', 'attachment-file');
  link.href = '#';
  link.setAttribute('download', safeDownloadName(name));
  link.innerHTML = DOWNLOAD_ICON;
  link.appendChild(el('span', 'attachment-name', name));
  link.appendChild(el('span', 'attachment-size', `(${size})`));
  link.addEventListener('click', (e) => {
    e.preventDefault();
    e.stopPropagation();
    downloadAttachment(attachment);
  });
  wrap.appendChild(link);
  return wrap;
}

// Saves an attachment from a blob of its decoded bytes, typed as opaque
// data so that nothing opens or runs it.
function downloadAttachment(attachment) {
  try {
    const binary = atob(String(attachment.data ?? ''));
    const bytes = new Uint8Array(binary.length);
    for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
    const url = URL.createObjectURL(new Blob([bytes], { type: 'application/octet-stream' }));
    const link = document.createElement('a');
    link.href = url;
    link.download = safeDownloadName(attachment.filename);
    document.body.appendChild(link);
    link.click();
    link.remove();
    setTimeout(() => URL.revokeObjectURL(url), 10000);
  } catch (err) {
    console.error('[DM] Failed to save the attachment:', err);
  }
}

// Removes a bubble, its group when it was the last, and gives the next
// bubble of the group the meta line the removed one carried.
export function removeBubble(bubble) {
  const group = bubble.parentElement;
  const wasFirst = group && group.firstElementChild === bubble;
  bubble.remove();
  if (!group) return;
  const next = group.querySelector('.message-bubble');
  if (!next) {
    group.remove();
    return;
  }
  if (wasFirst && next.classList.contains('grouped')) {
    const message = messageOf.get(next);
    next.classList.remove('grouped');
    next.querySelector(':scope > .message-delete-btn')?.remove();
    if (message) next.insertBefore(makeMeta(message, true), next.firstChild);
  }
}

// The messages container of the panel, made when the panel shows a state.
function messagesContainer(panel) {
  let container = panel.querySelector(':scope > .messages-container');
  if (!container) {
    container = el('div', 'messages-container');
    panel.replaceChildren(container);
  }
  return container;
}

// Draws a message at the end of the shown conversation without redrawing it.
export function appendMessage(panel, message, previous, { newGroup = false, withDelete = true } = {}) {
  const container = messagesContainer(panel);
  const last = container.lastElementChild;
  const side = isOwn(message) ? 'own' : 'received';
  if (!newGroup && last && last.classList.contains(side) && joinsGroup(previous, message)) {
    last.appendChild(makeBubble(message, { grouped: true, withDelete }));
  } else {
    container.appendChild(makeGroup(message, { withDelete }));
  }
  panel.scrollTop = panel.scrollHeight;
}

export function drawState(message, bubble) {
  const state = message.state;
  bubble.dataset.state = state;
  let mark = bubble.querySelector(':scope > .delivery-mark');
  if (!mark) {
    mark = el('span', 'delivery-mark');
    bubble.appendChild(mark);
  }
  mark.innerHTML = MARK_ICONS[state] || '';
  mark.title = MARK_TITLES[state] || '';
  bubble.classList.toggle('failed', state === 'failed');
  const retry = bubble.querySelector(':scope > .retry-btn');
  if (state === 'failed' && !retry) {
    const button = el('button', 'retry-btn', 'Retry');
    button.type = 'button';
    button.addEventListener('click', (e) => {
      e.stopPropagation();
      retryHandler(message);
    });
    bubble.insertBefore(button, mark);
  } else if (state !== 'failed' && retry) {
    retry.remove();
  }
}

export function refreshDeleteData(message) {
  const bubble = bubbleOf.get(message);
  const button = bubble?.querySelector(':scope > .message-delete-btn, :scope > .message-meta .message-delete-btn');
  if (button) setDeleteData(button, message);
}
