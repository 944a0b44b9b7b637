// Tries what the real page needs from its origin and its content security
// policy, and reports the outcome through the bridge as the name of a
// command, which the shell's trace log shows.
const bridge = window.__TAVOKU__;
const results = {};
const violations = [];
document.addEventListener('securitypolicyviolation', (e) => {
  violations.push({ directive: e.effectiveDirective, blocked: e.blockedURI });
});

function settle(promise, ms = 10000) {
  return Promise.race([
    promise.then((value) => value, (error) => `error: ${error}`),
    new Promise((resolve) => setTimeout(() => resolve('timeout'), ms)),
  ]);
}

function once(target, ok, bad) {
  return new Promise((resolve) => {
    target.addEventListener(ok, () => resolve(ok), { once: true });
    target.addEventListener(bad, () => resolve(bad), { once: true });
  });
}

results.origin = location.origin;
results.registryUrl = bridge?.registryUrl;
try {
  bridge.registryUrl = 'http://changed.example';
} catch {
  // frozen: assignment throws in a module
}
results.registryUrlAfterWrite = bridge?.registryUrl;
results.inlineScriptRan = window.inlineScriptRan === true;
results.evalRan = await settle((async () => eval('true'))());
results.styleAttribute = getComputedStyle(document.getElementById('sample')).color;

results.fonts = await settle(Promise.all(['700 16px "Probe Inter"', '16px "Probe Mono"'].map(
  (font) => document.fonts.load(font).then((faces) => faces.map((f) => f.status).join()))));
results.fontFile = await settle(fetch('/fonts/inter-latin-400-normal.woff2').then(async (r) => {
  const bytes = new Uint8Array(await r.arrayBuffer());
  return { type: r.headers.get('content-type'), size: bytes.length,
    magic: String.fromCharCode(...bytes.subarray(0, 4)) };
}));

// The webview's media player takes no address under the application's own
// scheme, so sounds are played from blob: URLs of the fetched files, and
// held media from data: URLs.
async function playable(source) {
  const audio = new Audio(source);
  audio.preload = 'auto';
  const event = await once(audio, 'loadedmetadata', 'error');
  return audio.error ? `${event} ${audio.error.code}` : event;
}
const sound = await settle(fetch('/audio/probe.mp3').then((r) => r.blob()));
results.audioBlob = await settle(playable(URL.createObjectURL(sound)));
results.audioData = await settle(new Promise((resolve) => {
  const reader = new FileReader();
  reader.onload = () => resolve(reader.result);
  reader.readAsDataURL(sound);
}).then(playable));

const image = new Image();
image.src = 'data:image/svg+xml,' + encodeURIComponent(
  '<svg xmlns="http://www.w3.org/2000/svg" width="3" height="2"></svg>');
results.dataImage = await settle(once(image, 'load', 'error').then((e) => `${e} ${image.width}x${image.height}`));

localStorage.setItem('probe', 'kept');
results.localStorage = localStorage.getItem('probe');

results.registryFetch = await settle(fetch(`${bridge.registryUrl}/lookup/probe`).then((r) => r.json()));
const registry = new URL(bridge.registryUrl);
results.foreignFetch = await settle(
  fetch(`http://localhost:${registry.port}/lookup/foreign`).then(() => 'allowed'));
results.registrySocket = await settle(new Promise((resolve, reject) => {
  const socket = new WebSocket(`${bridge.registryUrl.replace(/^http/, 'ws')}/ws`);
  socket.onopen = () => socket.send('hello');
  socket.onmessage = (e) => { resolve(e.data); socket.close(); };
  socket.onerror = () => reject(new Error('socket failed'));
}));

results.version = await settle(bridge.invoke('get_app_version'));
results.violations = violations;
bridge.invoke(`probe:${encodeURIComponent(JSON.stringify(results))}`);
