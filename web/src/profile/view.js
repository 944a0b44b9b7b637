// A friend's profile: banner, avatar, bio, membership date and key, and the
// time they spent in games and tools as the registry has it.
//
// Everything shown here comes from the friend or the registry: text goes in
// as text, pictures only as vetted image data URLs, colours only when they
// are plain hex colours.

import { registryFetch, sanitizeText } from '../helpers.js';
import { initialOf, isImageDataUrl } from '../ui/format.js';
import { $, profileContext } from './context.js';
import { activityRows, bannerGradient, memberSinceText, safeProfileColor, shortPublicKey } from './model.js';

const MODAL = 'viewProfileModal';

// The friend whose profile is open.
export let currentProfileFriend = null;

// Bumped by every load and every opening, so that an answer about another
// friend (or an older one) is dropped.
let activitySerial = 0;

function el(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

function drawBanner(friend) {
  const banner = $('viewProfileBanner');
  banner.replaceChildren();
  if (isImageDataUrl(friend.banner)) {
    const img = el('img', 'profile-banner-img');
    img.alt = '';
    img.addEventListener('error', () => img.remove(), { once: true });
    img.src = friend.banner;
    banner.appendChild(img);
  }
  // Under the picture, or instead of it.
  banner.style.background = bannerGradient(friend.color) ?? '';
}

function drawAvatar(friend) {
  const avatar = $('viewProfileAvatar');
  const initial = () => {
    avatar.replaceChildren(document.createTextNode(initialOf(friend.username)));
    avatar.style.background = safeProfileColor(friend.color) ?? '';
  };
  if (!isImageDataUrl(friend.avatar)) {
    initial();
    return;
  }
  const img = el('img');
  img.alt = '';
  img.addEventListener('error', initial, { once: true });
  img.src = friend.avatar;
  avatar.replaceChildren(img);
  avatar.style.background = 'transparent';
}

function selectTab(tab) {
  const activity = tab === 'activity';
  for (const button of document.querySelectorAll(`#${MODAL} .profile-tab`)) {
    button.classList.toggle('active', button.dataset.profileTab === tab);
  }
  $('viewProfileInfo').style.display = activity ? 'none' : '';
  $('viewProfileActivity').style.display = activity ? '' : 'none';
}

export function openViewProfileModal(friend) {
  if (!friend || typeof friend !== 'object') return;
  currentProfileFriend = friend;
  activitySerial++;
  selectTab('info');
  drawBanner(friend);
  drawAvatar(friend);
  $('viewProfileName').textContent = `@${sanitizeText(friend.username)}`;
  const bio = typeof friend.bio === 'string' && friend.bio.trim() ? friend.bio : null;
  const bioLine = $('viewProfileBio');
  bioLine.textContent = bio === null ? 'No bio set' : sanitizeText(bio);
  bioLine.classList.toggle('muted', !bio);
  $('viewProfileMemberSince').textContent = memberSinceText(friend.registered_at);
  $('viewProfilePubkey').textContent = shortPublicKey(friend.pubkey);
  $('viewProfileActivity').replaceChildren();
  profileContext().openModal(MODAL);
}

function showActivityMessage(text) {
  $('viewProfileActivity').replaceChildren(el('div', 'activity-empty', text));
}

// The Activity tab: the friend's totals from the registry, longest first.
export async function loadProfileActivity(username) {
  const serial = ++activitySerial;
  const box = $('viewProfileActivity');
  const loading = el('div', 'activity-empty');
  loading.appendChild(el('span', 'spinner'));
  box.replaceChildren(loading);
  let answer;
  try {
    answer = await registryFetch(`${profileContext().apiUrl}/activity/${encodeURIComponent(username)}`);
  } catch (err) {
    if (serial !== activitySerial) return;
    console.error('[Profile] Failed to load activity:', err);
    showActivityMessage('Failed to load activity');
    return;
  }
  if (serial !== activitySerial) return;
  const rows = answer.ok && answer.data ? activityRows(answer.data.activity_data) : [];
  if (rows.length === 0) {
    showActivityMessage('No activity tracked yet');
    return;
  }
  const list = el('div', 'activity-list');
  for (const row of rows) {
    const item = el('div', 'activity-item');
    item.appendChild(el('span', 'activity-icon', row.icon));
    const info = el('div', 'activity-info');
    info.appendChild(el('div', 'activity-name', sanitizeText(row.name)));
    info.appendChild(el('div', 'activity-category', sanitizeText(row.category)));
    item.appendChild(info);
    item.appendChild(el('span', 'activity-time', row.time));
    list.appendChild(item);
  }
  box.replaceChildren(list);
}

export function setupProfileView() {
  for (const button of document.querySelectorAll(`#${MODAL} .profile-tab`)) {
    button.addEventListener('click', () => {
      const tab = button.dataset.profileTab;
      selectTab(tab);
      if (tab === 'activity' && currentProfileFriend) {
        loadProfileActivity(String(currentProfileFriend.username ?? ''));
      }
    });
  }
  $('viewProfileRemoveBtn').addEventListener('click', () => {
    const { closeModal, openRemoveFriendConfirm } = profileContext();
    closeModal(MODAL);
    openRemoveFriendConfirm();
  });
}
