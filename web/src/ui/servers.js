// Group chat mock-up: servers with channels, drawn from built-in sample data.
// Nothing here reaches the back end, the network or browser storage; typed
// lines live only on screen until the next redraw.

const SAMPLE_SERVERS = [
  {
    name: 'Tavoku Dev',
    members: 128,
    channels: [
      {
        name: '# general',
        messages: [
          { time: '09:12', author: '@mira', content: 'Morning! Nightly build is up.' },
          { time: '09:13', author: '@mira', content: 'Relay reservations look stable since the last patch.' },
          { time: '09:20', author: '@jonas', content: 'Nice. Hole punching worked from my office network for the first time.' },
          { time: '09:21', author: '@jonas', content: 'Logs attached in the tracker.' },
          { time: '09:24', author: '@mira', content: 'Thanks, will look after lunch.' },
        ],
      },
      {
        name: '# p2p-transport',
        messages: [
          { time: '14:02', author: '@ana', content: 'QUIC dials fall back to TCP after 5 s, is that too slow?' },
          { time: '14:05', author: '@jonas', content: 'Feels fine on wifi. On mobile tethering I would go lower.' },
          { time: '14:06', author: '@jonas', content: 'Maybe race both and keep the winner.' },
        ],
      },
      {
        name: '# releases',
        messages: [
          { time: '18:40', author: '@release-bot', content: 'Update feed signed and published.' },
        ],
      },
    ],
  },
  {
    name: 'Relay Operators',
    members: 42,
    channels: [
      {
        name: '# status',
        messages: [
          { time: '07:55', author: '@kai', content: 'eu-west relay restarted for a kernel update.' },
          { time: '07:56', author: '@kai', content: 'Back up, reservations recovering.' },
        ],
      },
      {
        name: '# config-help',
        messages: [
          { time: '11:30', author: '@lena', content: 'Do I need UDP 4001 open for QUIC as well as TCP?' },
          { time: '11:34', author: '@kai', content: 'Yes, both. Same port number, two protocols.' },
        ],
      },
    ],
  },
  {
    name: 'Night Owls',
    members: 17,
    channels: [
      {
        name: '# lounge',
        messages: [
          { time: '23:48', author: '@sol', content: 'Anyone still up?' },
          { time: '23:50', author: '@sol', content: 'Guess not.' },
          { time: '23:51', author: '@pia', content: 'Here! Just finished a long render.' },
        ],
      },
      {
        name: '# music',
        messages: [
          { time: '00:15', author: '@pia', content: 'Putting on some ambient while the queue drains.' },
        ],
      },
    ],
  },
];

// Minutes since midnight of an "HH:MM" text, or NaN when it is not one.
export function clockMinutes(time) {
  const match = /^(\d{1,2}):(\d{2})$/.exec(String(time ?? ''));
  if (!match) return NaN;
  return Number(match[1]) * 60 + Number(match[2]);
}

// A line is folded under the previous one when the same author wrote it
// within 2 minutes. Only the clock time is compared, not the date, so lines
// on either side of midnight never fold.
export function isGrouped(prev, msg) {
  if (!prev || !msg || prev.author !== msg.author) return false;
  const gap = Math.abs(clockMinutes(prev.time) - clockMinutes(msg.time));
  return gap <= 2;
}

// "HH:MM" of a date in local time.
export function formatClock(date) {
  const pad = (n) => String(n).padStart(2, '0');
  return `${pad(date.getHours())}:${pad(date.getMinutes())}`;
}

function escapeHtml(text) {
  if (text === null || text === undefined) return '';
  const el = document.createElement('div');
  el.textContent = String(text);
  // Serialising a text node leaves quotes alone; escape them too so the
  // result is also safe inside a quoted attribute.
  return el.innerHTML.replace(/"/g, '&quot;').replace(/'/g, '&#39;');
}

const state = { server: 0, channel: 0 };

// The message field outlives this view, so its key handler is kept here and
// swapped out on every open instead of piling up.
let boundField = null;
let boundKeyHandler = null;

function messageLineHtml(msg, grouped) {
  if (grouped) {
    return `<div class="message-line grouped"><span class="message-content">${escapeHtml(msg.content)}</span></div>`;
  }
  return (
    '<div class="message-line">' +
    `<span class="message-time">${escapeHtml(msg.time)}</span>` +
    `<span class="message-author">${escapeHtml(msg.author)}</span>` +
    `<span class="message-content">${escapeHtml(msg.content)}</span>` +
    '</div>'
  );
}

function readFieldText(field) {
  // A plain input or textarea has a value; the page's rich-text field does not.
  return typeof field.value === 'string' ? field.value : field.textContent ?? '';
}

function clearField(field) {
  if (typeof field.value === 'string') field.value = '';
  else field.textContent = '';
}

export function initServers(sidebar, panel, inputArea) {
  state.server = 0;
  state.channel = 0;

  if (inputArea) {
    inputArea.hidden = false;
    inputArea.style.display = '';
  }

  sidebar.innerHTML = '';
  panel.innerHTML = '';
  const sideRoot = document.createElement('div');
  sideRoot.className = 'servers-sidebar';
  sidebar.appendChild(sideRoot);
  const panelRoot = document.createElement('div');
  panelRoot.className = 'servers-view';
  panel.appendChild(panelRoot);

  // The last line on screen, so a typed line can fold under it.
  let lastShown = null;

  function updateHeader() {
    const header = document.getElementById('headerName');
    if (!header) return;
    const server = SAMPLE_SERVERS[state.server];
    header.textContent = `${server.name} / ${server.channels[state.channel].name}`;
  }

  function renderSidebar() {
    let html = '<div class="sidebar-header">Servers</div><div class="server-list">';
    SAMPLE_SERVERS.forEach((server, i) => {
      const active = i === state.server;
      html +=
        `<div class="server-item${active ? ' active' : ''}" data-server="${i}">` +
        `<span class="server-name">${escapeHtml(server.name)}</span>` +
        `<span class="server-members">${server.members} members</span>` +
        '</div>';
      if (active) {
        html += '<div class="channel-list">';
        server.channels.forEach((channel, j) => {
          html += `<div class="channel-item${j === state.channel ? ' active' : ''}" data-channel="${j}">${escapeHtml(channel.name)}</div>`;
        });
        html += '</div>';
      }
    });
    html += '</div>';
    sideRoot.innerHTML = html;
  }

  function renderPanel() {
    const channel = SAMPLE_SERVERS[state.server].channels[state.channel];
    let html = `<h2 class="channel-heading">${escapeHtml(channel.name)}</h2><div class="message-lines">`;
    let prev = null;
    for (const msg of channel.messages) {
      html += messageLineHtml(msg, isGrouped(prev, msg));
      prev = msg;
    }
    html += '</div>';
    panelRoot.innerHTML = html;
    lastShown = prev;
  }

  function redraw() {
    updateHeader();
    renderSidebar();
    renderPanel();
  }

  sideRoot.addEventListener('click', (event) => {
    const channelItem = event.target.closest('.channel-item');
    if (channelItem) {
      state.channel = Number(channelItem.dataset.channel);
      redraw();
      return;
    }
    const serverItem = event.target.closest('.server-item');
    if (serverItem) {
      state.server = Number(serverItem.dataset.server);
      state.channel = 0;
      redraw();
    }
  });

  function appendTypedLine(text) {
    const lines = panelRoot.querySelector('.message-lines');
    if (!lines) return;
    const msg = { time: formatClock(new Date()), author: '@you', content: text };
    lines.insertAdjacentHTML('beforeend', messageLineHtml(msg, isGrouped(lastShown, msg)));
    lastShown = msg;
    panel.scrollTop = panel.scrollHeight;
  }

  if (boundField && boundKeyHandler) {
    boundField.removeEventListener('keydown', boundKeyHandler);
    boundField = null;
    boundKeyHandler = null;
  }
  const field = inputArea?.querySelector('#messageInput, textarea, input[type="text"]');
  if (field) {
    const onKey = (event) => {
      if (!panelRoot.isConnected) {
        // Another view has taken the panel over; stop listening.
        field.removeEventListener('keydown', onKey);
        if (boundKeyHandler === onKey) {
          boundField = null;
          boundKeyHandler = null;
        }
        return;
      }
      if (event.key !== 'Enter' || event.shiftKey) return;
      event.preventDefault();
      const text = readFieldText(field).trim();
      if (!text) return;
      appendTypedLine(text);
      clearField(field);
    };
    field.addEventListener('keydown', onKey);
    boundField = field;
    boundKeyHandler = onKey;
  }

  redraw();
}
