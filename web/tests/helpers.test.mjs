import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  escapeHtml, sanitizeText, formatDate, friendlyError, chooseRegistryUrl,
  signupFormValid, loginIdentifierValid, digitsOnly, DEFAULT_REGISTRY_URL,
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
    // "already registered" is rule 6 and wins over rule 7.
    ['email already registered', 'This username is already taken. Please choose another.'],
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
