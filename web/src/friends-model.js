// The friend list's rules without the page around them: merging the
// registry's list into the held one, the notification socket's address, and
// what each registry notification does to the list and the requests. Nothing
// here touches the DOM, so the module runs under Node's test runner.

// Whatever the registry pushes is taken with a bound: a flood of requests or
// acceptances stops growing the page's lists here.
export const MAX_HELD_REQUESTS = 1000;
export const MAX_FRIENDS = 5000;
// The largest notification read; real ones stay far below (an address list
// is at most 8 KiB).
export const MAX_NOTIFICATION_CHARS = 64 * 1024;
export const RECONNECT_DELAY_MS = 5000;
export const PROFILE_REQUEST_DELAY_MS = 500;

// Fields a received profile sets; the registry's list does not carry them
// fresher than the page, so the held values win over it.
const PROFILE_FIELDS = ['avatar', 'banner', 'bio', 'status'];

const isText = (value) => typeof value === 'string' && value !== '';
const isSet = (value) => value !== undefined && value !== null;

export function friendCountText(count) {
  return `${count} friend${count === 1 ? '' : 's'}`;
}

// The registry's list decides who is a friend and in which order; a record
// already held for the same public key lends its fields, and its profile
// fields stay whenever they are set. Entries without a name are dropped, as
// are repeated names.
export function mergeFriendLists(held, fromRegistry) {
  const byKey = new Map();
  for (const record of Array.isArray(held) ? held : []) {
    if (record && isText(record.pubkey) && !byKey.has(record.pubkey)) byKey.set(record.pubkey, record);
  }
  const names = new Set();
  const merged = [];
  for (const entry of Array.isArray(fromRegistry) ? fromRegistry : []) {
    if (merged.length >= MAX_FRIENDS) break;
    if (!entry || typeof entry !== 'object' || !isText(entry.username) || names.has(entry.username)) continue;
    names.add(entry.username);
    const old = isText(entry.pubkey) ? byKey.get(entry.pubkey) : undefined;
    if (!old) {
      merged.push({ ...entry });
      continue;
    }
    const record = { ...old, ...entry };
    for (const field of PROFILE_FIELDS) {
      if (isSet(old[field])) record[field] = old[field];
    }
    merged.push(record);
  }
  return merged;
}

// The text the registry checks before it opens a notification socket.
export function socketSignedText(username, seconds) {
  return `ws_connect:${username}:${seconds}`;
}

// ws:// or wss:// at the registry's own address, with the signed query.
export function notificationSocketUrl(apiUrl, username, sig, seconds) {
  const base = String(apiUrl);
  const scheme = base.startsWith('https') ? 'wss' : 'ws';
  const host = base.replace(/^https?:\/\//, '');
  return `${scheme}://${host}/ws?username=${encodeURIComponent(username)}` +
    `&sig=${encodeURIComponent(sig)}&timestamp=${seconds}`;
}

// One socket message: { note } for an object with a text `type`, else
// { error } naming why it is ignored ("size", "parse" or "type").
export function parseNotification(text) {
  if (typeof text !== 'string') return { error: 'parse' };
  if (text.length > MAX_NOTIFICATION_CHARS) return { error: 'size' };
  let value;
  try {
    value = JSON.parse(text);
  } catch {
    return { error: 'parse' };
  }
  if (!value || typeof value !== 'object' || Array.isArray(value) || typeof value.type !== 'string') {
    return { error: 'type', value };
  }
  return { note: value };
}

// The registry passes a friend's address list on as the text it was given;
// the back end takes text or null.
export function addressesArg(addresses) {
  if (typeof addresses === 'string') return addresses;
  if (Array.isArray(addresses)) return JSON.stringify(addresses);
  return null;
}

function emptyEffects() {
  return {
    badge: false, // the request badge needs drawing
    friends: false, // the list changed: hand it to the view and redraw the count
    sound: false,
    connect: null, // { pubkey, peerId, addresses } to dial without waiting
    requestProfile: false, // after that dial succeeds, ask for the profile
    ignored: null, // why nothing happened, for the log
  };
}

// Applies one notification to `model` ({ friends, friendRequests }) and says
// what the page must do about it. `friends` and the request lists are
// replaced, never edited, except that an address update changes the held
// friend record itself, which the direct-message view shares.
export function applyNotification(model, note) {
  const effects = emptyEffects();
  const requests = model.friendRequests;
  switch (note.type) {
    case 'friend_request': {
      const from = note.from_username;
      if (!isText(from)) {
        effects.ignored = 'friend_request without a name';
      } else if (requests.incoming.some((r) => r.from_username === from)) {
        effects.ignored = 'request already held';
      } else if (requests.incoming.length >= MAX_HELD_REQUESTS) {
        effects.ignored = 'too many requests held';
      } else {
        requests.incoming = [...requests.incoming, { from_username: from }];
        effects.badge = true;
        effects.sound = true;
      }
      break;
    }
    case 'friend_accepted': {
      const name = note.username;
      if (!isText(name)) {
        effects.ignored = 'friend_accepted without a name';
        break;
      }
      requests.outgoing = requests.outgoing.filter((r) => r.to_username !== name);
      if (model.friends.some((f) => f.username === name)) {
        effects.ignored = 'already a friend';
        break;
      }
      if (model.friends.length >= MAX_FRIENDS) {
        effects.ignored = 'too many friends';
        break;
      }
      const record = {
        username: name,
        pubkey: isText(note.pubkey) ? note.pubkey : undefined,
        peer_id: isText(note.peer_id) ? note.peer_id : null,
        addresses: note.addresses ?? null,
        registered_at: typeof note.registered_at === 'number' ? note.registered_at : null,
      };
      model.friends = [...model.friends, record];
      effects.friends = true;
      effects.sound = true;
      if (record.pubkey && record.peer_id) {
        effects.connect = { pubkey: record.pubkey, peerId: record.peer_id, addresses: record.addresses };
      }
      break;
    }
    case 'friend_removed': {
      const by = note.by_username;
      const kept = model.friends.filter((f) => f.username !== by);
      if (kept.length === model.friends.length) {
        effects.ignored = 'not a friend';
        break;
      }
      model.friends = kept;
      effects.friends = true;
      break;
    }
    case 'address_update': {
      const friend = isText(note.username) ? model.friends.find((f) => f.username === note.username) : undefined;
      if (!friend) {
        effects.ignored = 'not a friend';
        break;
      }
      friend.peer_id = isText(note.peer_id) ? note.peer_id : null;
      friend.addresses = note.addresses ?? null;
      if (isText(note.pubkey) && isText(note.peer_id)) {
        effects.connect = { pubkey: note.pubkey, peerId: note.peer_id, addresses: friend.addresses };
        effects.requestProfile = true;
      }
      break;
    }
    default:
      effects.ignored = 'unknown type';
  }
  return effects;
}

// The MIME type written at the start of a data URL; "image/jpeg" when the
// URL names none, null without an image.
export function dataUrlMime(url) {
  if (!isText(url)) return null;
  const semicolon = url.indexOf(';');
  if (!url.startsWith('data:') || semicolon === -1) return 'image/jpeg';
  return url.slice(5, semicolon) || 'image/jpeg';
}

// The arguments of `broadcast_profile` for the stored user record.
export function profileBroadcastArgs(user) {
  const avatar = isText(user.avatar) ? user.avatar : null;
  const banner = isText(user.banner) ? user.banner : null;
  return {
    avatar,
    avatarMime: dataUrlMime(avatar),
    banner,
    bannerMime: dataUrlMime(banner),
    bio: typeof user.bio === 'string' ? user.bio : null,
    status: isText(user.status) ? user.status : 'online',
  };
}
