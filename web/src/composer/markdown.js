// The composer field's markup as message text. The walk reads only node
// types, names, classes and children, so it runs on the page's DOM and on
// the small node trees of the unit tests alike.

export const CARET_HOLDER = '\u200B';

const TEXT_NODE = 3;
const ELEMENT_NODE = 1;

// Inline marks: the markers written around an element's content.
const MARKS = {
  B: '**', STRONG: '**',
  I: '_', EM: '_',
  U: '__',
  S: '~~', STRIKE: '~~', DEL: '~~',
  CODE: '`',
};

// Elements that sit on lines of their own. Their text is kept apart from
// the text beside them by a line break, as the field shows them.
const BLOCKS = new Set(['PRE', 'BLOCKQUOTE', 'UL', 'OL', 'DIV', 'P']);

export function isRedact(node) {
  const cls = typeof node.getAttribute === 'function' ? node.getAttribute('class') : node.className;
  return node.nodeName === 'SPAN' && String(cls ?? '').split(/\s+/).includes('redact');
}

function hasText(text) {
  return text.replaceAll(CARET_HOLDER, '') !== '';
}

function elementChildren(node) {
  return [...(node.childNodes ?? [])].filter((child) => child.nodeType === ELEMENT_NODE);
}

function childrenToMarkdown(node) {
  const list = node.nodeName === 'UL' || node.nodeName === 'OL';
  let out = '';
  let afterBlock = false;
  for (const child of node.childNodes ?? []) {
    // White space between the items of a list is markup layout, not text.
    if (list && child.nodeType === TEXT_NODE && !String(child.nodeValue ?? '').trim()) continue;
    const text = nodeToMarkdown(child);
    if (text === '') continue;
    const block = child.nodeType === ELEMENT_NODE && BLOCKS.has(child.nodeName);
    if ((block || afterBlock) && out !== '' && !out.endsWith('\n') && !text.startsWith('\n')) out += '\n';
    out += text;
    afterBlock = block;
  }
  return out;
}

function insidePre(node) {
  for (let at = node.parentNode; at; at = at.parentNode) if (at.nodeName === 'PRE') return true;
  return false;
}

function listItem(node, content) {
  const list = node.parentNode;
  if (list && list.nodeName === 'OL') {
    const position = elementChildren(list).indexOf(node) + 1;
    return `${position}. ${content}\n`;
  }
  return `- ${content}\n`;
}

// One node and everything under it, before the final clean-up.
export function nodeToMarkdown(node) {
  if (node.nodeType === TEXT_NODE) return String(node.nodeValue ?? '');
  if (node.nodeType !== ELEMENT_NODE) return '';
  const name = node.nodeName;
  if (name === 'BR') return '\n';
  const content = childrenToMarkdown(node);
  // Code marks mean nothing inside a preformatted block, which is code already.
  if (name === 'CODE' && insidePre(node)) return content;
  const mark = MARKS[name];
  // A mark around nothing would reach the friend as bare markers.
  if (mark) return hasText(content) ? `${mark}${content}${mark}` : content;
  if (isRedact(node)) return hasText(content) ? `||${content}||` : content;
  switch (name) {
    case 'PRE':
      return `\`\`\`\n${content.replace(/\n+$/, '')}\n\`\`\``;
    case 'BLOCKQUOTE':
      return content.replace(/\n+$/, '').split('\n').map((line) => `> ${line}`).join('\n');
    case 'LI':
      return listItem(node, content.replace(/\n+$/, ''));
    case 'DIV':
    case 'P':
      return `${content}\n`;
    default:
      return content;
  }
}

// Caret holders go, runs of blank lines shrink to one, the ends are trimmed.
export function finishMarkdown(text) {
  return text.replaceAll(CARET_HOLDER, '').replace(/\n{3,}/g, '\n\n').trim();
}

// A node's content as written, before the clean-up.
export function rawMarkdown(node) {
  return childrenToMarkdown(node);
}

// A node's content (not the node itself) as message text.
export function contentToMarkdown(node) {
  return finishMarkdown(childrenToMarkdown(node));
}

// Markup in, message text out. The markup is parsed in an inert template:
// nothing in it loads or runs.
export function htmlToMarkdown(html) {
  const template = document.createElement('template');
  template.innerHTML = String(html ?? '');
  return contentToMarkdown(template.content);
}
