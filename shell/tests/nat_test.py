#!/usr/bin/python3
"""The real programs on the simulated internet of netsim.py: tavoku-relay and
tavoku-registry on public hosts, `tavoku --headless` programs behind home
routers of each NAT kind and one on a public host.

- Programs behind NAT reserve on the relay and are reachable through it.
- A and B (port-preserving NATs) find each other through the registry, meet
  over a relayed connection, chat on it, and hole punching upgrades them to
  a direct connection that keeps carrying texts and files with the relay
  cut off from both homes.
- C (a NAT that picks a random port per connection) and A: hole punching
  fails, and texts and a 5 MB file still go through the relay.
- P on a public host learns that it is public, at its own address.
- D behind an UPnP router maps its port, and the mapping goes when D stops.
- The relay refuses a reservation over its per-address limit and keeps
  serving everyone else.
- Programs behind NAT learn that they are private.

At the end one JSON line gives the times the page would see: a small text's
trip (sent -> received, sent -> delivered) and a 5 MB file's rate, through
the relay, after the hole punch, and between P and a directly connected
program.

Usage: nat_test.py [tavoku [tavoku-relay [tavoku-registry [tavoku-peer]]]] [unittest options]
(the last three default to the tavoku binary's folder). Needs root and the
tools of netsim.available(upnp=True); prints "SKIP: <why>" otherwise.
TAVOKU_E2E_TIME_SCALE stretches every wait; TAVOKU_E2E_KEEP=1 keeps logs.
"""
import contextlib
import functools
import json
import os
import re
import statistics
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import netsim  # noqa: E402
from tavoku_pair import (REFUSING_RELAY, TIME_SCALE, Cluster, HarnessError,  # noqa: E402
                         random_file_base64)


def _positional():
    if len(sys.argv) > 1 and not sys.argv[1].startswith("-"):
        return sys.argv.pop(1)
    return None


TAVOKU = os.path.abspath(_positional() or "build/bin/tavoku")
_BIN = os.path.dirname(TAVOKU)
RELAY = os.path.abspath(_positional() or os.path.join(_BIN, "tavoku-relay"))
REGISTRY = os.path.abspath(_positional() or os.path.join(_BIN, "tavoku-registry"))
PEER = os.path.abspath(_positional() or os.path.join(_BIN, "tavoku-peer"))

RELAY_PORT = 4001
# Reservations the relay grants to the peers behind one address; home E
# asks for one more.
RESERVATIONS_PER_IP = 2
FILE_SIZE = 5_000_000
# Probes take minutes to settle a status (5 s boot delay, a minute between
# probes, 90 s before a server is asked again, three agreeing answers): the
# AutoNAT checks wait this long from the start of the run.
AUTONAT_PATIENCE = 300
TEXT_SAMPLES = 5

PROGRAM_ENV = {
    # The documentation ranges the simulated internet is made of count as
    # global for AutoNAT, hole punching and UPnP.
    "TAVOKU_SIMULATED_INTERNET": "1",
    # Harmless where no router answers; D's router does.
    "TAVOKU_UPNP": "on",
    # Each program's namespace is its own network: nobody to find there.
    "TAVOKU_MDNS": "off",
    # The node's connection rows (with their type) are debug rows.
    "TAVOKU_LOG": "info,tavoku_core::node=debug",
}


def _deadline(seconds):
    return time.monotonic() + seconds * TIME_SCALE


class Daemon:
    """A server or tool in a namespace: JSON lines on stdout are collected,
    stderr goes to a log file."""

    def __init__(self, host, argv, log_path, env, name):
        self.name = name
        self.log_path = log_path
        self._log = open(log_path, "wb")
        self.proc = host.popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               stderr=self._log, env=env, text=True)
        self._cond = threading.Condition()
        self.lines = []
        self._eof = False
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            try:
                value = json.loads(line)
            except ValueError:
                continue
            with self._cond:
                self.lines.append(value)
                self._cond.notify_all()
        with self._cond:
            self._eof = True
            self._cond.notify_all()

    def wait_line(self, predicate, timeout, what):
        deadline = _deadline(timeout)
        with self._cond:
            while True:
                for line in self.lines:
                    if predicate(line):
                        return line
                left = deadline - time.monotonic()
                if self._eof or left <= 0:
                    raise HarnessError(f"{self.name}: no {what} within {timeout * TIME_SCALE:g} s "
                                       f"(exit {self.proc.poll()}); lines {self.lines[-10:]}\n"
                                       f"{self.log_tail()}")
                self._cond.wait(min(left, 0.5))

    def log_text(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode(errors="replace")

    def wait_log(self, pattern, timeout):
        regex = re.compile(pattern)
        deadline = _deadline(timeout)
        while True:
            m = regex.search(self.log_text())
            if m:
                return m
            if time.monotonic() > deadline or self.proc.poll() is not None:
                raise HarnessError(f"{self.name}: no log line matching {pattern!r}\n"
                                   f"{self.log_tail()}")
            time.sleep(0.1)

    def log_tail(self, lines=30):
        tail = [line[:400] for line in self.log_text().splitlines()[-lines:]]
        return f"--- last {len(tail)} log lines of {self.name}:\n" + "\n".join(tail)

    def stop(self, timeout=15):
        """Closes input, then SIGTERM, then SIGKILL; returns the exit status."""
        if self.proc.poll() is None:
            try:
                self.proc.stdin.close()
            except OSError:
                pass
            try:
                self.proc.wait(timeout=2)
            except subprocess.TimeoutExpired:
                self.proc.terminate()
                try:
                    self.proc.wait(timeout=timeout * TIME_SCALE)
                except subprocess.TimeoutExpired:
                    self.proc.kill()
                    self.proc.wait(timeout=10)
        self._log.close()
        return self.proc.returncode


def median_ms(samples):
    return round(statistics.median(samples) * 1000, 1)


class NatTest(unittest.TestCase):
    """One simulated internet for every scenario; the tests run in the order
    of their names and build on each other (sessions stay up)."""

    measurements = {}
    daemons = []

    @classmethod
    def setUpClass(cls):
        cls.started = time.monotonic()
        cls.net = netsim.Internet().__enter__()
        cls.addClassCleanup(cls.net.close)
        net = cls.net
        cls.relay_host = net.add_public_host("relay")
        cls.registry_host = net.add_public_host("registry")
        cls.p_host = net.add_public_host("p")
        cls.home_a = net.add_home("a", nat="preserving")
        cls.home_b = net.add_home("b", nat="preserving")
        cls.home_c = net.add_home("c", nat="random")
        cls.home_d = net.add_home("d", nat="upnp")
        cls.home_e = net.add_home("e", nat="preserving", hosts=RESERVATIONS_PER_IP + 1)

        base_env = dict(os.environ, NO_COLOR="1")
        relay_env = dict(base_env, TAVOKU_SIMULATED_INTERNET="1")
        os.makedirs(os.path.join(net.tmp, "relay-key"), mode=0o700)
        cls.relay = cls.daemon(cls.relay_host, "relay", relay_env, [
            RELAY, "--listen", f"/ip4/0.0.0.0/tcp/{RELAY_PORT}",
            "--listen", f"/ip4/0.0.0.0/udp/{RELAY_PORT}/quic-v1",
            "--key-file", os.path.join(net.tmp, "relay-key", "relay.hex"),
            "--max-reservations-per-ip", str(RESERVATIONS_PER_IP)])
        info = cls.relay.wait_line(lambda line: "peer_id" in line, 20, "address line")
        cls.relay_id = info["peer_id"]
        cls.relay_addr = f"/ip4/{cls.relay_host.ip}/tcp/{RELAY_PORT}/p2p/{cls.relay_id}"
        cls.relay_quic_addr = f"/ip4/{cls.relay_host.ip}/udp/{RELAY_PORT}/quic-v1/p2p/{cls.relay_id}"
        for address in (cls.relay_addr, cls.relay_quic_addr):
            if address not in info["addrs"]:
                raise HarnessError(f"relay addresses {info['addrs']} lack {address}")

        cls.registry = cls.daemon(cls.registry_host, "registry", dict(base_env, TAVOKU_LOG="info"), [
            REGISTRY, "--port", "0", "--bind", cls.registry_host.ip,
            "--db", os.path.join(net.tmp, "registry.db")])
        port = cls.registry.wait_line(lambda line: line.get("event") == "listening", 30,
                                      "listening line")["port"]
        # The program speaks plain http only to a registry on its own
        # machine (anything else must be https); a forwarder on each
        # program host's loopback carries it to the registry's host, which
        # sees the connections come from the homes' public addresses.
        program_hosts = [cls.home_a.host, cls.home_b.host, cls.home_c.host, cls.home_d.host,
                         cls.p_host]
        for host in program_hosts:
            forwarder = host.forward(cls.registry_host.ip, port, local_port=port)
            cls.addClassCleanup(forwarder.close)
        cls.registry_url = f"http://127.0.0.1:{port}"

        # Both of the relay's addresses, as the program's built-in list has them.
        cls.cluster = Cluster(TAVOKU, env_extra=PROGRAM_ENV,
                              relay_addrs=[cls.relay_addr, cls.relay_quic_addr],
                              registry_url=cls.registry_url)
        cls.addClassCleanup(cls.cluster.close)
        people = [cls.cluster.person(name, netns=host)
                  for name, host in zip("ABCDP", program_hosts)]
        cls.d_person = people[3]
        cls.a, cls.b, cls.c, cls.d, cls.p = cls.cluster.launch(*people)
        # Everyone meets P, which is public, directly: P's AutoNAT servers,
        # and one more for everyone else's.
        cls.p_address = f"{cls.p.address}/p2p/{cls.p.peer_id}"
        cls.p.quic_address = cls.p.quic_listen_address(ip=cls.p_host.ip)
        for program in (cls.a, cls.b, cls.c, cls.d):
            program.ok("connect_to_peer", {"peerPubkeyHex": cls.p.pubkey,
                                           "peerIdStr": cls.p.peer_id,
                                           "addressesJson": json.dumps([cls.p.address])})

    @classmethod
    def daemon(cls, host, name, env, argv):
        daemon = Daemon(host, argv, os.path.join(cls.net.tmp, f"{name}.log"), env, name)
        cls.daemons.append(daemon)
        cls.addClassCleanup(daemon.stop)
        return daemon

    @classmethod
    def tearDownClass(cls):
        cls.measurements["run_seconds"] = round(time.monotonic() - cls.started, 1)
        print(json.dumps({"nat_measurements": cls.measurements}), flush=True)

    # -- helpers --------------------------------------------------------------

    def dump_logs(self):
        tails = [program.log_tail(25) for program in self.cluster.programs]
        tails += [daemon.log_tail(15) for daemon in self.daemons]
        print("\n".join(tails), file=sys.stderr, flush=True)

    def session(self, a, b, addresses=None, attempts=4, wait=10):
        """a dials b (at `addresses`, and through the relay) and runs the key
        exchange; returns once both sides report the session."""
        args = {"peerPubkeyHex": b.pubkey, "peerIdStr": b.peer_id,
                "addressesJson": json.dumps(addresses) if addresses else None}
        since_a, since_b = a.mark(), b.mark()
        for _ in range(attempts):
            status = a.ok("connect_to_peer", args, timeout=30)
            if status == "session already established":
                return
            self.assertEqual(status, "key exchange initiated")
            try:
                a.wait_event("session-established", {"peer_pubkey": b.pubkey}, timeout=wait,
                             since=since_a)
                break
            except HarnessError:
                if not a.alive or not b.alive:
                    raise
        else:
            raise HarnessError(f"{a.name} -> {b.name}: no session after {attempts} attempts\n"
                               f"{a.log_tail()}\n{b.log_tail()}")
        b.wait_event("session-established", {"peer_pubkey": a.pubkey}, since=since_b)

    def text(self, sender, receiver, content, timeout=30):
        """Sends a text over the session; (sent -> received, sent -> delivered) in seconds."""
        since_r, since_s = receiver.mark(), sender.mark()
        request = sender.send("send_dm", {"peerPubkeyHex": receiver.pubkey, "content": content})
        answer = sender.reply(request, timeout, what="answer to send_dm")
        self.assertEqual(answer.get("ok"), "message sent", answer)
        got = receiver.wait_event("message-received",
                                  {"content": content, "from_pubkey": sender.pubkey},
                                  timeout=timeout, since=since_r)
        delivered = sender.wait_event("message-delivered",
                                      {"content_id": got.payload["content_id"]},
                                      timeout=timeout, since=since_s)
        sent_at = sender.sent_at[request]
        return got.at - sent_at, delivered.at - sent_at

    def texts_both_ways(self, a, b, tag, samples=2):
        trips = []
        for i in range(samples):
            trips.append(self.text(a, b, f"{tag}: {a.name} to {b.name} #{i}"))
            trips.append(self.text(b, a, f"{tag}: {b.name} to {a.name} #{i}"))
        return trips

    def file(self, sender, receiver, timeout=180):
        """Sends a FILE_SIZE file; the rate in MB/s from the send to its arrival."""
        data, data_b64 = random_file_base64(FILE_SIZE)
        del data
        since = receiver.mark()
        request = sender.send("send_dm_with_file", {
            "peerPubkeyHex": receiver.pubkey, "content": "", "filename": "noise.bin",
            "mimeType": "application/octet-stream", "fileDataBase64": data_b64})
        answer = sender.reply(request, timeout, what="answer to send_dm_with_file")
        self.assertEqual(answer.get("ok"), "file sent", answer)
        got = receiver.wait_event(
            "message-received",
            lambda p: p.get("from_pubkey") == sender.pubkey and p.get("attachment") is not None,
            timeout=timeout, since=since)
        attachment = got.payload["attachment"]
        self.assertEqual(attachment["size"], FILE_SIZE)
        self.assertTrue(attachment["data"] == data_b64, "the file changed on the way")
        return round(FILE_SIZE / (got.at - sender.sent_at[request]) / 1e6, 2)

    def measure(self, key, a, b, send_file=True):
        trips = [self.text(a, b, f"{key} timing {i}") for i in range(TEXT_SAMPLES)]
        entry = {"text_received_ms": median_ms([t[0] for t in trips]),
                 "text_round_trip_ms": median_ms([t[1] for t in trips])}
        if send_file:
            entry["file_5mb_mb_per_s"] = self.file(a, b)
        self.measurements[key] = entry
        return entry

    def peer_connected(self, program, other, timeout=30):
        return program.wait_event("peer-connected", {"peer_id": other.peer_id},
                                  timeout=timeout).payload["connection_type"]

    def wait_either_log(self, programs, pattern, timeout, since):
        """(program, match) of the first of `programs` whose log, from the
        byte offsets in `since`, matches."""
        regex = re.compile(pattern)
        deadline = _deadline(timeout)
        while True:
            for program, offset in zip(programs, since):
                m = regex.search(program.log_text(offset))
                if m:
                    return program, m
            if time.monotonic() > deadline:
                raise HarnessError(f"no log line matching {pattern!r} in "
                                   f"{[p.name for p in programs]}\n" +
                                   "\n".join(p.log_tail() for p in programs))
            time.sleep(0.1)

    @contextlib.contextmanager
    def relay_cut_off(self, *homes):
        """Drops everything between these homes and the relay while inside."""
        rules = [["FORWARD", "-d", self.relay_host.ip, "-j", "DROP"],
                 ["FORWARD", "-s", self.relay_host.ip, "-j", "DROP"]]
        for home in homes:
            for rule in rules:
                home.router.run(["iptables", "-I", *rule])
        try:
            yield
        finally:
            for home in homes:
                for rule in rules:
                    home.router.run(["iptables", "-D", *rule], check=False)

    def register(self, program, username):
        email = f"{username}@example.test"
        self.assertEqual(program.ok("register_start", {"email": email, "username": username}),
                         "verification code sent to email")
        code = self.registry.wait_line(
            lambda line: line.get("event") == "mail" and line.get("to") == email, 30,
            f"mail to {email}")["code"]
        self.assertEqual(program.ok("register_verify", {"email": email, "code": code}),
                         "registration complete")
        self.assertEqual(program.ok("publish_peer_id", {"username": username}), program.peer_id)

    def run(self, result=None):
        # On failure, every log's tail follows the failure.
        failures = len(result.failures) + len(result.errors) if result else 0
        out = super().run(result)
        if result and len(result.failures) + len(result.errors) > failures:
            self.dump_logs()
        return out

    # -- scenarios ------------------------------------------------------------

    def test_1_programs_behind_nat_reserve_on_the_relay(self):
        for program in (self.a, self.b, self.c):
            with self.subTest(program=program.name):
                line = program.wait_log(r"Relay: reservation accepted", timeout=30).string
                self.assertIn(self.relay_id, line)
                circuit = f"{self.relay_addr}/p2p-circuit"
                deadline = _deadline(20)
                while circuit not in program.ok("get_listening_addresses") and \
                        time.monotonic() < deadline:
                    time.sleep(0.2)
                self.assertIn(circuit, program.ok("get_listening_addresses"))

    def test_2_preserving_nats_meet_on_the_relay_and_upgrade_to_direct(self):
        a, b = self.a, self.b
        # A finds B through the registry: names, a friendship, B's peer id.
        self.register(a, "ann")
        self.register(b, "bob")
        self.assertEqual(a.ok("lookup_user", {"username": "bob"}), b.pubkey)
        self.assertEqual(a.ok("send_friend_request", {"fromUsername": "ann", "toUsername": "bob"}),
                         "friend request sent")
        self.assertEqual(b.ok("accept_friend_request", {"username": "bob", "fromUsername": "ann"}),
                         "friend request accepted")
        friends = a.ok("get_friends_list", {"username": "ann"})["friends"]
        self.assertEqual([(f["username"], f["peer_id"]) for f in friends], [("bob", b.peer_id)])

        # No address of B's is given: the relay is the only way there.
        since_a, since_b, log_a, log_b = a.mark(), b.mark(), a.log_size(), b.log_size()
        self.session(a, b)
        self.assertEqual(a.wait_event("peer-connected", {"peer_id": b.peer_id}, since=since_a)
                         .payload["connection_type"], "relayed")
        self.assertEqual(b.wait_event("peer-connected", {"peer_id": a.peer_id}, since=since_b)
                         .payload["connection_type"], "relayed")
        b.wait_log(r"Relay: inbound circuit established", since=log_b)
        relayed = self.texts_both_ways(a, b, "relayed")
        self.measurements["relay_a_b_before_upgrade"] = {
            "text_received_ms": median_ms([t[0] for t in relayed]),
            "text_round_trip_ms": median_ms([t[1] for t in relayed])}

        # Hole punching: a direct connection, announced on either side.
        upgraded, m = self.wait_either_log(
            [a, b], r"DCUtR: upgraded to DIRECT connection \(hole punch success\).*",
            timeout=60, since=[log_a, log_b])
        other = b if upgraded is a else a
        self.assertIn(other.peer_id, m.group(0))
        upgraded.wait_event("connection-upgraded", {"peer_id": other.peer_id}, since=0)
        for program, peer, since in ((a, b, log_a), (b, a, log_b)):
            self.assertNotIn("DCUtR: direct upgrade failed", program.log_text(since))
            program.wait_log(r"connection established.*" + re.escape(peer.peer_id) +
                             r".*connection_type=\"?direct", since=since)
            # Both transports punch through a NAT that keeps its ports; QUIC
            # is among the direct connections.
            program.wait_log(r"connection established.*" + re.escape(peer.peer_id) +
                             r".*connection_type=\"?direct.*remote_address=\"/ip4/[0-9.]+/udp/\d+/quic-v1",
                             since=since)

        # With the relay cut off from both homes, texts and a file still go.
        with self.relay_cut_off(self.home_a, self.home_b):
            self.texts_both_ways(a, b, "direct")
            self.measure("hole_punched_a_b", a, b)

    def test_3_random_nat_stays_on_the_relay(self):
        a, c = self.a, self.c
        since_a, since_c, log_a, log_c = a.mark(), c.mark(), a.log_size(), c.log_size()
        self.session(c, a)
        self.assertEqual(c.wait_event("peer-connected", {"peer_id": a.peer_id}, since=since_c)
                         .payload["connection_type"], "relayed")
        self.assertEqual(a.wait_event("peer-connected", {"peer_id": c.peer_id}, since=since_a)
                         .payload["connection_type"], "relayed")
        self.texts_both_ways(c, a, "via relay")
        failed, m = self.wait_either_log(
            [a, c], r"WARN.*DCUtR: direct upgrade failed, staying on relay.*", timeout=90,
            since=[log_a, log_c])
        self.assertIn((c if failed is a else a).peer_id, m.group(0))
        for program, since in ((a, log_a), (c, log_c)):
            self.assertNotIn("DCUtR: upgraded to DIRECT", program.log_text(since))
        self.assertEqual(a.take_events("connection-upgraded", {"peer_id": c.peer_id}, since=since_a), [])
        self.assertEqual(c.take_events("connection-upgraded", {"peer_id": a.peer_id}, since=since_c), [])
        # Still on the relay after the failure: texts and a file go through it.
        self.texts_both_ways(a, c, "after the failed punch")
        self.measure("relay_a_c", c, a)

    def test_4_public_program_is_reached_directly(self):
        a, p = self.a, self.p
        self.assertTrue(p.address.startswith(f"/ip4/{self.p_host.ip}/tcp/"), p.address)
        self.session(a, p, addresses=[p.address])
        self.assertEqual(self.peer_connected(p, a), "direct")
        self.assertEqual(self.peer_connected(a, p), "direct")
        self.texts_both_ways(a, p, "public")
        self.measure("direct_a_p", a, p)

    def test_5_upnp_router_maps_the_port_until_the_program_stops(self):
        home, d = self.home_d, self.d
        m = d.wait_log(r"UPnP: port mapped, external address available.*"
                       r"addr=\"?/ip4/(100\.128\.0\.\d+)/tcp/(\d+)", timeout=60)
        self.assertEqual(m.group(1), home.wan_ip)
        port = int(m.group(2))

        def mappings():
            listing = home.host.run(["upnpc", "-l"], timeout=30, check=False).stdout
            self.assertIn(f"ExternalIPAddress = {home.wan_ip}", listing)
            return {int(x.group(1)): x.group(2)
                    for x in re.finditer(r"TCP\s+(\d+)->([\d.]+):\d+", listing)}

        self.assertEqual(mappings().get(port), home.host.ip)
        # The mapping leads to D from the internet.
        reached = self.p_host.tcp_connect(home.wan_ip, port)
        self.assertTrue(reached["ok"], reached)
        self.assertEqual(self.d_person.stop(), 0, d.log_tail())
        self.assertNotIn(port, mappings())

    def test_6_relay_refuses_over_its_limit_and_serves_the_others(self):
        env = dict(os.environ, NO_COLOR="1", TAVOKU_LOG="info", TAVOKU_UPNP="off", TAVOKU_MDNS="off",
                   TAVOKU_SIMULATED_INTERNET="1", TAVOKU_RELAY_ADDRS=REFUSING_RELAY)

        def reserver(host, name):
            return self.daemon(host, name, env, [PEER, "relay", "reserve", self.relay_addr])

        def reserved(daemon):
            return daemon.wait_line(lambda line: line.get("event") == "reserved", 30,
                                    "reservation")["address"]

        held = [reserver(host, f"e{i}") for i, host in
                enumerate(self.home_e.hosts[:RESERVATIONS_PER_IP], start=1)]
        circuits = [reserved(daemon) for daemon in held]
        extra = reserver(self.home_e.hosts[RESERVATIONS_PER_IP], "e-over-limit")
        line = extra.wait_log(r".*Relay: reservation failed.*", timeout=30).group(0)
        # Too many reservations is a refusal of the reservation (relay v2's
        # RESERVATION_REFUSED); RESOURCE_LIMIT_EXCEEDED is for circuits.
        self.assertIn("relay refused the reservation: RESERVATION_REFUSED", line)
        self.assertFalse([x for x in extra.lines if x.get("event") == "reserved"])

        # Others still reserve, and circuits to the holders still open.
        other = reserver(self.home_c.host, "c-reserver")
        reserved(other)
        sent = self.p_host.run([PEER, "send", "--to", circuits[0], "--data-hex", "00"],
                               timeout=60 * TIME_SCALE, check=False, env=env)
        self.assertEqual(sent.returncode, 0, sent.stdout + sent.stderr[-2000:])
        self.assertEqual(json.loads(sent.stdout.splitlines()[-1])["event"], "ack")
        # The programs' own reservations were never in question.
        self.assertNotIn("Relay: reservation failed", self.a.log_text())

    def test_7_autonat_tells_public_from_private(self):
        left = max(10.0, AUTONAT_PATIENCE - (time.monotonic() - self.started) / TIME_SCALE)
        # Either of its listen addresses: the servers dial back over QUIC
        # first, so its QUIC address usually settles the status.
        m = self.p.wait_log(r"AutoNAT: detected PUBLIC address.*addr=\"?"
                            r"(/ip4/[\d.]+/(?:tcp/\d+|udp/\d+/quic-v1))", timeout=left)
        self.assertIn(m.group(1), (self.p.address, self.p.quic_address))
        # Further answers agreeing with it raise the confidence to its most.
        left = max(10.0, AUTONAT_PATIENCE - (time.monotonic() - self.started) / TIME_SCALE)
        self.p.wait_log(r"AutoNAT outbound probe.*: reachable at " + re.escape(m.group(1)) +
                        r", confidence 3", timeout=left)
        for program in (self.a, self.b, self.c):
            with self.subTest(program=program.name):
                left = max(10.0, AUTONAT_PATIENCE - (time.monotonic() - self.started) / TIME_SCALE)
                program.wait_log(r"AutoNAT: detected PRIVATE NAT - will need relay/hole-punch",
                                 timeout=left)
                self.assertNotIn("AutoNAT: detected PUBLIC", program.log_text())
        self.measurements["autonat_settled_after_s"] = round(time.monotonic() - self.started, 1)

    def test_8_everything_stops_cleanly(self):
        # Sanitizer builds report leaks and errors at exit, in the logs.
        reports = re.compile(r"AddressSanitizer|LeakSanitizer|runtime error:")
        for program in self.cluster.programs:
            with self.subTest(program=program.name):
                if program.alive:
                    self.assertEqual(program.close(), 0, program.log_tail())
                self.assertIsNone(reports.search(program.log_text()), program.log_tail())
        for daemon in self.daemons:
            with self.subTest(daemon=daemon.name):
                self.assertEqual(daemon.stop(), 0, daemon.log_tail())
                self.assertIsNone(reports.search(daemon.log_text()), daemon.log_tail())


if __name__ == "__main__":
    netsim.skip_unless_available(upnp=True)
    for binary in (TAVOKU, RELAY, REGISTRY, PEER):
        if not os.access(binary, os.X_OK):
            sys.exit(f"{binary}: not an executable (pass the paths to the programs)")
    unittest.main(verbosity=2)
