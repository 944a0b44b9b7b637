#!/usr/bin/python3
"""Starts the real window under a virtual display.

The shipped program must load its embedded page under its own origin and
reach the back end through window.__TAVOKU__. A second build of the same
program carries a probe page in place of the real one; it tries what the
real page needs (fonts, sounds, the registry over fetch and WebSocket, the
bridge) under the real content security policy and reports through the
bridge; the bridge's trace log carries the report out."""
import asyncio
import http.server
import json
import os
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse
from http import HTTPStatus

import websockets

TAVOKU = sys.argv.pop(1) if len(sys.argv) > 1 else "build/bin/tavoku"
PROBE = sys.argv.pop(1) if len(sys.argv) > 1 else "build/bin/tavoku-probe-page"
FONTS = os.path.join(os.path.dirname(__file__), "../../web/node_modules/@fontsource")


def run_window(program, wait_for, env_extra=None, timeout=90, args_extra=(), until=None):
    """Runs the window until `wait_for` appears in its output (or `until()`
    holds); returns the output."""
    with tempfile.TemporaryDirectory() as data, tempfile.TemporaryFile(mode="w+") as out:
        # A fresh home keeps the webview's own storage out of the user's.
        env = dict(os.environ, NO_COLOR="1", TAVOKU_DATA_DIR=data, HOME=data,
                   XDG_DATA_HOME=data, XDG_CACHE_HOME=data, XDG_CONFIG_HOME=data,
                   TAVOKU_LOG="tavoku_desktop::bridge=trace", TAVOKU_UPNP="off",
                   TAVOKU_MDNS="off")
        env.update(env_extra or {})
        args = ["xvfb-run", "-a", "-s", "-screen 0 1280x900x24", program, *args_extra]
        proc = subprocess.Popen(args, stdout=out, stderr=subprocess.STDOUT, env=env,
                                start_new_session=True)
        deadline = time.monotonic() + timeout
        text = ""
        try:
            while time.monotonic() < deadline and proc.poll() is None:
                time.sleep(0.25)
                out.seek(0)
                text = out.read()
                if wait_for in text or (until is not None and until()):
                    break
        finally:
            os.killpg(proc.pid, 15)
            proc.wait(timeout=30)
        return text


class FakeRegistry:
    """A registry stand-in on 127.0.0.1: JSON on GET with the registry's
    any-origin header, and an echo on /ws."""

    def __init__(self):
        self.paths = []
        self.loop = asyncio.new_event_loop()
        started = threading.Event()

        async def echo(socket, path):
            try:
                async for message in socket:
                    await socket.send("echo " + message)
            except websockets.ConnectionClosed:
                pass

        async def http(path, headers):
            self.paths.append(path)
            if path == "/ws":
                return None
            body = json.dumps({"path": path}).encode()
            return (HTTPStatus.OK, [("Content-Type", "application/json"),
                          ("Access-Control-Allow-Origin", "*")], body)

        async def start():
            self.server = await websockets.serve(echo, "127.0.0.1", 0, process_request=http)
            self.port = self.server.sockets[0].getsockname()[1]
            started.set()

        self.thread = threading.Thread(
            target=lambda: (self.loop.run_until_complete(start()), self.loop.run_forever()))
        self.thread.start()
        if not started.wait(10):
            raise RuntimeError("test registry did not start")

    def close(self):
        async def stop():
            self.server.close()
            await self.server.wait_closed()
        asyncio.run_coroutine_threadsafe(stop(), self.loop).result(10)
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join(10)


class ForeignSite:
    """Another origin on 127.0.0.1: a page that looks for the bridge, tries
    to call it anyway and then to navigate elsewhere, reporting each step
    to /beacon."""

    PAGE = """<!doctype html><script>
const report = (what) => fetch('/beacon?' + encodeURIComponent(what));
report('bridge=' + typeof window.__TAVOKU__);
try {
  window.webkit.messageHandlers.tavoku.postMessage(JSON.stringify({id: 1, cmd: 'probe:foreign'}));
  report('posted');
} catch (e) { report('no handler'); }
setTimeout(() => { location.href = '/elsewhere.html'; }, 300);
setTimeout(() => report('still-here'), 2000);
</script>"""

    def __init__(self):
        self.paths = []
        site = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                site.paths.append(urllib.parse.unquote(self.path))
                body = ForeignSite.PAGE.encode() if self.path == "/foreign.html" else b"elsewhere"
                self.send_response(200)
                self.send_header("Content-Type", "text/html")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.thread.join(10)


class WindowTest(unittest.TestCase):
    def test_embedded_page_loads_under_its_own_scheme(self):
        # The real page looks for updates a few seconds after it starts.
        text = run_window(TAVOKU, 'command called command="check_for_updates"')
        self.assertIn("window opened", text)
        self.assertIn('command called command="check_for_updates"', text)

    def test_page_under_the_app_origin_gets_what_it_needs(self):
        registry = FakeRegistry()
        url = f"http://127.0.0.1:{registry.port}"
        try:
            text = run_window(PROBE, 'command="probe:', {"TAVOKU_REGISTRY_URL": url})
        finally:
            registry.close()
        marker = 'command called command="probe:'
        self.assertIn(marker, text)
        encoded = text[text.index(marker) + len(marker):].split('"', 1)[0]
        got = json.loads(urllib.parse.unquote(encoded))

        with open(os.path.join(FONTS, "inter/files/inter-latin-400-normal.woff2"), "rb") as f:
            font_size = len(f.read())
        # The host is not localhost, so the page never takes itself for a
        # development copy.
        self.assertEqual(got["origin"], "tavoku://app")
        self.assertEqual(got["registryUrl"], url)
        self.assertEqual(got["registryUrlAfterWrite"], url)
        # The policy is in force: no inline script, no eval; style attributes work.
        self.assertFalse(got["inlineScriptRan"])
        self.assertTrue(str(got["evalRan"]).startswith("error: EvalError"), got["evalRan"])
        self.assertEqual(got["styleAttribute"], "rgb(255, 0, 0)")
        self.assertEqual(got["fonts"], ["loaded", "loaded"])
        self.assertEqual(got["fontFile"], {"type": "font/woff2", "size": font_size, "magic": "wOF2"})
        self.assertEqual(got["audioBlob"], "loadedmetadata")
        self.assertEqual(got["audioData"], "loadedmetadata")
        self.assertEqual(got["dataImage"], "load 3x2")
        self.assertEqual(got["localStorage"], "kept")
        # The registry is reachable with fetch and WebSocket; another origin is not.
        self.assertEqual(got["registryFetch"], {"path": "/lookup/probe"})
        self.assertEqual(got["registrySocket"], "echo hello")
        self.assertTrue(str(got["foreignFetch"]).startswith("error:"), got["foreignFetch"])
        self.assertNotIn("/lookup/foreign", registry.paths)
        self.assertIn({"directive": "connect-src",
                       "blocked": f"http://localhost:{registry.port}/lookup/foreign"},
                      got["violations"])
        self.assertEqual(got["version"], "0.0.1")


    def test_another_origin_gets_no_bridge_and_cannot_navigate_on(self):
        site = ForeignSite()
        try:
            text = run_window(TAVOKU, "never printed",
                              args_extra=["--start-url",
                                          f"http://127.0.0.1:{site.port}/foreign.html"],
                              until=lambda: "/beacon?still-here" in site.paths)
        finally:
            site.close()
        self.assertIn("/beacon?still-here", site.paths)
        self.assertIn("/beacon?bridge=undefined", site.paths)
        self.assertNotIn("/elsewhere.html", site.paths)
        self.assertIn("refused navigation away from the application", text)
        self.assertNotIn('command="probe:foreign"', text)
        # The message handler is there for every page; the call is refused.
        self.assertIn("/beacon?posted", site.paths)
        self.assertIn("refused a bridge call from a page that is not the application's", text)


if __name__ == "__main__":
    unittest.main(verbosity=2)
