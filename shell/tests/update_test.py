#!/usr/bin/python3
"""The program updating itself, the way a user's copy does: a real build of
version 1.0.0 finds version 1.1.0 on a feed served from this machine,
downloads it, checks its signature, puts it in its own place and starts it.
Both builds are the shipped program with the update key a test key pair.

Usage: update_test.py OLD_BUILD NEW_BUILD SECRET_KEY [unittest options]
The packages are made and signed by scripts/make-release, as real releases
are. The feed is a small loopback server that can also leave out the length
of a package or cut it short.
"""
import hashlib
import http.server
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tavoku_pair import TIME_SCALE, Program  # noqa: E402

OLD, NEW, SECRET_KEY = (sys.argv.pop(1) for _ in range(3))
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
MAKE_RELEASE = os.path.join(ROOT, "scripts", "make-release")
NOTES = "Faster chats — and a fix for the emoji picker"


def _interrupted(*_):
    raise KeyboardInterrupt


signal.signal(signal.SIGTERM, _interrupted)


class Feed:
    """Serves files on loopback. Each route is (body, how): "whole" with its
    length, "unsized" without one (the end of the stream ends it), or
    "cut" announcing the whole length and closing after half."""

    def __init__(self):
        self.routes = {}
        feed = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_GET(self):
                route = feed.routes.get(self.path)
                if route is None:
                    self.send_response(404)
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                body, how = route
                self.send_response(200)
                if how == "unsized":
                    self.send_header("Connection", "close")
                    self.close_connection = True
                else:
                    self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                if how == "cut":
                    self.wfile.write(body[: len(body) // 2])
                    self.wfile.flush()
                    self.close_connection = True
                    return
                self.wfile.write(body)

            def log_message(self, *_):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def url(self, path):
        return f"http://127.0.0.1:{self.server.server_address[1]}{path}"

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def read(path):
    with open(path, "rb") as f:
        return f.read()


def digest(path):
    return hashlib.sha256(read(path)).hexdigest()


class UpdateTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="tavoku-update-")
        # Shipped as a release would be: without the debug sections, which
        # only make the download longer.
        cls.old = cls.stripped(OLD, "old")
        cls.new = cls.stripped(NEW, "new")
        other = os.path.join(cls.work, "other")
        subprocess.run(["minisign", "-G", "-f", "-W", "-p", other + ".pub", "-s", other + ".key"],
                       check=True, capture_output=True)
        cls.other_key = other + ".key"

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    @classmethod
    def stripped(cls, program, name):
        out = os.path.join(cls.work, name)
        if shutil.which("strip"):
            subprocess.run(["strip", "-o", out, program], check=True)
        else:
            shutil.copy(program, out)
        os.chmod(out, 0o755)
        return out

    def setUp(self):
        self.feed = Feed()
        self.addCleanup(self.feed.close)
        self.dir = tempfile.mkdtemp(prefix="case-", dir=self.work)
        self.app_dir = os.path.join(self.dir, "app")
        os.makedirs(self.app_dir)
        self.program_file = os.path.join(self.app_dir, "tavoku")
        shutil.copy(self.old, self.program_file)
        os.chmod(self.program_file, 0o755)
        data = os.path.join(self.dir, "data")
        os.makedirs(data)
        self.app = Program(self.program_file, data, os.path.join(self.dir, "tavoku.log"), "app",
                           env_extra={"TAVOKU_UPDATE_URL": self.feed.url("/update.json")})
        self.addCleanup(self.app.kill)
        self.assertEqual(self.app.ok("get_app_version"), "1.0.0")

    def publish(self, version, key=None, how="whole", notes=NOTES):
        """Makes a release of the new build with scripts/make-release and puts
        its manifest and package on the feed."""
        out = os.path.join(self.dir, f"release-{version}-{how}")
        subprocess.run([MAKE_RELEASE, "--version", version, "--key", key or SECRET_KEY,
                        "--url", self.feed.url("/tavoku-package"), "--program", self.new,
                        "--notes", notes, "--out", out],
                       check=True, capture_output=True)
        package = os.path.join(out, f"tavoku-{version}-linux-x86_64")
        self.feed.routes["/update.json"] = (read(os.path.join(out, "update.json")), "whole")
        self.feed.routes["/tavoku-package"] = (read(package), how)
        return package

    def progress_events(self):
        return [e.payload for e in self.app.take_events("update-progress")]

    def wait_for_restart(self, request_id):
        """Waits until the running process is the new program file: the old
        one's image is the replaced file, shown as deleted, until it starts
        the new one in its place. An answer to the install means it failed."""
        deadline = time.monotonic() + 120 * TIME_SCALE
        exe = f"/proc/{self.app.proc.pid}/exe"
        while True:
            answer = self.app.answered(request_id)
            self.assertIsNone(answer, f"install_update answered\n{self.app.log_tail()}")
            self.assertTrue(self.app.alive, f"the program ended\n{self.app.log_tail()}")
            try:
                image = os.readlink(exe)
            except OSError:
                image = None  # the image is being swapped as the program starts anew
            if "Update installed, restarting" in self.app.log_text() and image == self.program_file:
                return
            self.assertLess(time.monotonic(), deadline,
                            f"the new program was never started\n{self.app.log_tail()}")
            time.sleep(0.05)

    def assert_untouched(self, before):
        self.assertTrue(self.app.alive)
        self.assertEqual(digest(self.program_file), before)
        self.assertEqual(os.listdir(self.app_dir), ["tavoku"], "a download was left behind")
        self.assertEqual(self.app.ok("get_app_version"), "1.0.0")

    def test_a_newer_release_is_reported_installed_and_restarted(self):
        package = self.publish("1.1.0")
        self.assertEqual(self.app.ok("check_for_updates"), {
            "available": True, "version": "1.1.0", "current_version": "1.0.0", "body": NOTES})

        pid = self.app.proc.pid
        self.wait_for_restart(self.app.send("install_update"))
        self.assertEqual(self.app.proc.pid, pid, "restarted in place, same process")
        self.assertEqual(self.app.ok("get_app_version"), "1.1.0")
        self.assertEqual(digest(self.program_file), digest(package))
        self.assertEqual(os.listdir(self.app_dir), ["tavoku"])
        self.assertEqual(os.stat(self.program_file).st_mode & 0o777, 0o755)

        size = os.path.getsize(package)
        events = self.progress_events()
        self.assertGreater(len(events), 1)
        self.assertEqual(events[-1], {"downloaded": size, "total": size, "progress": 100})
        downloaded = [e["downloaded"] for e in events]
        self.assertEqual(downloaded, sorted(downloaded))
        for e in events:
            self.assertEqual(e["total"], size)
            self.assertEqual(e["progress"], e["downloaded"] * 100 // size)

        # The new program finds nothing newer on the same feed.
        self.assertEqual(self.app.ok("check_for_updates"), {
            "available": False, "version": None, "current_version": "1.1.0", "body": None})
        self.assertRegex(self.app.log_text(), "Update available: 1.0.0 -> 1.1.0")

    def test_a_package_of_unknown_size_reports_no_total(self):
        package = self.publish("1.1.0", how="unsized")
        self.wait_for_restart(self.app.send("install_update"))
        self.assertEqual(self.app.ok("get_app_version"), "1.1.0")
        events = self.progress_events()
        self.assertTrue(events)
        self.assertEqual(events[-1]["downloaded"], os.path.getsize(package))
        for e in events:
            self.assertEqual((e["total"], e["progress"]), (None, 0))

    def test_a_bad_release_leaves_the_old_program_running(self):
        before = digest(self.program_file)
        cases = [
            ("signed with another key", dict(key=self.other_key),
             "Failed to install update: the package was signed with a different key"),
            ("download cut short", dict(how="cut"), "Failed to install update: download failed: "),
            ("an older version", dict(version="0.9.0"), "No update available"),
        ]
        for what, options, error in cases:
            with self.subTest(what):
                options.setdefault("version", "1.1.0")
                self.publish(**options)
                self.assertTrue(self.app.err("install_update", timeout=120).startswith(error),
                                self.app.log_tail())
                self.assert_untouched(before)
                self.app.take_events("update-progress")
        # An older release is not offered either.
        self.assertFalse(self.app.ok("check_for_updates")["available"])


if __name__ == "__main__":
    unittest.main(verbosity=2)
