// The settings sections about the user: account, privacy, connections and
// appearance. Each is built anew from the current state when chosen.

import { escapeHtml } from '../helpers.js';
import { inShell, invoke } from '../backend.js';

const STORAGE_KEY_NOTE =
  'This key encrypts your local chat history. Save it if you need to decrypt your data outside the app.';

function field(label, value, { id = '', mono = false } = {}) {
  return `<div class="settings-row"><span class="settings-label">${escapeHtml(label)}</span>` +
    `<span class="settings-value${mono ? ' mono' : ''}"${id ? ` id="${id}"` : ''}>${escapeHtml(value)}</span></div>`;
}

function heading(text) {
  return `<h3 class="settings-section-title">${escapeHtml(text)}</h3>`;
}

function toggle(id, checked) {
  return `<label class="toggle-switch"><input type="checkbox" id="${id}"${checked ? ' checked' : ''}>` +
    '<span class="toggle-slider"></span></label>';
}

// --- Account ------------------------------------------------------------------

async function storageKeyText() {
  const stored = sessionStorage.getItem('tavoku_storage_key');
  if (stored) return stored;
  if (inShell) {
    try {
      const key = await invoke('get_storage_key');
      if (typeof key === 'string' && key) return key;
    } catch (err) {
      console.error('[Settings] Could not read the storage key:', err);
    }
  }
  return 'Not available';
}

export function buildAccount(area, ctx) {
  const user = ctx.state.user || {};
  area.innerHTML = `<div class="settings-section">
    ${heading('Account')}
    ${field('Username', user.name || 'Not set')}
    ${field('Email', user.email || 'Not set')}
    ${field('Public Key', user.pubkey || 'Not loaded', { mono: true })}
    <div class="settings-block">
      <div class="settings-label">Storage Encryption Key</div>
      <div class="storage-key-row">
        <code class="storage-key-box" id="storageKeyBox">Hidden</code>
        <button class="btn btn-secondary" type="button" id="storageKeyToggle">Show</button>
      </div>
      <p class="settings-note">${escapeHtml(STORAGE_KEY_NOTE)}</p>
    </div>
  </div>`;
  const box = area.querySelector('#storageKeyBox');
  const button = area.querySelector('#storageKeyToggle');
  button.addEventListener('click', async () => {
    if (button.textContent === 'Hide') {
      box.textContent = 'Hidden';
      button.textContent = 'Show';
      return;
    }
    button.textContent = 'Hide';
    const text = await storageKeyText();
    // Hidden again while the back end was asked: stay hidden.
    if (button.textContent === 'Hide') box.textContent = text;
  });
}

// --- Privacy --------------------------------------------------------------------

export function buildPrivacy(area) {
  area.innerHTML = `<div class="settings-section">
    ${heading('Privacy')}
    <div class="settings-row">
      <div>
        <div class="settings-label">Show Online Status</div>
        <div class="settings-hint">Let friends see when you're online</div>
      </div>
      ${toggle('onlineStatusToggle', true)}
    </div>
  </div>`;
}

// --- Connections ------------------------------------------------------------------

export function buildConnections(area, ctx) {
  const friends = Array.isArray(ctx.state.friends) ? ctx.state.friends : [];
  const rows = friends.map((friend) => {
    const name = String(friend && friend.username != null ? friend.username : '');
    return `<div class="settings-friend-row">
      <span class="settings-friend-avatar">${escapeHtml(name.charAt(0).toUpperCase())}</span>
      <span class="settings-friend-name">${escapeHtml(name)}</span>
      <button class="btn btn-danger settings-friend-remove" type="button" data-username="${escapeHtml(name)}">Remove</button>
    </div>`;
  }).join('');
  area.innerHTML = `<div class="settings-section">
    ${heading('Friends')}
    <p class="settings-hint">Manage your friends list.</p>
    <div class="settings-friend-list">${rows || '<div class="settings-empty">No friends yet</div>'}</div>
  </div>`;
  for (const button of area.querySelectorAll('.settings-friend-remove')) {
    button.addEventListener('click', async () => {
      button.disabled = true;
      await ctx.removeFriend(button.dataset.username);
      ctx.rebuild('connections');
    });
  }
}

// --- Appearance ---------------------------------------------------------------------

const SOUND_BLOCKS = [
  {
    name: 'hover', title: 'Hover Sounds', line: 'Play subtle sound on hover', toggle: 'hoverSoundToggle',
    slider: 'hoverVolumeSlider', switchKey: 'hoverSoundEnabled', volumeKey: 'hoverVolume', volume: 15,
  },
  {
    name: 'click', title: 'Click Sounds', line: 'Play pop sound on click', toggle: 'clickSoundToggle',
    slider: 'clickVolumeSlider', switchKey: 'clickSoundEnabled', volumeKey: 'clickVolume', volume: 5,
  },
  {
    name: 'message', title: 'Message Sounds', line: 'Play sound for new messages when minimized',
    toggle: 'notificationSoundToggle', slider: 'messageVolumeSlider', switchKey: 'notificationSoundEnabled',
    volumeKey: 'messageVolume', volume: 40,
  },
];

function storedVolume(key, fallback) {
  const value = Number.parseInt(localStorage.getItem(key) ?? '', 10);
  return Number.isNaN(value) ? fallback : Math.min(100, Math.max(0, value));
}

function soundBlock(block) {
  const on = localStorage.getItem(block.switchKey) !== 'false';
  const volume = storedVolume(block.volumeKey, block.volume);
  return `<div class="settings-sound-block">
    <div class="settings-row">
      <div>
        <div class="settings-label">${escapeHtml(block.title)}</div>
        <div class="settings-hint">${escapeHtml(block.line)}</div>
      </div>
      ${toggle(block.toggle, on)}
    </div>
    <div class="settings-volume">
      <input type="range" min="0" max="100" step="1" id="${block.slider}" value="${volume}">
      <span class="settings-volume-value" data-volume-for="${block.slider}">${volume}%</span>
    </div>
  </div>`;
}

export function buildAppearance(area, ctx) {
  const current = localStorage.getItem('theme') || 'dark';
  const option = (value, label) =>
    `<button class="theme-option${current === value ? ' active' : ''}" type="button" data-theme-choice="${value}">${label}</button>`;
  area.innerHTML = `<div class="settings-section">
    ${heading('Appearance')}
    <div class="settings-row"><span class="settings-label">Theme</span>
      <div class="theme-options">${option('dark', 'Dark')}${option('light', 'Light')}</div>
    </div>
  </div>
  <div class="settings-section">
    <h4 class="settings-subtitle">Sounds</h4>
    ${SOUND_BLOCKS.map(soundBlock).join('')}
  </div>`;
  const choices = area.querySelectorAll('[data-theme-choice]');
  for (const button of choices) {
    button.addEventListener('click', () => {
      ctx.setTheme(button.dataset.themeChoice);
      for (const b of choices) b.classList.toggle('active', b === button);
    });
  }
  const sounds = ctx.audioSystem;
  for (const block of SOUND_BLOCKS) {
    area.querySelector(`#${block.toggle}`).addEventListener('change', (e) => {
      sounds.setEnabled(block.name, e.target.checked);
    });
    const slider = area.querySelector(`#${block.slider}`);
    const shown = area.querySelector(`[data-volume-for="${block.slider}"]`);
    slider.style.setProperty('--range-fill', `${slider.value}%`);
    slider.addEventListener('input', () => {
      shown.textContent = `${slider.value}%`;
      slider.style.setProperty('--range-fill', `${slider.value}%`);
      sounds.setVolume(block.name, slider.value);
    });
  }
}
