// Public thread board mock-up over built-in sample threads. Posting and
// replying only log; seeding marks are kept in the sample data below and
// vanish on reload.

const SAMPLE_THREADS = [
  {
    id: 'th_001',
    title: 'Relay nodes keep dropping reservations after an hour',
    body: 'My client loses its relay circuit roughly every 60 minutes and takes a while to get a new one. Is the reservation refresh supposed to happen earlier?',
    author: '@kai',
    tags: ['p2p', 'infrastructure'],
    timestamp: '2h ago',
    replyCount: 2,
    seeded: false,
    replies: [
      { author: '@mira', time: '10:04', content: 'Refresh should start well before expiry. Can you share a debug log?' },
      { author: '@kai', time: '10:11', content: 'Sent. The refresh fires, the relay just answers late.' },
    ],
  },
  {
    id: 'th_002',
    title: 'Why sign envelopes when the session is already encrypted?',
    body: 'Messages are sealed with the session key and then the envelope is signed with the identity key. Is the signature not redundant?',
    author: 'Anonymous',
    tags: ['crypto'],
    timestamp: '5h ago',
    replyCount: 1,
    seeded: false,
    replies: [
      { author: '@ana', time: '07:32', content: 'The session key is shared by both sides, the signature proves which one of you wrote it.' },
    ],
  },
  {
    id: 'th_003',
    title: 'Running a home relay on a small board',
    body: 'A spare single-board computer behind my router now relays for a few friends. Port 4001 forwarded for TCP and UDP, about 30 MB of memory.',
    author: '@lena',
    tags: ['infrastructure', 'p2p'],
    timestamp: '1d ago',
    replyCount: 1,
    seeded: false,
    replies: [
      { author: '@jonas', time: '18:15', content: 'Nice setup. Does UPnP open the ports for you or did you do it by hand?' },
    ],
  },
  {
    id: 'th_004',
    title: 'Crypto review checklist for the next release',
    body: 'Collecting what we want a second pair of eyes on: key exchange transcripts, replay window, keystore sealing.',
    author: '@mira',
    tags: ['crypto', 'meta'],
    timestamp: '2d ago',
    replyCount: 2,
    seeded: false,
    replies: [
      { author: '@ana', time: '09:02', content: 'Add nonce handling for attachments to the list.' },
      { author: 'Anonymous', time: '09:40', content: 'Happy to help with the replay window part.' },
    ],
  },
  {
    id: 'th_005',
    title: 'How should this board be moderated?',
    body: 'Threads are public and anyone can seed them. Should tags be curated, or do we let the board sort itself out?',
    author: '@sol',
    tags: ['meta'],
    timestamp: '3d ago',
    replyCount: 1,
    seeded: false,
    replies: [
      { author: '@pia', time: '21:18', content: 'Keep the tag list short and fixed for now.' },
    ],
  },
];

const TAGS = ['all', 'p2p', 'crypto', 'infrastructure', 'meta'];
const SEARCH_DELAY_MS = 150;

function includesText(value, needle) {
  return String(value ?? '').toLowerCase().includes(needle);
}

// Relevance of one thread for a lower-cased, non-empty search text: 3 for
// the title, 2 for the body, 2 when any tag matches, 1 per matching reply.
export function scoreThread(thread, needle) {
  let score = 0;
  if (includesText(thread.title, needle)) score += 3;
  if (includesText(thread.body, needle)) score += 2;
  if ((thread.tags ?? []).some((tag) => includesText(tag, needle))) score += 2;
  for (const reply of thread.replies ?? []) {
    if (includesText(reply.content, needle)) score += 1;
  }
  return score;
}

// Threads matching a search text, best first; equal scores keep list order.
// An empty or blank search lists every thread as it stands.
export function searchThreads(threads, query) {
  const needle = String(query ?? '').trim().toLowerCase();
  if (!needle) return threads.slice();
  return threads
    .map((thread, index) => ({ thread, index, score: scoreThread(thread, needle) }))
    .filter((entry) => entry.score > 0)
    .sort((a, b) => b.score - a.score || a.index - b.index)
    .map((entry) => entry.thread);
}

export function countSeeded(threads) {
  return threads.filter((thread) => thread.seeded).length;
}

function escapeHtml(text) {
  if (text === null || text === undefined) return '';
  const el = document.createElement('div');
  el.textContent = String(text);
  // Serialising a text node leaves quotes alone; escape them too so the
  // result is also safe inside a quoted attribute.
  return el.innerHTML.replace(/"/g, '&quot;').replace(/'/g, '&#39;');
}

const state = { expandedId: null, composerShown: false, search: '' };
let searchTimer = null;

function threadHtml(thread, expanded) {
  let html =
    `<div class="thread-item${expanded ? ' expanded' : ''}${thread.seeded ? ' seeded' : ''}" data-thread-id="${escapeHtml(thread.id)}">` +
    '<div class="thread-title-row">' +
    `<span class="thread-title">${escapeHtml(thread.title)}</span>` +
    (thread.seeded ? '<span class="seed-badge">Seeding</span>' : '') +
    `<button type="button" class="btn btn-secondary seed-btn" data-action="seed">${thread.seeded ? 'Unseeding' : 'Seed'}</button>` +
    '</div>' +
    `<div class="thread-meta">${escapeHtml(`${thread.replyCount} replies  |  ${thread.timestamp}  |  ${thread.author}`)}</div>`;
  if (expanded) {
    html += `<div class="thread-body">${escapeHtml(thread.body)}</div><div class="thread-replies">`;
    for (const reply of thread.replies) {
      html +=
        '<div class="reply-item">' +
        `<span class="reply-time">${escapeHtml(reply.time)}</span>` +
        `<span class="reply-author">${escapeHtml(reply.author)}</span>` +
        `<span class="reply-content">${escapeHtml(reply.content)}</span>` +
        '</div>';
    }
    html +=
      '</div><div class="reply-composer">' +
      '<input type="text" class="reply-input" placeholder="Write a reply...">' +
      '<button type="button" class="btn btn-primary" data-action="reply">Reply</button>' +
      '<button type="button" class="btn btn-secondary" data-action="collapse">Collapse</button>' +
      '</div>';
  }
  return html + '</div>';
}

export function initThreads(sidebar, panel, inputArea) {
  state.expandedId = null;
  state.composerShown = false;
  state.search = '';
  clearTimeout(searchTimer);
  searchTimer = null;

  if (inputArea) inputArea.style.display = 'none';

  sidebar.innerHTML = '';
  panel.innerHTML = '';

  const sideRoot = document.createElement('div');
  sideRoot.className = 'threads-sidebar';
  sideRoot.innerHTML =
    '<div class="sidebar-header">Tags</div><div class="tag-list">' +
    TAGS.map(
      (tag, i) => `<div class="tag-item${i === 0 ? ' active' : ''}" data-tag="${escapeHtml(tag)}">${escapeHtml(tag)}</div>`,
    ).join('') +
    '</div><div class="sidebar-header">Seeding</div><div class="seed-count"></div>';
  sidebar.appendChild(sideRoot);

  const panelRoot = document.createElement('div');
  panelRoot.className = 'threads-view';
  panelRoot.innerHTML =
    '<div class="threads-header"><h2>Threads</h2>' +
    '<button type="button" class="btn btn-primary new-thread-btn">New Thread</button></div>' +
    '<input type="text" class="thread-search" placeholder="Search threads...">' +
    '<div class="thread-composer" hidden>' +
    '<input type="text" class="thread-title-input" maxlength="100" placeholder="Thread title (100 chars max)">' +
    '<textarea class="thread-body-input" maxlength="1000" placeholder="Thread body (1000 chars max)"></textarea>' +
    '<div class="thread-composer-actions">' +
    '<button type="button" class="btn btn-primary post-thread-btn">Post Thread</button>' +
    '<button type="button" class="btn btn-secondary cancel-thread-btn">Cancel</button>' +
    '</div></div>' +
    '<div class="thread-list"></div>';
  panel.appendChild(panelRoot);

  const seedCount = sideRoot.querySelector('.seed-count');
  const searchField = panelRoot.querySelector('.thread-search');
  const composer = panelRoot.querySelector('.thread-composer');
  const titleField = panelRoot.querySelector('.thread-title-input');
  const bodyField = panelRoot.querySelector('.thread-body-input');
  const list = panelRoot.querySelector('.thread-list');

  function renderSeedCount() {
    seedCount.textContent = `${countSeeded(SAMPLE_THREADS)} threads seeded`;
  }

  function renderList() {
    const shown = searchThreads(SAMPLE_THREADS, state.search);
    if (shown.length === 0) {
      list.innerHTML = `<div class="empty-state">No threads matching "${escapeHtml(state.search)}"</div>`;
      return;
    }
    list.innerHTML = shown.map((thread) => threadHtml(thread, thread.id === state.expandedId)).join('');
  }

  function setComposerShown(shown) {
    state.composerShown = shown;
    composer.hidden = !shown;
  }

  function clearComposer() {
    titleField.value = '';
    bodyField.value = '';
  }

  sideRoot.querySelector('.tag-list').addEventListener('click', (event) => {
    const item = event.target.closest('.tag-item');
    if (!item) return;
    // Marks the choice only; the board is not filtered by tag yet.
    for (const el of sideRoot.querySelectorAll('.tag-item')) el.classList.toggle('active', el === item);
  });

  panelRoot.querySelector('.new-thread-btn').addEventListener('click', () => {
    setComposerShown(!state.composerShown);
  });

  panelRoot.querySelector('.post-thread-btn').addEventListener('click', () => {
    const title = titleField.value.trim();
    const body = bodyField.value.trim();
    if (!title || !body) return;
    console.log('[Threads] new thread', { title, body });
    setComposerShown(false);
    clearComposer();
  });

  panelRoot.querySelector('.cancel-thread-btn').addEventListener('click', () => {
    setComposerShown(false);
    clearComposer();
  });

  searchField.addEventListener('input', () => {
    clearTimeout(searchTimer);
    searchTimer = setTimeout(() => {
      searchTimer = null;
      if (!panelRoot.isConnected) return;
      state.search = searchField.value;
      renderList();
      searchField.focus();
      const end = searchField.value.length;
      searchField.setSelectionRange(end, end);
    }, SEARCH_DELAY_MS);
  });

  list.addEventListener('click', (event) => {
    const item = event.target.closest('.thread-item');
    if (!item) return;
    const thread = SAMPLE_THREADS.find((t) => t.id === item.dataset.threadId);
    if (!thread) return;

    const button = event.target.closest('button');
    if (button) {
      const action = button.dataset.action;
      if (action === 'seed') {
        thread.seeded = !thread.seeded;
        renderList();
        renderSeedCount();
      } else if (action === 'reply') {
        const field = item.querySelector('.reply-input');
        const text = field.value.trim();
        if (text) console.log('[Threads] reply', { thread: thread.id, text });
        field.value = '';
      } else if (action === 'collapse') {
        state.expandedId = null;
        renderList();
      }
      return;
    }
    if (event.target.closest('input, textarea')) return;

    state.expandedId = state.expandedId === thread.id ? null : thread.id;
    renderList();
  });

  renderSeedCount();
  renderList();
}
