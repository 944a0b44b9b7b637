// The mini profile: the signed-in user's card with the status picker, opened
// from the title bar's profile button.

import { invoke, inShell } from '../backend.js';
import { initialOf, isImageDataUrl } from '../ui/format.js';
import { $, profileContext, saveUser } from './context.js';
import { openEditProfileModal } from './editor.js';
import {
  bannerGradient, DEFAULT_PROFILE_COLOR, memberSinceText, miniProfilePosition, ownStatus, safeProfileColor,
  statusChangeArgs, statusColorVar,
} from './model.js';

function paintStatusDot(status) {
  const dot = $('miniStatusDot');
  if (dot) dot.style.background = `var(${statusColorVar(status)})`;
}

function markStatusOption(status) {
  for (const option of document.querySelectorAll('#miniProfile .status-option')) {
    option.classList.toggle('active', option.dataset.status === status);
  }
}

function drawBanner(user) {
  const banner = $('miniBanner');
  banner.replaceChildren();
  if (isImageDataUrl(user.banner)) {
    const img = document.createElement('img');
    img.className = 'profile-banner-img';
    img.alt = '';
    img.src = user.banner;
    banner.appendChild(img);
    banner.style.background = '';
  } else {
    banner.style.background = bannerGradient(safeProfileColor(user.color) ?? DEFAULT_PROFILE_COLOR);
  }
}

function drawAvatar(user) {
  const avatar = $('miniAvatar');
  const dot = $('miniStatusDot');
  avatar.replaceChildren();
  if (isImageDataUrl(user.avatar)) {
    const img = document.createElement('img');
    img.alt = '';
    img.src = user.avatar;
    avatar.appendChild(img);
    avatar.style.background = 'transparent';
  } else {
    avatar.appendChild(document.createTextNode(initialOf(user.name)));
    avatar.style.background = safeProfileColor(user.color) ?? DEFAULT_PROFILE_COLOR;
  }
  avatar.appendChild(dot);
}

// Fills the popup from a user record and opens it beside `anchor`.
export function showMiniProfile(user, anchor) {
  const popup = $('miniProfile');
  if (!user || !popup) return;
  const status = ownStatus(user.status);
  drawBanner(user);
  drawAvatar(user);
  paintStatusDot(status);
  $('miniName').textContent = user.name ?? '';
  $('miniTagline').textContent = typeof user.bio === 'string' ? user.bio : '';
  $('miniMemberSince').textContent = memberSinceText(user.registered_at);
  markStatusOption(status);

  const place = miniProfilePosition(anchor.getBoundingClientRect(), window.innerWidth, window.innerHeight);
  popup.style.left = `${place.left}px`;
  popup.style.top = `${place.top}px`;
  popup.style.display = 'block';
}

export function hideMiniProfile() {
  const popup = $('miniProfile');
  if (popup) popup.style.display = 'none';
}

export function toggleMiniProfile() {
  const popup = $('miniProfile');
  if (popup.style.display !== 'none') {
    hideMiniProfile();
    return;
  }
  showMiniProfile(profileContext().state.user, $('titleProfileBtn'));
}

// Stores and shows the new status and tells connected friends.
export function updateStatus(status) {
  const { state } = profileContext();
  if (!state.user) return;
  const next = ownStatus(status);
  state.user.status = next;
  saveUser();
  paintStatusDot(next);
  markStatusOption(next);
  if (!inShell) return;
  invoke('broadcast_profile', statusChangeArgs(next))
    .catch((err) => console.error('[Profile] Failed to broadcast the status:', err));
}

// Clicks inside the popup keep it open; any other click closes it.
export function setupMiniProfile() {
  document.addEventListener('click', (e) => {
    const popup = $('miniProfile');
    if (popup.style.display !== 'none' && !popup.contains(e.target)) hideMiniProfile();
  });
  $('miniEditProfileBtn').addEventListener('click', () => {
    hideMiniProfile();
    openEditProfileModal();
  });
}

export function setupStatusPicker() {
  for (const option of document.querySelectorAll('#miniProfile .status-option')) {
    option.addEventListener('click', () => updateStatus(option.dataset.status));
    option.addEventListener('keydown', (e) => {
      if (e.key !== 'Enter' && e.key !== ' ') return;
      e.preventDefault();
      updateStatus(option.dataset.status);
    });
  }
}
