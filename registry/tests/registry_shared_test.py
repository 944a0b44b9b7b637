"""Integration tests of two tavoku-registry processes serving one PostgreSQL
database as one service: accounts and codes made on one are used on the
other, limits and the record of signed changes count both, and a
notification caused on one reaches sockets held by the other. Both
processes run on 127.0.0.1; the database is a schema of its own on the
server named by TAVOKU_TEST_POSTGRES_URL (scripts/with-postgres).

Run one class: registry_shared_test.py ClassName (ctest does, per class).
"""

import asyncio
import json
import os
import sys
import tempfile
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from registry_harness import (  # noqa: E402
    NO_POSTGRES,
    POSTGRES_URL,
    PostgresSchema,
    Registry,
    next_message,
    no_message,
    open_socket,
    sign_up,
    signed_body,
)


@unittest.skipUnless(POSTGRES_URL, NO_POSTGRES)
class TwoProcessesTestCase(unittest.TestCase):
    """Starts processes A and B on a fresh schema, with one secret file."""

    server_args = ()

    def setUp(self):
        self.schema = PostgresSchema("shared")
        self.addCleanup(self.schema.drop)
        self.folder = tempfile.TemporaryDirectory(prefix="tavoku-registry-shared-")
        self.addCleanup(self.folder.cleanup)
        args = ["--secret-file", os.path.join(self.folder.name, "secret"), "--db-connections", "6"]
        args += list(self.server_args)
        self.a = Registry(folder=self.folder.name, db=self.schema.url, args=args)
        self.b = Registry(folder=self.folder.name, db=self.schema.url, args=args)
        # Started one after the other: the first makes the secret file.
        for registry in (self.a, self.b):
            self.addCleanup(registry.close)
            registry.start()

    def tearDown(self):
        secrets = self.a.secrets | self.b.secrets
        for registry in (self.a, self.b):
            code = registry.stop()
            self.assertEqual(code, 0, "a server did not exit cleanly:\n" + registry.logs()[-4000:])
            logs = registry.logs()
            for secret in secrets:
                self.assertNotIn(secret, logs)

    def error_of(self, reply):
        status, body = reply
        self.assertIsInstance(body, dict, f"status {status}, body {body!r}")
        return status, body.get("error", "")

    def incoming(self, registry, user):
        body = signed_body(registry, user, "get_friend_requests", {"username": user.username},
                           [user.username])
        status, reply = registry.post("/friends/requests", body)
        self.assertEqual(status, 200, reply)
        return [entry["from_username"] for entry in reply["incoming"]]


class TwoProcessAccounts(TwoProcessesTestCase):
    def test_sign_up_on_one_and_sign_in_on_the_other(self):
        alice = sign_up(self.a, "Alice", "alice@example.com")
        self.assertEqual(self.b.get("/lookup/alice"), (200, {"username": "Alice", "pubkey": alice.pubkey}))
        # The code is issued (and mailed) by B and used on A; the storage
        # key sealed by A opens on B's side as well.
        self.assertEqual(self.b.post("/auth/send-code", {"identifier": "alice"})[0], 200)
        code = self.b.mail_to("alice@example.com")
        status, body = self.a.post("/auth/verify-code", {"identifier": "alice", "code": code})
        self.assertEqual(status, 200, body)
        self.assertEqual((body["username"], body["storage_key"]), ("Alice", alice.storage_key))
        # Used once, on either.
        self.assertEqual(self.error_of(self.b.post("/auth/verify-code", {"identifier": "alice", "code": code})),
                         (400, "invalid code"))
        # A name taken on one is taken on the other.
        self.assertEqual(self.error_of(self.b.post("/register", {"email": "x@example.com", "username": "ALICE"})),
                         (409, "username taken"))

    def test_wrong_tries_of_a_code_are_counted_across_both(self):
        sign_up(self.a, "alice", "alice@example.com")
        self.assertEqual(self.a.post("/auth/send-code", {"identifier": "alice"})[0], 200)
        code = self.a.mail_to("alice@example.com")
        wrong = "000000" if code != "000000" else "111111"
        for registry in (self.a, self.b, self.a, self.b, self.a):
            self.assertEqual(
                self.error_of(registry.post("/auth/verify-code", {"identifier": "alice", "code": wrong})),
                (400, "invalid code"))
        # Five wrong tries in all: the right code is refused on either.
        self.assertEqual(self.error_of(self.b.post("/auth/verify-code", {"identifier": "alice", "code": code})),
                         (429, "too many attempts: ask for a new code"))


class TwoProcessLimits(TwoProcessesTestCase):
    server_args = ("--codes-per-client-hour", "8", "--signed-calls-per-minute", "6",
                   "--friend-requests-per-hour", "2")

    def test_every_limit_counts_the_calls_of_both(self):
        a, b = self.a, self.b
        users = [sign_up(r, name, f"{name}@example.com")
                 for r, name in ((a, "bob"), (b, "carol"), (a, "dave"), (b, "erin"))]
        bob, carol, dave, erin = users

        def register(registry, n):
            return registry.post("/register", {"email": f"new{n}@example.com", "username": f"new{n}"})

        def list_friends(registry, user):
            return registry.post("/friends/list", signed_body(
                registry, user, "get_friends", {"username": user.username}, [user.username]))

        def request(registry, user, to):
            return registry.post("/friends/request", signed_body(
                registry, user, "friend_request", {"from_username": user.username, "to_username": to},
                [user.username, to]))

        cases = [
            # (what, calls allowed in all, one call on the given process)
            ("sign-up attempts of one client", 8 - len(users), lambda r, n: register(r, n)),
            ("signed calls of one account", 6, lambda r, n: list_friends(r, bob)),
            ("friend requests of one account", 2,
             lambda r, n: request(r, carol, [dave, erin, bob][n].username)),
        ]
        for what, allowed, call in cases:
            with self.subTest(what):
                for n in range(allowed):
                    status, body = call((a, b)[n % 2], n)
                    self.assertEqual(status, 200, (n, body))
                status, error = self.error_of(call((a, b)[allowed % 2], allowed))
                self.assertEqual(status, 429)
                self.assertIn("rate limit", error)


class TwoProcessCalls(TwoProcessesTestCase):
    def test_a_friend_request_through_one_reaches_a_socket_on_the_other(self):
        a, b = self.a, self.b
        alice = sign_up(a, "alice", "alice@example.com")
        bob = sign_up(b, "bob", "bob@example.com")
        # Bob's addresses make his acceptance longer than one NOTIFY payload.
        addresses = json.dumps([f"/ip4/10.0.{i // 250}.{i % 250}/tcp/4001" for i in range(280)])
        self.assertGreater(len(addresses), 7000)
        body = signed_body(b, bob, "peer_id", {"username": "bob", "peer_id": "12D3KooWBob", "addresses": addresses},
                           ["bob", "12D3KooWBob", addresses])
        self.assertEqual(b.post("/peer-id", body)[0], 200)

        async def run():
            bob_ws = await open_socket(b, bob)
            alice_ws = await open_socket(a, alice)
            try:
                request = signed_body(a, alice, "friend_request", {"from_username": "alice", "to_username": "bob"},
                                      ["alice", "bob"])
                self.assertEqual(a.post("/friends/request", request)[0], 200)
                self.assertEqual(await next_message(bob_ws), {"type": "friend_request", "from_username": "alice"})
                self.assertTrue(await no_message(bob_ws))  # once, not once per process

                accept = signed_body(b, bob, "accept", {"username": "bob", "from_username": "alice"},
                                     ["bob", "alice"])
                self.assertEqual(b.post("/friends/accept", accept)[0], 200)
                accepted = await next_message(alice_ws)
                self.assertEqual((accepted["type"], accepted["username"], accepted["peer_id"]),
                                 ("friend_accepted", "bob", "12D3KooWBob"))
                self.assertEqual(accepted["addresses"], addresses)

                # A new address list published on B reaches alice on A.
                update = signed_body(b, bob, "peer_id", {"username": "bob", "peer_id": "12D3KooWBob",
                                                         "addresses": "[]"}, ["bob", "12D3KooWBob", "[]"])
                self.assertEqual(b.post("/peer-id", update)[0], 200)
                moved = await next_message(alice_ws)
                self.assertEqual((moved["type"], moved["addresses"]), ("address_update", "[]"))
                self.assertTrue(await no_message(alice_ws))
            finally:
                await bob_ws.close()
                await alice_ws.close()

        asyncio.run(run())

    def test_the_same_signed_change_sent_to_both_takes_effect_once(self):
        a, b = self.a, self.b
        alice = sign_up(a, "alice", "alice@example.com")
        bob = sign_up(b, "bob", "bob@example.com")

        async def run():
            bob_ws = await open_socket(b, bob)
            try:
                # The same body at the same moment on both processes.
                request = signed_body(a, alice, "friend_request", {"from_username": "alice", "to_username": "bob"},
                                      ["alice", "bob"])
                replies = [None, None]

                def send(i, registry):
                    replies[i] = registry.post("/friends/request", request)

                threads = [threading.Thread(target=send, args=(i, r)) for i, r in enumerate((a, b))]
                for thread in threads:
                    thread.start()
                for thread in threads:
                    thread.join(timeout=30)
                self.assertEqual(replies[0], replies[1])
                self.assertEqual(replies[0][0], 200, replies[0])
                self.assertEqual(await next_message(bob_ws), {"type": "friend_request", "from_username": "alice"})
                self.assertTrue(await no_message(bob_ws))
                self.assertEqual(self.incoming(b, bob), ["alice"])

                # Rejected on A, then the first request replayed on B: it is
                # answered as before and does not come back.
                reject = signed_body(a, bob, "reject", {"username": "bob", "from_username": "alice"},
                                     ["bob", "alice"])
                self.assertEqual(a.post("/friends/reject", reject)[0], 200)
                self.assertEqual(b.post("/friends/request", request), replies[0])
                self.assertEqual(self.incoming(a, bob), [])
                self.assertTrue(await no_message(bob_ws))
            finally:
                await bob_ws.close()

        asyncio.run(run())


if __name__ == "__main__":
    unittest.main()
