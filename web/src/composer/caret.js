// Where the caret and the selection are in the composer field, and moving
// them. Shared by the keys, the toolbar, the clipboard and the picker.

import { CARET_HOLDER } from './markdown.js';

// Inline code and spoilers: the caret can be taken out of both by a key.
export const INLINE_SELECTOR = 'code, span.redact';

// Characters a reader sees: no caret holders, no white space.
export function visibleText(text) {
  return String(text ?? '').replaceAll(CARET_HOLDER, '').replace(/\s+/g, '');
}

export function hasVisibleText(node) {
  return visibleText(node.textContent) !== '';
}

// The selection's first range when it lies inside the field, else null.
export function fieldRange(field) {
  const selection = document.getSelection();
  if (!selection || selection.rangeCount === 0) return null;
  const range = selection.getRangeAt(0);
  return field.contains(range.commonAncestorContainer) ? range : null;
}

// The nearest element matching `selector` from `node` up to the field,
// never the field itself.
export function closestIn(field, node, selector) {
  const start = node && node.nodeType === Node.TEXT_NODE ? node.parentElement : node;
  const found = start instanceof Element ? start.closest(selector) : null;
  return found && found !== field && field.contains(found) ? found : null;
}

export function select(range) {
  const selection = document.getSelection();
  selection.removeAllRanges();
  selection.addRange(range);
}

export function placeCaret(node, offset) {
  const range = document.createRange();
  range.setStart(node, offset);
  range.collapse(true);
  select(range);
}

export function placeCaretAtEnd(node) {
  const range = document.createRange();
  range.selectNodeContents(node);
  range.collapse(false);
  select(range);
}

export function placeCaretAfter(node) {
  const range = document.createRange();
  range.setStartAfter(node);
  range.collapse(true);
  select(range);
}

// Removes an element; a caret inside it stays where the element was.
export function removeElement(element) {
  const range = document.createRange();
  range.setStartBefore(element);
  range.collapse(true);
  const selection = document.getSelection();
  const caretInside = selection && selection.rangeCount > 0 && element.contains(selection.anchorNode);
  element.remove();
  if (caretInside) select(range);
}

// Whether the caret sits at the end of an element's text (caret holders and
// white space after it do not count).
export function caretAtEnd(element, range) {
  if (!range.collapsed) return false;
  const after = document.createRange();
  after.selectNodeContents(element);
  after.setStart(range.endContainer, range.endOffset);
  return visibleText(after.toString()) === '';
}

// Tells the field its content changed, so that its clean-up runs.
export function notifyInput(field) {
  field.dispatchEvent(new Event('input', { bubbles: true }));
}
