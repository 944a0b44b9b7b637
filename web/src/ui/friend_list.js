// The friend list in the sidebar and the chat header's picture and name.
// Only DOM work; which friends, which conversation is open and what a click
// does come from dms.js.

import { sanitizeText } from '../helpers.js';
import { initialOf, isImageDataUrl, KNOWN_STATUSES, previewOf, safeColor, shownStatus } from './format.js';
import { el } from './message_view.js';

const $ = (id) => document.getElementById(id);

// Draws the sidebar anew: a header with the add button, then one item per
// friend, or the empty and no-result lines. `query` is lower-cased.
export function renderFriendList(sidebar, { friends, conversations, activeUsername, query, onOpen }) {
  const header = el('div', 'sidebar-header');
  header.appendChild(el('h3', 'sidebar-title', 'Friends'));
  const add = el('button', 'icon-btn sidebar-add-btn', '+');
  add.id = 'addFriendSidebarBtn';
  add.type = 'button';
  add.title = 'Add Friend';
  add.addEventListener('click', () => $('addFriendBtn')?.click());
  header.appendChild(add);

  const list = el('div', 'conversation-list');
  if (friends.length === 0) {
    const empty = el('p', 'sidebar-empty');
    empty.appendChild(el('strong', '', 'No friends yet'));
    empty.appendChild(document.createTextNode('Add friends to start chatting'));
    list.appendChild(empty);
  } else {
    const matches = (friend) => {
      if (String(friend.username).toLowerCase().includes(query)) return true;
      const conversation = conversations.get(friend.username);
      return Boolean(conversation && conversation.messages.some(
        (m) => String(m.content ?? '').toLowerCase().includes(query)));
    };
    const shown = query ? friends.filter(matches) : friends;
    if (shown.length === 0) list.appendChild(el('p', 'sidebar-empty', `No results for "${query}"`));
    for (const friend of shown) {
      const conversation = conversations.get(friend.username);
      const item = friendItem(friend, conversation, friend.username === activeUsername);
      item.addEventListener('click', () => onOpen(friend, item));
      list.appendChild(item);
    }
  }
  sidebar.replaceChildren(header, list);
}

function friendItem(friend, conversation, active) {
  const item = el('div', active ? 'conversation-item active' : 'conversation-item');
  item.setAttribute('data-pubkey', String(friend.pubkey ?? ''));
  if (conversation && conversation.unread) item.appendChild(el('span', 'unread-dot'));

  const avatar = el('div', 'conversation-avatar');
  if (isImageDataUrl(friend.avatar)) {
    avatar.appendChild(avatarImage(avatar, friend, friend.avatar));
    avatar.style.background = 'transparent';
  } else {
    initialInto(avatar, friend);
  }
  const { status, dot } = shownStatus(friend);
  const statusDot = el('span', `status-dot ${dot}`);
  statusDot.title = KNOWN_STATUSES.includes(status) ? status : 'online';
  avatar.appendChild(statusDot);
  item.appendChild(avatar);

  const info = el('div', 'conversation-info');
  info.appendChild(el('div', 'conversation-name', sanitizeText(friend.username)));
  info.appendChild(el('div', 'conversation-preview', previewOf(conversation ? conversation.messages : [])));
  item.appendChild(info);
  return item;
}

function initialInto(avatar, friend) {
  avatar.insertBefore(el('span', 'avatar-initial', initialOf(friend.username)), avatar.firstChild);
  avatar.style.background = safeColor(friend.color) || '';
}

// An image that does not decode gives way to the initial.
function avatarImage(avatar, friend, url) {
  const img = el('img');
  img.alt = '';
  img.addEventListener('error', () => {
    img.remove();
    initialInto(avatar, friend);
  }, { once: true });
  img.src = url;
  return img;
}

export function friendItemOf(sidebar, pubkey) {
  if (!sidebar || !pubkey) return null;
  for (const item of sidebar.querySelectorAll('.conversation-item')) {
    if (item.getAttribute('data-pubkey') === pubkey) return item;
  }
  return null;
}

// The preview line of a friend's item follows their conversation in place.
export function showPreview(sidebar, conversation) {
  const preview = friendItemOf(sidebar, conversation.friend.pubkey)?.querySelector('.conversation-preview');
  if (preview) preview.textContent = previewOf(conversation.messages);
}

// Puts a friend's new picture into their item without redrawing the list;
// false when the item is not on screen.
export function placeFriendAvatar(sidebar, friend, url) {
  const avatar = friendItemOf(sidebar, friend.pubkey)?.querySelector('.conversation-avatar');
  if (!avatar || !isImageDataUrl(url)) return false;
  avatar.querySelector('img')?.remove();
  avatar.querySelector('.avatar-initial')?.remove();
  avatar.insertBefore(avatarImage(avatar, friend, url), avatar.firstChild);
  avatar.style.background = 'transparent';
  return true;
}

// The chat header for a conversation: the friend's name, and their picture
// or initial on their colour.
export function showConversationHeader(friend) {
  const name = $('headerName');
  if (name) name.textContent = sanitizeText(friend.username);
  const avatar = $('headerAvatar');
  const img = $('headerAvatarImg');
  const initial = $('headerAvatarInitial');
  if (!avatar) return;
  avatar.style.display = '';
  const showInitial = () => {
    if (img) {
      img.onerror = null;
      img.removeAttribute('src');
      img.style.display = 'none';
    }
    if (initial) initial.textContent = initialOf(friend.username);
    avatar.style.background = safeColor(friend.color) || 'var(--accent)';
  };
  if (!isImageDataUrl(friend.avatar) || !img) {
    showInitial();
    return;
  }
  img.onerror = showInitial;
  img.src = friend.avatar;
  img.style.display = 'block';
  if (initial) initial.textContent = '';
  avatar.style.background = 'transparent';
}
