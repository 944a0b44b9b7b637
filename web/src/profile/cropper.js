// The image cropper: the chosen picture under a fixed frame (a circle for an
// avatar, a 10:3 band for a banner), zoomed with the slider and moved by
// dragging, then cut out at the output size.

import { isImageDataUrl } from '../ui/format.js';
import { $ } from './context.js';
import { bindImageInput } from './files.js';
import {
  clampZoom, constrainOffsets, cropFrame, imagePlacement, outputSize, outputType, sourceRect, OUTPUT_QUALITY,
} from './model.js';

export const cropperState = {
  image: null, // the loaded <img>, null until it has decoded
  naturalWidth: 0,
  naturalHeight: 0,
  zoom: 1,
  offsetX: 0, // screen pixels from the frame's centre to the image's
  offsetY: 0,
  dragging: false,
  lastX: 0,
  lastY: 0,
  mime: 'image/jpeg',
  callback: null,
  mode: 'avatar',
  frameWidth: 0,
  frameHeight: 0,
};

// Bumped by every opening, so that a picture still decoding when another
// was chosen is dropped.
let loadSerial = 0;

function geometry() {
  const s = cropperState;
  return {
    naturalWidth: s.naturalWidth,
    naturalHeight: s.naturalHeight,
    frameWidth: s.frameWidth,
    frameHeight: s.frameHeight,
    zoom: s.zoom,
  };
}

function constrain() {
  const { offsetX, offsetY } = constrainOffsets(geometry(), cropperState.offsetX, cropperState.offsetY);
  cropperState.offsetX = offsetX;
  cropperState.offsetY = offsetY;
}

function redraw() {
  const img = cropperState.image;
  const container = $('cropperContainer');
  if (!img || !container) return;
  const place = imagePlacement(geometry(), container.clientWidth, container.clientHeight,
    cropperState.offsetX, cropperState.offsetY);
  img.style.width = `${place.width}px`;
  img.style.height = `${place.height}px`;
  img.style.left = `${place.left}px`;
  img.style.top = `${place.top}px`;
}

function openCropperWithMode(url, mime, callback, mode) {
  const frame = cropFrame(mode);
  const circle = $('cropCircle');
  circle.style.width = `${frame.width}px`;
  circle.style.height = `${frame.height}px`;
  circle.style.borderRadius = frame.radius;
  $('cropperTitle').textContent = frame.title;
  Object.assign(cropperState, {
    image: null,
    naturalWidth: 0,
    naturalHeight: 0,
    zoom: 1,
    offsetX: 0,
    offsetY: 0,
    dragging: false,
    mime: mime || 'image/jpeg',
    callback,
    mode: mode === 'banner' ? 'banner' : 'avatar',
    frameWidth: frame.width,
    frameHeight: frame.height,
  });
  $('cropperImage')?.remove();
  if (!isImageDataUrl(url)) {
    console.warn('[Cropper] Not an image to crop');
    return;
  }
  const serial = ++loadSerial;
  const img = new Image();
  img.id = 'cropperImage';
  img.alt = '';
  img.draggable = false;
  img.addEventListener('load', () => {
    if (serial !== loadSerial) return;
    cropperState.image = img;
    cropperState.naturalWidth = img.naturalWidth;
    cropperState.naturalHeight = img.naturalHeight;
    $('cropperZoom').value = '1';
    $('cropperContainer').insertBefore(img, $('cropCircle'));
    $('imageCropperModal').style.display = 'flex';
    requestAnimationFrame(redraw);
  }, { once: true });
  img.addEventListener('error', () => {
    if (serial === loadSerial) console.error('[Cropper] The image could not be decoded');
  }, { once: true });
  img.src = url;
}

export function openImageCropper(url, mime, callback) {
  openCropperWithMode(url, mime, callback, 'avatar');
}

export function openBannerCropper(url, mime, callback) {
  openCropperWithMode(url, mime, callback, 'banner');
}

export function closeCropper() {
  loadSerial++;
  cropperState.callback = null;
  cropperState.image = null;
  cropperState.dragging = false;
  $('imageCropperModal').style.display = 'none';
}

// Cuts the framed part out at the output size and hands its data URL to the
// callback. Without a decoded picture nothing is produced.
export function applyCrop() {
  const s = cropperState;
  if (!s.image || !s.naturalWidth || !s.naturalHeight) return;
  const rect = sourceRect(geometry(), s.offsetX, s.offsetY);
  const size = outputSize(s.mode);
  const canvas = document.createElement('canvas');
  canvas.width = size.width;
  canvas.height = size.height;
  const context = canvas.getContext('2d');
  context.imageSmoothingQuality = 'high';
  context.drawImage(s.image, rect.x, rect.y, rect.width, rect.height, 0, 0, size.width, size.height);
  const url = canvas.toDataURL(outputType(s.mime), OUTPUT_QUALITY);
  const callback = s.callback;
  closeCropper();
  if (typeof callback === 'function') callback(url);
}

// --- Panning ------------------------------------------------------------------

function startDrag(x, y) {
  if (!cropperState.image) return;
  cropperState.dragging = true;
  cropperState.lastX = x;
  cropperState.lastY = y;
}

function moveDrag(x, y) {
  if (!cropperState.dragging) return;
  cropperState.offsetX += x - cropperState.lastX;
  cropperState.offsetY += y - cropperState.lastY;
  cropperState.lastX = x;
  cropperState.lastY = y;
  constrain();
  redraw();
}

function endDrag() {
  cropperState.dragging = false;
}

function bindPanning() {
  const container = $('cropperContainer');
  container.addEventListener('mousedown', (e) => {
    e.preventDefault();
    startDrag(e.clientX, e.clientY);
  });
  document.addEventListener('mousemove', (e) => moveDrag(e.clientX, e.clientY));
  document.addEventListener('mouseup', endDrag);

  container.addEventListener('touchstart', (e) => {
    if (e.touches.length !== 1) return;
    startDrag(e.touches[0].clientX, e.touches[0].clientY);
  }, { passive: true });
  document.addEventListener('touchmove', (e) => {
    if (!cropperState.dragging) return;
    if (e.touches.length !== 1) {
      endDrag();
      return;
    }
    e.preventDefault();
    moveDrag(e.touches[0].clientX, e.touches[0].clientY);
  }, { passive: false });
  document.addEventListener('touchend', endDrag);
  document.addEventListener('touchcancel', endDrag);
}

export function setupCropper() {
  const modal = $('imageCropperModal');
  $('cropperZoom').addEventListener('input', (e) => {
    cropperState.zoom = clampZoom(e.target.value);
    constrain();
    redraw();
  });
  bindPanning();
  $('cropperSelectNewBtn').addEventListener('click', () => $('cropperFileInput').click());
  bindImageInput($('cropperFileInput'), (url, mime) => {
    openCropperWithMode(url, mime, cropperState.callback, cropperState.mode);
  });
  $('applyCropBtn').addEventListener('click', applyCrop);
  $('cropperCancelBtn').addEventListener('click', closeCropper);
  $('cropperCloseBtn').addEventListener('click', closeCropper);
  // A drag that starts on the picture and ends over the dimmed overlay makes
  // a click there too; only a press that began on the overlay closes.
  let pressedOnOverlay = false;
  modal.addEventListener('mousedown', (e) => {
    pressedOnOverlay = e.target === modal;
  });
  modal.addEventListener('click', (e) => {
    if (e.target === modal && pressedOnOverlay) closeCropper();
    pressedOnOverlay = false;
  });
  window.addEventListener('resize', () => {
    if (modal.style.display !== 'none') redraw();
  });
}
