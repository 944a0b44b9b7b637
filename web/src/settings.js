// The settings modal: its navigation, the sections built anew each time one
// is chosen, and log-out.

import { escapeHtml, formatDate } from './helpers.js';
import { invoke } from './backend.js';

const $ = (id) => document.getElementById(id);
const FALLBACK_VERSION = '0.1.0';

let ctx = null; // { state, setTheme, logOut }

function row(label, value, mono = false) {
  return `<div class="settings-row"><span class="settings-label">${escapeHtml(label)}</span>` +
    `<span class="settings-value${mono ? ' mono' : ''}">${escapeHtml(value)}</span></div>`;
}

const SECTIONS = {
  account() {
    const user = ctx.state.user || {};
    return `<div class="settings-section">
      <h3 class="settings-section-title">Account</h3>
      ${row('Username', user.name ? `@${user.name}` : '')}
      ${row('Email', user.email || '')}
      ${row('Public key', user.pubkey || '', true)}
      ${row('Member since', formatDate(typeof user.registered_at === 'number' ? user.registered_at * 1000 : null))}
    </div>`;
  },
  appearance() {
    const current = localStorage.getItem('theme') || 'dark';
    const option = (value, label) =>
      `<button class="theme-option${current === value ? ' active' : ''}" type="button" data-theme-choice="${value}">${label}</button>`;
    return `<div class="settings-section">
      <h3 class="settings-section-title">Appearance</h3>
      <div class="settings-row"><span class="settings-label">Theme</span>
        <div class="theme-options">${option('dark', 'Dark')}${option('light', 'Light')}</div>
      </div>
    </div>`;
  },
  about() {
    return `<div class="settings-section">
      <h3 class="settings-section-title">About</h3>
      ${row('Version', '')}
    </div>`;
  },
};

const TITLES = {
  privacy: 'Privacy', connections: 'Connections', network: 'Network', debug: 'Debug Console',
};

export function showSettingsSection(key) {
  for (const item of document.querySelectorAll('.settings-nav-item')) {
    item.classList.toggle('active', item.dataset.section === key);
  }
  const area = $('settingsContentArea');
  const build = SECTIONS[key];
  area.innerHTML = build
    ? build()
    : `<div class="settings-section"><h3 class="settings-section-title">${escapeHtml(TITLES[key] || key)}</h3></div>`;
  if (key === 'appearance') {
    for (const button of area.querySelectorAll('[data-theme-choice]')) {
      button.addEventListener('click', () => {
        ctx.setTheme(button.dataset.themeChoice);
        for (const b of area.querySelectorAll('[data-theme-choice]')) b.classList.toggle('active', b === button);
      });
    }
  }
  if (key === 'about') {
    const value = area.querySelector('.settings-value');
    invoke('get_app_version')
      .then((version) => { value.textContent = typeof version === 'string' && version ? version : FALLBACK_VERSION; })
      .catch(() => { value.textContent = FALLBACK_VERSION; });
  }
}

export function openSettingsModal() {
  $('settingsModal').style.display = 'flex';
  showSettingsSection('account');
}

export function closeSettingsModal() {
  $('settingsModal').style.display = 'none';
}

export function setupSettingsModal(context) {
  ctx = context;
  for (const item of document.querySelectorAll('.settings-nav-item')) {
    item.addEventListener('click', () => showSettingsSection(item.dataset.section));
  }
  $('settingsCloseBtn').addEventListener('click', closeSettingsModal);
  $('logoutBtn').addEventListener('click', () => ctx.logOut());
}
