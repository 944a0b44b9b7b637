#!/usr/bin/python3
"""Starts the real window under a virtual display. A test page calls a
command through window.__TAVOKU__ and, once the reply has reached it, a
second command whose name depends on that reply; the bridge's trace log
shows both in order, which proves the round trip."""
import os
import subprocess
import sys
import tempfile
import time
import unittest

TAVOKU = sys.argv.pop(1) if len(sys.argv) > 1 else "build/bin/tavoku"

PAGE = """<!doctype html><html><body><script>
const bridge = window.__TAVOKU__;
bridge.invoke('get_app_version').then(
  (v) => bridge.invoke(v === '0.0.1' ? 'has_storage_key' : 'get_identity'),
  () => bridge.invoke('clear_debug_logs'));
</script></body></html>"""


def run_window(start_url, wait_for, timeout=60):
    """Runs the window until `wait_for` appears in its output; returns it."""
    with tempfile.TemporaryDirectory() as data, tempfile.TemporaryFile(mode="w+") as out:
        env = dict(os.environ, NO_COLOR="1", TAVOKU_DATA_DIR=data,
                   TAVOKU_LOG="tavoku_desktop::bridge=trace")
        args = ["xvfb-run", "-a", "-s", "-screen 0 1280x900x24", TAVOKU]
        if start_url:
            args += ["--start-url", start_url]
        proc = subprocess.Popen(args, stdout=out, stderr=subprocess.STDOUT, env=env,
                                start_new_session=True)
        deadline = time.monotonic() + timeout
        text = ""
        try:
            while time.monotonic() < deadline and proc.poll() is None:
                time.sleep(0.25)
                out.seek(0)
                text = out.read()
                if wait_for in text:
                    break
        finally:
            os.killpg(proc.pid, 15)
            proc.wait(timeout=30)
        return text


class WindowTest(unittest.TestCase):
    def test_page_calls_the_back_end_and_gets_the_reply(self):
        with tempfile.NamedTemporaryFile("w", suffix=".html", delete=False) as page:
            page.write(PAGE)
        try:
            text = run_window("file://" + page.name, 'command called command="has_storage_key"')
        finally:
            os.unlink(page.name)
        self.assertIn("window opened", text)
        first = text.find('command called command="get_app_version"')
        second = text.find('command called command="has_storage_key"')
        self.assertGreaterEqual(first, 0, text)
        self.assertGreater(second, first, text)

    def test_embedded_page_loads_under_its_own_scheme(self):
        text = run_window(None, 'command called command="get_app_version"')
        self.assertIn('command called command="get_app_version"', text)


if __name__ == "__main__":
    unittest.main(verbosity=2)
