// The page's frame: application state, start-up, navigation, title bar,
// modals and the helpers every view uses.

import {
  escapeHtml, sanitizeText, formatDate, friendlyError, chooseRegistryUrl, DEFAULT_REGISTRY_URL,
} from './helpers.js';
import { inShell, invoke, shellRegistryUrl } from './backend.js';
import { audioSystem, attachSoundHooks } from './audio.js';
import { initWelcome, restoreSession, logOut } from './welcome.js';
import { setupSettingsModal, openSettingsModal, closeSettingsModal } from './settings.js';
import {
  setCurrentUser, startP2PNode, initP2PListeners, initDMs, clearDmSearch,
} from './ui/dms.js';

export { escapeHtml, sanitizeText, formatDate, friendlyError, invoke, inShell };

export const state = {
  user: null,
  currentView: 'messages',
  selectedColor: '#667eea',
  friends: [],
  friendRequests: { incoming: [], outgoing: [] },
  pendingRegistration: null,
};

// The friend whose profile modal is open.
export let currentProfileFriend = null;

const $ = (id) => document.getElementById(id);

// --- Start-up, before the document is ready -------------------------------

document.addEventListener('contextmenu', (e) => e.preventDefault());

export const PROD_REGISTRY_URL = shellRegistryUrl || DEFAULT_REGISTRY_URL;

const registryChoice = chooseRegistryUrl({
  hostname: location.hostname,
  search: location.search,
  forceProduction: localStorage.getItem('forceProduction'),
  registryUrl: localStorage.getItem('registryUrl'),
  productionUrl: PROD_REGISTRY_URL,
});
export const isDev = registryChoice.isDev;
export const API_URL = registryChoice.url;
console.log(`[Registry] ${isDev ? 'DEV' : 'PROD'} mode → ${API_URL}`);

export function initTheme() {
  document.documentElement.setAttribute('data-theme', localStorage.getItem('theme') || 'dark');
}

export function setTheme(theme) {
  document.documentElement.setAttribute('data-theme', theme);
  localStorage.setItem('theme', theme);
  console.log('[Theme] Set to:', theme);
}

initTheme();
window.audioSystem = audioSystem;
attachSoundHooks();

// Updates: the banner and the update dialog come with the settings panels;
// for now the check only reports what it found.
export const updaterSystem = {
  updateAvailable: false,
  updateInfo: null,
  isUpdating: false,
  async checkForUpdates(silent = true) {
    try {
      const info = await invoke('check_for_updates');
      this.updateInfo = info;
      this.updateAvailable = Boolean(info && info.available);
      if (this.updateAvailable) console.log('[Updater] Update available:', info.version);
    } catch (err) {
      if (!silent) throw err;
      console.warn('[Updater] Update check failed:', err);
    }
  },
};
window.updaterSystem = updaterSystem;
if (inShell) setTimeout(() => updaterSystem.checkForUpdates(true), 3000);

// --- Entering the application ---------------------------------------------

export function updateUserAvatar() {
  const avatar = $('titleBarAvatar');
  const user = state.user || {};
  avatar.replaceChildren();
  if (user.avatar) {
    const img = document.createElement('img');
    img.src = user.avatar;
    img.alt = '';
    avatar.appendChild(img);
    avatar.classList.add('has-image');
    avatar.style.background = 'transparent';
  } else {
    avatar.classList.remove('has-image');
    avatar.textContent = (user.name || '?').charAt(0).toUpperCase();
    avatar.style.background = user.color || '#667eea';
  }
}

// The friend list and requests, and the live registry socket, belong to the
// friends view; until it is part of the page they stay empty.
async function loadFriends() {}
async function loadFriendRequests() {}
function connectNotificationSocket() {}
function closeNotificationSocket() {}
function startActivityTracker() {}

export async function showMainApp() {
  $('welcomeScreen').style.display = 'none';
  $('appContainer').style.display = 'flex';
  updateUserAvatar();
  setCurrentUser(state.user);

  if (inShell) {
    try {
      const peerId = await startP2PNode();
      await initP2PListeners();
      if (state.user && peerId) {
        try {
          await invoke('publish_peer_id', { username: state.user.name });
        } catch (err) {
          console.warn('[Main] Could not publish peer id:', err);
        }
      }
    } catch (err) {
      console.error('[Main] Failed to initialize P2P:', err);
    }
    startActivityTracker();
  }

  await loadFriends();
  await loadFriendRequests();
  if (inShell) connectNotificationSocket();
  switchView('messages');
  showWelcomeTooltipIfDue();
}

// --- Navigation -------------------------------------------------------------

export function switchView(view) {
  state.currentView = view;
  clearDmSearch();
  const sidebar = $('sidebar');
  const panel = $('panelContent');
  sidebar.innerHTML = '';
  panel.innerHTML = '';
  panel.classList.remove('view-enter');
  void panel.offsetWidth; // restart the entrance animation
  panel.classList.add('view-enter');
  $('memberList').style.display = 'none';
  if (view === 'messages') {
    $('chatHeader').style.display = 'flex';
    initDMs(sidebar, panel, $('inputArea'));
  }
}

function setupNavigation() {
  for (const item of document.querySelectorAll('.nav-item[data-view]')) {
    item.addEventListener('click', () => {
      for (const other of document.querySelectorAll('.nav-item[data-view]')) other.classList.remove('active');
      item.classList.add('active');
      switchView(item.dataset.view);
    });
  }
  $('addFriendBtn').addEventListener('click', () => openModal('addFriendModal'));
}

// --- Title bar --------------------------------------------------------------

function setCollapsed(collapsed) {
  $('navPanel').classList.toggle('collapsed', collapsed);
  $('sidebar').classList.toggle('collapsed', collapsed);
}

function dismissWelcomeTooltip() {
  $('welcomeTooltip').style.display = 'none';
  localStorage.setItem('hasSeenWelcome', 'true');
}

function showWelcomeTooltipIfDue() {
  if (!localStorage.getItem('hasSeenWelcome')) $('welcomeTooltip').style.display = 'flex';
}

function setupTitleBar() {
  setCollapsed(localStorage.getItem('sidebarCollapsed') === 'true');
  $('hamburgerBtn').addEventListener('click', () => {
    const collapsed = !$('navPanel').classList.contains('collapsed');
    setCollapsed(collapsed);
    localStorage.setItem('sidebarCollapsed', collapsed ? 'true' : 'false');
  });
  $('titleSettingsBtn').addEventListener('click', openSettingsModal);
  $('titleProfileBtn').addEventListener('click', (e) => {
    e.stopPropagation();
    if ($('welcomeTooltip').style.display !== 'none') dismissWelcomeTooltip();
    toggleMiniProfile();
  });
  $('welcomeTooltipClose').addEventListener('click', (e) => {
    e.stopPropagation();
    dismissWelcomeTooltip();
  });
}

// --- Mini profile -------------------------------------------------------------

function toggleMiniProfile() {
  const popup = $('miniProfile');
  if (popup.style.display !== 'none') {
    popup.style.display = 'none';
    return;
  }
  const user = state.user || {};
  popup.innerHTML = `
    <div class="mini-profile-name">${escapeHtml(user.displayName || user.name || '')}</div>
    <div class="mini-profile-username">@${escapeHtml(user.name || '')}</div>`;
  const anchor = $('titleProfileBtn').getBoundingClientRect();
  popup.style.top = `${anchor.bottom + 8}px`;
  popup.style.right = `${Math.max(8, window.innerWidth - anchor.right)}px`;
  popup.style.display = 'block';
}

function setupMiniProfile() {
  document.addEventListener('click', (e) => {
    const popup = $('miniProfile');
    if (popup.style.display !== 'none' && !popup.contains(e.target)) popup.style.display = 'none';
  });
}

// --- Modals -------------------------------------------------------------------

export function openModal(id) {
  $(id).style.display = 'flex';
}

export function closeModal(id) {
  $(id).style.display = 'none';
}

// Only a click on the dimmed overlay itself closes a modal; the box inside
// stops clicks from reaching it.
function setupModals() {
  for (const box of document.querySelectorAll('[data-stop-propagation]')) {
    box.addEventListener('click', (e) => e.stopPropagation());
  }
  for (const overlay of document.querySelectorAll('.modal-overlay')) {
    overlay.addEventListener('click', (e) => {
      if (e.target === overlay) overlay.style.display = 'none';
    });
    for (const close of overlay.querySelectorAll('[data-close-modal], .afm-close, [id^="cancel"]')) {
      close.addEventListener('click', () => { overlay.style.display = 'none'; });
    }
  }
}

function setupAddFriendModal() {}
function setupStatusPicker() {}
function setupMessageInput() {}
function setupChatActions() {}
function setupImageCropper() {}

// --- When the document is ready ---------------------------------------------

async function start() {
  console.log('[Tavoku] DOMContentLoaded fired');
  setupModals();
  const setups = {
    setupNavigation,
    setupTitleBar,
    setupSettingsModal: () => setupSettingsModal({
      state,
      setTheme,
      logOut: () => logOut({ closeNotifications: closeNotificationSocket, closeSettings: closeSettingsModal }),
    }),
    setupAddFriendModal,
    setupMiniProfile,
    setupStatusPicker,
    setupMessageInput,
    setupChatActions,
    setupImageCropper,
  };
  for (const [name, setup] of Object.entries(setups)) {
    try {
      setup();
    } catch (err) {
      console.error(`${name} failed:`, err);
    }
  }
  initWelcome({ state, apiUrl: API_URL, showMainApp });
  await restoreSession();
}

if (document.readyState === 'loading') {
  document.addEventListener('DOMContentLoaded', start);
} else {
  start();
}
