// The direct-message view: the friend list in the sidebar, the open
// conversation in the panel, the chat header, sending and deleting messages,
// what arrives from friends, and the back end's network events.
//
// Everything a friend or the registry sends is hostile. Markup is built from
// escaped text (format.js) or with DOM calls; media sources are only the data
// URLs that format.js lets through.

import { invoke, listen, inShell } from '../backend.js';
import { sanitizeText } from '../helpers.js';
import {
  appendMessage, bubbleOf, drawState, el, isOwn, onRetry, refreshDeleteData, removeBubble, renderMessages,
} from './message_view.js';
import { placeFriendAvatar, renderFriendList, showConversationHeader, showPreview } from './friend_list.js';
import {
  dataUrlMime, findMessageIndex, formatClock, fromStored, isDuplicate, isImageDataUrl,
  isRealContentId, KNOWN_STATUSES, makeTempId, mergeFriend, sortByTime,
} from './format.js';
import { MAX_FILE_BYTES, planOutgoing } from './attachments.js';

// Peer identifier → "direct", "relayed" or "unknown" for every connected peer.
export const peerConnectionTypes = new Map();

// A friend can send without end; the view holds this many of a conversation's
// newest messages (the store keeps the record).
export const MAX_HELD_MESSAGES = 1000;
const MAX_EARLY_DELIVERIES = 64;
const TOO_LARGE = 'File too large. Maximum size is 50MB.';
const SEARCH_DELAY_MS = 150;

let friends = [];
const conversations = new Map();
let activeConversation = null;
let currentPanel = null;
let currentSidebar = null;
let currentInputArea = null;
let currentUser = null;
let searchQuery = '';
let pendingDeleteInfo = null;

let frameBound = false;
let listenersRegistered = false;
let searchBinding = null;
let searchTimer = null;
// Deliveries reported before the send they belong to was confirmed.
const earlyDeliveries = [];

const $ = (id) => document.getElementById(id);

const STATE_RANK = { sending: 0, sent: 1, delivered: 2 };

onRetry((message) => retrySend(message));

function show(id, display = '') {
  const node = $(id);
  if (node) node.style.display = display;
}

function hide(id) {
  show(id, 'none');
}

function newConversation(friend) {
  return { friend, messages: [], unread: false };
}

// Every friend record held for a public key: the list's and any kept
// conversation's (they are usually the same object).
function friendRecordsByPubkey(pubkey) {
  const found = new Set();
  if (!pubkey) return [];
  for (const f of friends) if (f.pubkey === pubkey) found.add(f);
  for (const c of conversations.values()) if (c.friend && c.friend.pubkey === pubkey) found.add(c.friend);
  return [...found];
}

function friendRecordsByPeerId(peerId) {
  const found = new Set();
  if (!peerId) return [];
  for (const f of friends) if (f.peer_id === peerId) found.add(f);
  for (const c of conversations.values()) if (c.friend && c.friend.peer_id === peerId) found.add(c.friend);
  return [...found];
}

function conversationOfPubkey(pubkey) {
  if (activeConversation && activeConversation.friend.pubkey === pubkey) return activeConversation;
  const friend = friends.find((f) => f.pubkey === pubkey);
  if (friend && conversations.has(friend.username)) return conversations.get(friend.username);
  for (const c of conversations.values()) if (c.friend && c.friend.pubkey === pubkey) return c;
  return null;
}

function scrollToBottom() {
  if (currentPanel) currentPanel.scrollTop = currentPanel.scrollHeight;
}

// --- Module interface ---------------------------------------------------------

export function setCurrentUser(user) {
  currentUser = user;
}

export function setFriends(list) {
  const hadNoFriends = friends.length === 0;
  const fresh = Array.isArray(list) ? list.filter((f) => f && typeof f.username === 'string') : [];
  friends = fresh.map((f) => {
    const conversation = conversations.get(f.username);
    if (!conversation) {
      conversations.set(f.username, newConversation(f));
      return f;
    }
    conversation.friend = mergeFriend(conversation.friend, f);
    return conversation.friend;
  });
  if (currentSidebar) renderSidebar();
  // Without a conversation shown, the panel says whether there is anyone
  // to talk to; a first friend (or the last one gone) changes that.
  if (currentPanel && !activeConversation && (friends.length === 0) !== hadNoFriends) renderPanel();
}

export function getConversation(username) {
  return conversations.get(username) ?? null;
}

export function getActiveConversation() {
  return activeConversation;
}

export async function startP2PNode() {
  if (!inShell) return null;
  try {
    return await invoke('start_p2p_node');
  } catch (err) {
    console.error('[DM] Failed to start P2P node:', err);
    throw err;
  }
}

export async function connectToPeer(pubkey, peerId, addresses) {
  try {
    return await invoke('connect_to_peer', {
      peerPubkeyHex: pubkey,
      peerIdStr: peerId,
      addressesJson: addresses ?? null,
    });
  } catch (err) {
    console.error('[DM] Failed to connect to peer:', err);
    throw err;
  }
}

export function clearSearch() {
  searchQuery = '';
  clearTimeout(searchTimer);
  const input = $('chatSearchInput');
  if (input) input.value = '';
}

export { clearSearch as clearDmSearch };

export function clearActiveChat() {
  const conversation = activeConversation;
  if (!conversation) return false;
  conversation.messages = [];
  if (inShell && conversation.friend.pubkey) {
    invoke('clear_chat_history', { peerPubkeyHex: conversation.friend.pubkey })
      .catch((err) => console.error('[DM] Failed to clear stored messages:', err));
  }
  if (currentPanel) renderMessages(currentPanel, conversation, searchQuery);
  showPreview(currentSidebar, conversation);
  return true;
}

export function clearActiveConversation() {
  if (activeConversation) conversations.delete(activeConversation.friend.username);
  activeConversation = null;
  hide('chatActions');
}

// --- Initialising the view ------------------------------------------------------

export function initDMs(sidebar, panel, inputArea) {
  currentSidebar = sidebar;
  currentPanel = panel;
  currentInputArea = inputArea;
  const headerName = $('headerName');
  if (headerName) headerName.textContent = 'Direct Messages';
  hide('headerAvatar');
  hide('chatActions');

  bindFrameOnce(panel);
  renderSidebar();
  renderPanel();
  bindSearch();
}

function renderPanel() {
  const panel = currentPanel;
  if (!panel) return;
  if (friends.length === 0) {
    renderNoFriends(panel);
    return;
  }
  if (activeConversation) {
    showConversationHeader(activeConversation.friend);
    renderMessages(panel, activeConversation, searchQuery);
    if (currentInputArea) currentInputArea.style.display = 'block';
    bindComposer(activeConversation);
    show('chatActions');
    return;
  }
  const empty = el('div', 'panel-empty');
  empty.appendChild(el('p', '', 'Select a friend to start chatting'));
  panel.replaceChildren(empty);
  if (currentInputArea) currentInputArea.style.display = 'none';
}

function renderNoFriends(panel) {
  if (currentInputArea) currentInputArea.style.display = 'none';
  const empty = el('div', 'panel-empty');
  empty.appendChild(el('h3', '', 'No friends yet'));
  empty.appendChild(el('p', '', 'Add friends by their username to start chatting'));
  const button = el('button', 'btn btn-primary', 'Add Friend');
  button.id = 'addFriendEmptyBtn';
  button.type = 'button';
  button.addEventListener('click', () => $('addFriendBtn')?.click());
  empty.appendChild(button);
  panel.replaceChildren(empty);
}

// The panel's clicks, the confirmations and the attach control live as long
// as the page; they are bound on the first initDMs only.
function bindFrameOnce(panel) {
  if (frameBound) return;
  frameBound = true;
  panel.addEventListener('click', onPanelClick);
  bindDeleteMessageModal();
  bindAttachControl();
}

function onPanelClick(e) {
  const target = e.target instanceof Element ? e.target : null;
  if (!target) return;
  const author = target.closest('.message-author.clickable');
  if (author) {
    if (author.dataset.authorType === 'self') {
      document.dispatchEvent(new CustomEvent('open-own-profile'));
    } else {
      document.dispatchEvent(new CustomEvent('open-friend-profile', { detail: activeConversation?.friend ?? null }));
    }
    return;
  }
  const del = target.closest('.message-delete-btn');
  if (del) {
    askToDelete(del);
    return;
  }
  const spoiler = target.closest('.redact');
  if (spoiler) spoiler.classList.toggle('revealed');
}

function bindComposer(conversation) {
  const input = $('messageInput');
  if (input) input.setAttribute('data-placeholder', `Message @${sanitizeText(conversation.friend.username)}`);
}

// --- The sidebar -----------------------------------------------------------------

function renderSidebar() {
  if (!currentSidebar) return;
  renderFriendList(currentSidebar, {
    friends,
    conversations,
    activeUsername: activeConversation ? activeConversation.friend.username : null,
    query: searchQuery,
    onOpen: openConversation,
  });
}

// --- Opening a conversation -----------------------------------------------------

async function openConversation(friend, item) {
  for (const other of currentSidebar?.querySelectorAll('.conversation-item.active') ?? []) other.classList.remove('active');
  item.classList.add('active');
  item.querySelector('.unread-dot')?.remove();
  const old = conversations.get(friend.username);
  if (old) old.unread = false;

  showConversationHeader(friend);
  show('chatActions');

  const conversation = newConversation(friend);
  conversations.set(friend.username, conversation);
  activeConversation = conversation;

  if (currentInputArea) currentInputArea.style.display = 'block';
  bindComposer(conversation);

  if (!(inShell && friend.pubkey)) {
    renderMessages(currentPanel, conversation, searchQuery);
    return;
  }
  currentPanel.replaceChildren();
  try {
    const stored = await invoke('load_stored_messages', { peerPubkeyHex: friend.pubkey, limit: 100 });
    const loaded = (Array.isArray(stored) ? stored : []).map((m) => fromStored(m, friend.username));
    // Messages that arrived while the store was read stay, once.
    for (const m of conversation.messages) if (!isDuplicate(loaded, m)) loaded.push(m);
    conversation.messages = keepNewest(sortByTime(loaded));
  } catch (err) {
    console.error('[DM] Failed to load stored messages:', err);
  }
  // Another conversation may have been opened meanwhile; the calls below
  // still belong to this friend.
  if (activeConversation === conversation) {
    renderMessages(currentPanel, conversation, searchQuery);
    showPreview(currentSidebar, conversation);
  }

  const ignore = () => {};
  invoke('set_peer_username', { peerPubkeyHex: friend.pubkey, username: friend.username }).catch(ignore);
  invoke('mark_conversation_read', { peerPubkeyHex: friend.pubkey }).catch(ignore);
  if (friend.peer_id) {
    invoke('connect_to_peer', {
      peerPubkeyHex: friend.pubkey,
      peerIdStr: friend.peer_id,
      addressesJson: friend.addresses ?? null,
    }).then(
      () => console.log('[DM] Connected to', friend.username),
      (err) => console.warn('[DM] Could not connect to', friend.username, err),
    );
  }
}

function keepNewest(messages) {
  return messages.length > MAX_HELD_MESSAGES ? messages.slice(messages.length - MAX_HELD_MESSAGES) : messages;
}

// Appends to a conversation, dropping (and undrawing) the oldest beyond the bound.
function holdMessage(conversation, message) {
  conversation.messages.push(message);
  const excess = conversation.messages.length - MAX_HELD_MESSAGES;
  if (excess <= 0) return;
  for (const dropped of conversation.messages.splice(0, excess)) {
    const bubble = bubbleOf.get(dropped);
    if (bubble) removeBubble(bubble);
  }
}

// --- Delivery marks -------------------------------------------------------------

function setState(message, state) {
  const current = message.state;
  if (state !== 'failed' && current && current !== 'failed' && STATE_RANK[state] < STATE_RANK[current]) return;
  message.state = state;
  message.failed = state === 'failed';
  const bubble = bubbleOf.get(message);
  if (bubble) drawState(message, bubble);
}

function sendCommand(conversation, message) {
  const peerPubkeyHex = conversation.friend.pubkey;
  if (message.attachment) {
    const a = message.attachment;
    return invoke('send_dm_with_file', {
      peerPubkeyHex,
      content: message.content,
      filename: a.filename,
      mimeType: a.mime_type,
      fileDataBase64: a.data,
      clientId: message.client_id,
    });
  }
  return invoke('send_dm', { peerPubkeyHex, content: message.content, clientId: message.client_id });
}

function deliver(conversation, message, batch = { alerted: false }) {
  setState(message, 'sending');
  return sendCommand(conversation, message).then(
    () => setState(message, 'sent'),
    (err) => {
      if (message.attachment) {
        console.error('[DM] Failed to send file:', err);
        if (!batch.alerted) alert(`Failed to send file: ${errorText(err)}`);
        batch.alerted = true;
      } else {
        console.error('[DM] Failed to send message:', err);
      }
      setState(message, 'failed');
    },
  );
}

function retrySend(message) {
  const conversation = [...conversations.values()].find((c) => c.messages.includes(message));
  if (!conversation || !inShell || !conversation.friend.pubkey) return;
  setState(message, 'sending');
  sendCommand(conversation, message).then(
    () => setState(message, 'sent'),
    (err) => {
      console.error('[DM] Retry failed:', err);
      setState(message, 'failed');
    },
  );
}

function errorText(err) {
  if (err && typeof err === 'object' && typeof err.message === 'string') return err.message;
  return String(err);
}

function onMessageSent(p) {
  const conversation = conversationOfPubkey(p.peer_pubkey);
  const message = conversation?.messages.find((m) => m.client_id && m.client_id === p.client_id);
  if (!message) {
    console.log('[DM] Send confirmation for a message not shown:', p.client_id);
    return;
  }
  if (isRealContentId(p.content_id)) message.content_id = p.content_id;
  if (Number.isFinite(p.timestamp_ms)) {
    message.timestamp_ms = p.timestamp_ms;
    message.time = formatClock(p.timestamp_ms);
  }
  if (p.local_id !== undefined && p.local_id !== null) message.local_id = String(p.local_id);
  refreshDeleteData(message);
  setState(message, 'sent');
  const early = earlyDeliveries.findIndex((d) => d.peer === p.peer_pubkey &&
    ((d.contentId && d.contentId === message.content_id) || (d.localId && d.localId === message.local_id)));
  if (early !== -1) {
    const [delivery] = earlyDeliveries.splice(early, 1);
    markDelivered(message, delivery.contentId);
  }
}

function markDelivered(message, contentId) {
  if (isRealContentId(contentId)) {
    message.content_id = contentId;
    refreshDeleteData(message);
  }
  setState(message, 'delivered');
}

function onMessageDelivered(p) {
  const contentId = isRealContentId(p.content_id) ? p.content_id : null;
  const localId = p.local_id !== undefined && p.local_id !== null ? String(p.local_id) : null;
  const conversation = conversationOfPubkey(p.peer_pubkey);
  const own = conversation ? conversation.messages.filter(isOwn) : [];
  const message = (contentId && own.find((m) => m.content_id === contentId)) ||
    (localId && own.find((m) => m.local_id === localId));
  if (message) {
    markDelivered(message, contentId);
    return;
  }
  if (!contentId && !localId) return;
  earlyDeliveries.push({ peer: p.peer_pubkey, contentId, localId });
  if (earlyDeliveries.length > MAX_EARLY_DELIVERIES) earlyDeliveries.shift();
}

// --- Sending --------------------------------------------------------------------

// The composer's text and pending media. Media go as file attachments, one
// message each, the text riding with the first; without media the text goes
// alone. Returns the messages shown, or null when nothing was sent.
export function sendMessage(text, pendingMedia = []) {
  // The composer may hand over its own list, which clearing empties.
  const media = Array.isArray(pendingMedia) ? [...pendingMedia] : [];
  if (media.length) {
    if (typeof window.clearPendingMedia === 'function') window.clearPendingMedia();
    else if (Array.isArray(pendingMedia)) pendingMedia.length = 0;
  }
  const { messages: planned, refused } = planOutgoing(text, media);
  for (const item of refused) {
    if (item.reason !== 'size') console.warn('[DM] Pending media not sent, not an image or video data URL:', item.name);
  }
  const tooLarge = refused.some((item) => item.reason === 'size');
  const conversation = activeConversation;
  if (planned.length === 0 || !conversation) {
    if (tooLarge) alert(TOO_LARGE);
    return null;
  }

  const now = Date.now();
  const shown = planned.map((plan, index) => {
    // Each message keeps a time of its own: a delete made before the back
    // end confirms finds a message by its id or its time.
    const time = now + index;
    const id = makeTempId(time);
    const message = { time: formatClock(time), author: '@you', content: plan.content, content_id: id, client_id: id, timestamp_ms: time };
    if (plan.file) {
      const { filename, mimeType, size, fileDataBase64 } = plan.file;
      message.attachment = { filename, mime_type: mimeType, size, data: fileDataBase64 };
    }
    const previous = conversation.messages[conversation.messages.length - 1] ?? null;
    holdMessage(conversation, message);
    if (currentPanel) appendMessage(currentPanel, message, previous);
    return message;
  });
  showPreview(currentSidebar, conversation);

  const input = $('messageInput');
  if (input) {
    input.innerHTML = '';
    input.dispatchEvent(new Event('input', { bubbles: true }));
  }
  scrollToBottom();

  if (inShell && conversation.friend.pubkey) deliverInOrder(conversation, shown);
  if (tooLarge) alert(TOO_LARGE);
  return shown;
}

// One after the other, so that the friend receives them in the order shown;
// one alert speaks for all the files of a send that failed.
async function deliverInOrder(conversation, messages) {
  const batch = { alerted: false };
  for (const message of messages) await deliver(conversation, message, batch);
}

// The attach control: a file read whole and sent as an attachment.
let attachPicking = false;

function bindAttachControl() {
  const button = $('attachBtn');
  const input = $('fileInput');
  if (!button || !input) return;
  button.addEventListener('click', () => {
    attachPicking = true;
    input.dataset.purpose = 'attachment';
    input.click();
  });
  const done = () => {
    attachPicking = false;
    delete input.dataset.purpose;
  };
  input.addEventListener('cancel', done);
  // Capture at the target runs first: a file picked for an attachment does
  // not also reach the composer's media tray.
  input.addEventListener('change', (e) => {
    if (!attachPicking) return;
    e.stopImmediatePropagation();
    const files = [...(input.files ?? [])];
    done();
    input.value = '';
    for (const file of files) sendFile(file);
  }, true);
}

function readBase64(file) {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => {
      const url = String(reader.result ?? '');
      resolve(url.slice(url.indexOf(',') + 1));
    };
    reader.onerror = () => reject(reader.error);
    reader.readAsDataURL(file);
  });
}

async function sendFile(file) {
  const conversation = activeConversation;
  if (!conversation) return;
  if (file.size > MAX_FILE_BYTES) {
    alert(TOO_LARGE);
    return;
  }
  let data;
  try {
    data = await readBase64(file);
  } catch (err) {
    console.error('[DM] Could not read the file:', err);
    alert(`Failed to send file: ${errorText(err)}`);
    return;
  }
  const now = Date.now();
  const id = makeTempId(now);
  const message = {
    time: formatClock(now),
    author: '@you',
    content: '',
    content_id: id,
    client_id: id,
    timestamp_ms: now,
    attachment: { filename: file.name, mime_type: file.type || 'application/octet-stream', size: file.size, data },
  };
  holdMessage(conversation, message);
  if (conversation === activeConversation && currentPanel) appendMessage(currentPanel, message, null, { newGroup: true, withDelete: false });
  if (inShell && conversation.friend.pubkey) deliver(conversation, message);
}

// --- Deleting -------------------------------------------------------------------

function askToDelete(button) {
  const contentId = button.dataset.contentId || '';
  const timestamp = button.dataset.timestamp || '';
  if (!contentId && !timestamp) {
    console.warn('[DM] Delete button without a message id or time');
    return;
  }
  pendingDeleteInfo = {
    contentId,
    timestamp,
    bubble: button.closest('.message-bubble'),
    group: button.closest('.message-group'),
    friend: activeConversation?.friend ?? null,
    conversation: activeConversation,
  };
  const modal = $('confirmDeleteMessageModal');
  if (!modal) return;
  const title = modal.querySelector('h3');
  if (title) title.textContent = 'Delete this message?';
  const text = $('confirmDeleteMessageText');
  if (text) text.textContent = 'This will remove it for both of you.';
  const cancel = $('cancelDeleteMessageBtn');
  if (cancel) cancel.textContent = 'Cancel';
  const confirm = $('confirmDeleteMessageBtn');
  if (confirm) confirm.textContent = 'Delete';
  modal.style.display = 'flex';
}

function closeDeleteMessage() {
  pendingDeleteInfo = null;
  hide('confirmDeleteMessageModal');
}

function confirmDeleteMessage() {
  const info = pendingDeleteInfo;
  closeDeleteMessage();
  if (!info || !info.conversation) return;
  const messages = info.conversation.messages;
  const index = findMessageIndex(messages, info.contentId, info.timestamp);
  if (index !== -1) messages.splice(index, 1);
  if (info.bubble) removeBubble(info.bubble);
  showPreview(currentSidebar, info.conversation);
  if (info.conversation === activeConversation && currentPanel && messages.length === 0) {
    renderMessages(currentPanel, info.conversation, searchQuery);
  }
  const friend = info.friend;
  if (inShell && friend && friend.pubkey) {
    const time = Number.parseInt(info.timestamp, 10);
    invoke('delete_message', {
      peerPubkeyHex: friend.pubkey,
      contentId: isRealContentId(info.contentId) ? info.contentId : null,
      timestampMs: Number.isFinite(time) ? time : null,
    }).then(
      (status) => console.log('[DM] Delete:', status),
      (err) => console.warn('[DM] Failed to delete message:', err),
    );
  }
}

function bindDeleteMessageModal() {
  const modal = $('confirmDeleteMessageModal');
  if (!modal) return;
  modal.addEventListener('click', (e) => {
    if (e.target === modal) closeDeleteMessage();
  });
  $('cancelDeleteMessageBtn')?.addEventListener('click', closeDeleteMessage);
  $('confirmDeleteMessageBtn')?.addEventListener('click', confirmDeleteMessage);
}

// --- Incoming messages ---------------------------------------------------------

export function addMessageByPubkey(pubkey, senderName, text, timestamp, contentId, attachment) {
  const friend = friends.find((f) => f.pubkey === pubkey);
  const key = senderName || friend?.username || String(pubkey ?? '').slice(0, 8);
  const message = {
    time: formatClock(timestamp),
    author: `@${key}`,
    content: typeof text === 'string' ? text : '',
    content_id: contentId ?? undefined,
    timestamp_ms: timestamp,
  };
  if (attachment && typeof attachment === 'object') message.attachment = attachment;
  return addMessage(key, message, pubkey);
}

// Shows an incoming message; false when it is dropped (a duplicate, or no
// friend's). With the sender's key, a conversation whose friend has another
// key does not take the message.
export function addMessage(username, message, senderPubkey) {
  let conversation = conversations.get(username);
  if (conversation && isDuplicate(conversation.messages, message)) return false;
  if (!conversation) {
    const friend = friends.find((f) => f.username === username);
    if (!friend) {
      console.warn('[DM] Message from someone who is not a friend dropped:', username);
      return false;
    }
    conversation = newConversation(friend);
    conversations.set(username, conversation);
  }
  if (senderPubkey && conversation.friend.pubkey && conversation.friend.pubkey !== senderPubkey) {
    console.warn('[DM] Message whose sender key does not match the conversation dropped:', username);
    return false;
  }
  const previous = conversation.messages[conversation.messages.length - 1] ?? null;
  holdMessage(conversation, message);
  if (conversation === activeConversation && currentPanel) {
    appendMessage(currentPanel, message, previous);
    showPreview(currentSidebar, conversation);
  } else {
    conversation.unread = true;
    renderSidebar();
  }
  return true;
}

// --- Network events ----------------------------------------------------------------

function broadcastProfile() {
  let user = null;
  try {
    user = JSON.parse(localStorage.getItem('tavoku_user') || 'null');
  } catch {
    user = null;
  }
  if (!user || typeof user !== 'object') return;
  const avatar = user.avatar || null;
  const banner = user.banner || null;
  invoke('broadcast_profile', {
    avatar,
    avatarMime: dataUrlMime(avatar),
    banner,
    bannerMime: dataUrlMime(banner),
    bio: user.bio ?? null,
    status: user.status || 'online',
  }).catch((err) => console.warn('[DM] Failed to broadcast profile:', err));
}

function redrawActive() {
  if (activeConversation && currentPanel && friends.length) renderMessages(currentPanel, activeConversation, searchQuery);
}

async function onSessionEstablished(p) {
  broadcastProfile();
  const pubkey = p.peer_pubkey;
  if (!friends.some((f) => f.pubkey === pubkey)) return;
  let held = [];
  try {
    held = await invoke('get_messages', { peerPubkeyHex: pubkey, limit: 1 });
  } catch {
    held = [];
  }
  if (Array.isArray(held) && held.length > 0) return;
  invoke('request_history', { peerPubkeyHex: pubkey, sinceMs: null, limit: 500 })
    .catch((err) => console.warn('[DM] History request failed:', err));
}

async function onHistorySynced(p) {
  const conversation = activeConversation;
  if (!conversation || conversation.friend.pubkey !== p.peer_pubkey) return;
  const username = conversation.friend.username;
  const found = [];
  try {
    const held = await invoke('get_messages', { peerPubkeyHex: p.peer_pubkey, limit: 100 });
    if (Array.isArray(held)) found.push(...held);
  } catch (err) {
    console.warn('[DM] Could not read the synced messages:', err);
  }
  // The synced history is written to the store, so it is read from there too.
  try {
    const stored = await invoke('load_stored_messages', { peerPubkeyHex: p.peer_pubkey, limit: 100 });
    if (Array.isArray(stored)) found.push(...stored);
  } catch (err) {
    console.warn('[DM] Could not read the stored messages:', err);
  }
  if (conversation !== activeConversation) return;
  let added = 0;
  for (const stored of found) {
    const message = fromStored(stored, username);
    if (isDuplicate(conversation.messages, message)) continue;
    conversation.messages.push(message);
    added++;
  }
  if (added === 0) return;
  conversation.messages = keepNewest(sortByTime(conversation.messages));
  redrawActive();
}

function onPeerConnected(p) {
  if (p.peer_id) peerConnectionTypes.set(String(p.peer_id), p.connection_type || 'unknown');
  broadcastProfile();
}

function onPeerDisconnected(p) {
  peerConnectionTypes.delete(p.peer_id);
  for (const friend of friendRecordsByPeerId(p.peer_id)) {
    friend.connected = false;
    friend.status = 'offline';
  }
  renderSidebar();
}

function onConnectionUpgraded(p) {
  if (p.peer_id) peerConnectionTypes.set(String(p.peer_id), 'direct');
  window.audioSystem?.playMessage();
}

function onSessionUp(p) {
  for (const friend of friendRecordsByPubkey(p.peer_pubkey)) {
    friend.connected = true;
    if (!friend.status || friend.status === 'offline') friend.status = 'online';
  }
  renderSidebar();
}

function onProfileReceived(p) {
  const records = friendRecordsByPubkey(p.peer_pubkey);
  if (records.length === 0) {
    console.log('[DM] Profile from someone who is not a friend ignored');
    return;
  }
  const avatar = isImageDataUrl(p.avatar) ? p.avatar : null;
  const banner = isImageDataUrl(p.banner) ? p.banner : null;
  const hasBio = Object.prototype.hasOwnProperty.call(p, 'bio');
  const status = typeof p.status === 'string' && KNOWN_STATUSES.includes(p.status) ? p.status : null;
  if (!avatar && !banner && !hasBio && !status) return;
  for (const friend of records) {
    if (avatar) friend.avatar = avatar;
    if (banner) friend.banner = banner;
    if (hasBio) friend.bio = typeof p.bio === 'string' ? p.bio : null;
    if (status) {
      friend.status = status;
      friend.connected = true;
    }
  }
  const placed = avatar ? placeFriendAvatar(currentSidebar, records[0], avatar) : false;
  if (!placed || status) renderSidebar();
  if (activeConversation && activeConversation.friend.pubkey === p.peer_pubkey && (avatar || banner || status)) {
    showConversationHeader(activeConversation.friend);
    redrawActive();
  }
}

// A friend deletes one of the messages they sent; our own stay.
function onMessageDeleted(p) {
  const friend = friendRecordsByPubkey(p.peer_pubkey)[0];
  if (!friend) {
    console.log('[DM] Delete from an unknown peer ignored');
    return;
  }
  const conversation = conversations.get(friend.username);
  if (!conversation) return;
  const id = isRealContentId(p.content_id) ? p.content_id : null;
  const time = Number.isFinite(p.timestamp_ms) ? p.timestamp_ms : null;
  const index = conversation.messages.findIndex((m) => !isOwn(m) &&
    ((id && m.content_id === id) || (time !== null && m.timestamp_ms === time)));
  if (index === -1) return;
  conversation.messages.splice(index, 1);
  showPreview(currentSidebar, conversation);
  if (conversation === activeConversation) redrawActive();
}

function onMessageReceived(p) {
  addMessageByPubkey(p.from_pubkey, p.from_username, p.content, p.timestamp_ms, p.content_id, p.attachment ?? null);
  window.audioSystem?.playMessage();
}

// Each handler sees the event's payload (an object, whatever arrived) and
// never throws into the bridge.
function handler(name, fn) {
  return (event) => {
    const payload = event && event.payload && typeof event.payload === 'object' ? event.payload : {};
    try {
      const result = fn(payload);
      if (result && typeof result.catch === 'function') result.catch((err) => console.error(`[DM] ${name} handler failed:`, err));
    } catch (err) {
      console.error(`[DM] ${name} handler failed:`, err);
    }
  };
}

export async function initP2PListeners() {
  if (!inShell || listenersRegistered) return;
  listenersRegistered = true;
  const table = [
    ['message-received', onMessageReceived],
    ['session-established', onSessionEstablished],
    ['history-synced', onHistorySynced],
    ['peer-discovered', (p) => console.log('[DM] Peer discovered:', p.peer_id)],
    ['peer-connected', onPeerConnected],
    ['peer-disconnected', onPeerDisconnected],
    ['connection-upgraded', onConnectionUpgraded],
    ['session-established', onSessionUp],
    ['profile-received', onProfileReceived],
    ['message-deleted', onMessageDeleted],
    ['message-sent', onMessageSent],
    ['message-delivered', onMessageDelivered],
  ];
  for (const [name, fn] of table) await listen(name, handler(name, fn));
}

// --- Search ---------------------------------------------------------------------

function redrawForSearch() {
  renderSidebar();
  redrawActive();
}

function bindSearch() {
  const input = $('chatSearchInput');
  if (searchBinding) {
    searchBinding.input.removeEventListener('input', searchBinding.onInput);
    searchBinding.input.removeEventListener('keydown', searchBinding.onKeydown);
    searchBinding = null;
  }
  if (!input) return;
  input.value = searchQuery;
  const onInput = () => {
    searchQuery = input.value.trim().toLowerCase();
    clearTimeout(searchTimer);
    searchTimer = setTimeout(redrawForSearch, SEARCH_DELAY_MS);
  };
  const onKeydown = (e) => {
    if (e.key !== 'Escape' || !searchQuery) return;
    clearSearch();
    redrawForSearch();
  };
  input.addEventListener('input', onInput);
  input.addEventListener('keydown', onKeydown);
  searchBinding = { input, onInput, onKeydown };
}
