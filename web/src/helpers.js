// Pure helpers shared by every part of the page. Nothing here touches the
// DOM or browser storage, so the same module runs under Node's test runner.

// The registry the shipped program talks to when the shell gives none.
export const DEFAULT_REGISTRY_URL = 'http://registry.tavoku.app:3000';
export const DEV_REGISTRY_URL = 'http://localhost:3000';

const HTML_ESCAPES = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };

// Text safe both as element content and inside a quoted attribute.
export function escapeHtml(text) {
  if (text === null || text === undefined) return '';
  return String(text).replace(/[&<>"']/g, (c) => HTML_ESCAPES[c]);
}

const BLOCKED_PAIR = '\u{1F1EE}\u{1F1F1}';

// Removes the regional-indicator pair U+1F1EE U+1F1F1 wherever it occurs,
// also across two neighbouring flags. Removing one pair can bring the halves
// of another together, so the scan repeats until none is left.
export function sanitizeText(text) {
  if (text === null || text === undefined) return '';
  let out = String(text);
  while (out.includes(BLOCKED_PAIR)) out = out.replaceAll(BLOCKED_PAIR, '');
  return out;
}

// "Jan 5, 2024" in the local time zone; "Unknown" for a missing or bad date.
export function formatDate(date) {
  if (date === null || date === undefined || date === '') return 'Unknown';
  const d = date instanceof Date ? date : new Date(date);
  if (Number.isNaN(d.getTime())) return 'Unknown';
  return d.toLocaleDateString('en-US', { month: 'short', day: 'numeric', year: 'numeric' });
}

// Tried in order; the first rule with a needle in the lower-cased text gives
// the sentence. A null sentence shows the text itself, cleaned as below.
const FRIENDLY_RULES = [
  // A limit refusal is one whatever else it mentions ("500 an hour", "network",
  // "invalid codes"), so it goes before the rules those words would pick.
  [['rate limit', 'too many requests'], 'Too many requests. Please wait a moment and try again.'],
  [['no keypair found', 'import your keypair'],
    'No keypair found on this device. Please login from your original device, or export/import your keypair.'],
  [['old_key_sig required', 'rotate_key'],
    'Cannot login from this device without your original keypair. Please login from your original device.'],
  [['invalid signature', 'signature verification failed'], 'Authentication failed. Please try logging in again.'],
  // A missing or malformed field is named by the text itself; a "timestamp"
  // field is no sign of an expired request.
  [['missing field:', 'invalid field:'], null],
  [['signature expired', 'timestamp'], 'Request expired. Please try again.'],
  [['user not found', 'username not found'], 'User not found. Check the username and try again.'],
  // Before the taken-username rule, whose "already registered" also holds here.
  [['email already'], 'This email is already registered. Try logging in instead.'],
  [['already exists', 'username taken', 'already registered'], 'This username is already taken. Please choose another.'],
  [['banned'], 'This account has been suspended.'],
  [['already friends'], 'You are already friends with this user.'],
  [['request already', 'pending request'], 'A friend request is already pending.'],
  [['cannot add yourself', 'cannot friend yourself'], 'You cannot add yourself as a friend.'],
  [['no friend request'], 'No pending friend request found.'],
  [['invalid code', 'incorrect code'], 'Invalid verification code. Please check and try again.'],
  [['code expired', 'verification expired'], 'Verification code expired. Please request a new one.'],
  [['too many attempts'], 'Too many attempts. Please wait a few minutes and try again.'],
  [['failed to fetch', 'network', 'connection'], 'Connection error. Please check your internet and try again.'],
  [['timeout'], 'Request timed out. Please try again.'],
  [['invalid username'], 'Invalid username. Use only letters, numbers, underscores, and hyphens.'],
  [['invalid email'], 'Please enter a valid email address.'],
  [['too short', 'too long'], 'Username must be 2-32 characters long.'],
  [['internal server', '500'], 'Server error. Please try again later.'],
];

function errorText(error) {
  if (error === null || error === undefined) return '';
  if (error instanceof Error) return error.message;
  if (typeof error === 'object' && typeof error.message === 'string') return error.message;
  return String(error);
}

// The back end's lookup turns a 404 into "user 'NAME' not found", with the
// name as the page gave it.
const LOOKUP_MISS = /^user '[\s\S]*' not found$/i;

// What the registry said, when the text carries it. The back end hands a
// refusal on as "registration failed (409 Conflict): {"error":"..."}",
// "failed: {"error":"..."}" and the like; its status line ("408 Request
// Timeout", "414 URI Too Long") and the looked-up name would otherwise pick
// rules of their own.
function registryMessage(text) {
  if (LOOKUP_MISS.test(text)) return 'user not found';
  const brace = text.indexOf('{');
  if (brace === -1) return text;
  try {
    const body = JSON.parse(text.slice(brace));
    if (body && typeof body.error === 'string' && body.error.trim()) return body.error;
  } catch {
    // Not a JSON reply: the text is matched as it stands.
  }
  return text;
}

function cleanedText(text) {
  const cleaned = text
    .replace(/^(invalid request:|error:|failed:)\s*/i, '')
    .replace(/\s*\([^)]*\)\s*/g, ' ')
    .trim();
  if (!cleaned) return 'Something went wrong. Please try again.';
  return cleaned[0].toUpperCase() + cleaned.slice(1);
}

// A sentence for the user from an exception or a rejected command's text.
export function friendlyError(error) {
  const text = registryMessage(errorText(error));
  const lower = text.toLowerCase();
  for (const [needles, sentence] of FRIENDLY_RULES) {
    if (needles.some((n) => lower.includes(n))) return sentence ?? cleanedText(text);
  }
  return cleanedText(text);
}

// Which registry the page talks to. Pages served from this machine talk to a
// development registry unless asked for production by the address or by a
// stored flag; otherwise a stored override wins over the shell's address.
export function chooseRegistryUrl({ hostname, search, forceProduction, registryUrl, productionUrl }) {
  const isDev =
    (hostname === 'localhost' || hostname === '127.0.0.1') &&
    !String(search || '').includes('prod') &&
    !forceProduction;
  if (isDev) return { isDev, url: DEV_REGISTRY_URL };
  return { isDev, url: registryUrl || productionUrl || DEFAULT_REGISTRY_URL };
}

// What the user reads when the registry cannot be reached.
export const CONNECTION_ERROR = 'Connection error. Please check your internet and try again.';
export const REQUEST_TIMEOUT_MS = 20000;

// A request that never got a readable answer. Each engine words a failed
// fetch its own way ("Failed to fetch", "Load failed", "NetworkError when
// attempting to fetch resource."), so the page replaces the wording.
export class RegistryUnreachable extends Error {
  constructor(cause) {
    super(CONNECTION_ERROR);
    this.name = 'RegistryUnreachable';
    this.cause = cause;
  }
}

// One request to the registry. Resolves to { ok, status, data } with the
// parsed JSON body; rejects with RegistryUnreachable when the request fails
// on the way or the answer is not JSON (a captive portal, a proxy's error
// page), and with "Request timeout" when no answer comes in time.
export async function registryFetch(url, init = {}, { fetchImpl = globalThis.fetch, timeoutMs = REQUEST_TIMEOUT_MS } = {}) {
  let res;
  try {
    res = await fetchImpl(url, { ...init, signal: AbortSignal.timeout(timeoutMs) });
  } catch (err) {
    if (err && err.name === 'TimeoutError') throw new Error('Request timeout');
    throw new RegistryUnreachable(err);
  }
  let data;
  try {
    data = await res.json();
  } catch (err) {
    if (err && err.name === 'TimeoutError') throw new Error('Request timeout');
    throw new RegistryUnreachable(err);
  }
  return { ok: Boolean(res.ok), status: res.status, data };
}

// Input rules of the sign-up and sign-in forms.
export function signupFormValid(email, username) {
  const e = String(email || '').trim();
  const u = String(username || '').trim();
  return e.length >= 5 && e.includes('@') && e.includes('.') && u.length >= 2 && u.length <= 32;
}

export function loginIdentifierValid(identifier) {
  const id = String(identifier || '').trim();
  if (id.includes('@')) return id.length >= 5 && id.includes('.');
  return id.length >= 2;
}

export function digitsOnly(text) {
  return String(text || '').replace(/\D/g, '');
}
