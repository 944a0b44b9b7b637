// The welcome screen: creating an account, signing in, restoring the saved
// session, and the way back after log-out.

import {
  friendlyError, signupFormValid, loginIdentifierValid, digitsOnly, registryFetch,
} from './helpers.js';
import { inShell, invoke } from './backend.js';

const STEPS = ['welcomeStep1', 'welcomeStep2', 'welcomeStep3', 'loginStep1', 'loginStep2'];
const $ = (id) => document.getElementById(id);

let ctx = null; // { state, apiUrl, showMainApp }
let bound = false;
const countdowns = new Map();

export function initWelcome(context) {
  ctx = context;
}

export function showWelcomeScreen() {
  $('welcomeScreen').style.display = 'flex';
  $('appContainer').style.display = 'none';
  showWelcomeStep('welcomeStep1');
  if (!bound) {
    bound = true;
    bindWelcomeControls();
  }
}

export function showWelcomeStep(step) {
  for (const id of STEPS) $(id).style.display = id === step ? 'block' : 'none';
}

// A random version-4 UUID; crypto.randomUUID needs a secure context, which a
// custom scheme may not be.
export function newUuid() {
  if (typeof crypto.randomUUID === 'function') {
    try { return crypto.randomUUID(); } catch { /* fall through */ }
  }
  const b = crypto.getRandomValues(new Uint8Array(16));
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const h = [...b].map((x) => x.toString(16).padStart(2, '0')).join('');
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
}

function randomHex(bytes) {
  return [...crypto.getRandomValues(new Uint8Array(bytes))].map((x) => x.toString(16).padStart(2, '0')).join('');
}

// Outside the program there is no key pair: the registry gets stand-ins.
export const generateMockPubkey = () => randomHex(32);
export const generateMockSignature = () => randomHex(64);

// POSTs JSON to the registry. A refusal fails with the registry's `error`
// text unless `readError` is false, else with `fallbackError`; a registry
// that cannot be reached fails with the connection message.
async function registryPost(path, body, fallbackError, readError = true) {
  const { ok, data } = await registryFetch(ctx.apiUrl + path, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(body),
  });
  if (!ok) {
    const message = readError && data && typeof data.error === 'string' && data.error ? data.error : fallbackError;
    throw new Error(message);
  }
  return data && typeof data === 'object' ? data : {};
}

// Counts a resend button down from `seconds`; a new start replaces the old one.
export function startResendCountdown(button, seconds = 60) {
  const running = countdowns.get(button);
  if (running) clearInterval(running);
  let left = seconds;
  button.disabled = true;
  button.textContent = `Resend Code (${left}s)`;
  const timer = setInterval(() => {
    left -= 1;
    if (left <= 0) {
      clearInterval(timer);
      countdowns.delete(button);
      button.disabled = false;
      button.textContent = 'Resend Code';
    } else {
      button.textContent = `Resend Code (${left}s)`;
    }
  }, 1000);
  countdowns.set(button, timer);
}

function errorMessage(error) {
  if (error instanceof Error) return error.message;
  return error === null || error === undefined ? '' : String(error);
}

function showError(id, error, fallback) {
  const el = $(id);
  el.textContent = friendlyError(errorMessage(error) || fallback);
  el.style.display = 'block';
}

function hideError(id) {
  const el = $(id);
  el.textContent = '';
  el.style.display = 'none';
}

// Runs a step's main action with its button disabled and relabelled.
async function withBusyButton(button, busyLabel, action) {
  const label = button.textContent;
  button.disabled = true;
  button.textContent = busyLabel;
  try {
    await action();
  } finally {
    button.disabled = false;
    button.textContent = label;
  }
}

async function setStorageKeyInBackEnd(storageKey) {
  try {
    await invoke('set_storage_key', { storageKeyHex: storageKey });
    sessionStorage.setItem('tavoku_storage_key', storageKey);
  } catch (err) {
    console.error('[Auth] Could not set storage key:', err);
  }
}

function saveUser(user) {
  ctx.state.user = user;
  localStorage.setItem('tavoku_user', JSON.stringify(user));
}

function storedUser() {
  try { return JSON.parse(localStorage.getItem('tavoku_user') || 'null'); } catch { return null; }
}

function storedImages(email) {
  try {
    const images = JSON.parse(localStorage.getItem(`tavoku_images_${email}`) || 'null');
    return images && typeof images === 'object' ? images : null;
  } catch {
    return null;
  }
}

async function sendRegistrationCode() {
  const email = $('emailInput').value.trim();
  const username = $('usernameInput').value.trim();
  hideError('registerError');
  try {
    await withBusyButton($('createProfileBtn'), 'Sending...', async () => {
      await registryPost('/register', { email, username }, 'Registration failed');
      ctx.state.pendingRegistration = { email, username, color: ctx.state.selectedColor, avatar: null };
      $('verifyEmailDisplay').textContent = email;
      $('verificationCodeInput').value = '';
      $('verifyCodeBtn').disabled = true;
      hideError('verifyError');
      showWelcomeStep('welcomeStep3');
      $('verificationCodeInput').focus();
      startResendCountdown($('resendRegisterCodeBtn'));
    });
  } catch (err) {
    showError('registerError', err, 'Registration failed');
  }
  refreshSignupButton();
}

async function verifyRegistration() {
  const pending = ctx.state.pendingRegistration;
  if (!pending || !pending.email) return;
  const code = $('verificationCodeInput').value.trim();
  hideError('verifyError');
  try {
    await withBusyButton($('verifyCodeBtn'), 'Verifying...', async () => {
      const { email, username } = pending;
      let pubkey;
      let sig;
      if (inShell) {
        const keypair = await invoke('generate_keypair');
        pubkey = keypair.pubkey_hex;
        sig = await invoke('sign_data', { message: `${email}:${code}:${pubkey}` });
        await invoke('save_identity', { password: email });
      } else {
        pubkey = generateMockPubkey();
        sig = generateMockSignature();
      }
      const data = await registryPost('/verify', { email, code, pubkey, sig }, 'Verification failed');
      if (inShell && typeof data.storage_key === 'string' && data.storage_key) {
        await setStorageKeyInBackEnd(data.storage_key);
      }
      saveUser({
        id: newUuid(),
        name: username,
        email,
        pubkey,
        color: pending.color || ctx.state.selectedColor,
        avatar: null,
        registered_at: typeof data.registered_at === 'number' ? data.registered_at : null,
        status: 'online',
      });
      ctx.state.pendingRegistration = null;
    });
  } catch (err) {
    showError('verifyError', err, 'Verification failed');
    refreshCodeButton('verificationCodeInput', 'verifyCodeBtn');
    return;
  }
  await ctx.showMainApp();
}

// Asks the registry for another code; success restarts the button's countdown.
async function resendCode(buttonId, errorId, request) {
  const button = $(buttonId);
  button.disabled = true;
  button.textContent = 'Sending...';
  try {
    await request();
    startResendCountdown(button);
  } catch (err) {
    showError(errorId, err, 'Failed to resend code');
    button.disabled = false;
    button.textContent = 'Resend Code';
  }
}

function resendRegistrationCode() {
  const pending = ctx.state.pendingRegistration;
  if (!pending || !pending.email || !pending.username) return;
  const body = { email: pending.email, username: pending.username };
  return resendCode('resendRegisterCodeBtn', 'verifyError',
    () => registryPost('/register', body, 'Failed to resend code'));
}

async function sendLoginCode() {
  const identifier = $('loginEmailInput').value.trim();
  hideError('loginError');
  try {
    await withBusyButton($('sendLoginCodeBtn'), 'Sending...', async () => {
      await registryPost('/auth/send-code', { identifier }, 'Failed to send code', false);
      ctx.state.pendingRegistration = { identifier };
      $('loginEmailDisplay').textContent = identifier.includes('@')
        ? identifier
        : `Code sent to email for @${identifier}`;
      $('loginCodeInput').value = '';
      $('verifyLoginBtn').disabled = true;
      hideError('loginVerifyError');
      showWelcomeStep('loginStep2');
      $('loginCodeInput').focus();
      startResendCountdown($('resendLoginCodeBtn'));
    });
  } catch (err) {
    showError('loginError', err, 'Failed to send login code');
  }
  refreshLoginButton();
}

async function verifyLogin() {
  const pending = ctx.state.pendingRegistration;
  if (!pending || !pending.identifier) return;
  const identifier = pending.identifier;
  const code = $('loginCodeInput').value.trim();
  hideError('loginVerifyError');
  try {
    await withBusyButton($('verifyLoginBtn'), 'Logging in...', async () => {
      const data = await registryPost('/auth/verify-code', { identifier, code }, 'Invalid code');
      const email = typeof data.email === 'string' && data.email ? data.email : identifier;
      if (inShell) {
        const exists = await invoke('keystore_exists', { email });
        if (exists !== true) {
          throw new Error(
            'No keypair found on this device. Please login from your original device, or import your keypair in Settings.',
          );
        }
        await invoke('load_identity', { password: email });
        if (typeof data.storage_key === 'string' && data.storage_key) await setStorageKeyInBackEnd(data.storage_key);
      }
      const previous = storedUser();
      const backup = storedImages(email);
      const user = {
        id: previous && typeof previous.id === 'string' ? previous.id : newUuid(),
        name: data.username,
        email,
        pubkey: data.pubkey,
        color: (previous && previous.color) || '#667eea',
        avatar: (previous && previous.avatar) || (backup && backup.avatar) || null,
        banner: (previous && previous.banner) || (backup && backup.banner) || null,
        registered_at: typeof data.registered_at === 'number'
          ? data.registered_at
          : (previous && typeof previous.registered_at === 'number' ? previous.registered_at : null),
        status: 'online',
      };
      if (typeof data.storage_key === 'string' && data.storage_key) {
        sessionStorage.setItem('tavoku_storage_key', data.storage_key);
      }
      saveUser(user);
      ctx.state.pendingRegistration = null;
    });
  } catch (err) {
    showError('loginVerifyError', err, 'Login failed');
    refreshCodeButton('loginCodeInput', 'verifyLoginBtn');
    return;
  }
  await ctx.showMainApp();
}

function resendLoginCode() {
  const pending = ctx.state.pendingRegistration;
  if (!pending || !pending.identifier) return;
  const body = { identifier: pending.identifier };
  return resendCode('resendLoginCodeBtn', 'loginVerifyError',
    () => registryPost('/auth/send-code', body, 'Failed to resend code', false));
}

function refreshSignupButton() {
  $('createProfileBtn').disabled = !signupFormValid($('emailInput').value, $('usernameInput').value);
}

function refreshLoginButton() {
  $('sendLoginCodeBtn').disabled = !loginIdentifierValid($('loginEmailInput').value);
}

function refreshCodeButton(inputId, buttonId) {
  $(buttonId).disabled = $(inputId).value.length !== 6;
}

// Code fields keep digits only; a pasted code is cleaned before the field's
// six-character limit can cut it short.
function bindCodeField(inputId, buttonId) {
  const input = $(inputId);
  input.addEventListener('input', () => {
    const digits = digitsOnly(input.value).slice(0, 6);
    if (input.value !== digits) input.value = digits;
    refreshCodeButton(inputId, buttonId);
  });
  input.addEventListener('paste', (e) => {
    const pasted = e.clipboardData ? e.clipboardData.getData('text') : '';
    e.preventDefault();
    const start = input.selectionStart ?? input.value.length;
    const end = input.selectionEnd ?? input.value.length;
    input.value = digitsOnly(input.value.slice(0, start) + pasted + input.value.slice(end)).slice(0, 6);
    refreshCodeButton(inputId, buttonId);
  });
}

// Enter in a field presses the step's main button when it may be pressed.
function submitOnEnter(inputId, buttonId) {
  $(inputId).addEventListener('keydown', (e) => {
    if (e.key === 'Enter' && !$(buttonId).disabled) $(buttonId).click();
  });
}

function bindWelcomeControls() {
  $('getStartedBtn').addEventListener('click', () => {
    showWelcomeStep('welcomeStep2');
    $('usernameInput').focus();
  });
  $('loginBtn').addEventListener('click', () => {
    showWelcomeStep('loginStep1');
    $('loginEmailInput').focus();
  });
  $('backToStep1').addEventListener('click', () => showWelcomeStep('welcomeStep1'));
  $('backToStep2').addEventListener('click', () => showWelcomeStep('welcomeStep2'));
  $('backToWelcome').addEventListener('click', () => showWelcomeStep('welcomeStep1'));
  $('backToLogin1').addEventListener('click', () => showWelcomeStep('loginStep1'));

  $('usernameInput').addEventListener('input', refreshSignupButton);
  $('emailInput').addEventListener('input', refreshSignupButton);
  $('loginEmailInput').addEventListener('input', refreshLoginButton);
  bindCodeField('verificationCodeInput', 'verifyCodeBtn');
  bindCodeField('loginCodeInput', 'verifyLoginBtn');

  $('createProfileBtn').addEventListener('click', sendRegistrationCode);
  $('verifyCodeBtn').addEventListener('click', verifyRegistration);
  $('resendRegisterCodeBtn').addEventListener('click', resendRegistrationCode);
  $('sendLoginCodeBtn').addEventListener('click', sendLoginCode);
  $('verifyLoginBtn').addEventListener('click', verifyLogin);
  $('resendLoginCodeBtn').addEventListener('click', resendLoginCode);

  submitOnEnter('usernameInput', 'createProfileBtn');
  submitOnEnter('emailInput', 'createProfileBtn');
  submitOnEnter('verificationCodeInput', 'verifyCodeBtn');
  submitOnEnter('loginEmailInput', 'sendLoginCodeBtn');
  submitOnEnter('loginCodeInput', 'verifyLoginBtn');
}

// Start-up: enter the application with the saved session, or welcome.
export async function restoreSession() {
  const saved = localStorage.getItem('tavoku_user');
  if (!saved) {
    showWelcomeScreen();
    return;
  }
  let user;
  try {
    user = JSON.parse(saved);
    if (!user || typeof user !== 'object') throw new Error('not an object');
  } catch (err) {
    console.error('[Init] Corrupted user data in localStorage:', err);
    localStorage.removeItem('tavoku_user');
    showWelcomeScreen();
    return;
  }
  ctx.state.user = user;
  if (inShell && user.email) {
    const storageKey = sessionStorage.getItem('tavoku_storage_key');
    if (storageKey) {
      try {
        await invoke('set_storage_key', { storageKeyHex: storageKey });
      } catch (err) {
        console.error('[Init] Could not set storage key:', err);
      }
    }
    try {
      await invoke('load_identity', { password: user.email });
    } catch (err) {
      console.error('[Init] Could not load identity, user may need to re-login:', err);
      localStorage.removeItem('tavoku_user');
      ctx.state.user = null;
      showWelcomeScreen();
      return;
    }
  }
  await ctx.showMainApp();
}

// Log-out keeps the node, the loaded identity and the storage key; only the
// saved session and what the page shows go. The notification socket closes
// and its reconnect is cancelled before the user is forgotten.
export function logOut({ closeNotifications, closeSettings, forgetFriends }) {
  const user = ctx.state.user;
  if (user && user.email) {
    localStorage.setItem(
      `tavoku_images_${user.email}`,
      JSON.stringify({ avatar: user.avatar ?? null, banner: user.banner ?? null }),
    );
  }
  closeNotifications();
  localStorage.removeItem('tavoku_user');
  ctx.state.user = null;
  ctx.state.friends = [];
  if (forgetFriends) forgetFriends();
  closeSettings();
  showWelcomeScreen();
}
