// The profile views as the page's frame uses them: the mini profile with
// the status picker, a friend's profile, the editor and the image cropper.

import { setupCropper } from './cropper.js';
import { setupProfileEditor } from './editor.js';
import { setupProfileView } from './view.js';

export { initProfile } from './context.js';
export { adjustColor } from './color.js';
export { fileToDataUrl } from './files.js';
export { showMiniProfile, hideMiniProfile, toggleMiniProfile, updateStatus, setupMiniProfile, setupStatusPicker } from './mini.js';
export { openEditProfileModal } from './editor.js';
export { openViewProfileModal, loadProfileActivity, currentProfileFriend } from './view.js';
export { openImageCropper, openBannerCropper, applyCrop } from './cropper.js';

// The cropper and the two profile modals; each is set up on its own so one
// that fails leaves the others working.
export function setupImageCropper() {
  for (const [name, setup] of [['setupCropper', setupCropper], ['setupProfileEditor', setupProfileEditor],
    ['setupProfileView', setupProfileView]]) {
    try {
      setup();
    } catch (err) {
      console.error(`${name} failed:`, err);
    }
  }
}
