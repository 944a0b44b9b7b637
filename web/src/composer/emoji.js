// The page's emoji pack: loading its manifest and names, shortcodes in
// message markup, and the picker beside the composer field.

import {
  emojiName, emojiUrl, listedCodepoints, readManifest, renderShortcodes, searchEmojis,
} from './emoji-data.js';

const MANIFEST_URL = 'assets/emojis/default/manifest.json';
const NAMES_URL = 'assets/emojis/default/names.json';
const SEARCH_FOCUS_DELAY_MS = 50;

let manifestPromise = null;
let namesPromise = null;
// Filled once the manifest has loaded.
let categories = null;
let listed = new Set();
let names = null;

async function fetchJson(url, what) {
  try {
    const response = await fetch(url);
    if (!response.ok) throw new Error(`HTTP ${response.status}`);
    return await response.json();
  } catch (err) {
    console.error(`[Emoji] Could not load the ${what}:`, err);
    return null;
  }
}

export function loadEmojiManifest() {
  manifestPromise ??= fetchJson(MANIFEST_URL, 'emoji manifest').then((manifest) => {
    categories = readManifest(manifest);
    listed = listedCodepoints(categories);
    return manifest && categories ? manifest : null;
  });
  return manifestPromise;
}

export function loadEmojiNames() {
  namesPromise ??= fetchJson(NAMES_URL, 'emoji names').then((loaded) => {
    names = loaded && typeof loaded === 'object' ? loaded : null;
    return names;
  });
  return namesPromise;
}

export function getEmojiName(codepoint, category) {
  return emojiName(names, codepoint, category);
}

export function getEmojiUrl(codepoint) {
  return emojiUrl(codepoint);
}

export function renderEmojisInText(text) {
  if (!categories) return text;
  return renderShortcodes(text, listed);
}

// --- The picker -------------------------------------------------------------------

const picker = {
  root: null,
  button: null,
  search: null,
  bar: null,
  grid: null,
  current: null,
  onChoose: null,
};

function emojiImage(codepoint) {
  const img = document.createElement('img');
  img.src = getEmojiUrl(codepoint);
  img.alt = '';
  img.loading = 'lazy';
  img.draggable = false;
  return img;
}

function emojiButton(codepoint, name) {
  const button = document.createElement('button');
  button.type = 'button';
  button.className = 'emoji-item';
  button.title = name;
  button.setAttribute('aria-label', name);
  button.dataset.shortcode = `:${codepoint}:`;
  button.appendChild(emojiImage(codepoint));
  return button;
}

function note(text) {
  const line = document.createElement('div');
  line.className = 'emoji-note';
  line.textContent = text;
  return line;
}

function showCategory(key) {
  const category = categories?.find((c) => c.key === key) ?? categories?.[0];
  if (!category) return;
  picker.current = category.key;
  for (const b of picker.bar.children) b.classList.toggle('active', b.dataset.category === category.key);
  picker.bar.hidden = false;
  picker.grid.replaceChildren(...category.emojis.map((cp) => emojiButton(cp, getEmojiName(cp, category.key))));
  picker.grid.scrollTop = 0;
}

function showSearch(query) {
  const found = searchEmojis(categories, names, query);
  if (!found) {
    showCategory(picker.current);
    return;
  }
  picker.bar.hidden = true;
  const nodes = found.results.map((r) => emojiButton(r.codepoint, r.name));
  if (found.more > 0) nodes.push(note(`${found.more} more...`));
  if (nodes.length === 0) nodes.push(note('No emojis found'));
  picker.grid.replaceChildren(...nodes);
  picker.grid.scrollTop = 0;
}

function buildCategoryBar() {
  picker.bar.replaceChildren(...categories.map((category) => {
    const button = document.createElement('button');
    button.type = 'button';
    button.className = 'emoji-category-btn';
    button.title = category.label;
    button.setAttribute('aria-label', category.label);
    button.dataset.category = category.key;
    if (category.icon) button.appendChild(emojiImage(category.icon));
    return button;
  }));
}

function isOpen() {
  return picker.root.style.display !== 'none';
}

function open() {
  picker.root.style.display = 'block';
  setTimeout(() => picker.search.focus(), SEARCH_FOCUS_DELAY_MS);
}

function close() {
  picker.root.style.display = 'none';
  if (picker.search.value !== '') {
    picker.search.value = '';
    if (categories) showCategory(picker.current);
  }
}

function bindPickerEvents() {
  picker.button.addEventListener('click', () => (isOpen() ? close() : open()));
  picker.search.addEventListener('input', () => {
    if (categories) showSearch(picker.search.value);
  });
  picker.bar.addEventListener('click', (e) => {
    const button = e.target instanceof Element ? e.target.closest('button[data-category]') : null;
    if (!button) return;
    picker.search.value = '';
    showCategory(button.dataset.category);
  });
  picker.grid.addEventListener('click', (e) => {
    const button = e.target instanceof Element ? e.target.closest('button[data-shortcode]') : null;
    if (button) picker.onChoose?.(button.dataset.shortcode);
  });
  document.addEventListener('click', (e) => {
    if (!isOpen() || !(e.target instanceof Node)) return;
    if (picker.root.contains(e.target) || picker.button.contains(e.target)) return;
    close();
  });
}

// Binds the picker at once; it fills when the pack has loaded.
export async function bindEmojiPicker({ onChoose }) {
  const root = document.getElementById('emojiPicker');
  const button = document.getElementById('emojiBtn');
  const search = document.getElementById('emojiSearch');
  const bar = document.getElementById('emojiCategories');
  const grid = document.getElementById('emojiGrid');
  if (!root || !button || !search || !bar || !grid) return;
  Object.assign(picker, { root, button, search, bar, grid, onChoose });
  bindPickerEvents();
  const [manifest] = await Promise.all([loadEmojiManifest(), loadEmojiNames()]);
  if (!manifest || !categories) {
    console.log('[Emoji] No emoji manifest: the picker stays empty');
    return;
  }
  buildCategoryBar();
  showCategory(categories[0].key);
}
