#!/usr/bin/python3
"""The shipped window, driven over WebDriver in its own web engine.

WebKitGTK's WebKitWebDriver starts `tavoku --automation` under a virtual
display and drives the window's own page (its origin, content security
policy and bridge), against a real `tavoku-registry` whose console mailer
prints the codes it sends.

Usage: webdriver_flow.py [path/to/tavoku] [path/to/tavoku-registry] [path/to/tavoku-relay]
                         [unittest options]
Without a display, each window gets a virtual one of its own (`xvfb-run -a`). Exits with 77
(skipped) when WebKitWebDriver or xvfb-run is missing. TAVOKU_ARTIFACTS
names a folder for screenshots of failed tests; TAVOKU_E2E_TIME_SCALE
stretches every wait.
"""
import contextlib
import json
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
from webdriver import ELEMENT_KEY, TIME_SCALE, Driver, WebDriverError, driver_available, free_port  # noqa: E402

TAVOKU = sys.argv.pop(1) if len(sys.argv) > 1 and not sys.argv[1].startswith("-") else "build/bin/tavoku"
REGISTRY = (sys.argv.pop(1) if len(sys.argv) > 1 and not sys.argv[1].startswith("-")
            else "build/bin/tavoku-registry")
RELAY = (sys.argv.pop(1) if len(sys.argv) > 1 and not sys.argv[1].startswith("-")
         else "build/bin/tavoku-relay")
SKIPPED = 77
CONNECTION_ERROR = "Connection error. Please check your internet and try again."


def _interrupted(*_):
    raise KeyboardInterrupt


# ctest ends a test that runs too long with SIGTERM: clean up as on Ctrl-C.
signal.signal(signal.SIGTERM, _interrupted)


def stop_server(proc):
    """Asks a server to stop, then makes it (bounded)."""
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(timeout=10)


class Registry:
    """tavoku-registry on a loopback port the system picks, with the console
    mailer: every code it mails comes out as a JSON line."""

    def __init__(self, binary, folder):
        self.mail = []
        self._cond = threading.Condition()
        self._port = None
        self._log = open(os.path.join(folder, "registry.log"), "wb")
        self.proc = subprocess.Popen(
            [binary, "--port", "0", "--bind", "127.0.0.1", "--mailer", "console",
             "--db", os.path.join(folder, "registry.db")],
            stdout=subprocess.PIPE, stderr=self._log, env=dict(os.environ, NO_COLOR="1"),
            start_new_session=True)
        threading.Thread(target=self._read, daemon=True).start()
        with self._cond:
            if not self._cond.wait_for(lambda: self._port is not None or self.proc.poll() is not None,
                                       timeout=30 * TIME_SCALE) or self._port is None:
                self.close()
                raise AssertionError("the registry did not say where it listens")
        self.url = f"http://127.0.0.1:{self._port}"

    def _read(self):
        for line in self.proc.stdout:
            try:
                message = json.loads(line)
            except ValueError:
                continue
            with self._cond:
                if message.get("event") == "listening":
                    self._port = message["port"]
                elif message.get("event") == "mail":
                    self.mail.append(message)
                self._cond.notify_all()
        with self._cond:
            self._cond.notify_all()

    def code_for(self, email, seen=0, timeout=60):
        """The newest code mailed to `email` after the first `seen` mails."""
        def newest():
            for message in reversed(self.mail[seen:]):
                if message.get("to", "").lower() == email.lower():
                    return message["code"]
            return None
        with self._cond:
            if not self._cond.wait_for(newest, timeout=timeout * TIME_SCALE):
                raise AssertionError(f"no code mailed to {email}")
            return newest()

    def close(self):
        stop_server(self.proc)
        self._log.close()


class Relay:
    """tavoku-relay on a loopback port the system picks."""

    def __init__(self, binary, folder):
        self._log = open(os.path.join(folder, "relay.log"), "wb")
        self.proc = subprocess.Popen(
            [binary, "--listen", "/ip4/127.0.0.1/tcp/0", "--key-file", os.path.join(folder, "relay-key.hex")],
            stdout=subprocess.PIPE, stderr=self._log, env=dict(os.environ, NO_COLOR="1"),
            start_new_session=True)
        found = []
        reader = threading.Thread(target=lambda: found.append(self.proc.stdout.readline()), daemon=True)
        reader.start()
        reader.join(timeout=30 * TIME_SCALE)
        try:
            self.addrs = ",".join(json.loads(found[0])["addrs"])
        except (IndexError, ValueError, KeyError):
            self.close()
            raise AssertionError("the relay did not say where it listens") from None

    def close(self):
        stop_server(self.proc)
        self._log.close()


def display_prefix():
    """A virtual display for each window where the test has none. Two windows
    never share one: the web engine stops drawing a window that another
    covers, and the driver then waits for that window's next frame until it
    gives up."""
    if os.environ.get("DISPLAY"):
        return ()
    return ("xvfb-run", "-a", "-s", "-screen 0 1280x900x24")


class Window:
    """One user's program: a data folder, a driver with that user's
    environment, and a session on the program's window."""

    def __init__(self, root, name, registry_url, relay_addrs="/ip4/127.0.0.1/tcp/9"):
        self.name = name
        self.folder = os.path.join(root, name)
        os.makedirs(self.folder)
        # A fresh home keeps the web engine's own storage out of the user's.
        env = {"NO_COLOR": "1", "TAVOKU_DATA_DIR": self.folder, "TAVOKU_REGISTRY_URL": registry_url,
               "TAVOKU_UPNP": "off", "TAVOKU_MDNS": "off", "HOME": self.folder, "XDG_DATA_HOME": self.folder,
               "XDG_CACHE_HOME": self.folder, "XDG_CONFIG_HOME": self.folder,
               # The test's relay on loopback, or a closed port: nothing
               # leaves this machine.
               "TAVOKU_RELAY_ADDRS": relay_addrs}
        self.log_path = os.path.join(root, f"{name}.log")
        self.driver = Driver(env=env, log_path=self.log_path, prefix=display_prefix())
        try:
            self.session = self.driver.new_session(TAVOKU)
        except BaseException:
            self.driver.close()
            raise

    def log_tail(self, lines=30):
        with open(self.log_path, "rb") as f:
            text = f.read().decode(errors="replace")
        return "\n".join(text.splitlines()[-lines:])

    def close(self):
        self.session.quit()
        self.driver.close()


class WindowFlowTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="tavoku-webdriver-")
        cls.addClassCleanup(shutil.rmtree, cls.root, ignore_errors=True)
        cls.registry = Registry(REGISTRY, cls.root)
        cls.addClassCleanup(cls.registry.close)

    def open_window(self, name, registry_url=None, **kwargs):
        window = Window(self.root, name, registry_url or self.registry.url, **kwargs)
        self.addCleanup(window.close)
        return window

    @contextlib.contextmanager
    def shot_on_failure(self, window):
        """Keeps a screenshot and the program's log lines of a failed step."""
        try:
            yield
        except BaseException as e:
            folder = (os.environ.get("TAVOKU_ARTIFACTS")
                      or os.path.join(tempfile.gettempdir(), "tavoku-webdriver-artifacts"))
            os.makedirs(folder, exist_ok=True)
            path = os.path.join(folder, f"{self.id().rsplit('.', 1)[-1]}-{window.name}.png")
            try:
                window.session.screenshot(path)
            except (WebDriverError, OSError):
                path = "(no screenshot)"
            raise AssertionError(f"{e}\nscreenshot: {path}\n--- {window.name}:\n"
                                 f"{window.log_tail()}") from e

    def fill_sign_up(self, session, username, email):
        session.wait_visible("#welcomeStep1", timeout=60)
        session.click(session.find("#getStartedBtn"))
        session.wait_visible("#welcomeStep2")
        session.send_keys(session.find("#usernameInput"), username)
        session.send_keys(session.find("#emailInput"), email)
        session.click(session.wait_enabled("#createProfileBtn"))

    def test_the_driven_page_is_the_window_own(self):
        window = self.open_window("own")
        session = window.session
        with self.shot_on_failure(window):
            self.assertEqual(session.capabilities.get("browserName"), "Tavoku")
            session.wait_visible("#welcomeStep1", timeout=60)
            origin, bridge, evaluated = session.execute(
                "let evaluated;"
                "try { evaluated = eval('1 + 1'); } catch (e) { evaluated = e.name; }"
                "return [location.origin + location.pathname, typeof window.__TAVOKU__, evaluated];")
            self.assertEqual(origin, "tavoku://app/index.html")
            self.assertEqual(bridge, "object")
            # The page's content security policy holds: no eval.
            self.assertEqual(evaluated, "EvalError")
            # The bridge reaches the back end and brings its answer back.
            answer = session.execute_async(
                "const done = arguments[arguments.length - 1];"
                "window.__TAVOKU__.invoke('no_such_command')"
                "  .then((v) => done(['ok', v]), (e) => done(['err', String(e)]));")
            self.assertEqual(answer, ["err", "command no_such_command not found"])

    def test_without_the_option_the_window_cannot_be_driven(self):
        # The driver starts the program as it would with --automation, but
        # the program was not asked to allow it: no session is ever granted.
        folder = os.path.join(self.root, "not-driven")
        os.makedirs(folder)
        env = {"NO_COLOR": "1", "TAVOKU_DATA_DIR": folder, "TAVOKU_UPNP": "off", "TAVOKU_MDNS": "off",
               "HOME": folder,
               "XDG_DATA_HOME": folder, "XDG_CACHE_HOME": folder, "XDG_CONFIG_HOME": folder}
        log_path = os.path.join(self.root, "not-driven.log")
        driver = Driver(env=env, log_path=log_path, prefix=display_prefix())
        self.addCleanup(driver.close)
        with self.assertRaises(WebDriverError):
            driver.new_session(TAVOKU, args=[], timeout=10)
        with open(log_path, "rb") as f:
            log = f.read().decode(errors="replace")
        self.assertIn("window opened", log)
        self.assertNotIn("automation", log)

    def test_an_unreachable_registry_shows_the_connection_error(self):
        closed = f"http://127.0.0.1:{free_port()}"
        window = self.open_window("offline", registry_url=closed)
        session = window.session
        with self.shot_on_failure(window):
            self.fill_sign_up(session, "nobody", "nobody@example.com")
            self.assertEqual(session.wait_text("#registerError"), CONNECTION_ERROR)
            # Still on the form, ready to try again.
            self.assertTrue(session.is_displayed(session.find("#welcomeStep2")))

    def sign_up(self, window, username, email):
        session = window.session
        seen = len(self.registry.mail)
        self.fill_sign_up(session, username, email)
        session.wait_visible("#welcomeStep3")
        self.assertEqual(session.text(session.find("#verifyEmailDisplay")), email)
        code = self.registry.code_for(email, seen)
        session.send_keys(session.find("#verificationCodeInput"), code)
        session.click(session.wait_enabled("#verifyCodeBtn"))
        session.wait_visible("#appContainer", timeout=120)
        self.assertFalse(session.is_displayed(session.find("#welcomeScreen")))
        user = json.loads(session.execute("return localStorage.getItem('tavoku_user');"))
        self.assertEqual((user["name"], user["email"]), (username, email))
        self.assertRegex(user["pubkey"], r"^[0-9a-f]{64}$")
        # The first-run tip comes up once the friend list has loaded, a
        # moment after the application itself is shown.
        session.click(session.wait_visible("#welcomeTooltipClose"))
        return user

    def test_sign_up_with_the_mailed_code_reaches_the_application(self):
        window = self.open_window("alice")
        with self.shot_on_failure(window):
            self.sign_up(window, "alice", "alice@example.com")

    def test_two_people_befriend_and_talk_in_the_window(self):
        relay = Relay(RELAY, self.root)
        self.addCleanup(relay.close)
        cat = self.open_window("cat", relay_addrs=relay.addrs)
        dan = self.open_window("dan", relay_addrs=relay.addrs)
        with self.shot_on_failure(cat):
            self.sign_up(cat, "cat", "cat@example.com")
        with self.shot_on_failure(dan):
            dan_user = self.sign_up(dan, "dan", "dan@example.com")

        c, d = cat.session, dan.session
        with self.shot_on_failure(cat):
            c.click(c.find("#addFriendBtn"))
            c.wait_visible("#addFriendModal")
            c.send_keys(c.find("#friendUsernameInput"), "dan")
            c.click(c.find("#sendFriendRequestBtn"))
            c.wait_for(lambda: c.text(c.find("#addFriendStatus")) == "Friend request sent to @dan!",
                       "the request's confirmation")
            c.execute("document.getElementById('addFriendModal').style.display = 'none';")
        with self.shot_on_failure(dan):
            d.wait_for(lambda: d.text(d.find("#friendRequestBadge")) == "1", "the live badge", timeout=60)
            d.click(d.find("#addFriendBtn"))
            d.wait_visible("#incomingRequests button")
            accept = [b for b in d.find_all("#incomingRequests button") if d.text(b) == "Accept"]
            self.assertEqual(len(accept), 1)
            d.click(accept[0])
            d.wait_for(lambda: d.text(d.find("#addFriendStatus")) == "You are now friends with @cat!",
                       "the acceptance")
            d.execute("document.getElementById('addFriendModal').style.display = 'none';")

        # Asked of the page itself: the driver's own visibility check is
        # slow to answer on the busy conversation view.
        def shown(session, css, timeout=30):
            session.wait_for(lambda: session.execute(
                "const e = document.querySelector(arguments[0]);"
                "return !!e && e.getClientRects().length > 0 && getComputedStyle(e).visibility !== 'hidden';",
                css), f"{css} to be shown", timeout=timeout)

        def open_chat(session, name):
            # The list is drawn anew on every change of presence, so the
            # item is looked up and clicked in one go, again if it went stale.
            def click_item():
                item = session.execute(
                    "return [...document.querySelectorAll('#sidebar .conversation-item')]"
                    ".find((e) => e.textContent.includes(arguments[0])) || null;", name)
                if item:
                    session.click(item[ELEMENT_KEY])
                return item
            session.wait_for(click_item, f"{name} in the list", timeout=60)
            session.wait_for(lambda: session.execute(
                "return document.getElementById('headerName').textContent;") == name, "the header")
            shown(session, "#messageInput")

        def say(session, text):
            field = session.find("#messageInput")
            session.click(field)
            session.send_keys(field, text + "\ue007")  # Enter

        def shows(session, text):
            return session.wait_for(
                lambda: session.execute(
                    "return [...document.querySelectorAll('#panelContent .message-bubble')]"
                    ".find((e) => e.textContent.includes(arguments[0])) || null;", text),
                f"the message {text!r}", timeout=90)

        with self.shot_on_failure(cat):
            open_chat(c, "dan")
        with self.shot_on_failure(dan):
            open_chat(d, "cat")
        with self.shot_on_failure(cat):
            shown(c, f'#sidebar .conversation-item[data-pubkey="{dan_user["pubkey"]}"] .status-dot.online',
                  timeout=90)
            say(c, "hello from **cat**")
        with self.shot_on_failure(dan):
            bubble = shows(d, "hello from")
            self.assertEqual(d.execute("return arguments[0].querySelector('strong').textContent;", bubble), "cat")
            say(d, "hi cat")
        with self.shot_on_failure(cat):
            shows(c, "hi cat")
            c.wait_for(lambda: c.execute(
                "return [...document.querySelectorAll('#panelContent .message-bubble')]"
                ".some((b) => b.textContent.includes('hello from') && b.dataset.state === 'delivered');"),
                "the delivered mark", timeout=60)


def main():
    missing = [tool for tool, found in [("WebKitWebDriver", driver_available()),
                                        ("xvfb-run", shutil.which("xvfb-run") is not None)]
               if not found]
    if missing:
        print(f"skipped: {' and '.join(missing)} not installed (scripts/setup installs them)")
        sys.exit(SKIPPED)
    for path in (TAVOKU, REGISTRY, RELAY):
        if not os.access(path, os.X_OK):
            print(f"{path} is not built")
            sys.exit(1)
    unittest.main(verbosity=2)


if __name__ == "__main__":
    main()
