#!/usr/bin/python3
"""`tavoku-peer upnp` in the simulated internet (netsim.py): behind a router
running miniupnpd it maps its listen port on the router's address, where a
public host reaches it, and removes the mapping when it stops; behind a
router without UPnP it reports that no gateway answered.

Usage: upnp_test.py path/to/tavoku-peer [unittest options]. Needs root.
"""
import json
import os
import re
import signal
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import netsim  # noqa: E402

PEER = sys.argv.pop(1) if len(sys.argv) > 1 and not sys.argv[1].startswith("-") else "build/bin/tavoku-peer"
TIME_SCALE = float(os.environ.get("TAVOKU_E2E_TIME_SCALE", "1"))


class PeerProcess:
    """`tavoku-peer upnp` in a namespace; its JSON lines are collected as
    they come, its log goes to a file."""

    def __init__(self, host, log_path, *args):
        self.log_path = log_path
        self._log = open(log_path, "wb")
        self.proc = host.popen([os.path.abspath(PEER), "upnp", *args], stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, stderr=self._log,
                               env=dict(os.environ, NO_COLOR="1"))
        self._cond = threading.Condition()
        self.lines = []
        self._eof = False
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            with self._cond:
                self.lines.append(json.loads(line))
                self._cond.notify_all()
        with self._cond:
            self._eof = True
            self._cond.notify_all()

    def wait_for(self, event, timeout):
        """The first line with this "event", waiting at most `timeout` seconds."""
        deadline = time.monotonic() + timeout * TIME_SCALE
        with self._cond:
            while True:
                for line in self.lines:
                    if line.get("event") == event:
                        return line
                left = deadline - time.monotonic()
                if self._eof or left <= 0:
                    raise AssertionError(f"no {event!r} line within {timeout * TIME_SCALE:g} s; "
                                         f"got {self.lines}\n{self.log_tail()}")
                self._cond.wait(left)

    def events(self, event):
        with self._cond:
            return [line for line in self.lines if line.get("event") == event]

    def log_tail(self, lines=30):
        with open(self.log_path, errors="replace") as f:
            return "--- log:\n" + "\n".join(f.read().splitlines()[-lines:])

    def stop(self, how, timeout=40):
        """Ends the program by closing its input or with SIGINT; returns its exit status."""
        if how == "sigint":
            self.proc.send_signal(signal.SIGINT)
        else:
            self.proc.stdin.close()
        try:
            return self.proc.wait(timeout=timeout * TIME_SCALE)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            raise AssertionError(f"tavoku-peer did not stop within {timeout} s\n{self.log_tail()}")
        finally:
            self._log.close()


class UpnpCase(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.net = netsim.Internet().__enter__()
        try:
            cls.public = cls.net.add_public_host("srv")
            cls.upnp_home = cls.net.add_home("ann", nat="upnp")
            cls.plain_home = cls.net.add_home("ben", nat="preserving")
        except BaseException:
            cls.net.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.net.close()

    def start_peer(self, home, name, *args):
        return PeerProcess(home.host, os.path.join(self.net.tmp, f"{name}.log"), *args)

    def router_mappings(self):
        """{external port: (internal ip, description)} as upnpc lists them."""
        listing = self.upnp_home.host.run(["upnpc", "-l"], timeout=30, check=False).stdout
        self.assertIn(f"ExternalIPAddress = {self.upnp_home.wan_ip}", listing)
        return {int(m.group(1)): (m.group(2), m.group(3))
                for m in re.finditer(r"TCP\s+(\d+)->([\d.]+):\d+\s+'([^']*)'", listing)}

    def test_maps_its_port_on_the_router_and_removes_it_when_stopped(self):
        home = self.upnp_home
        for how in ("stdin", "sigint"):
            with self.subTest(stopped_by=how):
                peer = self.start_peer(home, f"mapped-{how}")
                mapped = peer.wait_for("new_external_address", timeout=30)["address"]
                m = re.fullmatch(r"/ip4/([\d.]+)/tcp/(\d+)", mapped)
                self.assertIsNotNone(m, mapped)
                ip, port = m.group(1), int(m.group(2))
                self.assertEqual(ip, home.wan_ip)
                listening = [line["address"] for line in peer.events("listening")]
                self.assertIn(f"/ip4/{home.host.ip}/tcp/{port}", listening)

                self.assertEqual(self.router_mappings(), {port: (home.host.ip, "tavoku")})
                reached = self.public.tcp_connect(ip, port)
                self.assertTrue(reached["ok"], reached)

                self.assertEqual(peer.stop(how), 0, peer.log_tail())
                self.assertEqual(peer.events("stopped"), [{"event": "stopped",
                                                           "mappings_removed": True}])
                self.assertEqual(self.router_mappings(), {})
                self.assertFalse(self.public.tcp_connect(ip, port, timeout=2)["ok"])
                self.assertEqual(peer.events("no_gateway"), [])

    def test_reports_no_gateway_behind_a_router_without_upnp(self):
        peer = self.start_peer(self.plain_home, "no-gateway", "--discovery-ms", "1000")
        line = peer.wait_for("no_gateway", timeout=30)
        self.assertTrue(line["reason"], line)
        self.assertEqual(peer.stop("stdin"), 0, peer.log_tail())
        self.assertEqual(peer.events("new_external_address"), [])
        self.assertEqual(peer.events("stopped"), [{"event": "stopped", "mappings_removed": True}])


if __name__ == "__main__":
    netsim.skip_unless_available(upnp=True)
    if not os.access(PEER, os.X_OK):
        sys.exit(f"{PEER}: not an executable (pass the path to tavoku-peer)")
    unittest.main(verbosity=2)
