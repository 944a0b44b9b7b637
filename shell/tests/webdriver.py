"""A small WebDriver client for driving the real window: WebKitGTK's
WebKitWebDriver starts `tavoku --automation` and hands us its page.

WebDriver is HTTP with JSON bodies, so the standard library is enough.
Every request and every wait is bounded in time.

    driver = Driver(env={...}, log_path="driver.log")   # one program, its environment
    session = driver.new_session("build/bin/tavoku")
    session.wait_visible("#welcomeStep1")
    session.click(session.find("#getStartedBtn"))
    ...
    session.quit(); driver.close()

WebKitWebDriver starts the program with the arguments the session asks for
and the driver's own environment, plus WEBKIT_INSPECTOR_SERVER naming the
loopback address it talks to the web engine on. Programs with different
environments (data folders, registries) therefore need a driver each.
"""
import base64
import json
import os
import shutil
import signal
import socket
import subprocess
import time
import urllib.error
import urllib.request

# The key under which WebDriver hands out element references.
ELEMENT_KEY = "element-6066-11e4-a52e-4f735466cecf"
DRIVER_BINARY = "WebKitWebDriver"
# Sanitizer builds run slower; every bounded wait is stretched by this.
TIME_SCALE = float(os.environ.get("TAVOKU_E2E_TIME_SCALE", "1"))


class WebDriverError(AssertionError):
    """A refused command or a wait that ran out; says what was asked."""


def driver_available():
    return shutil.which(DRIVER_BINARY) is not None


def free_port():
    """A loopback port nothing listens on right now."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Driver:
    """One WebKitWebDriver process on a loopback port of its own."""

    def __init__(self, env=None, log_path=os.devnull, start_timeout=20, prefix=()):
        """`prefix` runs the driver, and so the program, under another
        command: a virtual display of its own, say."""
        self.port = free_port()
        self._log = open(log_path, "ab")
        self.proc = subprocess.Popen([*prefix, DRIVER_BINARY, f"--port={self.port}", "--host=local"],
                                     stdout=self._log, stderr=subprocess.STDOUT,
                                     env=dict(os.environ, **(env or {})), start_new_session=True)
        self.base = f"http://127.0.0.1:{self.port}"
        deadline = time.monotonic() + start_timeout * TIME_SCALE
        while True:
            if self.proc.poll() is not None:
                raise WebDriverError(f"{DRIVER_BINARY} exited with {self.proc.returncode}")
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=0.5).close()
                break
            except OSError:
                if time.monotonic() > deadline:
                    self.close()
                    raise WebDriverError(f"{DRIVER_BINARY} is not listening on port {self.port}")
                time.sleep(0.1)

    def request(self, method, path, body=None, timeout=60):
        """One WebDriver command: its "value", or WebDriverError with the
        driver's error and message."""
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json; charset=utf-8"})
        try:
            with urllib.request.urlopen(req, timeout=timeout * TIME_SCALE) as resp:
                answer = json.loads(resp.read() or b"{}")
        except urllib.error.HTTPError as e:
            try:
                value = json.loads(e.read()).get("value", {})
            except ValueError:
                value = {}
            raise WebDriverError(f"{method} {path}: {e.code} {value.get('error')}: "
                                 f"{value.get('message')}") from None
        except (urllib.error.URLError, OSError) as e:
            raise WebDriverError(f"{method} {path}: {e}") from None
        return answer.get("value")

    def new_session(self, binary, args=("--automation",), timeout=90):
        """Starts the program and opens a session on its window."""
        capabilities = {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": os.path.abspath(binary), "args": list(args)},
        }}}
        value = self.request("POST", "/session", capabilities, timeout=timeout)
        return Session(self, value["sessionId"], value.get("capabilities", {}))

    def close(self):
        if self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, signal.SIGTERM)
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait(timeout=10)
            except ProcessLookupError:
                pass
        self._log.close()


class Session:
    """A WebDriver session on one window. Elements are the driver's opaque
    references, as find() returns them."""

    def __init__(self, driver, session_id, capabilities):
        self.driver = driver
        self.id = session_id
        self.capabilities = capabilities

    def command(self, method, path="", body=None, timeout=60):
        return self.driver.request(method, f"/session/{self.id}{path}", body, timeout)

    # -- the page ---------------------------------------------------------

    def url(self):
        return self.command("GET", "/url")

    def navigate(self, url):
        self.command("POST", "/url", {"url": url}, timeout=120)

    def execute(self, script, *args):
        """Runs a function body in the page and returns what it returns."""
        return self.command("POST", "/execute/sync", {"script": script, "args": list(args)})

    def execute_async(self, script, *args, timeout=30):
        """Runs a function body whose last argument is a callback, and returns
        what the page passes to it."""
        return self.command("POST", "/execute/async", {"script": script, "args": list(args)},
                            timeout=timeout + 10)

    def screenshot(self, path):
        """Writes the page as a PNG file."""
        data = base64.b64decode(self.command("GET", "/screenshot"))
        with open(path, "wb") as f:
            f.write(data)
        return path

    # -- elements ---------------------------------------------------------

    def find(self, css):
        """The first element matching a CSS selector; WebDriverError when none does."""
        return self.command("POST", "/element", {"using": "css selector", "value": css})[ELEMENT_KEY]

    def find_all(self, css):
        found = self.command("POST", "/elements", {"using": "css selector", "value": css})
        return [e[ELEMENT_KEY] for e in found]

    def click(self, element):
        self.command("POST", f"/element/{element}/click", {})

    def send_keys(self, element, text):
        self.command("POST", f"/element/{element}/value", {"text": text})

    def clear(self, element):
        self.command("POST", f"/element/{element}/clear", {})

    def text(self, element):
        return self.command("GET", f"/element/{element}/text")

    def property(self, element, name):
        return self.command("GET", f"/element/{element}/property/{name}")

    def is_displayed(self, element):
        return self.command("GET", f"/element/{element}/displayed")

    def is_enabled(self, element):
        return self.command("GET", f"/element/{element}/enabled")

    # -- waiting ----------------------------------------------------------

    def wait_for(self, probe, what, timeout=30, interval=0.2):
        """Calls probe() until it returns something truthy and returns that.
        A probe that raises WebDriverError (no such element yet) counts as
        not yet. Gives up after `timeout` seconds, naming `what`."""
        deadline = time.monotonic() + timeout * TIME_SCALE
        last = None
        while True:
            try:
                value = probe()
                if value:
                    return value
            except WebDriverError as e:
                last = e
            if time.monotonic() > deadline:
                raise WebDriverError(f"waited {timeout * TIME_SCALE:g} s for {what}"
                                     + (f" (last: {last})" if last else ""))
            time.sleep(interval)

    def wait_visible(self, css, timeout=30):
        """The element matching css, once it is shown."""
        def probe():
            element = self.find(css)
            return element if self.is_displayed(element) else None
        return self.wait_for(probe, f"{css} to be shown", timeout)

    def wait_enabled(self, css, timeout=30):
        def probe():
            element = self.find(css)
            return element if self.is_enabled(element) else None
        return self.wait_for(probe, f"{css} to be enabled", timeout)

    def wait_text(self, css, timeout=30):
        """The non-empty text of a shown element."""
        def probe():
            element = self.find(css)
            return self.text(element) if self.is_displayed(element) else None
        return self.wait_for(probe, f"text in {css}", timeout)

    def quit(self):
        """Ends the session; the driver closes the window, which ends the program."""
        try:
            self.command("DELETE", timeout=30)
        except WebDriverError:
            pass
