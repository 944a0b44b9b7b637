// Updates: the check (at start-up and from About), the banner that offers a
// found update, and the modal that follows its download and install. The
// back end does not stop two installs from overlapping, so the page does.

import { escapeHtml, friendlyError } from '../helpers.js';
import { inShell, invoke, listen } from '../backend.js';
import { BANNER_REMOVAL_MS, bannerVersion, progressView } from './model.js';

function modalBody(modal) {
  return modal.querySelector('.update-modal');
}

export const updaterSystem = {
  updateAvailable: false,
  updateInfo: null,
  isUpdating: false,

  // A silent check only records what it found. A failure is logged and
  // handed to the caller; outside the program there is nothing to check.
  async checkForUpdates(silent = false) {
    if (!inShell) return null;
    let info;
    try {
      info = await invoke('check_for_updates');
    } catch (err) {
      console.error('[Updater] Failed to check for updates:', err);
      throw err;
    }
    this.updateInfo = info;
    this.updateAvailable = Boolean(info && info.available === true);
    if (this.updateAvailable && !silent) this.showUpdateBanner(info);
    return info;
  },

  showUpdateBanner(info) {
    document.getElementById('updateBanner')?.remove();
    const banner = document.createElement('div');
    banner.id = 'updateBanner';
    banner.className = 'update-banner';
    banner.innerHTML = `
      <div>
        <div class="update-banner-title">Update Available</div>
        <div class="update-banner-text">Version ${escapeHtml(bannerVersion(info))} is ready to install</div>
      </div>
      <div class="update-banner-actions">
        <button class="btn btn-secondary" type="button" data-banner="later">Later</button>
        <button class="btn btn-primary" type="button" data-banner="update">Update Now</button>
      </div>`;
    banner.querySelector('[data-banner="later"]').addEventListener('click', () => {
      banner.classList.remove('show');
      setTimeout(() => banner.remove(), BANNER_REMOVAL_MS);
    });
    banner.querySelector('[data-banner="update"]').addEventListener('click', () => this.startUpdate());
    document.body.appendChild(banner);
    requestAnimationFrame(() => banner.classList.add('show'));
  },

  showUpdateModal() {
    document.getElementById('updateModal')?.remove();
    const overlay = document.createElement('div');
    overlay.id = 'updateModal';
    overlay.className = 'update-modal-overlay';
    overlay.innerHTML = `
      <div class="update-modal" role="dialog" aria-modal="true">
        <div class="update-modal-icon" aria-hidden="true">⬇</div>
        <h3 class="update-modal-title">Updating Tavoku</h3>
        <div class="update-modal-status" id="updateStatus">Downloading update...</div>
        <div class="update-progress"><div class="update-progress-bar" id="updateProgressBar"></div></div>
        <div class="update-progress-text" id="updateProgressText">0%</div>
      </div>`;
    document.body.appendChild(overlay);
    requestAnimationFrame(() => overlay.classList.add('show'));
    return overlay;
  },

  updateProgress(event) {
    const modal = document.getElementById('updateModal');
    if (!modal) return;
    const view = progressView(event);
    const bar = modal.querySelector('#updateProgressBar');
    const text = modal.querySelector('#updateProgressText');
    const status = modal.querySelector('#updateStatus');
    if (bar) bar.style.width = view.width;
    if (text) text.textContent = view.text;
    if (status && view.installing) status.textContent = 'Installing update... App will restart shortly.';
  },

  showUpdateError(error) {
    const modal = document.getElementById('updateModal') ?? this.showUpdateModal();
    const body = modalBody(modal);
    body.replaceChildren();
    const icon = document.createElement('div');
    icon.className = 'update-modal-icon error';
    icon.setAttribute('aria-hidden', 'true');
    icon.textContent = '✕';
    const title = document.createElement('h3');
    title.className = 'update-modal-title';
    title.textContent = 'Update Failed';
    const message = document.createElement('div');
    message.className = 'update-modal-status error';
    message.id = 'updateError';
    message.textContent = friendlyError(error);
    const close = document.createElement('button');
    close.type = 'button';
    close.className = 'btn btn-secondary';
    close.id = 'updateErrorClose';
    close.textContent = 'Close';
    close.addEventListener('click', () => modal.remove());
    body.append(icon, title, message, close);
  },

  async startUpdate() {
    if (this.isUpdating) return;
    this.isUpdating = true;
    this.showUpdateModal();
    if (!inShell) return;
    let unlisten = null;
    try {
      unlisten = await listen('update-progress', (event) => this.updateProgress(event && event.payload));
      // On success the program restarts and this call never settles.
      await invoke('install_update');
    } catch (err) {
      console.error('[Updater] Update failed:', err);
      this.isUpdating = false;
      this.showUpdateError(err);
    } finally {
      if (typeof unlisten === 'function') unlisten();
    }
  },
};
