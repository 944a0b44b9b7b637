// Interface sounds. The webview plays audio only after a user gesture, so the
// sound elements are made on the first interaction; until then nothing plays.

const SOUND_SELECTOR = [
  '.nav-item', '.conversation-item', '.thread-item', '.member-item', '.icon-btn', '.btn',
  '.btn-primary', '.btn-secondary', '.btn-icon', '.btn-danger', '.settings-nav-item',
  '.title-bar-btn', '.title-bar-profile', '.mini-action-btn', '.mini-badge', '.afm-send-btn',
  '.afm-accept-btn', '.afm-reject-btn', '.afm-close', '.settings-close', '.close-btn',
  '.hamburger-btn', '.input-btn', '.copy-btn', '.paste-btn', '.connect-btn', '.welcome-btn',
  '.logout-btn', '.toggle-switch', '.status-option', '.accept-btn', '.reject-btn',
  '.user-avatar-btn', '.banner-edit-btn', '.avatar-edit-btn', '.preview-avatar-edit',
  '.request-item', '.afm-request-item',
].join(', ');

const HOVER_GAP_MS = 50;

const SOUNDS = {
  hover: { file: 'audio/hover.mp3', volume: 15, switchKey: 'hoverSoundEnabled', volumeKey: 'hoverVolume' },
  click: { file: 'audio/knock.mp3', volume: 5, switchKey: 'clickSoundEnabled', volumeKey: 'clickVolume' },
  message: { file: 'audio/pop.mp3', volume: 40, switchKey: 'notificationSoundEnabled', volumeKey: 'messageVolume' },
};

function readVolume(key, fallback) {
  const raw = localStorage.getItem(key);
  if (raw === null || raw.trim() === '') return fallback;
  const value = Number.parseInt(raw, 10);
  if (Number.isNaN(value)) return fallback;
  return Math.min(100, Math.max(0, value));
}

function soundElementOf(target) {
  return target instanceof Element ? target.closest(SOUND_SELECTOR) : null;
}

export const audioSystem = {
  unlocked: false,
  windowFocused: true,
  lastHoverAt: -Infinity,
  elements: {},
  enabled: {},
  volumes: {},

  // Resolves once the three elements exist.
  ready: null,

  // Reads the settings and makes the three elements. The window's media
  // player does not load from the page's own scheme, so each sound is fetched
  // and played from a blob: address.
  unlock() {
    if (this.unlocked) return this.ready;
    this.unlocked = true;
    this.ready = Promise.all(Object.entries(SOUNDS).map(async ([name, sound]) => {
      this.enabled[name] = localStorage.getItem(sound.switchKey) !== 'false';
      this.volumes[name] = readVolume(sound.volumeKey, sound.volume);
      let src = sound.file;
      try {
        const res = await fetch(sound.file);
        if (res.ok) src = URL.createObjectURL(await res.blob());
      } catch {
        // Served from a plain address the element can load it itself.
      }
      const el = new Audio(src);
      el.dataset.sound = name;
      el.preload = 'auto';
      el.volume = this.volumes[name] / 100;
      el.load();
      this.elements[name] = el;
    }));
    return this.ready;
  },

  canPlay(name) {
    return this.unlocked && this.enabled[name] && this.volumes[name] > 0 && this.elements[name];
  },

  // Hovers and clicks play a fresh copy so quick repeats overlap.
  playCopy(name) {
    if (!this.canPlay(name)) return;
    const copy = this.elements[name].cloneNode();
    copy.volume = this.volumes[name] / 100;
    copy.play().catch(() => {});
  },

  playHover() {
    const now = performance.now();
    if (now - this.lastHoverAt < HOVER_GAP_MS) return;
    if (!this.canPlay('hover')) return;
    this.lastHoverAt = now;
    this.playCopy('hover');
  },

  playClick() {
    this.playCopy('click');
  },

  // Incoming messages, requests and new friends: only while the window is away.
  playMessage() {
    if (this.windowFocused || !this.canPlay('message')) return;
    const el = this.elements.message;
    el.currentTime = 0;
    el.play().catch(() => {});
  },

  setVolume(name, value) {
    const volume = Math.min(100, Math.max(0, Number.parseInt(value, 10) || 0));
    this.volumes[name] = volume;
    if (this.elements[name]) this.elements[name].volume = volume / 100;
    localStorage.setItem(SOUNDS[name].volumeKey, String(volume));
  },
  setHoverVolume(value) { this.setVolume('hover', value); },
  setClickVolume(value) { this.setVolume('click', value); },
  setMessageVolume(value) { this.setVolume('message', value); },

  setEnabled(name, on) {
    this.enabled[name] = Boolean(on);
    localStorage.setItem(SOUNDS[name].switchKey, on ? 'true' : 'false');
  },
};

// Document-level listeners, attached once: elements made later are covered
// without wiring of their own.
export function attachSoundHooks(doc = document, win = window) {
  doc.addEventListener('mouseover', (e) => {
    const el = soundElementOf(e.target);
    // Only the entry into a sound element counts, not moves between its children.
    if (el && !(e.relatedTarget instanceof Node && el.contains(e.relatedTarget))) audioSystem.playHover();
  }, true);
  doc.addEventListener('mousedown', (e) => {
    if (soundElementOf(e.target)) audioSystem.playClick();
  }, true);

  const unlockEvents = ['mouseover', 'mousedown', 'keydown'];
  const unlock = () => {
    for (const type of unlockEvents) doc.removeEventListener(type, unlock, true);
    audioSystem.unlock();
  };
  for (const type of unlockEvents) doc.addEventListener(type, unlock, true);

  win.addEventListener('focus', () => { audioSystem.windowFocused = true; });
  win.addEventListener('blur', () => { audioSystem.windowFocused = false; });
  doc.addEventListener('visibilitychange', () => { audioSystem.windowFocused = !doc.hidden; });
}
