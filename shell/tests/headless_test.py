#!/usr/bin/python3
"""Drives `tavoku --headless` as a separate process, the way scripts and the
integration tests do: JSON lines in, JSON lines out."""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

TAVOKU = sys.argv.pop(1) if len(sys.argv) > 1 else "build/bin/tavoku"


class Headless:
    def __init__(self, env_extra=None):
        self.data_dir = tempfile.TemporaryDirectory()
        env = dict(os.environ, TAVOKU_DATA_DIR=self.data_dir.name, NO_COLOR="1",
                   TAVOKU_UPNP="off", TAVOKU_MDNS="off")
        env.update(env_extra or {})
        # Logs go to a file: an unread pipe could fill up and stall the process.
        self.log = tempfile.TemporaryFile(mode="w+")
        self.proc = subprocess.Popen([TAVOKU, "--headless"], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=self.log,
                                     text=True, env=env)
        self.next_id = 0

    def call(self, cmd, args=None, raw_args=False):
        self.next_id += 1
        request = {"id": self.next_id, "cmd": cmd}
        if args is not None or raw_args:
            request["args"] = args
        self.proc.stdin.write(json.dumps(request) + "\n")
        self.proc.stdin.flush()
        while True:
            line = self.proc.stdout.readline()
            if not line:
                self.log.seek(0)
                raise AssertionError("tavoku exited: " + self.log.read())
            reply = json.loads(line)
            if reply.get("id") == self.next_id:
                return reply

    def ok(self, cmd, args=None):
        reply = self.call(cmd, args)
        if "ok" not in reply:
            raise AssertionError(f"{cmd} failed: {reply}")
        return reply["ok"]

    def err(self, cmd, args=None):
        reply = self.call(cmd, args)
        if "err" not in reply:
            raise AssertionError(f"{cmd} did not fail: {reply}")
        return reply["err"]

    def close(self):
        self.proc.stdin.close()
        code = self.proc.wait(timeout=30)
        self.proc.stdout.close()
        self.log.close()
        self.data_dir.cleanup()
        return code


class HeadlessTest(unittest.TestCase):
    def setUp(self):
        self.app = Headless()

    def tearDown(self):
        self.assertEqual(self.app.close(), 0)

    def test_bridge_refuses_unknown_commands_and_bad_arguments(self):
        self.assertEqual(self.app.err("get_storage_key"), "command get_storage_key not found")
        self.assertEqual(self.app.err("save_identity", {}),
                         "invalid args `password` for command `save_identity`: "
                         "missing required key password")
        self.assertEqual(self.app.err("sign_data", {"message": 42}),
                         "invalid args `message` for command `sign_data`: "
                         "expected a string, got a number")
        # Keys the command does not know are ignored.
        self.assertEqual(self.app.ok("get_app_version", {"limit": 3}), "0.0.1")
        self.assertEqual(self.app.ok("get_app_version"), "0.0.1")

    def test_a_line_longer_than_any_request_is_refused_and_skipped(self):
        # One byte past the limit, split over many writes; the next request
        # still gets its answer.
        chunk = "x" * (1 << 20)
        for _ in range(128):
            self.app.proc.stdin.write(chunk)
        self.app.proc.stdin.write("x\n")
        self.app.proc.stdin.flush()
        reply = json.loads(self.app.proc.stdout.readline())
        self.assertEqual(reply, {"id": None,
                                 "err": "invalid request: longer than 134217728 bytes"})
        self.assertEqual(self.app.ok("get_app_version"), "0.0.1")

    def test_no_identity_texts_differ_in_case(self):
        self.assertIsNone(self.app.ok("get_identity"))
        self.assertEqual(self.app.err("sign_data", {"message": "x"}), "No identity loaded")
        self.assertEqual(self.app.err("save_identity", {"password": "a@b.c"}), "no identity loaded")

    def test_generate_save_load_round_trip(self):
        first = self.app.ok("generate_keypair")
        self.assertEqual(list(first), ["pubkey_hex", "username", "peer_id"])
        self.assertRegex(first["pubkey_hex"], r"^[0-9a-f]{64}$")
        self.assertIsNone(first["username"])
        self.assertIsNone(first["peer_id"])
        sig = self.app.ok("sign_data", {"message": ""})
        self.assertRegex(sig, r"^[0-9a-f]{128}$")

        self.assertFalse(self.app.ok("keystore_exists", {"email": "Alice@Example.com"}))
        self.assertEqual(self.app.ok("save_identity", {"password": "alice@example.com"}),
                         "keystore saved successfully")
        self.assertTrue(self.app.ok("keystore_exists", {"email": "ALICE@example.COM"}))
        files = os.listdir(self.app.data_dir.name)
        self.assertEqual(len(files), 1)
        self.assertRegex(files[0], r"^keystore_[0-9a-f]{16}\.menc$")

        second = self.app.ok("generate_keypair")
        self.assertNotEqual(second["pubkey_hex"], first["pubkey_hex"])
        self.assertEqual(self.app.ok("get_identity")["pubkey_hex"], second["pubkey_hex"])

        # A wrong password leaves the loaded identity in place.
        self.assertTrue(self.app.err("load_identity", {"password": "Alice@example.com"})
                        .startswith("keystore error: wrong password or corrupted keystore"))
        self.assertEqual(self.app.ok("get_identity")["pubkey_hex"], second["pubkey_hex"])
        self.assertEqual(self.app.err("load_identity", {"password": "nobody@example.com"}),
                         "io error: No such file or directory")

        loaded = self.app.ok("load_identity", {"password": "alice@example.com"})
        self.assertEqual(loaded, first)
        self.assertEqual(self.app.ok("get_identity"), first)
        self.assertEqual(self.app.ok("sign_data", {"message": ""}), sig)

    def test_set_storage_key_checks_in_order(self):
        cases = [
            ("a" * 65, "storage key must be 64 hex characters"),
            ("g" * 65, "storage key must be 64 hex characters"),
            ("a" * 63 + "g", "storage key must be valid hex"),
            ("0" * 64, "storage key is too weak"),
            ("F" * 64, "storage key is too weak"),
            ("f" * 32 + "F" * 32, "storage key is too weak"),
        ]
        for key, text in cases:
            with self.subTest(key=key):
                self.assertEqual(self.app.err("set_storage_key", {"storageKeyHex": key}), text)
        self.assertFalse(self.app.ok("has_storage_key"))
        self.assertIsNone(self.app.ok("set_storage_key", {"storageKeyHex": "0" * 63 + "1"}))
        self.assertIsNone(self.app.ok("set_storage_key", {"storageKeyHex": "AB" * 32}))
        self.assertTrue(self.app.ok("has_storage_key"))

    def test_debug_log_has_its_exact_shape(self):
        self.app.ok("generate_keypair")
        self.app.ok("set_storage_key", {"storageKeyHex": "ab" * 32})
        entries = self.app.ok("get_debug_logs")
        self.assertGreaterEqual(len(entries), 2)
        for entry in entries:
            self.assertEqual(list(entry), ["timestamp", "level", "target", "message"])
            self.assertRegex(entry["timestamp"], r"^\d\d:\d\d:\d\d\.\d\d\d$")
        self.assertEqual(entries[0]["message"], "Tavoku starting...")
        self.assertEqual(entries[0]["level"], "INFO")
        self.assertEqual(entries[0]["target"], "tavoku_desktop")
        self.assertEqual(entries[-1]["message"], "storage key set from server")
        self.assertIsNone(self.app.ok("clear_debug_logs"))
        self.assertEqual(self.app.ok("get_debug_logs"), [])


class HeadlessLifetimeTest(unittest.TestCase):
    def test_answers_every_call_before_exiting_on_end_of_input(self):
        app = Headless()
        requests = "".join(json.dumps({"id": i, "cmd": "get_app_version"}) + "\n"
                           for i in range(50))
        out, _ = app.proc.communicate(requests + "not json\n", timeout=60)
        app.log.seek(0)
        err = app.log.read()
        lines = [json.loads(line) for line in out.splitlines()]
        answered = sorted(line["id"] for line in lines if "ok" in line)
        self.assertEqual(answered, list(range(50)))
        self.assertIn({"id": None, "err": 'invalid request: expected {"id":N,"cmd":"...","args":{...}}'},
                      lines)
        self.assertEqual(app.proc.returncode, 0)
        self.assertIn("Tavoku starting...", err)
        app.data_dir.cleanup()


class WindowModuleTest(unittest.TestCase):
    def test_headless_maps_no_window_toolkit_or_web_engine(self):
        app = Headless()
        self.assertEqual(app.ok("get_app_version"), "0.0.1")
        with open(f"/proc/{app.proc.pid}/maps") as maps:
            mapped = {line.split()[-1] for line in maps if ".so" in line}
        self.assertEqual([m for m in mapped if re.search(r"lib(webkit2gtk|javascriptcoregtk|gtk|gdk)-", m)],
                         [])
        self.assertEqual(app.close(), 0)

    def test_a_missing_window_module_is_named(self):
        # The program alone, without its window module beside it.
        with tempfile.TemporaryDirectory() as folder:
            alone = os.path.join(folder, "tavoku")
            shutil.copy(TAVOKU, alone)
            env = dict(os.environ, TAVOKU_DATA_DIR=folder, NO_COLOR="1")
            done = subprocess.run([alone], env=env, capture_output=True, text=True, timeout=60)
        self.assertEqual(done.returncode, 1)
        self.assertIn("the application could not run: cannot load the window module "
                      + os.path.join(folder, "tavoku-window.so"), done.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
