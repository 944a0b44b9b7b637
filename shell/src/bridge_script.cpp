#include "bridge_script.hpp"

#include "tavoku/app/json.hpp"

namespace tavoku::shell {

std::string js_string_literal(std::string_view text) {
  // JSON's escaping makes a valid JavaScript literal; ASCII-only output also
  // covers U+2028 and U+2029, and escaping < > & keeps "</script>" and
  // "<!--" from ever appearing in the script's text.
  const std::string json =
      app::Json(std::string(text)).dump(-1, ' ', true, app::Json::error_handler_t::replace);
  std::string out;
  out.reserve(json.size());
  for (char c : json) {
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::string bridge_script(const std::string& transport, std::string_view registry_url) {
  return R"JS((() => {
  if (window.__TAVOKU__) return;
  const pending = new Map();
  const listeners = new Map();
  let nextId = 1;
  const transport = )JS" +
         transport + R"JS(;
  window.__TAVOKU_DELIVER__ = (message) => {
    if (typeof message === 'string') message = JSON.parse(message);
    if ('event' in message) {
      for (const handler of [...(listeners.get(message.event) || [])]) {
        try { handler({ event: message.event, payload: message.payload }); } catch (e) { console.error(e); }
      }
      return;
    }
    const call = pending.get(message.id);
    if (!call) return;
    pending.delete(message.id);
    if ('ok' in message) call.resolve(message.ok); else call.reject(message.err);
  };
  transport.onclose = (reason) => {
    for (const call of pending.values()) call.reject(reason);
    pending.clear();
  };
  window.__TAVOKU__ = Object.freeze({
    registryUrl: )JS" +
         js_string_literal(registry_url) + R"JS(,
    invoke(cmd, args = {}) {
      return new Promise((resolve, reject) => {
        const id = nextId++;
        pending.set(id, { resolve, reject });
        try {
          transport.send(JSON.stringify({ id, cmd, args }));
        } catch (e) {
          pending.delete(id);
          reject(String(e));
        }
      });
    },
    listen(event, handler) {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event).add(handler);
      return Promise.resolve(() => { listeners.get(event).delete(handler); });
    },
  });
})();
)JS";
}

std::string webkit_transport() {
  return R"JS({ send(text) { window.webkit.messageHandlers.tavoku.postMessage(text); } })JS";
}

std::string websocket_transport() {
  return R"JS((() => {
    const queue = [];
    const t = { onclose: null };
    const socket = new WebSocket((location.protocol === 'https:' ? 'wss://' : 'ws://') + location.host + '/__tavoku/ws');
    socket.onopen = () => { for (const text of queue.splice(0)) socket.send(text); };
    socket.onmessage = (e) => window.__TAVOKU_DELIVER__(e.data);
    socket.onclose = () => { if (t.onclose) t.onclose('bridge connection closed'); };
    // The first answer set the token's cookie: the address bar need not
    // show the token any longer.
    if (new URLSearchParams(location.search).has('token')) {
      const clean = new URL(location.href);
      clean.searchParams.delete('token');
      history.replaceState(history.state, '', clean.pathname + clean.search + clean.hash);
    }
    t.send = (text) => {
      if (socket.readyState === WebSocket.OPEN) socket.send(text);
      else if (socket.readyState === WebSocket.CONNECTING) queue.push(text);
      else throw new Error('bridge connection closed');
    };
    return t;
  })())JS";
}

}  // namespace tavoku::shell
