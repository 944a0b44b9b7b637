// The profile editor: display name, bio, avatar and banner. Pictures go
// through the cropper and stay pending until "Save Changes".

import { invoke, inShell } from '../backend.js';
import { initialOf, isImageDataUrl } from '../ui/format.js';
import { $, profileContext, saveUser } from './context.js';
import { openBannerCropper, openImageCropper } from './cropper.js';
import { bindImageInput } from './files.js';
import {
  bannerGradient, bioCountText, cropperMimeOf, DEFAULT_PROFILE_COLOR, profileChangeArgs, safeProfileColor,
} from './model.js';

const MODAL = 'editProfileModal';

function showAvatar(user, url) {
  const preview = $('editAvatarPreview');
  preview.replaceChildren();
  if (isImageDataUrl(url)) {
    const img = document.createElement('img');
    img.alt = '';
    img.src = url;
    preview.appendChild(img);
    preview.style.background = 'transparent';
  } else {
    preview.textContent = initialOf(user.name);
    preview.style.background = safeProfileColor(user.color) ?? DEFAULT_PROFILE_COLOR;
  }
}

function showBanner(user, url) {
  const preview = $('editBannerPreview');
  preview.querySelector('.profile-banner-img')?.remove();
  if (isImageDataUrl(url)) {
    const img = document.createElement('img');
    img.className = 'profile-banner-img';
    img.alt = '';
    img.src = url;
    preview.insertBefore(img, preview.firstChild);
    preview.style.background = '';
  } else {
    preview.style.background = bannerGradient(safeProfileColor(user.color) ?? DEFAULT_PROFILE_COLOR);
  }
}

function updateBioCount() {
  $('bioCharCount').textContent = bioCountText($('editBio').value);
}

export function openEditProfileModal() {
  const { state, openModal } = profileContext();
  const user = state.user;
  if (!user) return;
  state.pendingAvatar = null;
  state.pendingBanner = null;
  $('editDisplayName').value = user.displayName || user.name || '';
  $('editBio').value = typeof user.bio === 'string' ? user.bio : '';
  updateBioCount();
  showAvatar(user, user.avatar);
  showBanner(user, user.banner);
  openModal(MODAL);
}

function closeEditor() {
  profileContext().closeModal(MODAL);
}

// Stores the edits. Friends hear of new pictures at once; a changed name or
// bio alone waits for the next full broadcast.
export function saveProfile() {
  const { state, updateUserAvatar } = profileContext();
  const user = state.user;
  if (!user) return;
  const displayName = $('editDisplayName').value.trim();
  if (displayName) user.displayName = displayName;
  user.bio = $('editBio').value.trim();
  const avatarChanged = Boolean(state.pendingAvatar) && state.pendingAvatar !== user.avatar;
  const bannerChanged = Boolean(state.pendingBanner) && state.pendingBanner !== user.banner;
  if (state.pendingAvatar) user.avatar = state.pendingAvatar;
  if (state.pendingBanner) user.banner = state.pendingBanner;
  saveUser();
  updateUserAvatar();
  if ((avatarChanged || bannerChanged) && inShell) {
    invoke('broadcast_profile', profileChangeArgs(user))
      .catch((err) => console.error('[Profile] Failed to broadcast the profile:', err));
  }
  state.pendingAvatar = null;
  state.pendingBanner = null;
  closeEditor();
}

function cropAvatar(url, mime) {
  openImageCropper(url, mime, (cropped) => {
    const { state } = profileContext();
    state.pendingAvatar = cropped;
    showAvatar(state.user || {}, cropped);
  });
}

function cropBanner(url, mime) {
  openBannerCropper(url, mime, (cropped) => {
    const { state } = profileContext();
    state.pendingBanner = cropped;
    showBanner(state.user || {}, cropped);
  });
}

export function setupProfileEditor() {
  $('editBio').addEventListener('input', updateBioCount);
  $('saveProfileBtn').addEventListener('click', saveProfile);

  // With a picture already there the button re-crops it; "Select new
  // image" in the cropper picks another.
  $('editAvatarBtn').addEventListener('click', () => {
    const { state } = profileContext();
    const current = state.pendingAvatar || state.user?.avatar;
    if (isImageDataUrl(current)) cropAvatar(current, cropperMimeOf(current));
    else $('avatarFileInput').click();
  });
  $('changeBannerBtn').addEventListener('click', () => {
    const { state } = profileContext();
    const current = state.pendingBanner || state.user?.banner;
    if (isImageDataUrl(current)) cropBanner(current, cropperMimeOf(current));
    else $('bannerFileInput').click();
  });
  bindImageInput($('avatarFileInput'), cropAvatar);
  bindImageInput($('bannerFileInput'), cropBanner);
}
