"""Runs a real tavoku-registry on 127.0.0.1 and talks to it as the clients do.

The server binary comes from TAVOKU_REGISTRY_BIN. Each Registry owns one
process, a port the OS picked, and a database in its own temporary folder.
Signing uses PyNaCl (libsodium), an Ed25519 we did not write.
"""

import asyncio
import http.client
import json
import os
import queue
import signal
import subprocess
import tempfile
import threading
import time
import unittest

import nacl.signing
import websockets

BINARY = os.environ.get("TAVOKU_REGISTRY_BIN", "build/bin/tavoku-registry")
START_TIMEOUT = 30
WAIT_TIMEOUT = 10


def now():
    return int(time.time())


class Registry:
    def __init__(self, folder=None, args=(), env=None, db=None):
        self._own_folder = None
        if folder is None:
            self._own_folder = tempfile.TemporaryDirectory(prefix="tavoku-registry-")
            folder = self._own_folder.name
        self.folder = folder
        # A file in the folder, or a PostgreSQL URI (PostgresSchema.url).
        self.db = db or os.path.join(folder, "registry.db")
        self.args = list(args)
        self.env = env
        self.proc = None
        self.port = None
        self.stdout_lines = []
        self.stderr_lines = []
        self._events = queue.Queue()
        # Everything secret the tests saw; none of it may reach the logs.
        self.secrets = set()

    # --- process
    def start(self):
        env = dict(os.environ)
        env.setdefault("NO_COLOR", "1")
        env["TAVOKU_LOG"] = env.get("TAVOKU_LOG", "debug")
        if self.env:
            env.update(self.env)
        cmd = [BINARY, "--port", "0", "--bind", "127.0.0.1", "--db", self.db] + self.args
        self.proc = subprocess.Popen(
            cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env
        )
        self._events = queue.Queue()
        self._readers = [
            threading.Thread(target=self._read_stdout, args=(self.proc,), daemon=True),
            threading.Thread(target=self._read_stderr, args=(self.proc,), daemon=True),
        ]
        for reader in self._readers:
            reader.start()
        event = self.next_event("listening", START_TIMEOUT)
        self.port = event["port"]
        return self

    def _read_stdout(self, proc):
        for line in proc.stdout:
            self.stdout_lines.append(line)
            try:
                self._events.put(json.loads(line))
            except ValueError:
                pass

    def _read_stderr(self, proc):
        for line in proc.stderr:
            self.stderr_lines.append(line)

    def next_event(self, kind, timeout=WAIT_TIMEOUT):
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(
                    f"no {kind} event; stderr:\n{''.join(self.stderr_lines[-20:])}"
                )
            try:
                event = self._events.get(timeout=min(left, 0.2))
            except queue.Empty:
                if self.proc is not None and self.proc.poll() is not None and self._events.empty():
                    time.sleep(0.1)  # the reader threads may still be draining
                    if self._events.empty():
                        raise AssertionError(
                            f"the server exited ({self.proc.returncode}) before a {kind} event; "
                            f"stderr:\n{''.join(self.stderr_lines[-20:])}"
                        )
                continue
            if event.get("event") == kind:
                return event

    def mail_to(self, address, timeout=WAIT_TIMEOUT):
        """The code of the next console mail to `address`."""
        while True:
            event = self.next_event("mail", timeout)
            if event["to"] == address:
                self.secrets.add(event["code"])
                return event["code"]

    def no_mail(self, wait=0.5):
        """True when no mail event arrives within `wait` seconds."""
        try:
            self.next_event("mail", wait)
            return False
        except AssertionError:
            return True

    def stop(self):
        """Stops the server with SIGTERM; its exit status."""
        if self.proc is None:
            return None
        self.proc.send_signal(signal.SIGTERM)
        try:
            code = self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            code = self.proc.wait()
        self._finish()
        return code

    def _finish(self):
        for reader in self._readers:
            reader.join(timeout=10)
        self.proc.stdout.close()
        self.proc.stderr.close()
        self.proc = None

    def close(self):
        if self.proc is not None:
            self.proc.kill()
            self.proc.wait()
            self._finish()
        if self._own_folder is not None:
            self._own_folder.cleanup()

    def logs(self):
        return "".join(self.stderr_lines)

    # --- HTTP
    def request(self, method, path, body=None, raw=None, headers=None):
        """(status, parsed JSON or None, headers) of one request."""
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=WAIT_TIMEOUT)
        data = raw if raw is not None else (None if body is None else json.dumps(body).encode())
        all_headers = {"Content-Type": "application/json"} if data is not None else {}
        all_headers.update(headers or {})
        conn.request(method, path, body=data, headers=all_headers)
        res = conn.getresponse()
        text = res.read()
        conn.close()
        try:
            parsed = json.loads(text) if text else None
        except ValueError:
            parsed = None
        return res.status, parsed, {k.lower(): v for k, v in res.getheaders()}

    def post(self, path, body=None, raw=None):
        return self.request("POST", path, body=body, raw=raw)[:2]

    def get(self, path):
        return self.request("GET", path)[:2]

    def ws_url(self, username, sig, timestamp):
        from urllib.parse import quote

        return (
            f"ws://127.0.0.1:{self.port}/ws?username={quote(username, safe='')}"
            f"&sig={quote(sig, safe='')}&timestamp={timestamp}"
        )


POSTGRES_URL = os.environ.get("TAVOKU_TEST_POSTGRES_URL", "")
NO_POSTGRES = "TAVOKU_TEST_POSTGRES_URL is not set; run under scripts/with-postgres to include PostgreSQL"


class PostgresSchema:
    """A schema of its own on the server of TAVOKU_TEST_POSTGRES_URL, made
    with psql and dropped with everything in it by drop(). `url` names the
    server with that schema chosen, for --db."""

    def __init__(self, label="registry"):
        self.name = f"tavoku_{label}_{os.getpid()}_{os.urandom(4).hex()}"
        separator = "&" if "?" in POSTGRES_URL else "?"
        self.url = f"{POSTGRES_URL}{separator}options=-csearch_path%3D{self.name}"
        self._psql(f"CREATE SCHEMA {self.name}")

    def drop(self):
        self._psql(f"DROP SCHEMA IF EXISTS {self.name} CASCADE")

    @staticmethod
    def _psql(sql):
        subprocess.run(
            ["psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-d", POSTGRES_URL, "-c", sql],
            check=True, capture_output=True, timeout=60,
            env=dict(os.environ, PGOPTIONS="-c client_min_messages=warning"),
        )


class User:
    def __init__(self, username, email, key=None):
        self.username = username
        self.email = email
        self.key = key or nacl.signing.SigningKey.generate()
        self.pubkey = self.key.verify_key.encode().hex()
        self.storage_key = None
        self.registered_at = None
        self._tick = 0

    def sign(self, text):
        return self.key.sign(text.encode()).signature.hex()

    def signed(self, prefix, *values, timestamp=None, key=None):
        """(text, sig, timestamp) for a signed call: prefix:values...:time.

        Signatures are deterministic, so a change made twice in one second
        would be answered from its first copy without taking effect; without
        a timestamp given, each call steps a second further back (well
        inside the five-minute window), so each is a call of its own."""
        if timestamp is None:
            t = now() - self._tick % 200
            self._tick += 1
        else:
            t = timestamp
        text = ":".join([prefix, *values, str(t)])
        signer = key or self.key
        return text, signer.sign(text.encode()).signature.hex(), t


def sign_up(registry, username, email):
    """A new account through /register and /verify with the console code."""
    user = User(username, email)
    status, body = registry.post("/register", {"email": email, "username": username})
    assert status == 200, (status, body)
    code = registry.mail_to(email)
    status, body = verify(registry, user, code)
    assert status == 200, (status, body)
    user.storage_key = body["storage_key"]
    user.registered_at = body["registered_at"]
    registry.secrets.add(user.storage_key)
    return user


def verify(registry, user, code):
    sig = user.sign(f"{user.email}:{code}:{user.pubkey}")
    registry.secrets.add(sig)
    return registry.post(
        "/verify", {"email": user.email, "code": code, "pubkey": user.pubkey, "sig": sig}
    )


def signed_body(registry, user, prefix, fields, values, timestamp=None, key=None):
    """A signed request body: fields as given plus sig and timestamp."""
    text, sig, t = user.signed(prefix, *values, timestamp=timestamp, key=key)
    registry.secrets.add(sig)
    body = dict(fields)
    body["sig"] = sig
    body["timestamp"] = t
    return body


async def open_socket(registry, user, timestamp=None):
    _, sig, t = user.signed("ws_connect", user.username, timestamp=timestamp)
    registry.secrets.add(sig)
    return await websockets.connect(registry.ws_url(user.username, sig, t), open_timeout=WAIT_TIMEOUT)


async def next_message(ws, timeout=WAIT_TIMEOUT):
    return json.loads(await asyncio.wait_for(ws.recv(), timeout))


async def no_message(ws, wait=0.3):
    try:
        await asyncio.wait_for(ws.recv(), wait)
        return False
    except asyncio.TimeoutError:
        return True


class RegistryTestCase(unittest.TestCase):
    """Starts a fresh server per test and checks its logs and exit at the end."""

    server_args = ()

    def setUp(self):
        self.registry = Registry(args=self.server_args)
        self.registry.start()

    def tearDown(self):
        try:
            code = self.registry.stop()
            self.assertEqual(code, 0, "the server did not exit cleanly:\n" + self.registry.logs()[-4000:])
            self.assert_no_secrets_logged(self.registry)
        finally:
            self.registry.close()

    def assert_no_secrets_logged(self, registry):
        logs = registry.logs()
        for secret in registry.secrets:
            self.assertNotIn(secret, logs)

    def error_of(self, reply):
        status, body = reply
        self.assertIsInstance(body, dict, f"status {status}, body {body!r}")
        return status, body.get("error", "")
