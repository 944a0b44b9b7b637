// Pure parts of the servers and threads views: thread search ranking and the
// 2-minute line folding. Importing the modules must not need a DOM.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { searchThreads } from '../src/ui/threads.js';
import { isGrouped } from '../src/ui/servers.js';

function thread(id, { title = '', body = '', tags = [], replies = [] } = {}) {
  return { id, title, body, tags, replies: replies.map((content) => ({ author: '@x', time: '10:00', content })) };
}

// Each thread scores against "relay" through exactly one kind of field, so
// the resulting order pins the weights: title 3, body 2, tag 2, reply 1 each.
const board = [
  thread('reply1', { title: 'Chat', replies: ['relay is down'] }),
  thread('tag', { title: 'Ops', tags: ['relay'] }),
  thread('title', { title: 'Relay status' }),
  thread('none', { title: 'Cats', body: 'nothing here', tags: ['meta'], replies: ['meow'] }),
  thread('body', { title: 'Question', body: 'Which RELAY do I pick?' }),
  thread('replies4', { title: 'Help', replies: ['relay?', 'my relay', 'a Relay', 'unrelated', 'relay again'] }),
  thread('all', { title: 'relay', body: 'relay', tags: ['p2p', 'relay'], replies: ['relay', 'relay'] }),
];

test('search ranks by score, keeps list order on ties, ignores case', () => {
  const cases = [
    // all = 3+2+2+1+1; replies4 = 4 matching replies; title = 3; tag and body tie at 2
    // and stay in list order; reply1 = 1; "none" never appears.
    { query: 'relay', want: ['all', 'replies4', 'title', 'tag', 'body', 'reply1'] },
    { query: 'RELAY', want: ['all', 'replies4', 'title', 'tag', 'body', 'reply1'] },
    { query: '  Relay ', want: ['all', 'replies4', 'title', 'tag', 'body', 'reply1'] },
    { query: 'meow', want: ['none'] },
    { query: 'quantum', want: [] },
    { query: '', want: board.map((t) => t.id) },
  ];
  for (const { query, want } of cases) {
    assert.deepEqual(searchThreads(board, query).map((t) => t.id), want, `query ${JSON.stringify(query)}`);
  }
});

test('a tag search lists every thread carrying the tag, title matches first', () => {
  const threads = [
    thread('a', { title: 'Session keys', tags: ['crypto'] }),
    thread('b', { title: 'Home relay', tags: ['infrastructure'] }),
    thread('c', { title: 'Crypto review checklist', tags: ['crypto', 'meta'] }),
    thread('d', { title: 'Envelope signatures', tags: ['p2p', 'crypto'] }),
  ];
  assert.deepEqual(searchThreads(threads, 'crypto').map((t) => t.id), ['c', 'a', 'd']);
});

test('search does not reorder or change the list it is given', () => {
  const before = board.map((t) => t.id);
  searchThreads(board, 'relay');
  assert.deepEqual(board.map((t) => t.id), before);
});

test('lines fold under the previous one only for the same author within 2 minutes', () => {
  const cases = [
    { prev: { author: '@a', time: '10:00' }, msg: { author: '@a', time: '10:00' }, want: true, why: 'same minute' },
    { prev: { author: '@a', time: '10:00' }, msg: { author: '@a', time: '10:02' }, want: true, why: 'exactly 2 minutes' },
    { prev: { author: '@a', time: '10:00' }, msg: { author: '@a', time: '10:03' }, want: false, why: 'over 2 minutes' },
    { prev: { author: '@a', time: '09:59' }, msg: { author: '@a', time: '10:01' }, want: true, why: 'across the hour' },
    { prev: { author: '@a', time: '10:02' }, msg: { author: '@a', time: '10:00' }, want: true, why: 'earlier time, absolute gap' },
    { prev: { author: '@a', time: '10:00' }, msg: { author: '@b', time: '10:00' }, want: false, why: 'different author' },
    { prev: { author: '@a', time: '23:59' }, msg: { author: '@a', time: '00:00' }, want: false, why: 'midnight: the date is not compared' },
    { prev: { author: '@a', time: 'soon' }, msg: { author: '@a', time: '10:00' }, want: false, why: 'unreadable time' },
    { prev: null, msg: { author: '@a', time: '10:00' }, want: false, why: 'first line' },
  ];
  for (const { prev, msg, want, why } of cases) {
    assert.equal(isGrouped(prev, msg), want, why);
  }
});
