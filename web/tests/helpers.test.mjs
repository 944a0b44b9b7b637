import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readdirSync, readFileSync } from 'node:fs';
import {
  escapeHtml, sanitizeText, formatDate, friendlyError, chooseRegistryUrl,
  signupFormValid, loginIdentifierValid, digitsOnly, DEFAULT_REGISTRY_URL,
  registryFetch, RegistryUnreachable, CONNECTION_ERROR,
} from '../src/helpers.js';

test('friendlyError applies the first matching rule', () => {
  const cases = [
    ['No keypair found on this device. Please login from your original device, or import your keypair in Settings.',
      'No keypair found on this device. Please login from your original device, or export/import your keypair.'],
    ['rotate_key needed', 'Cannot login from this device without your original keypair. Please login from your original device.'],
    ['OLD_KEY_SIG REQUIRED', 'Cannot login from this device without your original keypair. Please login from your original device.'],
    ['invalid signature', 'Authentication failed. Please try logging in again.'],
    ['Signature verification failed', 'Authentication failed. Please try logging in again.'],
    ['signature expired', 'Request expired. Please try again.'],
    ['bad timestamp', 'Request expired. Please try again.'],
    ['user not found', 'User not found. Check the username and try again.'],
    ['username not found', 'User not found. Check the username and try again.'],
    ['account already exists', 'This username is already taken. Please choose another.'],
    ['username taken', 'This username is already taken. Please choose another.'],
    ['username already registered', 'This username is already taken. Please choose another.'],
    ['email already registered', 'This email is already registered. Try logging in instead.'],
    ['email already in use', 'This email is already registered. Try logging in instead.'],
    ['user banned', 'This account has been suspended.'],
    ['already friends', 'You are already friends with this user.'],
    ['request already pending', 'A friend request is already pending.'],
    ['there is a pending request', 'A friend request is already pending.'],
    ['cannot add yourself', 'You cannot add yourself as a friend.'],
    ['cannot friend yourself', 'You cannot add yourself as a friend.'],
    ['no friend request', 'No pending friend request found.'],
    ['invalid code', 'Invalid verification code. Please check and try again.'],
    ['Incorrect code', 'Invalid verification code. Please check and try again.'],
    ['code expired', 'Verification code expired. Please request a new one.'],
    ['verification expired', 'Verification code expired. Please request a new one.'],
    ['too many attempts', 'Too many attempts. Please wait a few minutes and try again.'],
    ['Failed to fetch', 'Connection error. Please check your internet and try again.'],
    ['NetworkError when attempting to fetch resource.', 'Connection error. Please check your internet and try again.'],
    ['connection refused', 'Connection error. Please check your internet and try again.'],
    ['timeout', 'Request timed out. Please try again.'],
    ['invalid username', 'Invalid username. Use only letters, numbers, underscores, and hyphens.'],
    ['invalid email', 'Please enter a valid email address.'],
    ['username too short', 'Username must be 2-32 characters long.'],
    ['Invalid request: username too long', 'Username must be 2-32 characters long.'],
    ['internal server error', 'Server error. Please try again later.'],
    ['got 1500 items', 'Server error. Please try again later.'],
    ['rate limit exceeded', 'Too many requests. Please wait a moment and try again.'],
    ['Too Many Requests', 'Too many requests. Please wait a moment and try again.'],
  ];
  for (const [input, want] of cases) assert.equal(friendlyError(input), want, input);
});

const USERNAME_TAKEN = 'This username is already taken. Please choose another.';
const EMAIL_TAKEN = 'This email is already registered. Try logging in instead.';
const USER_NOT_FOUND = 'User not found. Check the username and try again.';
const TOO_MANY_REQUESTS = 'Too many requests. Please wait a moment and try again.';
const EXPIRED = 'Request expired. Please try again.';
const AUTH_FAILED = 'Authentication failed. Please try logging in again.';
const SERVER_ERROR = 'Server error. Please try again later.';

// Every refusal the registry sends as {"error": text}, with its status and
// the line the user should read. Texts with no sentence of their own are
// shown as the registry words them.
const REGISTRY_REFUSALS = [
  [400, 'username too short: use 2 to 32 characters', 'Username must be 2-32 characters long.'],
  [400, 'username too long: use 2 to 32 characters', 'Username must be 2-32 characters long.'],
  [400, 'invalid username: use letters, digits, "_" and "-"',
    'Invalid username. Use only letters, numbers, underscores, and hyphens.'],
  [400, 'invalid email', 'Please enter a valid email address.'],
  [409, 'username taken', USERNAME_TAKEN],
  [409, 'email already registered', EMAIL_TAKEN],
  [400, 'invalid code', 'Invalid verification code. Please check and try again.'],
  [400, 'code expired: ask for a new one', 'Verification code expired. Please request a new one.'],
  [429, 'too many attempts: ask for a new code', 'Too many attempts. Please wait a few minutes and try again.'],
  [429, 'rate limit exceeded: wait a minute before asking for another code', TOO_MANY_REQUESTS],
  [429, 'rate limit exceeded: too many codes asked for', TOO_MANY_REQUESTS],
  [429, 'rate limit exceeded: too many requests from this account, wait a minute', TOO_MANY_REQUESTS],
  [429, 'rate limit exceeded: too many friend requests, try again later', TOO_MANY_REQUESTS],
  [429, 'rate limit exceeded: too many friend requests are waiting for an answer', TOO_MANY_REQUESTS],
  [429, 'rate limit exceeded: too many notification sockets for this account', TOO_MANY_REQUESTS],
  [429, 'rate limit exceeded: too many notification sockets from this address', TOO_MANY_REQUESTS],
  [503, 'rate limit exceeded: the server has too many notification sockets open', TOO_MANY_REQUESTS],
  [400, 'invalid public key', 'Invalid public key'],
  [401, 'invalid signature', AUTH_FAILED],
  [401, 'signature expired', EXPIRED],
  [401, 'replayed signature: sign the request again with a new timestamp', EXPIRED],
  [503, 'server busy, try again later', 'Server busy, try again later'],
  [404, 'user not found', USER_NOT_FOUND],
  [404, 'not found', 'Not found'],
  [400, 'cannot add yourself as a friend', 'You cannot add yourself as a friend.'],
  [409, 'already friends', 'You are already friends with this user.'],
  [409, 'request already pending', 'A friend request is already pending.'],
  [409, 'request already pending: this user has sent you a request, accept it instead',
    'A friend request is already pending.'],
  [404, 'no friend request from this user', 'No pending friend request found.'],
  [404, 'not friends with this user', 'Not friends with this user'],
  [400, 'invalid peer_id', 'Invalid peer_id'],
  [413, 'addresses too large', 'Addresses too large'],
  [400, 'invalid addresses: must be the text of a JSON array of strings',
    'Invalid addresses: must be the text of a JSON array of strings'],
  [413, 'activity_data too large', 'Activity_data too large'],
  [400, 'invalid activity_data: must be the text of a JSON object',
    'Invalid activity_data: must be the text of a JSON object'],
  [400, 'invalid JSON', 'Invalid JSON'],
  [400, 'invalid request: the body must be a JSON object', 'The body must be a JSON object'],
  // Field texts are built from the field's name; these name the fields the
  // page's and the back end's calls send.
  [400, 'missing field: email', 'Missing field: email'],
  [400, 'missing field: timestamp', 'Missing field: timestamp'],
  [400, 'invalid field: username must be a string', 'Invalid field: username must be a string'],
  [400, 'invalid field: addresses must be a string or null', 'Invalid field: addresses must be a string or null'],
  [400, 'invalid field: timestamp must be a whole number of seconds',
    'Invalid field: timestamp must be a whole number of seconds'],
  [400, 'missing field: username, sig and timestamp are required',
    'Missing field: username, sig and timestamp are required'],
  [400, 'invalid request target', 'Invalid request target'],
  [405, 'method not allowed', 'Method not allowed'],
  [413, 'request body too large', 'Request body too large'],
  [431, 'request header too large', 'Request header too large'],
  [400, 'malformed HTTP request', 'Malformed HTTP request'],
  [426, 'websocket upgrade required', 'Websocket upgrade required'],
  [500, 'internal server error', SERVER_ERROR],
  // Limit refusals worded in other ways; whatever else they mention, they
  // stay limit refusals.
  [429, 'too many requests: slow down', TOO_MANY_REQUESTS],
  [429, 'rate limit exceeded: at most 500 requests an hour', TOO_MANY_REQUESTS],
  [429, 'too many requests from this network address', TOO_MANY_REQUESTS],
  [429, 'rate limit exceeded: too many connections from this client', TOO_MANY_REQUESTS],
  [429, 'rate limit exceeded: too many invalid codes, wait before trying again', TOO_MANY_REQUESTS],
  [429, 'too many requests: the email already asked for a code this minute', TOO_MANY_REQUESTS],
  [429, 'Too Many Requests: retry after the timeout', TOO_MANY_REQUESTS],
];

const REASONS = {
  400: 'Bad Request', 401: 'Unauthorized', 404: 'Not Found', 405: 'Method Not Allowed', 409: 'Conflict',
  413: 'Payload Too Large', 426: 'Upgrade Required', 429: 'Too Many Requests',
  431: 'Request Header Fields Too Large', 500: 'Internal Server Error', 503: 'Service Unavailable',
};

// How a refusal reaches the page: bare from the page's own registry calls,
// and inside each failure text of the back end's registry commands.
function arrivals(status, message) {
  const line = `${status} ${REASONS[status]}`;
  const body = JSON.stringify({ error: message });
  return [
    message,
    `registration failed (${line}): ${body}`,
    `verification failed (${line}): ${body}`,
    `lookup failed (${line}): ${body}`,
    `failed to publish peer ID (${line}): ${body}`,
    `failed: ${body}`,
    new Error(`failed: ${body}`),
  ];
}

test('friendlyError gives each registry refusal its sentence however it arrives', () => {
  const cases = REGISTRY_REFUSALS.flatMap(([status, message, want]) =>
    arrivals(status, message).map((input) => [input, want]));
  // Texts of the back end's own, around or instead of a registry reply.
  cases.push(
    // A 404 from the lookup names the user as given; the name must not pick the rule.
    ["user 'bob' not found", USER_NOT_FOUND],
    ["user 'rotate_key' not found", USER_NOT_FOUND],
    ["user 'timestamp' not found", USER_NOT_FOUND],
    ["user 'net500' not found", USER_NOT_FOUND],
    ["user 'it's me' not found", USER_NOT_FOUND],
    ['request failed: too many requests at once (8)', TOO_MANY_REQUESTS],
    // An unreadable reply body leaves the wrapper alone.
    ['failed: ', 'Something went wrong. Please try again.'],
    ['lookup failed (500 Internal Server Error): ', SERVER_ERROR],
    ['verification failed (429 Too Many Requests): ', TOO_MANY_REQUESTS],
    // A body that is not the registry's {"error": text} is matched as it stands.
    ['failed: {"message":"invalid signature"}', AUTH_FAILED],
  );
  for (const [input, want] of cases) {
    assert.equal(friendlyError(input), want, input instanceof Error ? `Error(${input.message})` : input);
  }
});

// The registry's sources are beside the page's in the repository; a refusal
// added there must get its row above.
test('every literal refusal of the registry has a row', (t) => {
  const dir = new URL('../../registry/src/', import.meta.url);
  if (!existsSync(dir)) {
    t.skip('registry sources not present');
    return;
  }
  const rows = new Set(REGISTRY_REFUSALS.map(([status, message]) => `${status} ${message}`));
  const refusal = /\{\s*([45]\d\d)\s*,\s*"((?:[^"\\]|\\.)*)"\s*\}/g;
  const found = [];
  for (const name of readdirSync(dir).filter((n) => n.endsWith('.cpp'))) {
    const source = readFileSync(new URL(name, dir), 'utf8');
    for (const [, status, literal] of source.matchAll(refusal)) {
      found.push(`${status} ${JSON.parse(`"${literal}"`)}`);
    }
  }
  assert.ok(found.length > 20, `only ${found.length} refusals found; has the source layout changed?`);
  const missing = [...new Set(found)].filter((key) => !rows.has(key));
  assert.deepEqual(missing, []);
});

test('friendlyError cleans texts that match no rule', () => {
  const cases = [
    ['failed: keystore is locked (os error 13)', 'Keystore is locked'],
    ['Error:   something odd', 'Something odd'],
    ['INVALID REQUEST: bad body', 'Bad body'],
    ['odd (detail) middle (more) end', 'Odd middle end'],
    ['', 'Something went wrong. Please try again.'],
    ['failed: (only detail)', 'Something went wrong. Please try again.'],
    [null, 'Something went wrong. Please try again.'],
    [undefined, 'Something went wrong. Please try again.'],
  ];
  for (const [input, want] of cases) assert.equal(friendlyError(input), want, String(input));
  assert.equal(friendlyError(new Error('failed: broken thing')), 'Broken thing');
  assert.equal(friendlyError(new Error('invalid code')), 'Invalid verification code. Please check and try again.');
});

test('escapeHtml makes text literal as content and as a quoted attribute', () => {
  assert.equal(escapeHtml(`<a href="x" title='y'>&amp;</a>`),
    '&lt;a href=&quot;x&quot; title=&#39;y&#39;&gt;&amp;amp;&lt;/a&gt;');
  assert.equal(escapeHtml(null), '');
  assert.equal(escapeHtml(undefined), '');
  assert.equal(escapeHtml(0), '0');
  assert.equal(escapeHtml(false), 'false');
  const attr = escapeHtml(`" onmouseover="x' y`);
  assert.ok(!attr.includes('"') && !attr.includes("'"));
});

test('sanitizeText removes the blocked pair on code points, across neighbouring flags', () => {
  const I = '\u{1F1EE}';
  const L = '\u{1F1F1}';
  const E = '\u{1F1EA}';
  const S = '\u{1F1F8}';
  const cases = [
    [`a${I}${L}b`, 'ab'],
    [`${E}${S}${I}${L}`, `${E}${S}`],
    // 🇪🇮 followed by 🇱🇸: the I of one flag and the L of the next are removed.
    [`${E}${I}${L}${S}`, `${E}${S}`],
    [`${I}`, `${I}`],
    [`${L}`, `${L}`],
    [`${L}${I}`, `${L}${I}`],
    [`${I} ${L}`, `${I} ${L}`],
    // Removing the inner pair must not leave a new pair behind.
    [`${I}${I}${L}${L}`, ''],
    ['plain text', 'plain text'],
    [null, ''],
    [undefined, ''],
  ];
  for (const [input, want] of cases) assert.equal(sanitizeText(input), want, JSON.stringify(input));
});

test('formatDate gives the en-US short date or Unknown', () => {
  const noon = new Date(2024, 0, 5, 12, 0, 0);
  assert.equal(formatDate(noon), 'Jan 5, 2024');
  assert.equal(formatDate(noon.getTime()), 'Jan 5, 2024');
  assert.equal(formatDate(new Date(1999, 11, 31, 12)), 'Dec 31, 1999');
  for (const missing of [null, undefined, '', 'not a date', NaN]) assert.equal(formatDate(missing), 'Unknown');
});

test('chooseRegistryUrl picks development or production', () => {
  const prod = 'http://registry.example:3000';
  const cases = [
    [{ hostname: 'localhost', search: '' }, true, 'http://localhost:3000'],
    [{ hostname: '127.0.0.1', search: '?token=abc' }, true, 'http://localhost:3000'],
    [{ hostname: '127.0.0.1', search: '?token=abc&prod' }, false, prod],
    [{ hostname: 'localhost', search: '', forceProduction: '1' }, false, prod],
    [{ hostname: 'localhost', search: '', forceProduction: '' }, true, 'http://localhost:3000'],
    [{ hostname: 'localhost', search: '', forceProduction: '1', registryUrl: 'http://mine:4000' }, false, 'http://mine:4000'],
    [{ hostname: 'app', search: '' }, false, prod],
    [{ hostname: 'app', search: '', registryUrl: 'http://mine:4000' }, false, 'http://mine:4000'],
  ];
  for (const [input, isDev, url] of cases) {
    assert.deepEqual(chooseRegistryUrl({ ...input, productionUrl: prod }), { isDev, url }, JSON.stringify(input));
  }
  assert.equal(chooseRegistryUrl({ hostname: 'app', search: '' }).url, DEFAULT_REGISTRY_URL);
});

test('sign-up and sign-in input rules', () => {
  const signup = [
    ['a@b.c', 'al', true],
    ['  a@b.c  ', ' al ', true],
    ['a@b.c', 'a', false],
    ['a@bc', 'alice', false],
    ['ab.cd', 'alice', false],
    ['a@.c', 'alice', false],
    ['a@b.c', 'x'.repeat(32), true],
    ['a@b.c', 'x'.repeat(33), false],
  ];
  for (const [email, name, ok] of signup) assert.equal(signupFormValid(email, name), ok, `${email} ${name}`);
  const login = [['al', true], ['a', false], ['a@b.c', true], ['a@bc', false], ['@b.c', false], [' bob ', true]];
  for (const [id, ok] of login) assert.equal(loginIdentifierValid(id), ok, id);
  assert.equal(digitsOnly('12-34ab56'), '123456');
  assert.equal(digitsOnly('１２3'), '3');
});

// A stand-in for fetch that answers with `body` as the response text, or
// rejects the way an engine does.
function fakeFetch({ status = 200, body = '{}', reject = null, seen = [] } = {}) {
  return async (url, init) => {
    seen.push({ url, init });
    if (reject) throw reject;
    return new Response(body, { status, headers: { 'Content-Type': 'application/json' } });
  };
}

test('registryFetch turns every way of not reaching the registry into the connection message', async () => {
  const failures = [
    // What each engine's fetch rejects with when nothing answers.
    ['Chromium', { reject: new TypeError('Failed to fetch') }],
    ['WebKit', { reject: new TypeError('Load failed') }],
    ['Firefox', { reject: new TypeError('NetworkError when attempting to fetch resource.') }],
    ['a refused request', { reject: new Error('blocked') }],
    // Something answered, but not the registry.
    ['an HTML page', { status: 200, body: '<html>Sign in to the Wi-Fi</html>' }],
    ['a proxy error', { status: 502, body: 'Bad Gateway' }],
    ['an empty body', { status: 200, body: '' }],
  ];
  for (const [what, answer] of failures) {
    const err = await registryFetch('http://127.0.0.1:1/register', {}, { fetchImpl: fakeFetch(answer) })
      .then(() => null, (e) => e);
    assert.ok(err instanceof RegistryUnreachable, what);
    assert.equal(err.message, CONNECTION_ERROR, what);
    assert.equal(friendlyError(err), CONNECTION_ERROR, what);
  }
  assert.equal(CONNECTION_ERROR, 'Connection error. Please check your internet and try again.');
});

test('registryFetch hands on the registry\'s answers, refusals included', async () => {
  const seen = [];
  const answers = [
    [{ status: 200, body: '{"storage_key":"ab"}' }, { ok: true, status: 200, data: { storage_key: 'ab' } }],
    [{ status: 409, body: '{"error":"username taken"}' }, { ok: false, status: 409, data: { error: 'username taken' } }],
    [{ status: 500, body: '{"error":"internal server error"}' },
      { ok: false, status: 500, data: { error: 'internal server error' } }],
  ];
  for (const [answer, want] of answers) {
    const init = { method: 'POST', body: '{}' };
    assert.deepEqual(await registryFetch('http://r/x', init, { fetchImpl: fakeFetch({ ...answer, seen }) }), want);
  }
  assert.equal(seen[0].init.method, 'POST');
  assert.ok(seen[0].init.signal instanceof AbortSignal, 'every request has a time limit');
});

test('registryFetch gives up after its time limit with the timeout text', async () => {
  const never = (url, init) => new Promise((resolve, reject) => {
    init.signal.addEventListener('abort', () => reject(init.signal.reason));
  });
  // AbortSignal.timeout's timer does not keep Node's loop alive; this one does, for at most 5 s.
  const keepAlive = setTimeout(() => {}, 5000);
  const err = await registryFetch('http://r/x', {}, { fetchImpl: never, timeoutMs: 20 }).then(() => null, (e) => e);
  clearTimeout(keepAlive);
  assert.equal(err.message, 'Request timeout');
  assert.equal(friendlyError(err), 'Request timed out. Please try again.');
});

