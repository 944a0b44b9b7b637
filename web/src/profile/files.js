// Reading the pictures the user picks for their profile.

import { imageFileProblem } from './model.js';

// A promise of the file's contents as a data URL.
export function fileToDataUrl(file) {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(String(reader.result));
    reader.onerror = () => reject(reader.error ?? new Error('could not read the file'));
    reader.readAsDataURL(file);
  });
}

// Wires a file input: a chosen file of the wrong type or size is refused
// with an alert, any other is read and handed to `onImage(dataUrl, mime)`.
// The input is emptied each time so the same file can be chosen again.
export function bindImageInput(input, onImage) {
  input.addEventListener('change', async () => {
    const file = input.files && input.files[0];
    input.value = '';
    if (!file) return;
    const problem = imageFileProblem(file);
    if (problem) {
      alert(problem);
      return;
    }
    let url;
    try {
      url = await fileToDataUrl(file);
    } catch (err) {
      console.error('[Profile] Could not read the image:', err);
      return;
    }
    onImage(url, file.type);
  });
}
