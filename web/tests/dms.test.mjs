// The direct-message view's reactions to the back end's events, driven
// through a fake bridge with no page drawn: what each event changes in the
// conversations and friend records, which commands follow, and the bounds
// on what a friend can make the view hold.
import { test } from 'node:test';
import assert from 'node:assert/strict';

const listeners = [];
const calls = [];
const replies = {};
let sounds = 0;
const storage = {};

globalThis.localStorage = { getItem: (key) => storage[key] ?? null };
globalThis.window = {
  __TAVOKU__: {
    async invoke(command, args) {
      calls.push({ command, args });
      const reply = replies[command];
      return typeof reply === 'function' ? reply(args) : reply ?? null;
    },
    async listen(name, handler) {
      listeners.push({ name, handler });
      return () => {};
    },
  },
  audioSystem: { playMessage: () => { sounds++; } },
};

const dms = await import('../src/ui/dms.js');

const ANN = 'a'.repeat(64);
const BOB = 'b'.repeat(64);
const EVE = 'e'.repeat(64);
const hex = (c) => c.repeat(64);
const PNG = 'data:image/png;base64,iVBORw0KGgo=';

const settle = () => new Promise((resolve) => setImmediate(resolve));

async function fire(name, payload) {
  for (const l of listeners.filter((x) => x.name === name)) l.handler({ payload });
  await settle();
}

function callsOf(command) {
  return calls.filter((c) => c.command === command).map((c) => c.args);
}

function incoming(from, content, timestamp, id, username = null) {
  return { from_pubkey: from, from_username: username, content, timestamp_ms: timestamp, content_id: id, attachment: null };
}

dms.setFriends([
  { username: 'ann', pubkey: ANN, peer_id: 'PeerAnn' },
  { username: 'bob', pubkey: BOB, peer_id: 'PeerBob', status: 'dnd' },
]);
await dms.initP2PListeners();
await dms.initP2PListeners();

test('handlers are registered once, in order, the delivery events last', () => {
  assert.deepEqual(listeners.map((l) => l.name), [
    'message-received', 'session-established', 'history-synced', 'peer-discovered', 'peer-connected',
    'peer-disconnected', 'connection-upgraded', 'session-established', 'profile-received', 'message-deleted',
    'message-sent', 'message-delivered',
  ]);
});

test('incoming messages land in the friend\'s conversation once, and always sound', async () => {
  const before = sounds;
  await fire('message-received', incoming(ANN, 'hello', 10_000, hex('1'), 'ann'));
  await fire('message-received', incoming(ANN, 'again?', 11_000, hex('1'), 'ann'));
  await fire('message-received', incoming(ANN, 'hello', 10_999, hex('2'), 'ann'));
  await fire('message-received', incoming(ANN, 'hello', 12_000, hex('3')));
  const ann = dms.getConversation('ann');
  assert.deepEqual(ann.messages.map((m) => [m.content, m.content_id, m.author]), [
    ['hello', hex('1'), '@ann'],
    ['hello', hex('3'), '@ann'],
  ]);
  assert.equal(ann.unread, true);
  assert.equal(sounds - before, 4);

  // Someone who is no friend, and a friend's name on another key, are dropped.
  await fire('message-received', incoming(EVE, 'spam', 13_000, hex('4')));
  await fire('message-received', incoming(EVE, 'as ann', 13_000, hex('5'), 'ann'));
  assert.equal(dms.getConversation(EVE.slice(0, 8)), null);
  assert.equal(ann.messages.length, 2);

  // Payloads of the wrong shape change nothing and throw nothing.
  for (const payload of [null, 'text', 42, {}, { from_pubkey: ANN, content: { x: 1 }, timestamp_ms: 'x' }]) {
    for (const l of listeners.filter((x) => x.name === 'message-received')) l.handler({ payload });
  }
  await settle();
  assert.ok(ann.messages.length <= 3);
});

test('a flood of messages leaves the newest MAX_HELD_MESSAGES in memory', async () => {
  const total = dms.MAX_HELD_MESSAGES + 150;
  for (let i = 0; i < total; i++) {
    dms.addMessageByPubkey(BOB, 'bob', `m${i}`, 1_000_000 + i * 1000, hex('0').slice(0, 60) + String(i).padStart(4, '0'), null);
  }
  const bob = dms.getConversation('bob');
  assert.equal(bob.messages.length, dms.MAX_HELD_MESSAGES);
  assert.equal(bob.messages[0].content, 'm150');
  assert.equal(bob.messages.at(-1).content, `m${total - 1}`);
});

test('a session makes the friend connected, sends the profile and asks for history when none is held', async () => {
  storage.tavoku_user = JSON.stringify({ name: 'me', avatar: PNG, banner: null, bio: 'hi', status: 'away' });
  replies.get_messages = [];
  calls.length = 0;
  await fire('session-established', { peer_pubkey: ANN });
  const ann = dms.getConversation('ann').friend;
  assert.equal(ann.connected, true);
  assert.equal(ann.status, 'online');
  assert.deepEqual(callsOf('broadcast_profile'), [
    { avatar: PNG, avatarMime: 'image/png', banner: null, bannerMime: null, bio: 'hi', status: 'away' },
  ]);
  assert.deepEqual(callsOf('get_messages'), [{ peerPubkeyHex: ANN, limit: 1 }]);
  assert.deepEqual(callsOf('request_history'), [{ peerPubkeyHex: ANN, sinceMs: null, limit: 500 }]);

  // Messages held by the back end: no history request; a stranger: profile only.
  replies.get_messages = [{ content: 'x' }];
  calls.length = 0;
  await fire('session-established', { peer_pubkey: ANN });
  await fire('session-established', { peer_pubkey: EVE });
  assert.equal(callsOf('request_history').length, 0);
  assert.deepEqual(callsOf('get_messages'), [{ peerPubkeyHex: ANN, limit: 1 }]);
  assert.equal(callsOf('broadcast_profile').length, 2);

  // Without a stored user nothing is broadcast.
  delete storage.tavoku_user;
  calls.length = 0;
  await fire('peer-connected', { peer_id: 'PeerAnn', connection_type: 'relayed' });
  assert.equal(callsOf('broadcast_profile').length, 0);
});

test('connections: types per peer, and a lost friend shows offline whatever their status', async () => {
  await fire('peer-connected', { peer_id: 'PeerBob' });
  await fire('peer-connected', { peer_id: 'PeerAnn', connection_type: 'relayed' });
  assert.equal(dms.peerConnectionTypes.get('PeerBob'), 'unknown');
  assert.equal(dms.peerConnectionTypes.get('PeerAnn'), 'relayed');
  const before = sounds;
  await fire('connection-upgraded', { peer_id: 'PeerAnn' });
  assert.equal(dms.peerConnectionTypes.get('PeerAnn'), 'direct');
  assert.equal(sounds - before, 1);

  await fire('session-established', { peer_pubkey: BOB });
  const bob = dms.getConversation('bob').friend;
  assert.deepEqual([bob.connected, bob.status], [true, 'dnd']);
  await fire('peer-disconnected', { peer_id: 'PeerBob' });
  assert.deepEqual([bob.connected, bob.status], [false, 'offline']);
  assert.equal(dms.peerConnectionTypes.has('PeerBob'), false);
});

test('profiles: only image data URLs replace pictures, bio always, known statuses connect', async () => {
  const ann = dms.getConversation('ann').friend;
  ann.avatar = PNG;
  ann.connected = false;
  await fire('profile-received', {
    peer_pubkey: ANN, avatar: 'data:image/svg+xml;base64,PHN2Zz4=', banner: 'javascript:alert(1)', bio: null,
    status: 'bogus', avatar_mime: 'image/svg+xml', banner_mime: null, updated_at_ms: 1,
  });
  assert.deepEqual([ann.avatar, ann.banner, ann.bio, ann.connected], [PNG, undefined, null, false]);

  const jpeg = 'data:image/jpeg;base64,/9j/4AAQ';
  await fire('profile-received', { peer_pubkey: ANN, avatar: jpeg, banner: PNG, bio: 'new bio', status: 'dnd' });
  assert.deepEqual([ann.avatar, ann.banner, ann.bio, ann.status, ann.connected], [jpeg, PNG, 'new bio', 'dnd', true]);

  await fire('profile-received', { peer_pubkey: EVE, avatar: jpeg, bio: 'x', status: 'online' });
  assert.equal(dms.getConversation(EVE.slice(0, 8)), null);
});

test('a friend\'s delete removes their message, by id or by time, never one of ours', async () => {
  const ann = dms.getConversation('ann');
  dms.addMessage('ann', { author: '@you', content: 'mine', content_id: hex('9'), timestamp_ms: 50_000, time: '00:00' });
  dms.addMessageByPubkey(ANN, 'ann', 'theirs', 60_000, hex('8'), null);
  dms.addMessageByPubkey(ANN, 'ann', 'timed', 70_000, hex('7'), null);

  await fire('message-deleted', { peer_pubkey: ANN, content_id: hex('9'), timestamp_ms: null });
  await fire('message-deleted', { peer_pubkey: ANN, content_id: null, timestamp_ms: 50_000 });
  assert.ok(ann.messages.some((m) => m.content === 'mine'));

  await fire('message-deleted', { peer_pubkey: ANN, content_id: hex('8'), timestamp_ms: null });
  await fire('message-deleted', { peer_pubkey: ANN, content_id: null, timestamp_ms: 70_000 });
  await fire('message-deleted', { peer_pubkey: EVE, content_id: hex('1'), timestamp_ms: null });
  assert.ok(!ann.messages.some((m) => m.content === 'theirs' || m.content === 'timed'));
  assert.ok(ann.messages.some((m) => m.content === 'hello'));
});

test('sent and delivered confirmations find own messages by client, content or queue id', async () => {
  const own = (clientId, content) => {
    const message = { author: '@you', content, content_id: clientId, client_id: clientId, timestamp_ms: 1, time: '00:00', state: 'sending' };
    dms.addMessage('bob', message);
    return message;
  };
  const direct = own('temp_1_a', 'direct');
  await fire('message-sent', {
    client_id: 'temp_1_a', content_id: hex('c'), local_id: null, peer_pubkey: BOB, queued: false, timestamp_ms: 123_456,
  });
  assert.deepEqual([direct.content_id, direct.timestamp_ms, direct.state], [hex('c'), 123_456, 'sent']);
  await fire('message-delivered', { peer_pubkey: BOB, content_id: hex('c'), local_id: null });
  assert.equal(direct.state, 'delivered');
  // A late confirmation does not take a mark back.
  await fire('message-sent', { client_id: 'temp_1_a', content_id: hex('c'), local_id: null, peer_pubkey: BOB, queued: false, timestamp_ms: 123_456 });
  assert.equal(direct.state, 'delivered');

  const queued = own('temp_2_b', 'queued');
  await fire('message-sent', { client_id: 'temp_2_b', content_id: null, local_id: '99-abc', peer_pubkey: BOB, queued: true, timestamp_ms: 200_000 });
  assert.deepEqual([queued.content_id, queued.local_id, queued.state], ['temp_2_b', '99-abc', 'sent']);
  await fire('message-delivered', { peer_pubkey: BOB, content_id: hex('d'), local_id: '99-abc' });
  assert.deepEqual([queued.content_id, queued.state], [hex('d'), 'delivered']);

  // A delivery that arrives first is kept for its confirmation.
  const early = own('temp_3_c', 'early');
  await fire('message-delivered', { peer_pubkey: BOB, content_id: hex('f'), local_id: null });
  await fire('message-sent', { client_id: 'temp_3_c', content_id: hex('f'), local_id: null, peer_pubkey: BOB, queued: false, timestamp_ms: 300_000 });
  assert.equal(early.state, 'delivered');
});

test('deliveries nobody claims are kept only up to their bound', async () => {
  const first = { author: '@you', content: 'x', content_id: 'temp_4_d', client_id: 'temp_4_d', timestamp_ms: 2, time: '00:00' };
  dms.addMessage('ann', first);
  await fire('message-delivered', { peer_pubkey: ANN, content_id: hex('5'), local_id: null });
  for (let i = 0; i < 100; i++) {
    await fire('message-delivered', { peer_pubkey: ANN, content_id: null, local_id: `stray-${i}` });
  }
  await fire('message-sent', { client_id: 'temp_4_d', content_id: hex('5'), local_id: null, peer_pubkey: ANN, queued: false, timestamp_ms: 400_000 });
  assert.equal(first.state, 'sent');
});

test('node start and peer connection pass their arguments and their failures on', async () => {
  replies.start_p2p_node = '12D3KooWtest';
  assert.equal(await dms.startP2PNode(), '12D3KooWtest');
  replies.connect_to_peer = () => { throw new Error('unreachable'); };
  await assert.rejects(dms.connectToPeer(ANN, 'PeerAnn', undefined), /unreachable/);
  assert.deepEqual(callsOf('connect_to_peer').at(-1), { peerPubkeyHex: ANN, peerIdStr: 'PeerAnn', addressesJson: null });
  assert.equal(dms.clearActiveChat(), false);
  assert.equal(dms.getActiveConversation(), null);
});

test('a send without an open conversation clears the pending media, sends nothing, and still says what was too large', () => {
  const alerts = [];
  globalThis.alert = (text) => alerts.push(text);
  let cleared = 0;
  window.clearPendingMedia = () => { cleared++; };
  calls.length = 0;
  const big = `data:image/png;base64,${Buffer.alloc(52428801).toString('base64')}`;
  const pending = [{ type: 'image', data: big, spoiler: false, name: 'big.png' }, { type: 'image', data: PNG, spoiler: true, name: 'a.png' }];
  assert.equal(dms.sendMessage('hello', pending), null);
  assert.equal(cleared, 1);
  assert.deepEqual(alerts, ['File too large. Maximum size is 50MB.']);
  assert.equal(calls.length, 0);
  // Without the composer's clearing the handed list itself is emptied.
  delete window.clearPendingMedia;
  const list = [{ type: 'image', data: PNG, spoiler: false, name: 'a.png' }];
  assert.equal(dms.sendMessage('', list), null);
  assert.deepEqual(list, []);
  delete globalThis.alert;
});
