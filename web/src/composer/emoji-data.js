// The emoji pack as data: the manifest's categories, readable names,
// shortcodes in message markup and the picker's search. No DOM here.

export const EMOJI_BASE = 'assets/emojis/default/';
export const SEARCH_LIMIT = 100;

// A file name of the pack: upper-case hexadecimal code points joined by "-".
const CODEPOINT_NAME = /^[0-9A-F]+(?:-[0-9A-F]+)*$/;
const SHORTCODE = /:([0-9A-Fa-f-]+):/g;

export function emojiUrl(codepoint) {
  return `${EMOJI_BASE}${codepoint}.svg`;
}

// The manifest's categories in order, keeping only well-formed entries, or
// null when the manifest has none. Every code point becomes part of an
// address, so only pack file names pass.
export function readManifest(manifest) {
  const categories = manifest && typeof manifest === 'object' ? manifest.categories : null;
  if (!categories || typeof categories !== 'object') return null;
  const out = [];
  for (const [key, value] of Object.entries(categories)) {
    if (!value || typeof value !== 'object' || !Array.isArray(value.emojis)) continue;
    const emojis = value.emojis.filter((cp) => typeof cp === 'string' && CODEPOINT_NAME.test(cp));
    const icon = typeof value.icon === 'string' && CODEPOINT_NAME.test(value.icon) ? value.icon : emojis[0] ?? null;
    out.push({ key, label: typeof value.label === 'string' ? value.label : key, icon, emojis });
  }
  return out.length ? out : null;
}

// Every code point the pack offers.
export function listedCodepoints(categories) {
  const listed = new Set();
  for (const category of categories ?? []) for (const cp of category.emojis) listed.add(cp);
  return listed;
}

// The readable name from the given category, else from any category, else
// the code point itself.
export function emojiName(names, codepoint, category) {
  if (names && typeof names === 'object') {
    const own = names[category];
    if (own && typeof own[codepoint] === 'string') return own[codepoint];
    for (const map of Object.values(names)) {
      if (map && typeof map === 'object' && typeof map[codepoint] === 'string') return map[codepoint];
    }
  }
  return codepoint;
}

// Shortcodes of listed emojis in rendered message markup become images.
// Only text between tags is looked at, never the inside of a tag.
export function renderShortcodes(markup, listed) {
  return String(markup).split(/(<[^>]*>)/).map((piece, i) => {
    if (i % 2 === 1) return piece;
    return piece.replace(SHORTCODE, (whole, code) => {
      const cp = code.toUpperCase();
      return listed.has(cp) ? `<img class="emoji" src="${emojiUrl(cp)}" alt="emoji">` : whole;
    });
  }).join('');
}

// The picker's search: every category in order, emojis whose readable name
// or code point holds the query (either case). Returns the first `limit`
// matches and how many more there were; null for a blank query.
export function searchEmojis(categories, names, query, limit = SEARCH_LIMIT) {
  const needle = String(query ?? '').trim().toLowerCase();
  if (!needle) return null;
  const results = [];
  let more = 0;
  for (const category of categories ?? []) {
    for (const codepoint of category.emojis) {
      const name = emojiName(names, codepoint, category.key);
      if (!name.toLowerCase().includes(needle) && !codepoint.toLowerCase().includes(needle)) continue;
      if (results.length < limit) results.push({ codepoint, category: category.key, name });
      else more += 1;
    }
  }
  return { results, more };
}
