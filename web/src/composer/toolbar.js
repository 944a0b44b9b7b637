// The formatting toolbar. What it inserts goes through the editing engine's
// commands, so that undo takes it back; taking an element apart, where the
// engine would keep the element, is done on the tree. The field keeps the
// focus while a button is pressed.

import { escapeHtml } from '../helpers.js';
import { CARET_HOLDER, rawMarkdown } from './markdown.js';
import { closestIn, fieldRange, notifyInput, placeCaretAtEnd, select } from './caret.js';

// Buttons that mirror the engine's own inline styles.
const ENGINE_COMMANDS = { bold: 'bold', italic: 'italic', underline: 'underline', strike: 'strikeThrough' };

let toolbarElement = null;

function stateButtons() {
  return toolbarElement ? [...toolbarElement.querySelectorAll('button[data-format]')]
    .filter((button) => Object.hasOwn(ENGINE_COMMANDS, button.dataset.format)) : [];
}

export function refreshToolbarStates(field) {
  const inField = Boolean(fieldRange(field));
  for (const button of stateButtons()) {
    let on = false;
    if (inField) {
      try {
        on = document.queryCommandState(ENGINE_COMMANDS[button.dataset.format]);
      } catch {
        on = false;
      }
    }
    button.classList.toggle('active', on);
  }
}

export function clearToolbarStates() {
  for (const button of stateButtons()) button.classList.remove('active');
}

// --- Pieces shared by the formats ---------------------------------------------

// The selected text as the reader sees it, lines and all.
function selectedText() {
  return String(document.getSelection()?.toString() ?? '').replaceAll(CARET_HOLDER, '');
}

function linesAsHtml(text) {
  return escapeHtml(text).replace(/\r?\n/g, '<br>');
}

// Inserts markup at the selection and returns the elements matching
// `selector` that it added.
function insertHtml(field, html, selector) {
  const before = new Set(field.querySelectorAll(selector));
  document.execCommand('insertHTML', false, html);
  return [...field.querySelectorAll(selector)].filter((node) => !before.has(node));
}

const BLOCK_NAMES = new Set(['PRE', 'BLOCKQUOTE', 'UL', 'OL', 'DIV', 'P']);

function endsLine(node) {
  return !node || node.nodeName === 'BR' || BLOCK_NAMES.has(node.nodeName);
}

// Puts `text` (line breaks kept) in place of a range's content and selects
// it. A block that gives way to its text keeps its lines apart from the
// text beside it. This is done on the tree itself: the engine, asked to
// replace a whole element, keeps the element and puts the text inside it.
function replaceRangeWithText(range, text, asBlock) {
  const before = range.startContainer.childNodes?.[range.startOffset - 1] ?? null;
  range.deleteContents();
  const nodes = [];
  text.split('\n').forEach((line, i) => {
    if (i > 0) nodes.push(document.createElement('br'));
    if (line) nodes.push(document.createTextNode(line));
  });
  const content = [...nodes];
  if (asBlock && nodes.length) {
    const after = range.startContainer.childNodes?.[range.startOffset] ?? null;
    if (!endsLine(before)) nodes.unshift(document.createElement('br'));
    if (!endsLine(after)) nodes.push(document.createElement('br'));
  }
  const fragment = document.createDocumentFragment();
  fragment.append(...nodes);
  range.insertNode(fragment);
  if (content.length === 0) {
    range.collapse(true);
    select(range);
    return;
  }
  const chosen = document.createRange();
  chosen.setStartBefore(content[0]);
  chosen.setEndAfter(content[content.length - 1]);
  select(chosen);
}

// An element gives way to its text without caret holders, selected.
function unwrap(element) {
  const text = element.innerText.replaceAll(CARET_HOLDER, '').replace(/\n+$/, '');
  const range = document.createRange();
  range.selectNode(element);
  replaceRangeWithText(range, text, BLOCK_NAMES.has(element.nodeName));
}

function intersecting(field, range, selector) {
  return [...field.querySelectorAll(selector)].some((node) => range.intersectsNode(node));
}

// --- The formats ----------------------------------------------------------------

// Inline code and spoilers: both need selected text.
function toggleInline(field, range, selector, wrapOpen, wrapClose, unwrapFirst) {
  if (!selectedText().trim()) return;
  const inside = closestIn(field, range.commonAncestorContainer, selector);
  if (inside) {
    unwrap(inside);
    return;
  }
  if (intersecting(field, range, selector)) {
    replaceRangeWithText(range, selectedText(), false);
    return;
  }
  if (unwrapFirst) {
    const enclosing = closestIn(field, range.commonAncestorContainer, unwrapFirst);
    if (enclosing) unwrap(enclosing);
  }
  document.execCommand('insertHTML', false, `${wrapOpen}${escapeHtml(selectedText())}${wrapClose}`);
}

function caretInto(element) {
  if (element) placeCaretAtEnd(element);
}

// Preformatted blocks and quotes: toggled; another block around the
// selection gives way to its text first.
function toggleBlock(field, range, tag, makeHtml) {
  const own = closestIn(field, range.commonAncestorContainer, tag);
  if (own) {
    unwrap(own);
    return;
  }
  const other = closestIn(field, range.commonAncestorContainer, 'pre, blockquote, ul, ol');
  if (other) unwrap(other);
  const [added] = insertHtml(field, makeHtml(selectedText(), atLineStart(field)), tag);
  caretInto(added);
}

// Whether the selection starts a line of the field.
function atLineStart(field) {
  const range = fieldRange(field);
  if (!range) return true;
  const before = document.createRange();
  before.selectNodeContents(field);
  before.setEnd(range.startContainer, range.startOffset);
  const holder = document.createElement('div');
  holder.appendChild(before.cloneContents());
  const text = rawMarkdown(holder).replaceAll(CARET_HOLDER, '');
  return text === '' || text.endsWith('\n');
}

// The list around the caret: looked for from the selection's anchor, then
// its focus, then the range's common ancestor.
function listAround(field, range) {
  const selection = document.getSelection();
  for (const node of [selection.anchorNode, selection.focusNode, range.commonAncestorContainer]) {
    const list = node && closestIn(field, node, 'ul, ol');
    if (list) return list;
  }
  return null;
}

function itemsOf(list) {
  return [...list.children].filter((child) => child.nodeName === 'LI');
}

function toggleList(field, range, tag) {
  const list = listAround(field, range);
  if (list && list.nodeName === tag.toUpperCase()) {
    const lines = itemsOf(list).map((item) => item.innerText.replaceAll(CARET_HOLDER, '').replace(/\n+$/, ''));
    const whole = document.createRange();
    whole.selectNode(list);
    replaceRangeWithText(whole, lines.join('\n'), true);
    return;
  }
  if (list) {
    // The engine, asked to put a list in place of a list, pours the new
    // items into the old one; the items move to a new list here instead.
    const converted = document.createElement(tag);
    converted.append(...list.childNodes);
    list.replaceWith(converted);
    caretInto(converted.lastElementChild ?? converted);
    return;
  }
  const text = selectedText().replace(/\n$/, '');
  const lines = text ? text.split('\n') : [''];
  const html = `<${tag}>${lines.map((line) => `<li>${escapeHtml(line) || CARET_HOLDER}</li>`).join('')}</${tag}>`;
  const [added] = insertHtml(field, html, tag);
  caretInto(added?.lastElementChild ?? added);
}

const FORMATS = {
  code: (field, range) => toggleInline(field, range, 'code', '<code>', '</code>', 'pre, blockquote, span.redact'),
  redact: (field, range) => toggleInline(field, range, 'span.redact', '<span class="redact">', '</span>', null),
  // The engine would fold a preformatted block that starts mid-line into
  // the line, as styled text: a line break before it keeps it a block.
  codeblock: (field, range) => toggleBlock(field, range, 'pre',
    (text, lineStart) => `${lineStart ? '' : '<br>'}<pre>${escapeHtml(text) || CARET_HOLDER}</pre><br>`),
  quote: (field, range) => toggleBlock(field, range, 'blockquote',
    (text) => `<blockquote>${linesAsHtml(text) || CARET_HOLDER}</blockquote>`),
  bullet: (field, range) => toggleList(field, range, 'ul'),
  number: (field, range) => toggleList(field, range, 'ol'),
};

export function applyFormat(field, format) {
  const inField = Boolean(fieldRange(field));
  field.focus();
  if (!inField) placeCaretAtEnd(field);
  const range = fieldRange(field);
  if (!range) return;
  if (Object.hasOwn(ENGINE_COMMANDS, format)) {
    document.execCommand(ENGINE_COMMANDS[format]);
  } else if (Object.hasOwn(FORMATS, format)) {
    FORMATS[format](field, range);
  }
  field.focus();
  refreshToolbarStates(field);
  notifyInput(field);
}

export function bindToolbar(field, toolbar) {
  toolbarElement = toolbar;
  // Pressing a button leaves the focus, and the selection, in the field.
  toolbar.addEventListener('mousedown', (e) => e.preventDefault());
  toolbar.addEventListener('click', (e) => {
    const button = e.target instanceof Element ? e.target.closest('button[data-format]') : null;
    if (button && toolbar.contains(button)) applyFormat(field, button.dataset.format);
  });
}
