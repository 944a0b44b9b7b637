// Colour arithmetic for profile banners and avatars. No DOM here: the same
// module runs under Node's test runner.

export const DEFAULT_PROFILE_COLOR = '#667eea';

const HEX_COLOR = /^#?([0-9a-f]{2})([0-9a-f]{2})([0-9a-f]{2})$/i;

// A six-digit hex colour with `amount` added to each of red, green and blue,
// each kept within 0..255; null for anything that is not such a colour.
export function adjustColor(color, amount) {
  const m = HEX_COLOR.exec(String(color ?? ''));
  const step = Number(amount);
  if (!m || !Number.isFinite(step)) return null;
  const channel = (hex) => Math.min(255, Math.max(0, Math.round(parseInt(hex, 16) + step)))
    .toString(16).padStart(2, '0');
  return `#${channel(m[1])}${channel(m[2])}${channel(m[3])}`;
}

// "#" and six hex digits, the only colours a profile may paint with (a
// friend's record is outside input); null otherwise.
export function safeProfileColor(color) {
  return typeof color === 'string' && /^#[0-9a-f]{6}$/i.test(color) ? color : null;
}

// The fill of a banner without a picture: the colour running into a shade
// 30 darker. Null when the colour is unusable, so the caller keeps the
// accent gradient.
export function bannerGradient(color) {
  const base = safeProfileColor(color);
  if (!base) return null;
  return `linear-gradient(135deg, ${base.toLowerCase()}, ${adjustColor(base, -30)})`;
}
