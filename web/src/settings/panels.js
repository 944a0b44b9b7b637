// The settings sections about the program: network, about, and the debug
// console. Peer ids, addresses and log lines come from outside and are
// only ever set as text.

import { escapeHtml, friendlyError } from '../helpers.js';
import { inShell, invoke } from '../backend.js';
import {
  COPIED_MS, FALLBACK_VERSION, MAX_LOG_LINES, connectionSummary, isRelayedAddress, logLevelColor,
  natStatusView, shortPeerId,
} from './model.js';
import { updaterSystem } from './updater.js';

function el(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

function heading(text) {
  return `<h3 class="settings-section-title">${escapeHtml(text)}</h3>`;
}

function panel(title, line, body) {
  return `<div class="settings-panel">
    <div class="settings-panel-title">${escapeHtml(title)}</div>
    <div class="settings-hint">${escapeHtml(line)}</div>
    ${body}
  </div>`;
}

// --- Network ------------------------------------------------------------------

export function buildNetwork(area, ctx) {
  const types = ctx.peerConnectionTypes();
  const counts = connectionSummary(types);
  const nat = natStatusView(ctx.natStatus());
  area.innerHTML = `<div class="settings-section">
    ${heading('Network')}
    ${panel('NAT Status', 'Your network configuration', '<div class="nat-status" id="natStatusValue"></div>')}
    ${panel('Connections', 'Active peer connections', `
      <div class="connection-count" id="connectionCount">${counts.total}</div>
      <div class="connection-tiles">
        <div class="connection-tile"><span class="connection-tile-value" id="directCount">${counts.direct}</span><span>⚡ Direct</span></div>
        <div class="connection-tile"><span class="connection-tile-value" id="relayedCount">${counts.relayed}</span><span>🔄 Relayed</span></div>
      </div>`)}
    ${panel('Connection Details', 'Per-peer connection types', '<div class="connection-details" id="connectionDetails"></div>')}
    <div class="settings-note network-note">
      <div><strong>⚡ Direct:</strong> P2P connection, no server involved</div>
      <div><strong>🔄 Relayed:</strong> Traffic goes through relay server (both behind NAT)</div>
    </div>
  </div>`;
  const natLine = area.querySelector('#natStatusValue');
  natLine.textContent = nat.text;
  natLine.style.color = nat.color;
  const details = area.querySelector('#connectionDetails');
  if (types.size === 0) {
    details.appendChild(el('div', 'settings-empty', 'No active connections'));
  }
  for (const [peer, type] of types) {
    const line = el('div', 'connection-line');
    line.appendChild(el('span', 'settings-mono', shortPeerId(peer)));
    const direct = type === 'direct';
    const kind = el('span', direct ? 'connection-direct' : 'connection-relayed', `${direct ? '⚡' : '🔄'} ${type}`);
    line.appendChild(kind);
    details.appendChild(line);
  }
}

// --- About ----------------------------------------------------------------------

export function buildAbout(area) {
  area.innerHTML = `<div class="settings-section settings-about">
    <div class="logo-mark">T</div>
    <div class="about-name">Tavoku</div>
    <div class="about-version" id="aboutVersion"></div>
    <p class="settings-hint">The private alternative communications hub. Pushing the boundaries of P2P communications.</p>
    <button class="btn btn-secondary" type="button" id="checkUpdatesBtn">Check for Updates</button>
    <div class="update-status" id="updateCheckStatus"></div>
  </div>`;
  const version = area.querySelector('#aboutVersion');
  const showVersion = (v) => { version.textContent = `Version ${v} (Alpha)`; };
  showVersion(FALLBACK_VERSION);
  if (inShell) {
    invoke('get_app_version')
      .then((v) => { if (typeof v === 'string' && v) showVersion(v); })
      .catch((err) => console.error('[Settings] Could not read the version:', err));
  }

  const button = area.querySelector('#checkUpdatesBtn');
  const status = area.querySelector('#updateCheckStatus');
  let installReady = false;
  button.addEventListener('click', async () => {
    if (installReady) {
      updaterSystem.startUpdate();
      return;
    }
    button.disabled = true;
    button.replaceChildren(el('span', 'spinner'), document.createTextNode('Checking...'));
    status.textContent = '';
    status.className = 'update-status';
    try {
      const info = await updaterSystem.checkForUpdates(true);
      if (info && info.available === true) {
        installReady = true;
        status.textContent = `Update available: v${String(info.version ?? '')}`;
        status.classList.add('available');
        button.textContent = 'Install Update';
        button.className = 'btn btn-primary';
      } else {
        status.textContent = 'You are running the latest version.';
        button.textContent = 'Check for Updates';
      }
    } catch (err) {
      status.textContent = friendlyError(err);
      status.classList.add('failed');
      button.textContent = 'Check for Updates';
    } finally {
      button.disabled = false;
    }
  });
}

// --- Debug console ------------------------------------------------------------------

function logLine(entry) {
  const line = el('div', 'debug-log-line');
  const level = String(entry && entry.level != null ? entry.level : '');
  line.appendChild(el('span', 'debug-log-time', `${String(entry?.timestamp ?? '')} `));
  const tag = el('span', 'debug-log-level', `[${level}]`);
  tag.style.color = logLevelColor(level);
  line.appendChild(tag);
  line.appendChild(document.createTextNode(` ${String(entry?.target ?? '')}: ${String(entry?.message ?? '')}`));
  return line;
}

async function loadLogs(box) {
  if (!inShell) {
    box.replaceChildren(el('div', 'debug-log-empty', 'Debug logs only available in desktop app.'));
    return;
  }
  let entries;
  try {
    entries = await invoke('get_debug_logs');
  } catch (err) {
    box.replaceChildren(el('div', 'debug-log-error', `Error loading logs: ${String(err?.message ?? err)}`));
    return;
  }
  if (!Array.isArray(entries) || entries.length === 0) {
    box.replaceChildren(el('div', 'debug-log-empty', 'No logs yet. Interact with the app to generate logs.'));
    return;
  }
  box.replaceChildren(...entries.slice(-MAX_LOG_LINES).map(logLine));
  box.scrollTop = box.scrollHeight;
}

async function loadConnectionInfo(area, ctx) {
  area.querySelector('#debugPeerCount').textContent = String(ctx.peerConnectionTypes().size);
  if (!inShell) return;
  try {
    const peerId = await invoke('get_local_peer_id');
    area.querySelector('#debugPeerId').textContent = typeof peerId === 'string' && peerId ? peerId : 'Not started';
  } catch (err) {
    console.error('[Debug] Could not read the peer id:', err);
  }
  try {
    const addresses = await invoke('get_listening_addresses');
    const box = area.querySelector('#debugAddresses');
    const list = Array.isArray(addresses) ? addresses.slice(0, MAX_LOG_LINES) : [];
    if (list.length === 0) {
      box.textContent = 'None';
    } else {
      box.replaceChildren(...list.map((a) => el('div', isRelayedAddress(a) ? 'debug-address relayed' : 'debug-address', String(a))));
    }
  } catch (err) {
    console.error('[Debug] Could not read the listening addresses:', err);
  }
}

export function buildDebug(area, ctx) {
  area.innerHTML = `<div class="settings-section">
    ${heading('Debug Console')}
    <div class="debug-actions">
      <button class="btn btn-secondary" type="button" id="debugRefreshBtn">Refresh</button>
      <button class="btn btn-secondary" type="button" id="debugClearBtn">Clear</button>
      <button class="btn btn-secondary" type="button" id="debugCopyBtn">Copy All</button>
    </div>
    <div class="debug-log" id="debugLogBox">Loading logs...</div>
    <div class="settings-panel">
      <div class="settings-panel-title">Connection Info</div>
      <div class="debug-info"><span class="settings-label">Peer ID: </span><span class="settings-mono" id="debugPeerId">Loading...</span></div>
      <div class="debug-info"><span class="settings-label">Listening Addresses: </span><div class="settings-mono" id="debugAddresses">Loading...</div></div>
      <div class="debug-info"><span class="settings-label">Connected Peers: </span><span id="debugPeerCount">0</span></div>
    </div>
  </div>`;
  const box = area.querySelector('#debugLogBox');
  const reload = () => Promise.all([loadLogs(box), loadConnectionInfo(area, ctx)]);
  area.querySelector('#debugRefreshBtn').addEventListener('click', reload);
  area.querySelector('#debugClearBtn').addEventListener('click', async () => {
    if (!inShell) return;
    try {
      await invoke('clear_debug_logs');
    } catch (err) {
      console.error('[Debug] Could not clear the logs:', err);
    }
    await reload();
  });
  const copy = area.querySelector('#debugCopyBtn');
  let copiedTimer = null;
  copy.addEventListener('click', async () => {
    try {
      await navigator.clipboard.writeText(box.innerText);
    } catch (err) {
      console.error('[Debug] Could not copy the logs:', err);
      return;
    }
    copy.textContent = 'Copied!';
    clearTimeout(copiedTimer);
    copiedTimer = setTimeout(() => { copy.textContent = 'Copy All'; }, COPIED_MS);
  });
  reload();
}
