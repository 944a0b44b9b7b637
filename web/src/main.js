// Shows the back end's version, fetched through the bridge.
const versionEl = document.getElementById('version');

async function showVersion() {
  const bridge = window.__TAVOKU__;
  if (!bridge) {
    versionEl.textContent = 'Not running inside Tavoku';
    return;
  }
  try {
    const version = await bridge.invoke('get_app_version');
    versionEl.textContent = `Version ${version}`;
  } catch (err) {
    versionEl.textContent = `Could not reach the back end: ${err}`;
  }
}

showVersion();
