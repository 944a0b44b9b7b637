// The activity tracker: every 30 s the back end names the known games and
// tools running now; the seconds they ran are added to per-device totals
// kept in local storage, and the totals go to the registry at most every
// five minutes. A failed upload waits for the next window; the totals stay.

import { inShell, invoke } from '../backend.js';
import { registryFetch } from '../helpers.js';
import {
  ACTIVITY_POLL_MS, ACTIVITY_STORAGE_KEY, accumulateActivity, activitySignedText, activityUploadBody,
  parseActivityTotals, uploadDue,
} from './model.js';

let ctx = null; // { state, apiUrl }
let localActivityData = {};
let lastActivitySync = 0;
let timer = null;
// A tick still waiting for the back end when the next one is due is not doubled.
let ticking = false;

function signedInUser() {
  const user = ctx && ctx.state.user;
  return user && typeof user.name === 'string' && user.name ? user : null;
}

function storeTotals() {
  try {
    localStorage.setItem(ACTIVITY_STORAGE_KEY, JSON.stringify(localActivityData));
  } catch (err) {
    console.error('[Activity] Could not store totals:', err);
  }
}

function commandMissing(err) {
  return /^command \S+ not found$/.test(String(err?.message ?? err));
}

export async function syncActivityToServer(now = Date.now()) {
  const user = signedInUser();
  if (!user || !uploadDue(lastActivitySync, now)) return;
  lastActivitySync = now;
  try {
    const seconds = Math.floor(now / 1000);
    const sig = await invoke('sign_data', { message: activitySignedText(user.name, seconds) });
    const answer = await registryFetch(`${ctx.apiUrl}/activity/update`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(activityUploadBody(user.name, localActivityData, seconds, sig)),
    });
    if (!answer.ok) console.error('[Activity] Failed to sync activity:', JSON.stringify(answer.data));
  } catch (err) {
    console.error('[Activity] Failed to sync activity:', err);
  }
}

export async function trackCurrentActivities() {
  if (!signedInUser() || ticking) return;
  ticking = true;
  try {
    let detected;
    try {
      detected = await invoke('detect_running_activities');
    } catch (err) {
      console.error('[Activity] Detection failed:', err);
      // A back end without detection will not gain it while this page runs.
      if (commandMissing(err)) stopActivityTracker();
      return;
    }
    if (!Array.isArray(detected) || detected.length === 0) return;
    if (accumulateActivity(localActivityData, detected, Date.now())) {
      storeTotals();
      await syncActivityToServer();
    }
  } finally {
    ticking = false;
  }
}

// Once per page; later calls (a second sign-in) find it running.
export function startActivityTracker(context) {
  if (!inShell || timer !== null) return;
  ctx = context;
  localActivityData = parseActivityTotals(localStorage.getItem(ACTIVITY_STORAGE_KEY));
  trackCurrentActivities();
  timer = setInterval(trackCurrentActivities, ACTIVITY_POLL_MS);
}

export function stopActivityTracker() {
  if (timer !== null) clearInterval(timer);
  timer = null;
}
