// The settings panels' rules that need no page: activity totals and their
// upload pacing, the update progress text, and how network and log values
// are shown. Everything here is a plain function of its arguments.

export const ACTIVITY_STORAGE_KEY = 'tavoku_activity_data';
export const ACTIVITY_POLL_MS = 30000;
// A longer gap means the program was closed or the machine slept: not play.
export const MAX_COUNTED_GAP_S = 60;
export const MIN_UPLOAD_GAP_MS = 300000;
// The back end knows a few dozen applications; anything past this many
// names in the stored totals is not ours and is not kept.
export const MAX_TRACKED_ACTIVITIES = 100;
const MAX_ACTIVITY_TEXT = 100;

export const FIRST_UPDATE_CHECK_MS = 3000;
export const BANNER_REMOVAL_MS = 300;
export const COPIED_MS = 2000;
export const FALLBACK_VERSION = '0.1.0';
// The console shows the back end's buffer as it is, but never more lines than this.
export const MAX_LOG_LINES = 5000;

const MEGABYTE = 1048576;

function boundedText(value) {
  return typeof value === 'string' ? value.slice(0, MAX_ACTIVITY_TEXT) : '';
}

function wholeNumber(value) {
  return Number.isFinite(value) && value >= 0 ? Math.floor(value) : 0;
}

// The stored totals: anything that is not a map of well-formed entries
// reads as empty, and ill-formed entries are dropped.
export function parseActivityTotals(text) {
  let parsed;
  try {
    parsed = JSON.parse(text ?? '');
  } catch {
    return {};
  }
  if (!parsed || typeof parsed !== 'object' || Array.isArray(parsed)) return {};
  const totals = {};
  for (const [key, entry] of Object.entries(parsed)) {
    if (Object.keys(totals).length >= MAX_TRACKED_ACTIVITIES) break;
    if (!entry || typeof entry !== 'object') continue;
    const name = boundedText(entry.name) || boundedText(key);
    if (!name) continue;
    totals[name] = {
      name,
      category: boundedText(entry.category),
      total_seconds: wholeNumber(entry.total_seconds),
      last_seen: wholeNumber(entry.last_seen),
    };
  }
  return totals;
}

// One tick of the tracker: `detected` is what runs now, `nowMs` the tick's
// time. Each running application gains the whole seconds since it was last
// seen, unless that gap is over the cap (then it just starts counting
// again). Returns whether any time was added; `totals` is changed in place.
export function accumulateActivity(totals, detected, nowMs) {
  let added = false;
  if (!Array.isArray(detected)) return added;
  for (const item of detected) {
    const name = boundedText(item && item.name);
    if (!name) continue;
    let entry = Object.prototype.hasOwnProperty.call(totals, name) ? totals[name] : null;
    if (!entry) {
      if (Object.keys(totals).length >= MAX_TRACKED_ACTIVITIES) continue;
      entry = { name, category: boundedText(item.category), total_seconds: 0, last_seen: nowMs };
      totals[name] = entry;
    }
    const gap = Math.floor((nowMs - entry.last_seen) / 1000);
    if (gap > 0 && gap <= MAX_COUNTED_GAP_S) {
      entry.total_seconds += gap;
      added = true;
    }
    entry.last_seen = nowMs;
  }
  return added;
}

// Whether an upload may be tried now; the first one (last attempt 0) may.
export function uploadDue(lastAttemptMs, nowMs) {
  return lastAttemptMs === 0 || nowMs - lastAttemptMs >= MIN_UPLOAD_GAP_MS;
}

export function activitySignedText(username, seconds) {
  return `update_activity:${username}:${seconds}`;
}

export function activityUploadBody(username, totals, seconds, sig) {
  return { username, activity_data: JSON.stringify(totals), timestamp: seconds, sig };
}

// --- Updates ----------------------------------------------------------------

function megabytes(bytes) {
  return `${(bytes / MEGABYTE).toFixed(1)} MB`;
}

// What the update modal shows for one "update-progress" event.
export function progressView(event) {
  const percent = wholeNumber(Number(event && event.progress));
  const total = event ? event.total : null;
  const hasTotal = typeof total === 'number' && Number.isFinite(total) && total > 0;
  return {
    width: `${Math.min(100, percent)}%`,
    text: hasTotal ? `${megabytes(wholeNumber(Number(event.downloaded)))} / ${megabytes(total)}` : `${percent}%`,
    installing: percent >= 100,
  };
}

export function bannerVersion(info) {
  return info && typeof info.version === 'string' && info.version ? info.version : 'new';
}

// --- Network and diagnostics ------------------------------------------------

// The Network panel's NAT line for the page's value ("public", "private",
// anything else).
export function natStatusView(value) {
  if (value === 'public') return { text: '✓ Public', color: 'var(--status-online)' };
  if (value === 'private') return { text: '⚠ Behind NAT', color: 'var(--status-away)' };
  return { text: '? Unknown', color: 'var(--text-muted)' };
}

// The page's value from a "nat-status" event.
export function natStatusFromEvent(payload) {
  if (!payload || typeof payload.is_public !== 'boolean') return 'unknown';
  return payload.is_public ? 'public' : 'private';
}

// Counts of the connection-type map (peer id → "direct", "relayed", ...).
export function connectionSummary(types) {
  let direct = 0;
  let relayed = 0;
  for (const type of types.values()) {
    if (type === 'direct') direct += 1;
    else if (type === 'relayed') relayed += 1;
  }
  return { total: types.size, direct, relayed };
}

export function shortPeerId(peerId) {
  return `${String(peerId).slice(0, 12)}...`;
}

const LEVEL_COLORS = {
  ERROR: '#ef4444', WARN: '#f59e0b', INFO: '#22c55e', DEBUG: '#6b7280', TRACE: '#4b5563',
};

export function logLevelColor(level) {
  return Object.prototype.hasOwnProperty.call(LEVEL_COLORS, level) ? LEVEL_COLORS[level] : '#9ca3af';
}

export function isRelayedAddress(address) {
  return String(address).includes('p2p-circuit');
}
