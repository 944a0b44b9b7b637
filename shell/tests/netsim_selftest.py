#!/usr/bin/python3
"""Checks that the simulated internet of netsim.py behaves like the real one
the NAT tests stand for: LAN hosts get out, nothing gets in unasked, the two
NAT kinds keep or change source ports, a TCP simultaneous open crosses two
port-keeping NATs, and an UPnP router maps, lists and removes ports.

Usage: netsim_selftest.py [unittest options]. Needs root (see netsim.available).
"""
import os
import re
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import netsim  # noqa: E402

# A connection that must not get through is given this long to prove it.
BLOCKED_WAIT = 2.0


class NetsimCase(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.net = netsim.Internet().__enter__()
        try:
            cls.server_host = cls.net.add_public_host("srv")
            cls.alice = cls.net.add_home("alice", nat="preserving")
            cls.bob = cls.net.add_home("bob", nat="preserving")
            cls.carol = cls.net.add_home("carol", nat="random")
            cls.upnp = cls.net.add_home("dave", nat="upnp")
            cls.server = cls.server_host.tcp_server()
        except BaseException:
            cls.net.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.server.close()
        cls.net.close()

    def connect_out(self, home, local_port=0):
        """From the home's LAN host to the public server: (local, observed)."""
        result = home.host.tcp_connect(self.server_host.ip, self.server.port, local_port=local_port)
        self.assertTrue(result["ok"], f"{home}: {result}")
        self.assertEqual(tuple(result["observed"]), self.server.next_peer())
        return tuple(result["local"]), tuple(result["observed"])

    def assert_blocked(self, source, ip, port):
        result = source.tcp_connect(ip, port, timeout=BLOCKED_WAIT)
        self.assertFalse(result["ok"], f"{source.name} reached {ip}:{port}: {result}")

    def test_lan_hosts_reach_the_internet_from_their_routers_address(self):
        for home in (self.alice, self.bob, self.carol, self.upnp):
            with self.subTest(home=home.name):
                _, observed = self.connect_out(home)
                self.assertEqual(observed[0], home.wan_ip)
                self.assertTrue(home.wan_ip != home.host.ip)

    def test_nothing_from_the_internet_reaches_a_lan_host_unasked(self):
        with self.alice.host.tcp_server() as lan_server:
            # The LAN host does accept connections from its own LAN.
            reached = self.alice.router.tcp_connect(self.alice.host.ip, lan_server.port)
            self.assertTrue(reached["ok"], reached)
            self.assertEqual(lan_server.next_peer()[0], self.alice.router.ip)
            # Not through the router's address...
            self.assert_blocked(self.server_host, self.alice.wan_ip, lan_server.port)
            # ...nor directly, even when the internet routes the LAN's
            # private range to the router: the router's filter keeps it out.
            route = ["ip", "route", "add", str(self.alice.lan), "via", self.alice.wan_ip]
            netsim._cmd(netsim._ns_exec(self.net.inet_ns, route))
            try:
                self.assert_blocked(self.server_host, self.alice.host.ip, lan_server.port)
            finally:
                route[2] = "del"
                netsim._cmd(netsim._ns_exec(self.net.inet_ns, route))
            self.assertEqual(lan_server.peers_so_far(), [])

    def test_preserving_nat_keeps_source_ports_and_random_nat_changes_them(self):
        for home, local_ports, keeps in ((self.alice, (41001, 41002, 41003), True),
                                         (self.carol, (42001, 42002, 42003), False)):
            with self.subTest(nat=home.nat):
                kept = []
                for port in local_ports:
                    local, observed = self.connect_out(home, local_port=port)
                    self.assertEqual(local[1], port)
                    self.assertEqual(observed[0], home.wan_ip)
                    kept.append(observed[1] == port)
                if keeps:
                    self.assertTrue(all(kept), kept)
                else:
                    self.assertFalse(any(kept), kept)

    def test_simultaneous_open_crosses_preserving_nats_only(self):
        # Each side learns its mapped address from the public server, then
        # both connect from that same port to each other's mapped address.
        # Behind the random NAT the punch leaves from a port nobody learned.
        cases = [(self.alice, 43001, self.bob, 43002, True, 15),
                 (self.alice, 43011, self.carol, 43012, False, 4)]
        for home_a, port_a, home_b, port_b, crosses, wait in cases:
            with self.subTest(a=home_a.nat, b=home_b.nat):
                _, mapped_a = self.connect_out(home_a, local_port=port_a)
                _, mapped_b = self.connect_out(home_b, local_port=port_b)
                punch_a = home_a.host.start_punch(port_a, *mapped_b, timeout=wait)
                punch_b = home_b.host.start_punch(port_b, *mapped_a, timeout=wait)
                result_a, result_b = punch_a.result(), punch_b.result()
                if not crosses:
                    self.assertFalse(result_a["ok"], result_a)
                    self.assertFalse(result_b["ok"], result_b)
                    continue
                self.assertEqual(mapped_a, (home_a.wan_ip, port_a))
                self.assertEqual(mapped_b, (home_b.wan_ip, port_b))
                self.assertTrue(result_a["ok"], result_a)
                self.assertTrue(result_b["ok"], result_b)
                self.assertEqual(result_a["got"], f"hello from {home_b.host.name}")
                self.assertEqual(result_b["got"], f"hello from {home_a.host.name}")

    def upnpc(self, *args, check=True):
        done = self.upnp.host.run(["upnpc", *args], timeout=30, check=False)
        if check:
            self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        return done.stdout + done.stderr

    def mapped_ports(self):
        listing = self.upnpc("-l")
        self.assertIn("Found valid IGD", listing)
        self.assertIn(f"ExternalIPAddress = {self.upnp.wan_ip}", listing)
        return {int(m.group(1)): m.group(2)
                for m in re.finditer(r"TCP\s+(\d+)->([\d.]+):\d+", listing)}

    def test_upnp_router_maps_lists_and_removes_a_port(self):
        host = self.upnp.host
        self.assertEqual(self.mapped_ports(), {})
        with host.tcp_server() as lan_server:
            port = lan_server.port
            self.assert_blocked(self.server_host, self.upnp.wan_ip, port)
            added = self.upnpc("-e", "tavoku", "-a", host.ip, str(port), str(port), "TCP", "600")
            self.assertIn(f"external {self.upnp.wan_ip}:{port} TCP is redirected to internal "
                          f"{host.ip}:{port}", added)
            self.assertEqual(self.mapped_ports(), {port: host.ip})
            reached = self.server_host.tcp_connect(self.upnp.wan_ip, port)
            self.assertTrue(reached["ok"], reached)
            self.assertEqual(lan_server.next_peer()[0], self.server_host.ip)

            self.upnpc("-d", str(port), "TCP")
            self.assertEqual(self.mapped_ports(), {})
            self.assert_blocked(self.server_host, self.upnp.wan_ip, port)

    def test_upnp_router_refuses_mappings_for_other_hosts_and_low_ports(self):
        refused = [("another LAN address", str(self.upnp.lan.network_address + 99), "45001"),
                   ("a port below 1024", self.upnp.host.ip, "80")]
        for what, internal_ip, port in refused:
            with self.subTest(what):
                out = self.upnpc("-a", internal_ip, port, port, "TCP", "600", check=False)
                self.assertRegex(out, r"AddPortMapping\(.*\) failed")
        self.assertEqual(self.mapped_ports(), {})


if __name__ == "__main__":
    netsim.skip_unless_available(upnp=True)
    unittest.main(verbosity=2)
