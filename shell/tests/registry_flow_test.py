#!/usr/bin/python3
"""Programs (`tavoku --headless`) talking to the registry as the page makes
them: against a real `tavoku-registry` on loopback for the whole flow
(register, verify, look up, publish, friend requests sent, accepted and
rejected, friend list, removal, the cached friends), and against a registry
that accepts connections and never answers, while two programs chat.

Usage: registry_flow_test.py [path/to/tavoku [path/to/tavoku-registry]]
"""
import os
import socket
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../registry/tests"))

TAVOKU = sys.argv.pop(1) if len(sys.argv) > 1 and not sys.argv[1].startswith("-") else "build/bin/tavoku"
if len(sys.argv) > 1 and not sys.argv[1].startswith("-"):
    os.environ["TAVOKU_REGISTRY_BIN"] = sys.argv.pop(1)
else:
    os.environ.setdefault("TAVOKU_REGISTRY_BIN",
                          os.path.join(os.path.dirname(os.path.abspath(TAVOKU)), "tavoku-registry"))

from registry_harness import Registry  # noqa: E402
from tavoku_pair import TIME_SCALE, Cluster, HarnessError, connect  # noqa: E402

CACHED_FRIEND_KEYS = ["added_at", "avatar", "banner", "bio", "color", "peer_id", "pubkey",
                      "username"]


class SilentRegistry:
    """Accepts connections on loopback, reads what comes and never answers."""

    def __init__(self):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(64)
        self.port = self.listener.getsockname()[1]
        self.held = []
        self.accepted = 0
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while len(self.held) < 256:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            self.accepted += 1
            self.held.append(conn)

    def close(self):
        self.listener.close()
        for conn in self.held:
            conn.close()


class RegistryFlowTest(unittest.TestCase):
    def setUp(self):
        self.registry = Registry().start()
        # A trailing "/" on the address changes nothing.
        url = f"http://127.0.0.1:{self.registry.port}//"
        self.cluster = Cluster(TAVOKU, env_extra={"TAVOKU_REGISTRY_URL": url})

    def tearDown(self):
        self.cluster.close()
        self.registry.close()

    def register(self, program, username, email):
        self.assertEqual(program.ok("register_start", {"email": email, "username": username}),
                         "verification code sent to email")
        code = self.registry.mail_to(email)
        self.assertEqual(program.ok("register_verify", {"email": email, "code": code}),
                         "registration complete")

    def test_the_whole_flow(self):
        ann, bob, cy = (self.cluster.person(n) for n in ("Ann", "Bob", "Cy"))
        a, b, c = self.cluster.launch(ann, bob, cy, start_node=False)
        self.register(a, "ann", "ann@example.test")
        self.register(b, "bob", "bob@example.test")
        self.register(c, "cy", "cy@example.test")

        # Refusals carry the status with its reason phrase and the body.
        refused = a.err("register_start", {"email": "ann@example.test", "username": "ann2"})
        self.assertTrue(refused.startswith("registration failed (409 Conflict): "), refused)
        self.assertIn("already registered", refused)
        refused = a.err("register_verify", {"email": "ann@example.test", "code": "000000"})
        self.assertTrue(refused.startswith("verification failed ("), refused)

        # Look-ups: the public key, or the name as it was asked for.
        self.assertEqual(a.ok("lookup_user", {"username": "bob"}), b.pubkey)
        self.assertEqual(a.err("lookup_user", {"username": "no one/here"}),
                         "user 'no one/here' not found")

        # Before the node: the name is kept, the store is not there yet.
        self.assertEqual(a.err("publish_peer_id", {"username": "ann"}), "P2P node not started")
        self.assertEqual(a.err("get_cached_friends"), "storage not initialized")
        for program in (a, b, c):
            program.peer_id = program.ok("start_p2p_node")
        self.assertEqual(a.ok("publish_peer_id", {"username": "ann"}), a.peer_id)
        self.assertEqual(b.ok("publish_peer_id", {"username": "bob"}), b.peer_id)

        # A request, read twice in a row (the page does), then accepted.
        self.assertEqual(a.ok("send_friend_request", {"fromUsername": "ann", "toUsername": "bob"}),
                         "friend request sent")
        first = b.ok("get_friend_requests", {"username": "bob"})
        self.assertEqual(list(first), sorted(first))
        self.assertIn("ann", str(first["incoming"]))
        self.assertEqual(b.ok("accept_friend_request", {"username": "bob", "fromUsername": "ann"}),
                         "friend request accepted")
        refused = b.err("accept_friend_request", {"username": "bob", "fromUsername": "cy"})
        self.assertTrue(refused.startswith("failed: "), refused)

        # The friend list, kept as the cache and read back from it.
        listed = a.ok("get_friends_list", {"username": "ann"})
        self.assertEqual(list(listed), ["friends"])
        self.assertEqual(len(listed["friends"]), 1)
        bob_entry = listed["friends"][0]
        self.assertEqual(list(bob_entry), CACHED_FRIEND_KEYS)
        self.assertEqual((bob_entry["username"], bob_entry["pubkey"]), ("bob", b.pubkey))
        self.assertEqual(bob_entry["peer_id"], b.peer_id)
        self.assertEqual(a.ok("get_cached_friends"), listed)

        # Rejected: no request left, no friend made.
        self.assertEqual(c.ok("send_friend_request", {"fromUsername": "cy", "toUsername": "ann"}),
                         "friend request sent")
        self.assertEqual(a.ok("reject_friend_request", {"username": "ann", "fromUsername": "cy"}),
                         "friend request rejected")
        self.assertEqual(a.ok("get_friend_requests", {"username": "ann"})["incoming"], [])

        # Removed: the list and the cache empty.
        self.assertEqual(a.ok("remove_friend", {"username": "ann", "friendUsername": "bob"}),
                         "friend removed")
        self.assertEqual(a.ok("get_friends_list", {"username": "ann"}), {"friends": []})
        self.assertEqual(a.ok("get_cached_friends"), {"friends": []})
        self.assertEqual(b.ok("get_friends_list", {"username": "bob"}), {"friends": []})


class SilentRegistryTest(unittest.TestCase):
    def setUp(self):
        self.silent = SilentRegistry()
        self.cluster = Cluster(TAVOKU, env_extra={
            "TAVOKU_REGISTRY_URL": f"http://127.0.0.1:{self.silent.port}"})

    def tearDown(self):
        self.cluster.close()
        self.silent.close()

    def test_messages_keep_arriving_while_the_registry_never_answers(self):
        ann, bob = self.cluster.person("Ann"), self.cluster.person("Bob")
        a, b = self.cluster.launch(ann, bob)
        connect(a, b)
        began = time.monotonic()
        waiting = [b.send("get_friend_requests", {"username": "bob"}),
                   b.send("publish_peer_id", {"username": "bob"})]
        deadline = time.monotonic() + 20 * TIME_SCALE
        while self.silent.accepted < 2 and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(self.silent.accepted, 2)
        for n in range(5):
            text = f"while the registry is silent {n}"
            self.assertEqual(a.ok("send_dm", {"peerPubkeyHex": b.pubkey, "content": text}),
                             "message sent")
            b.wait_event("message-received", {"content": text, "from_pubkey": a.pubkey})
        # Both calls were still out after the messages came.
        for request_id in waiting:
            with self.assertRaises(HarnessError):
                b.reply(request_id, timeout=0.1)
        for request_id, prefix in zip(waiting, ("request failed: ", "registry request failed: ")):
            answer = b.reply(request_id, timeout=60)
            self.assertIn("err", answer)
            self.assertTrue(answer["err"].startswith(prefix), answer)
        self.assertLess(time.monotonic() - began, 45 * TIME_SCALE)


if __name__ == "__main__":
    unittest.main()
