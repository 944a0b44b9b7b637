// Friends: the list (cache first, then the registry), reaching friends on the
// network, the add-friend modal with its pending requests, removal, and the
// registry's notification socket that pushes requests, acceptances, removals
// and address changes.

import { escapeHtml, friendlyError } from './helpers.js';
import { inShell, invoke } from './backend.js';
import {
  friendCountText, mergeFriendLists, socketSignedText, notificationSocketUrl, parseNotification,
  applyNotification, addressesArg, profileBroadcastArgs, RECONNECT_DELAY_MS, PROFILE_REQUEST_DELAY_MS, MAX_HELD_REQUESTS,
} from './friends-model.js';
// A namespace import: the view's entry points are looked up when used, so a
// view that lacks one leaves that step out instead of stopping the page.
import * as dms from './ui/dms.js';

const $ = (id) => document.getElementById(id);

let ctx = null; // { state, apiUrl, switchView, openModal, closeModal, playMessageSound }

// The notification socket and its pending reconnect; at most one of each.
let wsConnection = null;
let wsReconnectTimer = null;
// Bumped by every attempt and by closing, so an attempt that was waiting for
// its signature when a newer one started (or the user logged out) gives up.
let wsAttempt = 0;

// The friend the removal confirmation is about.
let pendingRemoval = null;

export function initFriends(context) {
  ctx = context;
}

function shareFriends() {
  dms.setFriends?.(ctx.state.friends);
  updateFriendCount();
}

// --- The list ---------------------------------------------------------------

export async function loadFriends() {
  const user = ctx.state.user;
  if (!user) return;
  if (inShell) {
    try {
      const cached = await invoke('get_cached_friends');
      const list = cached && Array.isArray(cached.friends) ? cached.friends : [];
      if (list.length > 0) {
        ctx.state.friends = mergeFriendLists(ctx.state.friends, list);
        shareFriends();
      }
    } catch (err) {
      console.log('[Friends] No cached friends:', err);
    }
  }
  try {
    const result = await invoke('get_friends_list', { username: user.name });
    if (ctx.state.user !== user) return; // logged out meanwhile
    const list = result && Array.isArray(result.friends) ? result.friends : [];
    ctx.state.friends = mergeFriendLists(ctx.state.friends, list);
    shareFriends();
    if (inShell) connectToOnlineFriends();
  } catch (err) {
    console.error('Failed to load friends from server:', err);
  }
  loadFriendRequests();
}

export async function connectToOnlineFriends() {
  if (!inShell) return;
  for (const friend of [...ctx.state.friends]) {
    if (!friend.pubkey || !friend.peer_id) continue;
    try {
      await invoke('connect_to_peer', {
        peerPubkeyHex: friend.pubkey,
        peerIdStr: friend.peer_id,
        addressesJson: addressesArg(friend.addresses),
      });
    } catch (err) {
      console.log(`[Friends] Could not connect to ${friend.username}:`, err);
    }
  }
  await broadcastProfileToAll();
}

export async function broadcastProfileToAll() {
  if (!inShell || !ctx.state.user) return;
  let user;
  try {
    user = JSON.parse(localStorage.getItem('tavoku_user') || 'null');
  } catch {
    user = null;
  }
  if (!user || typeof user !== 'object') return;
  try {
    await invoke('broadcast_profile', profileBroadcastArgs(user));
  } catch (err) {
    console.error('[Profile] Failed to broadcast:', err);
  }
}

// --- Requests, badge and count -----------------------------------------------

export async function loadFriendRequests() {
  const user = ctx.state.user;
  if (!user) return;
  try {
    const result = await invoke('get_friend_requests', { username: user.name });
    if (ctx.state.user !== user) return;
    const list = (field) => (result && Array.isArray(result[field]) ? result[field].slice(0, MAX_HELD_REQUESTS) : []);
    ctx.state.friendRequests = { incoming: list('incoming'), outgoing: list('outgoing') };
    updateFriendRequestBadge();
  } catch (err) {
    console.error('[Friends] Failed to load friend requests:', err);
  }
}

export function updateFriendRequestBadge() {
  const badge = $('friendRequestBadge');
  if (!badge) return;
  const count = ctx.state.friendRequests.incoming.length;
  badge.textContent = String(count);
  badge.style.display = count > 0 ? 'flex' : 'none';
}

export function updateFriendCount() {
  const count = $('friendCount');
  if (count) count.textContent = friendCountText(ctx.state.friends.length);
}

// --- The add-friend modal ------------------------------------------------------

function setStatus(text, kind = '') {
  const status = $('addFriendStatus');
  status.textContent = text;
  status.className = kind ? `afm-status ${kind}` : 'afm-status';
}

export async function openAddFriendModal() {
  ctx.openModal('addFriendModal');
  $('friendUsernameInput').value = '';
  setStatus('');
  updateFriendCount();
  await loadFriendRequests();
  renderFriendRequests();
}

function requestRow(name) {
  const row = document.createElement('div');
  row.className = 'afm-request-item';
  const shown = typeof name === 'string' ? name : '';
  row.innerHTML = `
    <div class="avatar afm-request-avatar">${escapeHtml((shown.charAt(0) || '?').toUpperCase())}</div>
    <div class="request-info">
      <div class="request-name">@${escapeHtml(shown)}</div>
      <div class="request-label">Incoming friend request</div>
    </div>
    <button class="afm-accept-btn" type="button">Accept</button>
    <button class="afm-reject-btn" type="button">Reject</button>`;
  row.querySelector('.afm-accept-btn').addEventListener('click', () => acceptFriendRequest(shown));
  row.querySelector('.afm-reject-btn').addEventListener('click', () => rejectFriendRequest(shown));
  return row;
}

export function renderFriendRequests() {
  const incoming = ctx.state.friendRequests.incoming;
  const section = $('pendingRequestsSection');
  const list = $('incomingRequests');
  list.replaceChildren();
  if (incoming.length === 0) {
    section.style.display = 'none';
    return;
  }
  for (const request of incoming) list.appendChild(requestRow(request && request.from_username));
  section.style.display = 'block';
}

async function sendFriendRequest() {
  const input = $('friendUsernameInput');
  const name = input.value.trim();
  if (!name || !ctx.state.user) return;
  setStatus('Sending...');
  try {
    await invoke('send_friend_request', { fromUsername: ctx.state.user.name, toUsername: name });
    setStatus(`Friend request sent to @${name}!`, 'success');
    input.value = '';
    await loadFriendRequests();
  } catch (err) {
    setStatus(friendlyError(err || 'Failed to send friend request'), 'error');
  }
}

export async function acceptFriendRequest(name) {
  if (!ctx.state.user) return;
  try {
    await invoke('accept_friend_request', { username: ctx.state.user.name, fromUsername: name });
    await loadFriends();
    await loadFriendRequests();
    renderFriendRequests();
    updateFriendCount();
    setStatus(`You are now friends with @${name}!`, 'success');
    ctx.switchView('messages');
  } catch (err) {
    console.error('[Friends] Failed to accept request:', err);
    setStatus(friendlyError(err || 'Failed to accept request'), 'error');
  }
}

export async function rejectFriendRequest(name) {
  if (!ctx.state.user) return;
  try {
    await invoke('reject_friend_request', { username: ctx.state.user.name, fromUsername: name });
    await loadFriendRequests();
    renderFriendRequests();
    setStatus(`Friend request from @${name} rejected`, 'success');
  } catch (err) {
    setStatus(friendlyError(err || 'Failed to reject request'), 'error');
  }
}

export function setupAddFriendModal() {
  $('sendFriendRequestBtn').addEventListener('click', sendFriendRequest);
  $('friendUsernameInput').addEventListener('keydown', (e) => {
    if (e.key === 'Enter' && !e.isComposing) sendFriendRequest();
  });
  $('confirmRemoveFriendBtn').addEventListener('click', confirmRemoveFriend);
}

// --- Removal ---------------------------------------------------------------

// The chat header's (and later the profile view's) way: confirm first.
export function openRemoveFriendConfirm() {
  const conversation = dms.getActiveConversation?.();
  const friend = conversation && conversation.friend;
  if (!friend || !friend.username) return;
  pendingRemoval = friend.username;
  $('removeFriendName').textContent = `@${friend.username}`;
  ctx.openModal('confirmRemoveFriendModal');
}

// Cancel and the overlay come here through the page's modal closing.
export function forgetPendingRemoval() {
  pendingRemoval = null;
}

// A second press while the first is on its way does nothing.
let removing = false;

async function confirmRemoveFriend() {
  const name = pendingRemoval;
  if (!name || !ctx.state.user || removing) return;
  removing = true;
  try {
    await invoke('remove_friend', { username: ctx.state.user.name, friendUsername: name });
  } catch (err) {
    console.error('[Friends] Failed to remove friend:', err);
    return;
  } finally {
    removing = false;
  }
  dms.clearActiveConversation?.();
  await loadFriends();
  pendingRemoval = null;
  ctx.closeModal('confirmRemoveFriendModal');
  ctx.switchView('messages');
}

// The settings' way: at once, without a confirmation.
export async function removeFriend(name) {
  if (!ctx.state.user) return;
  try {
    await invoke('remove_friend', { username: ctx.state.user.name, friendUsername: name });
    await loadFriends();
    if (ctx.state.currentView === 'messages') ctx.switchView('messages');
  } catch (err) {
    console.error('[Friends] Failed to remove friend:', err);
  }
}

// --- The notification socket -------------------------------------------------

function scheduleReconnect() {
  if (wsReconnectTimer !== null) clearTimeout(wsReconnectTimer);
  wsReconnectTimer = setTimeout(() => {
    wsReconnectTimer = null;
    if (ctx.state.user) connectWebSocket();
  }, RECONNECT_DELAY_MS);
}

function cancelReconnect() {
  if (wsReconnectTimer !== null) clearTimeout(wsReconnectTimer);
  wsReconnectTimer = null;
}

function dropSocket() {
  const socket = wsConnection;
  wsConnection = null;
  if (!socket) return;
  socket.onopen = null;
  socket.onclose = null;
  socket.onerror = null;
  socket.onmessage = null;
  try {
    socket.close();
  } catch {
    // Already closing.
  }
}

export async function connectWebSocket() {
  const user = ctx.state.user;
  if (!inShell || !user) return;
  dropSocket();
  const attempt = ++wsAttempt;
  let socket;
  try {
    const seconds = Math.floor(Date.now() / 1000);
    const sig = await invoke('sign_data', { message: socketSignedText(user.name, seconds) });
    if (attempt !== wsAttempt || ctx.state.user !== user) return;
    socket = new WebSocket(notificationSocketUrl(ctx.apiUrl, user.name, sig, seconds));
  } catch (err) {
    if (attempt !== wsAttempt) return;
    console.error('[WS] Failed to connect:', err);
    if (ctx.state.user) scheduleReconnect();
    return;
  }
  wsConnection = socket;
  socket.onopen = () => {
    console.log('[WS] Connected');
    cancelReconnect();
  };
  socket.onclose = () => {
    if (wsConnection !== socket) return;
    wsConnection = null;
    if (ctx.state.user) scheduleReconnect();
  };
  socket.onerror = (event) => console.error('[WS] Error:', event);
  socket.onmessage = (event) => {
    const parsed = parseNotification(event.data);
    if (parsed.error === 'type') {
      console.warn('[WS] Invalid notification (missing type):', parsed.value);
    } else if (parsed.error) {
      console.error('[WS] Failed to parse message:', parsed.error);
    } else {
      handleWsNotification(parsed.note);
    }
  };
}

// Log-out: no socket, no reconnect, and no attempt still on its way.
export function closeWebSocket() {
  wsAttempt += 1;
  cancelReconnect();
  dropSocket();
}

function dialFriend(target, requestProfile) {
  invoke('connect_to_peer', {
    peerPubkeyHex: target.pubkey,
    peerIdStr: target.peerId,
    addressesJson: addressesArg(target.addresses),
  }).then(() => {
    if (!requestProfile) return;
    setTimeout(() => {
      invoke('request_profile', { peerPubkeyHex: target.pubkey })
        .catch((err) => console.error('[WS] Failed to request profile:', err));
    }, PROFILE_REQUEST_DELAY_MS);
  }).catch((err) => console.error('[WS] Failed to connect to friend:', err));
}

export function handleWsNotification(note) {
  const effects = applyNotification(ctx.state, note);
  if (effects.ignored === 'unknown type') {
    console.warn('[WS] Unknown notification type:', note.type);
    return;
  }
  if (effects.ignored) console.log(`[WS] ${note.type} ignored: ${effects.ignored}`);
  if (effects.badge) updateFriendRequestBadge();
  if (effects.friends) shareFriends();
  if (effects.sound) ctx.playMessageSound();
  if (effects.connect && inShell) dialFriend(effects.connect, effects.requestProfile);
}
