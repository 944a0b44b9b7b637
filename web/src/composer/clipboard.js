// Copy, cut, paste and dropped text for the composer field. What leaves
// carries two forms: message text for other programs, and the field's own
// markup in a marked division for the way back in. What comes in is
// hostile: only the elements the field itself makes survive, without
// attributes, and anything else arrives as plain text.

import { isRedact, contentToMarkdown } from './markdown.js';
import { fieldRange } from './caret.js';

const FORMAT_ATTRIBUTE = 'data-tavoku-format';

// What the field makes, by element name.
const KEPT = new Set([
  'B', 'STRONG', 'I', 'EM', 'U', 'S', 'STRIKE', 'DEL', 'CODE', 'PRE', 'BLOCKQUOTE', 'UL', 'OL', 'LI', 'BR', 'DIV', 'P',
]);
// Elements whose content is not text a person wrote: dropped whole.
const DROPPED = new Set([
  'SCRIPT', 'STYLE', 'TEMPLATE', 'NOSCRIPT', 'IFRAME', 'OBJECT', 'EMBED', 'SVG', 'MATH', 'HEAD', 'TITLE', 'META',
  'LINK', 'TEXTAREA', 'SELECT', 'OPTION', 'CANVAS', 'AUDIO', 'VIDEO', 'IMG', 'PICTURE', 'SOURCE', 'FRAME', 'FRAMESET',
]);
// Elements around a selection that give it its look; a copy of text inside
// them is wrapped in fresh copies of them.
const FORMATTING = 'b, strong, i, em, u, s, strike, del, code, pre, blockquote, span.redact';

function isMedia(type) {
  return /^(image|video)\//i.test(String(type ?? ''));
}

// --- Leaving the field ------------------------------------------------------------

function selectionMarkup(field, range) {
  const holder = document.createElement('div');
  holder.appendChild(range.cloneContents());
  let ancestor = range.commonAncestorContainer;
  if (ancestor.nodeType === Node.TEXT_NODE) ancestor = ancestor.parentElement;
  for (let at = ancestor; at && at !== field; at = at.parentElement) {
    if (!at.matches(FORMATTING)) continue;
    const copy = document.createElement(at.nodeName.toLowerCase());
    if (isRedact(at)) copy.className = 'redact';
    copy.append(...holder.childNodes);
    holder.appendChild(copy);
  }
  return holder;
}

function copyOut(field, e) {
  const range = fieldRange(field);
  if (!range || range.collapsed || !e.clipboardData) return false;
  const holder = selectionMarkup(field, range);
  e.preventDefault();
  e.clipboardData.setData('text/plain', contentToMarkdown(holder));
  e.clipboardData.setData('text/html', `<div ${FORMAT_ATTRIBUTE}="true">${holder.innerHTML}</div>`);
  return true;
}

// --- Coming in ----------------------------------------------------------------------

// A clean copy of `source`'s children under `target`: kept elements are made
// anew without attributes (a spoiler keeps its class), unknown ones give
// their children, dropped ones nothing, comments nothing.
function copyClean(source, target) {
  for (const node of source.childNodes) {
    if (node.nodeType === Node.TEXT_NODE) {
      target.appendChild(document.createTextNode(node.nodeValue));
      continue;
    }
    if (node.nodeType !== Node.ELEMENT_NODE) continue;
    const name = node.nodeName.toUpperCase();
    if (DROPPED.has(name)) continue;
    if (KEPT.has(name) || isRedact(node)) {
      const copy = document.createElement(name.toLowerCase());
      if (isRedact(node)) copy.className = 'redact';
      copyClean(node, copy);
      target.appendChild(copy);
    } else {
      copyClean(node, target);
    }
  }
}

// The field's own markup from a clipboard's HTML, cleaned, or null when the
// HTML was not written by the field.
export function ownMarkup(html) {
  if (!html || !html.includes(FORMAT_ATTRIBUTE)) return null;
  const template = document.createElement('template');
  template.innerHTML = html;
  const marked = template.content.querySelector(`div[${FORMAT_ATTRIBUTE}="true"]`);
  if (!marked) return null;
  const clean = document.createElement('div');
  copyClean(marked, clean);
  return clean.innerHTML;
}

function insertPlain(text) {
  if (!text) return;
  document.execCommand('insertText', false, text.replace(/\r\n?/g, '\n'));
}

// Text data (pasted or dropped) into the field at the selection.
function insertTransfer(data) {
  const own = ownMarkup(data.getData('text/html'));
  if (own !== null) {
    if (own) document.execCommand('insertHTML', false, own);
    return;
  }
  insertPlain(data.getData('text/plain'));
}

function mediaFiles(data) {
  const files = [];
  for (const item of data.items ?? []) {
    if (item.kind !== 'file' || !isMedia(item.type)) continue;
    const file = item.getAsFile();
    if (file) files.push(file);
  }
  return files;
}

export function bindClipboard(field, { addMediaFiles }) {
  field.addEventListener('copy', (e) => copyOut(field, e));
  field.addEventListener('cut', (e) => {
    if (copyOut(field, e)) document.execCommand('delete');
  });
  field.addEventListener('paste', (e) => {
    const data = e.clipboardData;
    if (!data) return;
    e.preventDefault();
    const files = mediaFiles(data);
    if (files.length) {
      addMediaFiles(files);
      return;
    }
    insertTransfer(data);
  });
  // Text dragged in from elsewhere would bring its outside look; it comes in
  // as a paste does. Moving text within the field is the engine's own move.
  // Files dropped on the field join the pending media.
  let draggingOwn = false;
  field.addEventListener('dragstart', () => { draggingOwn = true; });
  field.addEventListener('dragend', () => { draggingOwn = false; });
  field.addEventListener('drop', (e) => {
    const data = e.dataTransfer;
    if (!data || draggingOwn) return;
    e.preventDefault();
    e.stopPropagation();
    const files = [...(data.files ?? [])];
    if (files.length) {
      addMediaFiles(files);
      return;
    }
    const at = document.caretRangeFromPoint?.(e.clientX, e.clientY);
    field.focus();
    if (at && field.contains(at.startContainer)) {
      const selection = document.getSelection();
      selection.removeAllRanges();
      selection.addRange(at);
    }
    insertTransfer(data);
  });
}
