// The page's frame: application state, start-up, navigation, title bar,
// modals and the helpers every view uses.

import {
  escapeHtml, sanitizeText, formatDate, friendlyError, chooseRegistryUrl, DEFAULT_REGISTRY_URL,
} from './helpers.js';
import { inShell, invoke, shellRegistryUrl } from './backend.js';
import { audioSystem, attachSoundHooks } from './audio.js';
import { initWelcome, restoreSession, logOut, showWelcomeScreen } from './welcome.js';
import {
  setupSettingsModal, openSettingsModal, closeSettingsModal, updaterSystem, startActivityTracker,
} from './settings/index.js';
import { FIRST_UPDATE_CHECK_MS } from './settings/model.js';
import {
  initFriends, loadFriends, loadFriendRequests, connectWebSocket, closeWebSocket, openAddFriendModal,
  setupAddFriendModal, openRemoveFriendConfirm, forgetPendingRemoval, removeFriend, updateFriendRequestBadge,
} from './friends.js';
// A namespace import: the view's entry points are looked up when used, so a
// view that lacks one leaves that step out instead of stopping the page.
import * as dms from './ui/dms.js';
import {
  initProfile, toggleMiniProfile, setupMiniProfile, setupStatusPicker, setupImageCropper,
  openEditProfileModal, openViewProfileModal,
} from './profile/index.js';

export { escapeHtml, sanitizeText, formatDate, friendlyError, invoke, inShell, removeFriend };

export const state = {
  user: null,
  currentView: 'messages',
  selectedColor: '#667eea',
  friends: [],
  friendRequests: { incoming: [], outgoing: [] },
  pendingRegistration: null,
};

// The friend whose profile modal is open.
export { currentProfileFriend } from './profile/index.js';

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

// Updates: one check that may show the banner, a little after start-up. A
// failure is already logged by the updater and needs nothing more here.
export { updaterSystem };
window.updaterSystem = updaterSystem;
if (inShell) setTimeout(() => updaterSystem.checkForUpdates(false).catch(() => {}), FIRST_UPDATE_CHECK_MS);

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

// The node's event handlers stay registered across log-out and sign-in.
let p2pListenersRegistered = false;

// The node's peer id. The node runs for the life of the back end, so a page
// loaded again (a reload) finds it running: that is not a failure.
async function startOrFindNode() {
  try {
    return await dms.startP2PNode();
  } catch (err) {
    if (String(err?.message ?? err) !== 'node already running') throw err;
    console.log('[Main] The node was already running');
    return true;
  }
}

export async function showMainApp() {
  $('welcomeScreen').style.display = 'none';
  $('appContainer').style.display = 'flex';
  updateUserAvatar();
  dms.setCurrentUser(state.user);

  if (inShell) {
    try {
      // Listening first: a page loaded again finds the node already running
      // and still has to hear it.
      if (!p2pListenersRegistered) {
        await dms.initP2PListeners();
        p2pListenersRegistered = true;
      }
      const peerId = await startOrFindNode();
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
    startActivityTracker({ state, apiUrl: API_URL });
  }

  await loadFriends();
  await loadFriendRequests();
  connectWebSocket();
  switchView('messages');
  showWelcomeTooltipIfDue();
}

// --- Navigation -------------------------------------------------------------

export function switchView(view) {
  state.currentView = view;
  (dms.clearSearch ?? dms.clearDmSearch)();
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
    dms.initDMs(sidebar, panel, $('inputArea'));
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
  $('addFriendBtn').addEventListener('click', openAddFriendModal);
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

// The profile views borrow the frame's state and modal convention.
initProfile({
  state,
  apiUrl: API_URL,
  openModal,
  closeModal,
  updateUserAvatar,
  openRemoveFriendConfirm,
});

// --- Modals -------------------------------------------------------------------

// What a modal does when it closes, beyond hiding (forgetting what it was
// about). Every way of closing it runs this.
const modalCloseHandlers = new Map([
  ['confirmRemoveFriendModal', forgetPendingRemoval],
]);

export function openModal(id) {
  $(id).style.display = 'flex';
}

export function closeModal(id) {
  const handler = modalCloseHandlers.get(id);
  if (handler) handler();
  $(id).style.display = 'none';
}

// Only a click on the dimmed overlay itself closes a modal; the box inside
// stops clicks from reaching it. A modal marked data-own-close handles its
// overlay and its Cancel itself.
function setupModals() {
  for (const box of document.querySelectorAll('[data-stop-propagation]')) {
    box.addEventListener('click', (e) => e.stopPropagation());
  }
  for (const overlay of document.querySelectorAll('.modal-overlay')) {
    if (overlay.hasAttribute('data-own-close')) continue;
    overlay.addEventListener('click', (e) => {
      if (e.target === overlay) closeModal(overlay.id);
    });
    for (const close of overlay.querySelectorAll('[data-close-modal], .afm-close, [id^="cancel"]')) {
      close.addEventListener('click', () => closeModal(overlay.id));
    }
  }
}

// --- Chat header actions and profiles --------------------------------------

function activeFriend() {
  const conversation = dms.getActiveConversation?.();
  return conversation && conversation.friend ? conversation.friend : null;
}

function showActiveFriendProfile() {
  const friend = activeFriend();
  if (friend) openViewProfileModal(friend);
}

function setupChatActions() {
  $('deleteChatBtn').addEventListener('click', () => {
    if (dms.getActiveConversation?.()) openModal('confirmDeleteChatModal');
  });
  $('confirmDeleteChatBtn').addEventListener('click', () => {
    dms.clearActiveChat?.();
    closeModal('confirmDeleteChatModal');
  });
  $('removeFriendBtn').addEventListener('click', openRemoveFriendConfirm);
  $('viewProfileBtn').addEventListener('click', showActiveFriendProfile);
  $('headerAvatar').addEventListener('click', showActiveFriendProfile);
  $('headerName').addEventListener('click', showActiveFriendProfile);
  document.addEventListener('open-own-profile', () => openEditProfileModal());
  document.addEventListener('open-friend-profile', (e) => {
    const friend = e.detail && typeof e.detail === 'object' ? e.detail : activeFriend();
    if (friend) openViewProfileModal(friend);
  });
}

// --- Composer -------------------------------------------------------------------

import { setupMessageInput } from './composer/composer.js';

// --- When the document is ready ---------------------------------------------

// Log-out clears what the page shows of the user; the node, its listeners and
// the conversations' store stay.
function forgetFriends() {
  state.friends = [];
  state.friendRequests = { incoming: [], outgoing: [] };
  dms.clearActiveConversation?.();
  dms.setFriends?.([]);
  updateFriendRequestBadge();
}

async function start() {
  console.log('[Tavoku] DOMContentLoaded fired');
  initFriends({
    state,
    apiUrl: API_URL,
    switchView,
    openModal,
    closeModal,
    playMessageSound: () => audioSystem.playMessage(),
  });
  const setups = {
    setupModals,
    setupNavigation,
    setupTitleBar,
    setupSettingsModal: () => setupSettingsModal({
      state,
      setTheme,
      removeFriend,
      audioSystem,
      peerConnectionTypes: () => dms.peerConnectionTypes,
      logOut: () => logOut({ closeNotifications: closeWebSocket, closeSettings: closeSettingsModal, forgetFriends }),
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
  try {
    await restoreSession();
  } catch (err) {
    console.error('[Init] Start-up failed:', err);
    if (!state.user) showWelcomeScreen();
  }
}

if (document.readyState === 'loading') {
  document.addEventListener('DOMContentLoaded', start);
} else {
  start();
}
