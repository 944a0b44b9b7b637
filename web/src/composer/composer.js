// The message composer: a rich-text field whose formatting shows as it is
// typed, its keys and clean-up, the formatting toolbar, the clipboard, the
// emoji picker and the tray of pending media. Enter hands the field's
// message text and the pending media to the direct-message view.

import * as dms from '../ui/dms.js';
import { CARET_HOLDER, contentToMarkdown, htmlToMarkdown } from './markdown.js';
import {
  INLINE_SELECTOR, caretAtEnd, closestIn, fieldRange, hasVisibleText, notifyInput, placeCaret, placeCaretAfter,
  placeCaretAtEnd, removeElement, select, visibleText,
} from './caret.js';
import { bindToolbar, clearToolbarStates, refreshToolbarStates } from './toolbar.js';
import { bindClipboard } from './clipboard.js';
import { bindEmojiPicker, renderEmojisInText } from './emoji.js';
import { addPendingMedia, addPendingMediaFiles, bindMediaTray, clearPendingMedia, getPendingMedia } from './media.js';

export { htmlToMarkdown, renderEmojisInText, getPendingMedia, clearPendingMedia, addPendingMedia, addPendingMediaFiles };

const MAX_FIELD_HEIGHT = 200;
const TOOLBAR_BLUR_DELAY_MS = 150;
// Blocks that hold a caret holder while they wait for text: an empty field
// is only one without them.
const STRUCTURES = 'pre, blockquote, ul, ol';

let field = null;
let toolbar = null;
// The last place of the caret in the field, for inserting while the focus
// is elsewhere (the picker's search box).
let lastRange = null;

const $ = (id) => document.getElementById(id);

// --- Clean-up after every input -------------------------------------------

function isLoneBreak(node) {
  if (node.nodeName === 'BR') return true;
  return node.nodeName === 'DIV' && node.childNodes.length === 1 && node.firstChild.nodeName === 'BR';
}

function isBlank(node) {
  return !hasVisibleText(node) && !node.querySelector(STRUCTURES);
}

function cleanUp() {
  if (field.childNodes.length === 1 && isLoneBreak(field.firstChild)) {
    field.replaceChildren();
  } else {
    for (const element of field.querySelectorAll(INLINE_SELECTOR)) {
      if (!hasVisibleText(element)) removeElement(element);
    }
    if (isBlank(field)) field.replaceChildren();
  }
  resize();
}

function resize() {
  field.style.height = 'auto';
  field.style.height = `${Math.min(field.scrollHeight, MAX_FIELD_HEIGHT)}px`;
}

// --- The toolbar's visibility ---------------------------------------------

function updateToolbarVisibility() {
  if (!toolbar) return;
  const show = document.activeElement === field || hasVisibleText(field);
  toolbar.style.display = show ? 'flex' : 'none';
}

// --- Keys -----------------------------------------------------------------

function send() {
  const text = htmlToMarkdown(field.innerHTML);
  const media = getPendingMedia() ?? [];
  clearToolbarStates();
  try {
    dms.sendMessage?.(text, media);
  } catch (err) {
    console.error('[Composer] Failed to send message:', err);
  }
}

// A new empty item after the caret's item, with the caret in it.
function newListItem(item) {
  placeCaretAtEnd(item);
  const next = document.createElement('li');
  next.textContent = CARET_HOLDER;
  item.after(next);
  placeCaret(next.firstChild, 1);
}

// Inline code or a spoiler holding the caret, outside preformatted blocks.
function inlineAround(range) {
  const element = closestIn(field, range.startContainer, INLINE_SELECTOR);
  if (!element || closestIn(field, element, 'pre')) return null;
  return element;
}

// Space inside inline code or a spoiler continues after it, past a space.
function leaveWithSpace(element) {
  const next = element.nextSibling;
  if (next && next.nodeType === Node.TEXT_NODE) {
    next.insertData(0, ' ');
    placeCaret(next, 1);
    return;
  }
  const space = document.createTextNode(' ');
  element.after(space);
  placeCaret(space, 1);
}

// Right arrow at the end of inline code or a spoiler steps out of it. The
// text after it starts with a caret holder for the caret to stand behind:
// at the very start of that text, the engine would type into the element.
function stepOut(element) {
  let next = element.nextSibling;
  if (!next || next.nodeType !== Node.TEXT_NODE) {
    next = document.createTextNode('');
    element.after(next);
  }
  if (!next.data.startsWith(CARET_HOLDER)) next.insertData(0, CARET_HOLDER);
  placeCaret(next, 1);
}

// The outermost quote or list around a node.
function outerStructure(node) {
  let found = null;
  for (let at = closestIn(field, node, 'blockquote, ul, ol'); at; at = closestIn(field, at.parentNode, 'blockquote, ul, ol')) {
    found = at;
  }
  return found;
}

// Whether nothing but the caret's own line follows it inside a block.
function onLastLine(block, range) {
  const rest = document.createRange();
  rest.selectNodeContents(block);
  rest.setStart(range.endContainer, range.endOffset);
  const holder = document.createElement('div');
  holder.appendChild(rest.cloneContents());
  return !contentToMarkdown(holder).includes('\n');
}

function moveBelow(block) {
  const next = block.nextSibling;
  if (!next) {
    const lineBreak = document.createElement('br');
    block.after(lineBreak);
    const range = document.createRange();
    range.setStartBefore(lineBreak);
    range.collapse(true);
    select(range);
    return;
  }
  if (next.nodeType === Node.TEXT_NODE) placeCaret(next, 0);
  else placeCaretAfter(block);
}

// Whether a selection covers all the visible text of an element.
function covers(range, element) {
  const selected = visibleText(range.toString());
  return selected !== '' && selected === visibleText(element.textContent);
}

// Each handler returns true when it handled the key.
const KEY_HANDLERS = {
  Enter(e, range) {
    if (e.shiftKey) {
      const item = range && closestIn(field, range.startContainer, 'li');
      if (item) newListItem(item);
      else document.execCommand('insertLineBreak');
      return true;
    }
    send();
    return true;
  },
  ' '(e, range) {
    const element = range && inlineAround(range);
    if (!element) return false;
    if (!range.collapsed) document.execCommand('delete');
    leaveWithSpace(element);
    return true;
  },
  ArrowRight(e, range) {
    if (e.shiftKey || !range) return false;
    const element = inlineAround(range);
    if (!element || !caretAtEnd(element, range)) return false;
    stepOut(element);
    return true;
  },
  ArrowDown(e, range) {
    if (e.shiftKey || !range || !range.collapsed) return false;
    const block = outerStructure(range.startContainer);
    if (!block || !onLastLine(block, range)) return false;
    moveBelow(block);
    return true;
  },
  Backspace(e, range) {
    if (!range) return false;
    if (!range.collapsed) return KEY_HANDLERS.Delete(e, range);
    const inline = closestIn(field, range.startContainer, INLINE_SELECTOR);
    if (inline && visibleText(inline.textContent).length <= 1) {
      removeElement(inline);
      return true;
    }
    const block = closestIn(field, range.startContainer, 'blockquote, ul, ol');
    if (block && !hasVisibleText(block)) {
      removeElement(block);
      return true;
    }
    return false;
  },
  Delete(e, range) {
    if (!range || range.collapsed) return false;
    if (hasVisibleText(field) && covers(range, field)) {
      field.replaceChildren();
      return true;
    }
    const inline = closestIn(field, range.commonAncestorContainer, INLINE_SELECTOR);
    if (inline && covers(range, inline)) {
      removeElement(inline);
      return true;
    }
    return false;
  },
};

const SHORTCUTS = { b: 'bold', i: 'italic', u: 'underline' };

function onKeyDown(e) {
  if (e.isComposing || e.keyCode === 229) return;
  const range = fieldRange(field);
  if ((e.ctrlKey || e.metaKey) && !e.altKey && !e.shiftKey) {
    const command = SHORTCUTS[e.key.toLowerCase()];
    if (!command) return;
    e.preventDefault();
    document.execCommand(command);
    refreshToolbarStates(field);
    notifyInput(field);
    return;
  }
  if (e.altKey || e.ctrlKey || e.metaKey) return;
  const handler = Object.hasOwn(KEY_HANDLERS, e.key) ? KEY_HANDLERS[e.key] : null;
  if (!handler || !handler(e, range)) return;
  e.preventDefault();
  notifyInput(field);
}

// --- Setting up -------------------------------------------------------------

function rememberCaret() {
  const range = fieldRange(field);
  if (range) lastRange = range.cloneRange();
}

// The focus back in the field with the caret where it last was (its end
// when it never was there).
function restoreCaret() {
  const inField = Boolean(fieldRange(field));
  field.focus();
  if (inField) return;
  if (lastRange && field.contains(lastRange.startContainer) && field.contains(lastRange.endContainer)) {
    select(lastRange);
  } else {
    placeCaretAtEnd(field);
  }
}

// A chosen emoji goes in as its shortcode, as text.
function insertShortcode(shortcode) {
  restoreCaret();
  document.execCommand('insertText', false, shortcode);
}

function publish() {
  Object.assign(window, {
    htmlToMarkdown, renderEmojisInText, getPendingMedia, clearPendingMedia, addPendingMedia, addPendingMediaFiles,
  });
}

export function setupMessageInput() {
  publish();
  field = $('messageInput');
  toolbar = $('formatToolbar');
  if (!field) return;

  field.addEventListener('keydown', onKeyDown);
  field.addEventListener('input', () => {
    cleanUp();
    updateToolbarVisibility();
  });
  field.addEventListener('focus', updateToolbarVisibility);
  field.addEventListener('blur', () => {
    if (isBlank(field)) field.replaceChildren();
    setTimeout(updateToolbarVisibility, TOOLBAR_BLUR_DELAY_MS);
  });
  field.addEventListener('keyup', () => refreshToolbarStates(field));
  field.addEventListener('mouseup', () => refreshToolbarStates(field));
  document.addEventListener('selectionchange', rememberCaret);

  if (toolbar) bindToolbar(field, toolbar);
  bindClipboard(field, { addMediaFiles: addPendingMediaFiles });
  bindMediaTray({ field, panel: $('mainPanel') });
  bindEmojiPicker({ onChoose: insertShortcode });
  resize();
}
