// What the profile views borrow from the page's frame. The frame hands it
// over once, before the document is ready:
//   state                     the application state (user, pending images)
//   apiUrl                    the registry's base URL
//   openModal, closeModal     the frame's modal convention
//   updateUserAvatar          redraws the title-bar avatar
//   openRemoveFriendConfirm   the removal confirmation for the open conversation
let ctx = null;

export function initProfile(context) {
  ctx = context;
}

export function profileContext() {
  if (!ctx) throw new Error('profile views used before initProfile');
  return ctx;
}

export const $ = (id) => document.getElementById(id);

// Stores the signed-in user's record. A full browser store keeps the record
// in memory for this session; the failure is logged.
export function saveUser() {
  const { state } = profileContext();
  if (!state.user) return;
  try {
    localStorage.setItem('tavoku_user', JSON.stringify(state.user));
  } catch (err) {
    console.error('[Profile] Could not store the user record:', err);
  }
}
