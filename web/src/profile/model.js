// The profile views' rules without the page around them: the cropper's
// geometry and output format, where the mini profile opens, which files may
// become a picture, and the texts the views show. Nothing here touches the
// DOM, so the module runs under Node's test runner.

import { formatDate } from '../helpers.js';
import { adjustColor, bannerGradient, DEFAULT_PROFILE_COLOR, safeProfileColor } from './color.js';

export { adjustColor, bannerGradient, DEFAULT_PROFILE_COLOR, safeProfileColor };

// --- Cropper ------------------------------------------------------------------

// The crop frames on screen, in CSS pixels.
export const CROP_AVATAR_SIZE = 200;
export const CROP_BANNER_WIDTH = 400;
export const CROP_BANNER_HEIGHT = 120;

export const ZOOM_MIN = 1;
export const ZOOM_MAX = 3;
export const ZOOM_STEP = 0.01;

// What a crop produces, in image pixels; the banner is 10:3 like its frame.
export const AVATAR_OUTPUT = Object.freeze({ width: 256, height: 256 });
export const BANNER_OUTPUT = Object.freeze({ width: 960, height: 288 });
export const OUTPUT_QUALITY = 0.92;

export function cropFrame(mode) {
  return mode === 'banner'
    ? { width: CROP_BANNER_WIDTH, height: CROP_BANNER_HEIGHT, radius: '12px', title: 'Crop Banner' }
    : { width: CROP_AVATAR_SIZE, height: CROP_AVATAR_SIZE, radius: '50%', title: 'Crop Image' };
}

export function outputSize(mode) {
  return mode === 'banner' ? BANNER_OUTPUT : AVATAR_OUTPUT;
}

export function clampZoom(zoom) {
  const z = Number(zoom);
  if (!Number.isFinite(z)) return ZOOM_MIN;
  return Math.min(ZOOM_MAX, Math.max(ZOOM_MIN, z));
}

// The scale at which the image just covers the frame.
export function baseScale(naturalWidth, naturalHeight, frameWidth, frameHeight) {
  return Math.max(frameWidth / naturalWidth, frameHeight / naturalHeight);
}

// `geometry`: { naturalWidth, naturalHeight, frameWidth, frameHeight, zoom }.
export function displayScale(geometry) {
  const { naturalWidth, naturalHeight, frameWidth, frameHeight, zoom } = geometry;
  return baseScale(naturalWidth, naturalHeight, frameWidth, frameHeight) * clampZoom(zoom);
}

// How far the image centre may move from the frame centre in each direction
// and still cover the frame: half of what the scaled image has to spare.
export function offsetLimits(geometry) {
  const scale = displayScale(geometry);
  return {
    x: Math.max(0, (geometry.naturalWidth * scale - geometry.frameWidth) / 2),
    y: Math.max(0, (geometry.naturalHeight * scale - geometry.frameHeight) / 2),
  };
}

const clampTo = (value, limit) => Math.min(limit, Math.max(-limit, Number.isFinite(value) ? value : 0));

export function constrainOffsets(geometry, offsetX, offsetY) {
  const limits = offsetLimits(geometry);
  // "+ 0" turns a clamped -0 into 0.
  return { offsetX: clampTo(offsetX, limits.x) + 0, offsetY: clampTo(offsetY, limits.y) + 0 };
}

// Where the image sits in a container of the given size: centred, moved by
// the offsets.
export function imagePlacement(geometry, containerWidth, containerHeight, offsetX, offsetY) {
  const scale = displayScale(geometry);
  const width = geometry.naturalWidth * scale;
  const height = geometry.naturalHeight * scale;
  return {
    width,
    height,
    left: containerWidth / 2 - width / 2 + offsetX,
    top: containerHeight / 2 - height / 2 + offsetY,
  };
}

// The part of the image under the frame, in image pixels. With constrained
// offsets it lies inside the image; the last clamp only absorbs rounding, so
// that the output never gets an empty edge.
export function sourceRect(geometry, offsetX, offsetY) {
  const { naturalWidth, naturalHeight, frameWidth, frameHeight } = geometry;
  const scale = displayScale(geometry);
  const width = Math.min(naturalWidth, frameWidth / scale);
  const height = Math.min(naturalHeight, frameHeight / scale);
  const centreX = naturalWidth / 2 - offsetX / scale;
  const centreY = naturalHeight / 2 - offsetY / scale;
  return {
    x: Math.min(naturalWidth - width, Math.max(0, centreX - width / 2)),
    y: Math.min(naturalHeight - height, Math.max(0, centreY - height / 2)),
    width,
    height,
  };
}

// The encoding of a crop: a GIF gives a still PNG, PNG and WebP keep their
// type, everything else becomes JPEG.
export function outputType(sourceMime) {
  const mime = String(sourceMime ?? '').toLowerCase();
  if (mime === 'image/gif') return 'image/png';
  if (mime === 'image/png' || mime === 'image/webp') return mime;
  return 'image/jpeg';
}

// --- Image files --------------------------------------------------------------

export const MAX_IMAGE_BYTES = 52428800;
export const IMAGE_FILE_TYPES = Object.freeze(['image/jpeg', 'image/png', 'image/gif', 'image/webp']);
export const WRONG_TYPE_ALERT = 'Please select a JPEG, PNG, GIF, or WebP image.';
export const TOO_LARGE_ALERT = 'Image too large. Maximum size is 50MB.';

// The alert that refuses a chosen file, or null when it may be cropped.
export function imageFileProblem(file) {
  if (!file || !IMAGE_FILE_TYPES.includes(file.type)) return WRONG_TYPE_ALERT;
  if (!(file.size <= MAX_IMAGE_BYTES)) return TOO_LARGE_ALERT;
  return null;
}

// The image type named by a data URL of the form "data:image/<letters or
// +>;", or null. This is what travels to friends beside a picture.
export function imageMimeOf(url) {
  if (typeof url !== 'string') return null;
  const m = /^data:(image\/[a-z+]+);/i.exec(url);
  return m ? m[1] : null;
}

// The type the cropper decodes a stored picture as.
export function cropperMimeOf(url) {
  return imageMimeOf(url) ?? 'image/jpeg';
}

// --- Mini profile -------------------------------------------------------------

export const MINI_PROFILE_WIDTH = 340;
export const MINI_PROFILE_HEIGHT = 380;

// The popup's top-left corner for an anchor rectangle ({ left, top, right,
// bottom }) in a window of width W and height H. Next to an anchor at the
// window's left edge it opens to the right, bottom-aligned; elsewhere it
// opens beside the anchor, above it when the anchor sits in the lower half.
// A window smaller than the popup pins it to the corner rather than
// pushing it off screen.
export function miniProfilePosition(anchor, W, H) {
  const w = MINI_PROFILE_WIDTH;
  const h = MINI_PROFILE_HEIGHT;
  let left;
  let top;
  if (anchor.left < 100) {
    left = anchor.right + 12;
    top = Math.min(Math.max(anchor.bottom - h, 10), H - h - 10);
  } else {
    top = anchor.bottom > H / 2 ? Math.max(10, anchor.top - h - 10) : Math.max(10, anchor.top);
    left = anchor.right + w + 20 > W ? Math.max(10, anchor.left - w - 12) : anchor.right + 12;
    top = Math.min(top, H - h - 10);
  }
  left = Math.min(left, W - w - 10);
  return { left: Math.max(0, left), top: Math.max(0, top) };
}

// --- Status -------------------------------------------------------------------

export const STATUS_OPTIONS = Object.freeze([
  { value: 'online', label: 'Online' },
  { value: 'away', label: 'Away' },
  { value: 'dnd', label: 'Do Not Disturb' },
  { value: 'invisible', label: 'Invisible' },
]);

export function ownStatus(status) {
  return STATUS_OPTIONS.some((o) => o.value === status) ? status : 'online';
}

// The colour token of a status dot; "invisible" looks offline.
export function statusColorVar(status) {
  const s = ownStatus(status);
  return s === 'invisible' ? '--status-offline' : `--status-${s}`;
}

// --- Texts --------------------------------------------------------------------

export const BIO_MAX = 600;
export const DISPLAY_NAME_MAX = 32;

export function bioCountText(bio) {
  return `${String(bio ?? '').length}/${BIO_MAX}`;
}

// "Member since" for a registration time in Unix seconds.
export function memberSinceText(seconds) {
  return typeof seconds === 'number' && Number.isFinite(seconds) ? formatDate(seconds * 1000) : 'Unknown';
}

// A public key as the profile view shows it: both ends of the hex text.
export function shortPublicKey(pubkey) {
  if (typeof pubkey !== 'string' || pubkey === '') return '-';
  return `${pubkey.slice(0, 16)}...${pubkey.slice(-16)}`;
}

// --- Broadcasts ---------------------------------------------------------------

// After the editor changed a picture: everything friends show of us.
export function profileChangeArgs(user) {
  const avatar = typeof user.avatar === 'string' && user.avatar ? user.avatar : null;
  const banner = typeof user.banner === 'string' && user.banner ? user.banner : null;
  return {
    avatar,
    avatarMime: imageMimeOf(avatar),
    banner,
    bannerMime: imageMimeOf(banner),
    bio: typeof user.bio === 'string' ? user.bio : null,
    status: ownStatus(user.status),
  };
}

// A status change carries the status alone.
export function statusChangeArgs(status) {
  return { avatar: null, avatarMime: null, banner: null, bannerMime: null, bio: null, status: ownStatus(status) };
}

// --- A friend's activity ----------------------------------------------------

// The registry's answer is outside input: at most this many rows are drawn.
export const MAX_ACTIVITY_ROWS = 100;

// "1h 5m" from whole seconds; under an hour only the minutes.
export function formatPlaytime(seconds) {
  const s = Number.isFinite(Number(seconds)) && Number(seconds) > 0 ? Math.floor(Number(seconds)) : 0;
  const hours = Math.floor(s / 3600);
  const minutes = Math.floor((s % 3600) / 60);
  return hours >= 1 ? `${hours}h ${minutes}m` : `${minutes}m`;
}

// The rows of the Activity tab for the registry's `activity_data` map,
// longest first; an empty list when there is nothing to show.
export function activityRows(activityData) {
  if (!activityData || typeof activityData !== 'object' || Array.isArray(activityData)) return [];
  const seconds = (entry) => {
    const n = Number(entry.total_seconds);
    return Number.isFinite(n) ? n : 0;
  };
  return Object.entries(activityData)
    .filter(([, entry]) => entry && typeof entry === 'object')
    .map(([key, entry]) => ({ key, entry, total: seconds(entry) }))
    .sort((a, b) => b.total - a.total)
    .slice(0, MAX_ACTIVITY_ROWS)
    .map(({ key, entry, total }) => {
      const category = typeof entry.category === 'string' && entry.category ? entry.category : 'Software';
      return {
        icon: entry.category === 'Game' ? '🎮' : '💻',
        name: typeof entry.name === 'string' && entry.name ? entry.name : key,
        category,
        time: formatPlaytime(total),
      };
    });
}
