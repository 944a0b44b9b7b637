// Images and videos that travel as file attachments, without a DOM: how the
// composer's pending media become one file message each, and how a received
// file's name says that it is a spoiler. A message's text is limited to a
// few kilobytes by the back end, so media never ride inside it.

import { attachmentMediaUrl, safeDownloadName, SPOILER_PREFIX } from './format.js';

// The largest file a message may carry (decoded bytes), as the back end
// accepts it.
export const MAX_FILE_BYTES = 52428800;

// Where the data of a data URL starts: after ";base64," within its head.
const HEAD_LIMIT = 256;
const MEDIA_TYPE = /^(?:image|video)\/[a-z0-9.+-]+$/i;
const BASE64_CHARS = /^[A-Za-z0-9+/]*={0,2}$/;

// Decoded length of padded base64 text, or -1 when the text is not that.
export function base64Bytes(data) {
  if (typeof data !== 'string' || data.length % 4 !== 0 || !BASE64_CHARS.test(data)) return -1;
  const padding = data.endsWith('==') ? 2 : data.endsWith('=') ? 1 : 0;
  return (data.length / 4) * 3 - padding;
}

// The type and the base64 data of an image or video data URL, or null for
// any other URL.
export function mediaDataUrl(url) {
  if (typeof url !== 'string' || !/^data:/i.test(url)) return null;
  const end = url.slice(0, HEAD_LIMIT).toLowerCase().indexOf(';base64,');
  if (end < 0) return null;
  // Parameters after the type (a recorder may type a video
  // "video/webm;codecs=vp8,opus") are not sent on.
  const mimeType = url.slice(5, end).split(';')[0].trim().toLowerCase();
  if (!MEDIA_TYPE.test(mimeType)) return null;
  return { mimeType, data: url.slice(end + 8) };
}

// The name a file goes out under: safe to save anywhere, never empty, and
// marked when it is a spoiler.
export function outgoingFileName(name, mimeType, spoiler) {
  const given = typeof name === 'string' ? name.trim() : '';
  const [kind, subtype = ''] = String(mimeType).split('/');
  const extension = subtype.replace(/[^a-z0-9]/gi, '').slice(0, 8) || 'bin';
  let base = given ? safeDownloadName(given) : `${kind}.${extension}`;
  if (spoiler && !base.startsWith(SPOILER_PREFIX)) base = SPOILER_PREFIX + base;
  return safeDownloadName(base);
}

// One pending media item as the arguments of a file send, or why it may not
// go: "type" (no image or video data URL), "data" (not base64) or "size"
// (over MAX_FILE_BYTES).
export function outgoingFile(item) {
  const media = mediaDataUrl(item && item.data);
  if (!media) return { refused: 'type' };
  const size = base64Bytes(media.data);
  if (size < 0) return { refused: 'data' };
  if (size > MAX_FILE_BYTES) return { refused: 'size' };
  return {
    filename: outgoingFileName(item.name, media.mimeType, Boolean(item.spoiler)),
    mimeType: media.mimeType,
    fileDataBase64: media.data,
    size,
  };
}

// A message and its pending media as the messages to send, in order: each
// item that may go becomes a file message, the text riding with the first
// of them; without any, the text goes alone. Items that may not go are
// listed in `refused` with their name and reason.
export function planOutgoing(text, pendingMedia) {
  const body = String(text ?? '');
  const content = body.trim() ? body : '';
  const items = Array.isArray(pendingMedia) ? pendingMedia : [];
  const messages = [];
  const refused = [];
  for (const item of items) {
    const file = outgoingFile(item);
    if (file.refused) {
      refused.push({ name: String(item?.name ?? ''), reason: file.refused });
      continue;
    }
    messages.push({ content: messages.length === 0 ? content : '', file });
  }
  if (messages.length === 0 && content) messages.push({ content, file: null });
  return { messages, refused };
}

// How a received attachment is drawn: inline as "image" or "video" with its
// vetted source, or null for a file offered as a download; `spoiler` and the
// name to show without the spoiler mark.
export function attachmentView(attachment) {
  const name = String(attachment?.filename ?? '');
  const url = attachmentMediaUrl(attachment);
  if (!url) return { kind: null, url: null, spoiler: false, name };
  const kind = url.startsWith('data:video/') ? 'video' : 'image';
  const spoiler = name.startsWith(SPOILER_PREFIX);
  return { kind, url, spoiler, name: spoiler ? name.slice(SPOILER_PREFIX.length) : name };
}
