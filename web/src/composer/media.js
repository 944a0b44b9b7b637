// Images and videos waiting to go out with the next message: the tray under
// the conversation, files dropped on the main panel, pasted or picked.
// Each goes out as a file attachment, so the attachment limit applies.

export const MAX_PENDING = 10;
export const MAX_MEDIA_BYTES = 52428800;

const pending = [];
// Files being read: they hold their place, so that a batch cannot pass the
// limit while its reads are still running.
let reading = 0;
let tray = null;

const $ = (id) => document.getElementById(id);

export function mediaTypeOf(file) {
  const type = String(file?.type ?? '').toLowerCase();
  if (type.startsWith('image/')) return 'image';
  if (type.startsWith('video/')) return 'video';
  return null;
}

export function tooLargeMessage(bytes) {
  return `File too large. Maximum size is 50MB.\n\nSelected: ${(bytes / 1048576).toFixed(2)}MB`;
}

// --- The list ---------------------------------------------------------------------

export function getPendingMedia() {
  return pending.length ? pending.map((item) => ({ ...item })) : null;
}

export function clearPendingMedia() {
  pending.length = 0;
  renderTray();
}

function readDataUrl(file) {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(String(reader.result ?? ''));
    reader.onerror = () => reject(reader.error);
    reader.readAsDataURL(file);
  });
}

// One file. Resolves when it is added or refused.
export async function addPendingMedia(file) {
  const type = mediaTypeOf(file);
  if (!type) {
    console.log('[Composer] Not an image or a video, ignored:', file?.type || 'no type');
    return;
  }
  if (file.size > MAX_MEDIA_BYTES) {
    alert(tooLargeMessage(file.size));
    return;
  }
  if (pending.length + reading >= MAX_PENDING) {
    alert(`Maximum ${MAX_PENDING} attachments allowed`);
    return;
  }
  reading += 1;
  let data;
  try {
    data = await readDataUrl(file);
  } catch (err) {
    console.error('[Composer] Could not read the file:', err);
    return;
  } finally {
    reading -= 1;
  }
  // The reader names the type the file claims; only that kind is shown.
  if (!data.toLowerCase().startsWith(`data:${type}/`)) {
    console.error('[Composer] The file did not read as its type:', file.name);
    return;
  }
  pending.push({ type, data, spoiler: false, name: String(file.name ?? '') });
  renderTray();
}

export async function addPendingMediaFiles(files) {
  for (const file of [...(files ?? [])]) await addPendingMedia(file);
}

// --- The tray ---------------------------------------------------------------------

const SVG_NS = 'http://www.w3.org/2000/svg';
// An eye, crossed out: the spoiler toggle's icon.
const SPOILER_ICON = ['M2 12s3.6-6 10-6 10 6 10 6-3.6 6-10 6-10-6-10-6z', 'M12 9.5a2.5 2.5 0 1 0 0 5a2.5 2.5 0 1 0 0-5', 'M4 20L20 4'];

function spoilerIcon() {
  const svg = document.createElementNS(SVG_NS, 'svg');
  svg.setAttribute('viewBox', '0 0 24 24');
  svg.setAttribute('width', '12');
  svg.setAttribute('height', '12');
  svg.setAttribute('aria-hidden', 'true');
  for (const d of SPOILER_ICON) {
    const path = document.createElementNS(SVG_NS, 'path');
    path.setAttribute('d', d);
    path.setAttribute('fill', 'none');
    path.setAttribute('stroke', 'currentColor');
    path.setAttribute('stroke-width', '2.2');
    path.setAttribute('stroke-linecap', 'round');
    svg.appendChild(path);
  }
  return svg;
}

function button(className, title, content, onClick) {
  const b = document.createElement('button');
  b.type = 'button';
  b.className = className;
  b.title = title;
  b.setAttribute('aria-label', title);
  b.append(content);
  b.addEventListener('click', onClick);
  return b;
}

function thumbnail(item) {
  if (item.type === 'video') {
    const video = document.createElement('video');
    video.muted = true;
    video.loop = true;
    video.autoplay = true;
    video.playsInline = true;
    video.src = item.data;
    return video;
  }
  const img = document.createElement('img');
  img.alt = item.name;
  img.src = item.data;
  return img;
}

function renderTray() {
  if (!tray) return;
  const { box, list, field } = tray;
  if (pending.length === 0) {
    list.replaceChildren();
    box.style.display = 'none';
    return;
  }
  list.replaceChildren(...pending.map((item, index) => {
    const entry = document.createElement('div');
    entry.className = `media-preview-item${item.spoiler ? ' spoiler' : ''}`;
    entry.title = item.name;
    entry.appendChild(thumbnail(item));
    const spoiler = button('media-spoiler-btn', 'Toggle spoiler', spoilerIcon(), () => {
      item.spoiler = !item.spoiler;
      renderTray();
    });
    spoiler.classList.toggle('active', item.spoiler);
    entry.appendChild(spoiler);
    entry.appendChild(button('media-remove-btn', 'Remove', '\u00D7', () => {
      pending.splice(index, 1);
      renderTray();
    }));
    return entry;
  }));
  box.style.display = 'flex';
  field?.focus();
}

// --- Dropping files on the main panel -----------------------------------------------

function carriesFiles(e) {
  return [...(e.dataTransfer?.types ?? [])].includes('Files');
}

function bindDrop(panel) {
  const overlay = $('dropOverlay');
  // Entering a child counts as entering and leaving the parent: the overlay
  // goes only when every enter has had its leave.
  let depth = 0;
  const showOverlay = (on) => {
    if (overlay) overlay.hidden = !on;
  };
  panel.addEventListener('dragenter', (e) => {
    e.preventDefault();
    if (!carriesFiles(e)) return;
    depth += 1;
    showOverlay(true);
  });
  panel.addEventListener('dragover', (e) => {
    e.preventDefault();
    if (e.dataTransfer) e.dataTransfer.dropEffect = carriesFiles(e) ? 'copy' : 'none';
  });
  panel.addEventListener('dragleave', (e) => {
    e.preventDefault();
    if (!carriesFiles(e)) return;
    depth = Math.max(0, depth - 1);
    if (depth === 0) showOverlay(false);
  });
  panel.addEventListener('drop', (e) => {
    e.preventDefault();
    depth = 0;
    showOverlay(false);
    addPendingMediaFiles(e.dataTransfer?.files);
  });
}

export function bindMediaTray({ field, panel }) {
  const box = $('mediaPreview');
  const list = $('mediaPreviewList');
  if (box && list) tray = { box, list, field };
  $('mediaClearAll')?.addEventListener('click', clearPendingMedia);
  // Files picked through the file input join the tray, unless the attach
  // control took them first.
  const input = $('fileInput');
  input?.addEventListener('change', () => {
    const files = [...(input.files ?? [])];
    input.value = '';
    addPendingMediaFiles(files);
  });
  if (panel) bindDrop(panel);
  renderTray();
}
