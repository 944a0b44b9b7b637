// The direct-message view. This first form starts the node and shows the
// conversation list's frame; conversations arrive with the messaging view.

import { invoke, listen } from '../backend.js';
import { escapeHtml, sanitizeText } from '../helpers.js';

// Peer identifier → "direct", "relayed" or "unknown" for every connected peer.
export const peerConnectionTypes = new Map();

let currentUser = null;
let localPeerId = null;
const unlisteners = [];

export function setCurrentUser(user) {
  currentUser = user;
}

// Starts the node; resolves to the local peer identifier.
export async function startP2PNode() {
  localPeerId = await invoke('start_p2p_node');
  return localPeerId;
}

export async function initP2PListeners() {
  unlisteners.push(await listen('peer-disconnected', (event) => {
    const peerId = event && event.payload && event.payload.peer_id;
    if (peerId) peerConnectionTypes.delete(peerId);
  }));
}

export function clearDmSearch() {
  const search = document.getElementById('chatSearchInput');
  if (search) search.value = '';
}

function dmEscape(text) {
  return escapeHtml(sanitizeText(text));
}

export function initDMs(sidebar, panel, inputArea) {
  sidebar.innerHTML = `
    <div class="sidebar-header">
      <h3 class="sidebar-title">Direct Messages</h3>
    </div>
    <div class="conversation-list">
      <p class="sidebar-empty">No conversations yet</p>
    </div>`;
  panel.innerHTML = `
    <div class="panel-empty">
      <h2>Welcome to Tavoku${currentUser ? `, ${dmEscape(currentUser.name)}` : ''}</h2>
      <p>Select a conversation or start a new one</p>
    </div>`;
  inputArea.style.display = 'none';
}
