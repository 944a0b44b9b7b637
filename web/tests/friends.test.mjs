// The friend list's pure rules: merging the registry's list into the held
// one, the count text, the notification socket's address, and what each
// registry notification does to the lists. Importing must not need a DOM.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import {
  friendCountText, mergeFriendLists, socketSignedText, notificationSocketUrl, parseNotification,
  applyNotification, addressesArg, dataUrlMime, profileBroadcastArgs,
  MAX_FRIENDS, MAX_HELD_REQUESTS, MAX_NOTIFICATION_CHARS,
} from '../src/friends-model.js';

const KEY_A = 'a'.repeat(64);
const KEY_B = 'b'.repeat(64);
const KEY_C = 'c'.repeat(64);

test('the friend count reads singular only for one', () => {
  const cases = [[0, '0 friends'], [1, '1 friend'], [2, '2 friends'], [11, '11 friends'], [21, '21 friends']];
  for (const [count, want] of cases) assert.equal(friendCountText(count), want);
});

test('the registry decides membership and order; held profile fields survive', () => {
  const held = [
    // Known from the cache with a picture the registry does not carry.
    { username: 'ann', pubkey: KEY_A, avatar: 'data:image/png;base64,AAA', bio: '', status: 'dnd', connected: true },
    // Gone from the registry's list.
    { username: 'gone', pubkey: KEY_C, avatar: 'data:image/png;base64,CCC' },
    // Held without profile fields: the registry's values are taken.
    { username: 'bob', pubkey: KEY_B, peer_id: 'old-peer', avatar: null },
  ];
  const fromRegistry = [
    { username: 'bob', pubkey: KEY_B, peer_id: '12D3KooWbob', avatar: 'data:image/png;base64,BBB', added_at: 7 },
    { username: 'ann', pubkey: KEY_A, peer_id: null, avatar: 'data:image/png;base64,NEW', bio: 'new', status: null },
    { username: 'cat', pubkey: 'd'.repeat(64) },
  ];
  const merged = mergeFriendLists(held, fromRegistry);
  assert.deepEqual(merged.map((f) => f.username), ['bob', 'ann', 'cat']);
  const [bob, ann, cat] = merged;
  assert.deepEqual(bob, {
    username: 'bob', pubkey: KEY_B, peer_id: '12D3KooWbob', avatar: 'data:image/png;base64,BBB', added_at: 7,
  });
  // Registry fields overwrite (peer_id null), but a set avatar, bio (even
  // empty) and status stay; fields only the page keeps stay too.
  assert.deepEqual(ann, {
    username: 'ann', pubkey: KEY_A, peer_id: null, avatar: 'data:image/png;base64,AAA', bio: '', status: 'dnd',
    connected: true,
  });
  assert.deepEqual(cat, { username: 'cat', pubkey: 'd'.repeat(64) });
  // New records: the registry's entries are not shared with the result.
  assert.notEqual(cat, fromRegistry[2]);
});

test('merging drops malformed and repeated entries and stops at the bound', () => {
  const fromRegistry = [null, 'ann', 7, { pubkey: KEY_A }, { username: '' }, { username: 'ann', pubkey: KEY_A },
    { username: 'ann', pubkey: KEY_B }];
  assert.deepEqual(mergeFriendLists(undefined, fromRegistry), [{ username: 'ann', pubkey: KEY_A }]);
  assert.deepEqual(mergeFriendLists([{ username: 'x', pubkey: KEY_A }], null), []);
  const many = Array.from({ length: MAX_FRIENDS + 10 }, (_, i) => ({ username: `u${i}`, pubkey: `${i}` }));
  const merged = mergeFriendLists([], many);
  assert.equal(merged.length, MAX_FRIENDS);
  assert.equal(merged.at(-1).username, `u${MAX_FRIENDS - 1}`);
});

test('the notification socket lives at the registry address with the signed query', () => {
  assert.equal(socketSignedText('ann', 1700000000), 'ws_connect:ann:1700000000');
  const cases = [
    ['http://127.0.0.1:3000', 'ann', 'ab12', 'ws://127.0.0.1:3000/ws?username=ann&sig=ab12&timestamp=5'],
    ['https://registry.example', 'ann', 'ab12', 'wss://registry.example/ws?username=ann&sig=ab12&timestamp=5'],
    ['https://registry.example:8443', 'a b&c=d', 'x/y+z=',
      'wss://registry.example:8443/ws?username=a%20b%26c%3Dd&sig=x%2Fy%2Bz%3D&timestamp=5'],
    ['http://localhost:3000', 'ünï', 'ff', 'ws://localhost:3000/ws?username=%C3%BCn%C3%AF&sig=ff&timestamp=5'],
  ];
  for (const [api, name, sig, want] of cases) assert.equal(notificationSocketUrl(api, name, sig, 5), want, api);
});

test('socket messages that are not objects with a text type are ignored', () => {
  const cases = [
    ['{"type":"friend_request","from_username":"bob"}', { note: { type: 'friend_request', from_username: 'bob' } }],
    ['not json', { error: 'parse' }],
    ['', { error: 'parse' }],
    [undefined, { error: 'parse' }],
    ['"friend_request"', { error: 'type', value: 'friend_request' }],
    ['null', { error: 'type', value: null }],
    ['[{"type":"x"}]', { error: 'type', value: [{ type: 'x' }] }],
    ['{"from_username":"bob"}', { error: 'type', value: { from_username: 'bob' } }],
    ['{"type":5}', { error: 'type', value: { type: 5 } }],
    [`{"type":"x","pad":"${'p'.repeat(MAX_NOTIFICATION_CHARS)}"}`, { error: 'size' }],
  ];
  for (const [text, want] of cases) assert.deepEqual(parseNotification(text), want, String(text).slice(0, 40));
});

function model({ friends = [], incoming = [], outgoing = [] } = {}) {
  return { friends, friendRequests: { incoming, outgoing } };
}

// Effects the handler reports, with only the named ones switched on.
function effects(overrides = {}) {
  return {
    badge: false, friends: false, sound: false, connect: null, requestProfile: false, ignored: null, ...overrides,
  };
}

test('friend requests: one per name, one sound, a bound on how many are held', () => {
  const m = model({ incoming: [{ from_username: 'old' }] });
  assert.deepEqual(applyNotification(m, { type: 'friend_request', from_username: 'bob' }),
    effects({ badge: true, sound: true }));
  assert.deepEqual(applyNotification(m, { type: 'friend_request', from_username: 'bob' }),
    effects({ ignored: 'request already held' }));
  assert.deepEqual(m.friendRequests.incoming, [{ from_username: 'old' }, { from_username: 'bob' }]);
  for (const bad of [undefined, '', 7, { x: 1 }]) {
    assert.equal(applyNotification(m, { type: 'friend_request', from_username: bad }).ignored,
      'friend_request without a name');
  }
  assert.equal(m.friendRequests.incoming.length, 2);

  const full = model();
  for (let i = 0; i < MAX_HELD_REQUESTS + 5; i += 1) {
    applyNotification(full, { type: 'friend_request', from_username: `u${i}` });
  }
  assert.equal(full.friendRequests.incoming.length, MAX_HELD_REQUESTS);
  assert.equal(applyNotification(full, { type: 'friend_request', from_username: 'late' }).ignored,
    'too many requests held');
});

test('an acceptance adds the friend once and dials when it can', () => {
  const m = model({ friends: [{ username: 'ann', pubkey: KEY_A }], outgoing: [{ to_username: 'bob' }, { to_username: 'cat' }] });
  const before = m.friends;
  const note = {
    type: 'friend_accepted', username: 'bob', pubkey: KEY_B, peer_id: '12D3KooWbob',
    addresses: '["/ip4/127.0.0.1/tcp/1"]', registered_at: 1700000000, extra: 'dropped',
  };
  assert.deepEqual(applyNotification(m, note), effects({
    friends: true, sound: true,
    connect: { pubkey: KEY_B, peerId: '12D3KooWbob', addresses: '["/ip4/127.0.0.1/tcp/1"]' },
  }));
  assert.deepEqual(m.friendRequests.outgoing, [{ to_username: 'cat' }]);
  assert.deepEqual(m.friends.at(-1), {
    username: 'bob', pubkey: KEY_B, peer_id: '12D3KooWbob', addresses: '["/ip4/127.0.0.1/tcp/1"]',
    registered_at: 1700000000,
  });
  assert.notEqual(m.friends, before, 'the list is replaced, so the view sees a new one');

  // Already a friend: nothing changes, no sound.
  const again = applyNotification(m, { ...note, peer_id: 'other' });
  assert.deepEqual(again, effects({ ignored: 'already a friend' }));
  assert.equal(m.friends.length, 2);
  assert.equal(m.friends[1].peer_id, '12D3KooWbob');

  // Not published on the network yet: added, not dialled.
  assert.deepEqual(applyNotification(m, { type: 'friend_accepted', username: 'cat', pubkey: KEY_C, peer_id: null }),
    effects({ friends: true, sound: true }));
  assert.deepEqual(m.friendRequests.outgoing, []);
  assert.equal(applyNotification(m, { type: 'friend_accepted' }).ignored, 'friend_accepted without a name');

  const full = model({ friends: Array.from({ length: MAX_FRIENDS }, (_, i) => ({ username: `u${i}` })) });
  assert.equal(applyNotification(full, { ...note }).ignored, 'too many friends');
  assert.equal(full.friends.length, MAX_FRIENDS);
});

test('a removal drops that friend only', () => {
  const m = model({ friends: [{ username: 'ann' }, { username: 'bob' }] });
  assert.deepEqual(applyNotification(m, { type: 'friend_removed', by_username: 'ann' }), effects({ friends: true }));
  assert.deepEqual(m.friends, [{ username: 'bob' }]);
  assert.deepEqual(applyNotification(m, { type: 'friend_removed', by_username: 'zed' }), effects({ ignored: 'not a friend' }));
  assert.deepEqual(m.friends, [{ username: 'bob' }]);
});

test('an address update changes the held record itself and asks for the profile', () => {
  const bob = { username: 'bob', pubkey: KEY_B, peer_id: 'old', addresses: null, avatar: 'data:image/png;base64,B' };
  const m = model({ friends: [bob] });
  const list = m.friends;
  const note = { type: 'address_update', username: 'bob', peer_id: 'new', addresses: '["/ip4/10.0.0.2/tcp/4"]', pubkey: KEY_B };
  assert.deepEqual(applyNotification(m, note), effects({
    connect: { pubkey: KEY_B, peerId: 'new', addresses: '["/ip4/10.0.0.2/tcp/4"]' }, requestProfile: true,
  }));
  assert.equal(m.friends, list, 'the list stays; the view shares the record');
  assert.deepEqual(bob, { ...bob, peer_id: 'new', addresses: '["/ip4/10.0.0.2/tcp/4"]' });

  // Without a key the record still moves, but nothing is dialled.
  assert.deepEqual(applyNotification(m, { ...note, peer_id: 'newer', pubkey: undefined }), effects());
  assert.equal(bob.peer_id, 'newer');

  // Not a friend: ignored, nothing dialled.
  assert.deepEqual(applyNotification(m, { ...note, username: 'mallory' }), effects({ ignored: 'not a friend' }));
  assert.deepEqual(applyNotification(m, { type: 'presence' }), effects({ ignored: 'unknown type' }));
});

test('addresses reach the back end as text or null', () => {
  const cases = [
    ['["/ip4/1.2.3.4/tcp/1"]', '["/ip4/1.2.3.4/tcp/1"]'],
    [['/ip4/1.2.3.4/tcp/1'], '["/ip4/1.2.3.4/tcp/1"]'],
    [null, null], [undefined, null], [7, null], [{ a: 1 }, null],
  ];
  for (const [input, want] of cases) assert.equal(addressesArg(input), want, JSON.stringify(input));
});

test('the profile broadcast names each image type from its data URL', () => {
  const mimes = [
    ['data:image/png;base64,AAA', 'image/png'],
    ['data:image/webp;base64,AAA', 'image/webp'],
    ['data:;base64,AAA', 'image/jpeg'],
    ['data:image/gif,AAA', 'image/jpeg'],
    [null, null],
    ['', null],
  ];
  for (const [url, want] of mimes) assert.equal(dataUrlMime(url), want, String(url));

  assert.deepEqual(profileBroadcastArgs({ name: 'ann', avatar: 'data:image/png;base64,A' }), {
    avatar: 'data:image/png;base64,A', avatarMime: 'image/png', banner: null, bannerMime: null, bio: null, status: 'online',
  });
  assert.deepEqual(profileBroadcastArgs({ banner: 'data:image/gif;base64,G', bio: '', status: 'away' }), {
    avatar: null, avatarMime: null, banner: 'data:image/gif;base64,G', bannerMime: 'image/gif', bio: '', status: 'away',
  });
});
