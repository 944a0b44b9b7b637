// The settings modal: its navigation and log-out, and the page-level values
// the sections read (the node's NAT status). Each section is built from the
// current state whenever it is chosen, so what it shows is a snapshot.

import { inShell, listen } from '../backend.js';
import { natStatusFromEvent } from './model.js';
import { buildAccount, buildAppearance, buildConnections, buildPrivacy } from './sections.js';
import { buildAbout, buildDebug, buildNetwork } from './panels.js';

export { updaterSystem } from './updater.js';
export { startActivityTracker, stopActivityTracker, trackCurrentActivities, syncActivityToServer } from './activity.js';

const $ = (id) => document.getElementById(id);

// context: { state, setTheme, removeFriend, logOut, audioSystem, peerConnectionTypes() }
let ctx = null;

// "public", "private" or "unknown" until the node says.
let natStatus = 'unknown';

const SECTIONS = {
  account: buildAccount,
  privacy: buildPrivacy,
  connections: buildConnections,
  appearance: buildAppearance,
  network: buildNetwork,
  about: buildAbout,
  debug: buildDebug,
};

export function showSettingsSection(key) {
  const build = SECTIONS[key];
  if (!build) return;
  for (const item of document.querySelectorAll('.settings-nav-item')) {
    item.classList.toggle('active', item.dataset.section === key);
  }
  const area = $('settingsContentArea');
  area.replaceChildren();
  build(area, sectionContext());
}

function sectionContext() {
  return {
    ...ctx,
    natStatus: () => natStatus,
    peerConnectionTypes: () => {
      const types = ctx.peerConnectionTypes?.();
      return types instanceof Map ? types : new Map();
    },
    rebuild: (key) => {
      if ($('settingsModal').style.display !== 'none') showSettingsSection(key);
    },
  };
}

export function openSettingsModal() {
  $('settingsModal').style.display = 'flex';
  showSettingsSection('account');
}

export function closeSettingsModal() {
  $('settingsModal').style.display = 'none';
  $('settingsContentArea').replaceChildren();
}

export function setupSettingsModal(context) {
  ctx = context;
  for (const item of document.querySelectorAll('.settings-nav-item')) {
    item.addEventListener('click', () => showSettingsSection(item.dataset.section));
  }
  $('settingsCloseBtn').addEventListener('click', closeSettingsModal);
  $('logoutBtn').addEventListener('click', () => ctx.logOut());
  const overlay = $('settingsModal');
  overlay.addEventListener('click', (e) => {
    if (e.target === overlay) closeSettingsModal();
  });
  if (inShell) {
    listen('nat-status', (event) => { natStatus = natStatusFromEvent(event && event.payload); })
      .catch((err) => console.error('[Settings] Could not listen for the NAT status:', err));
  }
}
