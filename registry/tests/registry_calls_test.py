"""Integration tests of tavoku-registry's signed calls, the friend graph and
its notifications, malformed input, and idle clients. The real server runs
on 127.0.0.1; the client is this script, over HTTP and WebSocket.

Run one class: registry_calls_test.py ClassName (ctest does, per class).
"""

import asyncio
import os
import socket
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import websockets  # noqa: E402
from registry_harness import (  # noqa: E402
    RegistryTestCase,
    User,
    next_message,
    no_message,
    now,
    open_socket,
    sign_up,
    signed_body,
    verify,
)


class SignedCalls(RegistryTestCase):
    """Every signed call with a good, a wrong, an expired and a repeated signature."""

    def test_each_signed_call(self):
        r = self.registry
        alice = sign_up(r, "alice", "alice@example.com")
        bob = sign_up(r, "bob", "bob@example.com")
        mallory = User("mallory", "m@example.com")
        addresses = '["/ip4/127.0.0.1/tcp/4001"]'

        # (who signs, path, body fields, prefix, signed values); run in this
        # order so that each good call is valid when it comes.
        calls = [
            (alice, "/peer-id", {"username": "alice", "peer_id": "12D3KooWAlice", "addresses": addresses},
             "peer_id", ["alice", "12D3KooWAlice", addresses]),
            (alice, "/peer-id", {"username": "alice", "peer_id": "12D3KooWAlice", "addresses": None},
             "peer_id", ["alice", "12D3KooWAlice", ""]),
            (alice, "/friends/list", {"username": "alice"}, "get_friends", ["alice"]),
            (alice, "/friends/requests", {"username": "alice"}, "get_friend_requests", ["alice"]),
            (alice, "/activity/update", {"username": "alice", "activity_data": '{"Game":{"total_seconds":30}}'},
             "update_activity", ["alice"]),
            (alice, "/friends/request", {"from_username": "alice", "to_username": "bob"},
             "friend_request", ["alice", "bob"]),
            (bob, "/friends/accept", {"username": "bob", "from_username": "alice"}, "accept", ["bob", "alice"]),
            (alice, "/friends/remove", {"username": "alice", "friend_username": "bob"},
             "remove_friend", ["alice", "bob"]),
            (alice, "/friends/request", {"from_username": "alice", "to_username": "bob"},
             "friend_request", ["alice", "bob"]),
            (bob, "/friends/reject", {"username": "bob", "from_username": "alice"}, "reject", ["bob", "alice"]),
        ]
        for index, (signer, path, fields, prefix, values) in enumerate(calls):
            # Signatures are deterministic: a call repeated with the same
            # text in the same second is a replay, so each call has its own.
            t = now() - index
            with self.subTest(path=path, prefix=prefix):
                def body(timestamp=t, key=None, vals=values):
                    return signed_body(r, signer, prefix, fields, vals, timestamp=timestamp, key=key)

                wrong_key = body(key=mallory.key)
                wrong_text = body(vals=values[:-1] + [values[-1] + "x"])
                late = body(timestamp=now() - 301)
                early = body(timestamp=now() + 302)
                for bad, status, error in [
                    (wrong_key, 401, "invalid signature"),
                    (wrong_text, 401, "invalid signature"),
                    (dict(body(), sig="zz" * 64), 401, "invalid signature"),
                    (dict(body(), sig=body()["sig"][:-2]), 401, "invalid signature"),
                    (late, 401, "signature expired"),
                    (early, 401, "signature expired"),
                ]:
                    self.assertEqual(self.error_of(r.post(path, bad)), (status, error))
                good = body()
                status, reply = r.post(path, good)
                self.assertEqual(status, 200, reply)
                # Signatures are deterministic, so the page sends the very
                # same body when it makes a call twice in one second. A read
                # is answered again; a change is answered as the first time
                # and takes no effect (ServiceTest.RepeatedChangesTakeEffectOnce
                # shows the state staying put).
                self.assertEqual(r.post(path, good), (200, reply))
                # A signature made a second later is a new call.
                if path in ("/friends/list", "/friends/requests", "/peer-id", "/activity/update"):
                    self.assertEqual(r.post(path, body(timestamp=t + 1))[0], 200)

        # An unknown signer is named as such.
        body = signed_body(r, mallory, "get_friends", {"username": "mallory"}, ["mallory"])
        self.assertEqual(self.error_of(r.post("/friends/list", body)), (404, "user not found"))

    def test_the_same_read_twice_in_one_second_is_answered_twice(self):
        # What the page does on entering the application: the friend
        # requests are loaded twice at once, with the same timestamp.
        r = self.registry
        alice = sign_up(r, "alice", "alice@example.com")
        bob = sign_up(r, "bob", "bob@example.com")
        request = signed_body(r, bob, "friend_request", {"from_username": "bob", "to_username": "alice"},
                              ["bob", "alice"])
        self.assertEqual(r.post("/friends/request", request)[0], 200)
        t = now()
        replies = {}
        for path, prefix in (("/friends/requests", "get_friend_requests"), ("/friends/list", "get_friends")):
            body = signed_body(r, alice, prefix, {"username": "alice"}, ["alice"], timestamp=t)
            first = r.post(path, body)
            second = r.post(path, body)
            self.assertEqual(first[0], 200, first)
            self.assertEqual(second, first)
            replies[path] = first[1]
        self.assertEqual([e["from_username"] for e in replies["/friends/requests"]["incoming"]], ["bob"])
        self.assertEqual(replies["/friends/list"], {"friends": []})

    def test_socket_opens_only_with_a_valid_signed_query(self):
        r = self.registry
        alice = sign_up(r, "alice", "alice@example.com")
        mallory = User("mallory", "m@example.com")

        async def status_of(url):
            try:
                ws = await websockets.connect(url, open_timeout=10)
            except websockets.exceptions.InvalidStatusCode as refused:
                return refused.status_code
            await ws.close()
            return 101

        async def run():
            t = now()
            _, good, _ = alice.signed("ws_connect", "alice", timestamp=t)
            _, wrong, _ = alice.signed("ws_connect", "alice", timestamp=t, key=mallory.key)
            _, late, _ = alice.signed("ws_connect", "alice", timestamp=t - 301)
            r.secrets.update({good, wrong, late})
            self.assertEqual(await status_of(r.ws_url("alice", wrong, t)), 401)
            self.assertEqual(await status_of(r.ws_url("alice", late, t - 301)), 401)
            self.assertEqual(await status_of(r.ws_url("nobody", good, t)), 404)
            # Opening reads nothing and changes nothing: a page that reopens
            # within the second sends the same query, and is let in again.
            self.assertEqual(await status_of(r.ws_url("alice", good, t)), 101)
            self.assertEqual(await status_of(r.ws_url("alice", good, t)), 101)
            self.assertEqual(
                await status_of(f"ws://127.0.0.1:{r.port}/ws?username=alice&sig={good}"), 400
            )

        asyncio.run(run())


class FriendFlow(RegistryTestCase):
    def test_requests_answers_and_the_four_notifications(self):
        asyncio.run(self.flow())

    async def flow(self):
        r = self.registry
        alice = sign_up(r, "alice", "alice@example.com")
        bob = sign_up(r, "bob", "bob@example.com")
        carol = sign_up(r, "carol", "carol@example.com")

        def call(user, path, prefix, fields, values):
            return r.post(path, signed_body(r, user, prefix, fields, values))

        def request(frm, to):
            return call(frm, "/friends/request", "friend_request",
                        {"from_username": frm.username, "to_username": to}, [frm.username, to])

        def answer(user, verb, frm):
            return call(user, f"/friends/{verb}", verb, {"username": user.username, "from_username": frm},
                        [user.username, frm])

        def friends(user):
            status, body = call(user, "/friends/list", "get_friends", {"username": user.username}, [user.username])
            self.assertEqual(status, 200, body)
            return body["friends"]

        def requests(user):
            status, body = call(user, "/friends/requests", "get_friend_requests", {"username": user.username},
                                [user.username])
            self.assertEqual(status, 200, body)
            return body

        def publish(user, peer_id, addresses):
            return call(user, "/peer-id", "peer_id",
                        {"username": user.username, "peer_id": peer_id, "addresses": addresses},
                        [user.username, peer_id, addresses or ""])

        alice_ws = await open_socket(r, alice)
        bob_ws1 = await open_socket(r, bob)
        bob_ws2 = await open_socket(r, bob, timestamp=now() - 1)  # every socket of a user hears
        carol_ws = await open_socket(r, carol)

        # bob publishes before anyone is his friend: nobody hears of it.
        bob_addresses = '["/ip4/127.0.0.1/tcp/4001","/ip4/127.0.0.1/udp/4001/quic-v1"]'
        self.assertEqual(publish(bob, "12D3KooWBob", bob_addresses)[0], 200)

        # friend_request
        self.assertEqual(request(alice, "bob")[0], 200)
        for ws in (bob_ws1, bob_ws2):
            self.assertEqual(await next_message(ws), {"type": "friend_request", "from_username": "alice"})
        self.assertEqual([e["from_username"] for e in requests(bob)["incoming"]], ["alice"])
        self.assertEqual(requests(bob)["outgoing"], [])
        self.assertEqual([e["to_username"] for e in requests(alice)["outgoing"]], ["bob"])

        refusals = [
            (request(alice, "bob"), 409, "request already pending"),
            (request(bob, "alice"), 409, "request already pending"),
            (request(alice, "ALICE"), 400, "cannot add yourself"),
            (request(alice, "nobody"), 404, "user not found"),
            (answer(carol, "accept", "alice"), 404, "no friend request"),
            (answer(carol, "reject", "alice"), 404, "no friend request"),
            (answer(bob, "accept", "nobody"), 404, "user not found"),
        ]
        for reply, status, error in refusals:
            got_status, got_error = self.error_of(reply)
            self.assertEqual(got_status, status, got_error)
            self.assertIn(error, got_error)

        # friend_accepted, to the requester, with what it needs to connect.
        self.assertEqual(answer(bob, "accept", "alice")[0], 200)
        self.assertEqual(
            await next_message(alice_ws),
            {
                "type": "friend_accepted",
                "username": "bob",
                "pubkey": bob.pubkey,
                "peer_id": "12D3KooWBob",
                "addresses": bob_addresses,
                "registered_at": bob.registered_at,
            },
        )
        listed = friends(alice)
        self.assertEqual(len(listed), 1)
        self.assertLessEqual(abs(listed[0].pop("added_at") - now()), 5)
        self.assertEqual(
            listed[0],
            {"username": "bob", "pubkey": bob.pubkey, "peer_id": "12D3KooWBob", "addresses": bob_addresses},
        )
        self.assertEqual([(f["username"], f["peer_id"], f["addresses"]) for f in friends(bob)],
                         [("alice", None, None)])
        self.assertEqual(requests(bob), {"incoming": [], "outgoing": []})
        self.assertIn("already friends", self.error_of(request(bob, "alice"))[1])

        # address_update, to online friends only.
        alice_addresses = '["/ip4/10.0.0.2/tcp/4001/p2p/12D3KooWRelay/p2p-circuit"]'
        self.assertEqual(publish(alice, "12D3KooWAlice", alice_addresses)[0], 200)
        for ws in (bob_ws1, bob_ws2):
            self.assertEqual(
                await next_message(ws),
                {"type": "address_update", "username": "alice", "peer_id": "12D3KooWAlice",
                 "addresses": alice_addresses, "pubkey": alice.pubkey},
            )
        self.assertEqual(publish(alice, "12D3KooWAlice", None)[0], 200)
        self.assertIsNone((await next_message(bob_ws1))["addresses"])
        self.assertIsNone((await next_message(bob_ws2))["addresses"])

        # friend_removed, to the friend removed.
        self.assertEqual(call(bob, "/friends/remove", "remove_friend",
                              {"username": "bob", "friend_username": "alice"}, ["bob", "alice"])[0], 200)
        self.assertEqual(await next_message(alice_ws), {"type": "friend_removed", "by_username": "bob"})
        self.assertEqual(friends(alice), [])
        self.assertEqual(friends(bob), [])
        again = call(bob, "/friends/remove", "remove_friend", {"username": "bob", "friend_username": "alice"},
                     ["bob", "alice"])
        self.assertEqual(again[0], 404)

        # A rejected request leaves no trace and tells the requester nothing.
        self.assertEqual(request(carol, "alice")[0], 200)
        self.assertEqual(await next_message(alice_ws), {"type": "friend_request", "from_username": "carol"})
        self.assertEqual(answer(alice, "reject", "carol")[0], 200)
        self.assertEqual(requests(carol), {"incoming": [], "outgoing": []})

        # carol was never told anything about the others, and nobody got extras.
        for ws in (carol_ws, alice_ws, bob_ws1, bob_ws2):
            self.assertTrue(await no_message(ws))

        # A closed socket is forgotten: notifications for bob still reach his other one.
        await bob_ws1.close()
        self.assertEqual(request(alice, "bob")[0], 200)
        self.assertEqual((await next_message(bob_ws2))["from_username"], "alice")
        for ws in (alice_ws, bob_ws2, carol_ws):
            await ws.close()


class BadInput(RegistryTestCase):
    def test_malformed_bodies_get_clear_answers(self):
        r = self.registry
        alice = sign_up(r, "alice", "alice@example.com")
        cases = [
            ("POST", "/register", b"{not json", 400, "invalid JSON"),
            ("POST", "/register", b"", 400, "invalid JSON"),
            ("POST", "/register", b"[1, 2]", 400, "must be a JSON object"),
            ("POST", "/register", b'{"email": "a@example.com"}', 400, "missing field: username"),
            ("POST", "/register", b'{"email": 5, "username": "abc"}', 400, "invalid field: email"),
            ("POST", "/verify", b'{"email": "a@example.com", "code": "1", "pubkey": "zz", "sig": ""}', 400,
             "invalid public key"),
            ("POST", "/friends/list", b'{"username": "alice", "sig": "00", "timestamp": "1"}', 400,
             "invalid field: timestamp"),
            ("POST", "/friends/list", b'{"username": "alice", "sig": "00", "timestamp": 1.5}', 400,
             "invalid field: timestamp"),
            ("POST", "/friends/list", b'{"username": "alice", "timestamp": 1}', 400, "missing field: sig"),
            ("POST", "/register", b'{"email": "a@example.com", "username": "' + b"a" * 70000 + b'"}', 413,
             "too large"),
            ("GET", "/register", None, 405, "method not allowed"),
            ("POST", "/lookup/alice", b"{}", 405, "method not allowed"),
            ("GET", "/nowhere", None, 404, "not found"),
            ("GET", "/lookup/a%2Fb", None, 404, "user not found"),
            ("GET", "/lookup/%zz", None, 400, "invalid request target"),
            ("GET", "/ws", None, 426, "websocket upgrade required"),
        ]
        for method, path, raw, status, error in cases:
            with self.subTest(method=method, path=path, body=raw[:60] if raw else raw):
                got_status, body, headers = r.request(method, path, raw=raw)
                self.assertEqual(got_status, status, body)
                self.assertIn(error, body["error"])
                self.assertEqual(headers.get("access-control-allow-origin"), "*")

        def activity(data):
            return signed_body(r, alice, "update_activity", {"username": "alice", "activity_data": data}, ["alice"])

        for data, status, error in [
            ('{"x": "' + "y" * 40000 + '"}', 413, "activity_data too large"),
            ("[1]", 400, "invalid activity_data"),
            ("not json", 400, "invalid activity_data"),
        ]:
            self.assertEqual(self.error_of(r.post("/activity/update", activity(data)))[0], status)
            self.assertIn(error, self.error_of(r.post("/activity/update", activity(data)))[1])
        publish = signed_body(r, alice, "peer_id", {"username": "alice", "peer_id": "12D3Koo", "addresses": "nope"},
                              ["alice", "12D3Koo", "nope"])
        self.assertIn("invalid addresses", self.error_of(r.post("/peer-id", publish))[1])
        publish = signed_body(r, alice, "peer_id", {"username": "alice", "peer_id": "12D3/../x", "addresses": None},
                              ["alice", "12D3/../x", ""])
        self.assertIn("invalid peer_id", self.error_of(r.post("/peer-id", publish))[1])

        # Percent-encoded names are decoded; activity reads back as an object.
        self.assertEqual(r.get("/lookup/%61lice")[0], 200)
        self.assertEqual(r.get("/activity/alice"), (200, {"username": "alice", "activity_data": {}}))
        self.assertEqual(r.post("/activity/update", activity('{"Game": {"total_seconds": 5}}'))[0], 200)
        self.assertEqual(r.get("/activity/ALICE")[1]["activity_data"], {"Game": {"total_seconds": 5}})
        self.assertEqual(r.get("/activity/nobody")[0], 404)

    def test_cors_preflight_and_broken_http(self):
        r = self.registry
        status, body, headers = r.request(
            "OPTIONS", "/friends/list",
            headers={"Origin": "tavoku://localhost", "Access-Control-Request-Method": "POST",
                     "Access-Control-Request-Headers": "content-type"},
        )
        self.assertEqual(status, 204)
        self.assertEqual(headers["access-control-allow-origin"], "*")
        self.assertIn("POST", headers["access-control-allow-methods"])
        self.assertIn("content-type", headers["access-control-allow-headers"].lower())

        with socket.create_connection(("127.0.0.1", r.port), timeout=10) as s:
            s.sendall(b"THIS IS NOT HTTP\r\n\r\n")
            reply = s.recv(4096).decode(errors="replace")
        self.assertTrue(reply.startswith("HTTP/1.1 400"), reply)

        # A client that sends half a request and then nothing is not waited on forever,
        # and meanwhile others are served.
        idle = socket.create_connection(("127.0.0.1", r.port), timeout=10)
        idle.sendall(b"POST /register HTTP/1.1\r\nContent-Length: 10\r\n\r\n{")
        self.assertEqual(r.get("/lookup/nobody")[0], 404)
        idle.close()

        # Keep-alive: several requests on one connection.
        import http.client

        conn = http.client.HTTPConnection("127.0.0.1", r.port, timeout=10)
        for _ in range(3):
            conn.request("GET", "/lookup/nobody")
            res = conn.getresponse()
            res.read()
            self.assertEqual(res.status, 404)
        conn.close()


def is_a_limit(error):
    """The page shows its "Too many requests" sentence for these words."""
    return "rate limit" in error or "too many requests" in error


class CallLimits(RegistryTestCase):
    server_args = ("--signed-calls-per-minute", "6", "--friend-requests-per-hour", "2")

    def test_one_account_makes_a_bounded_number_of_calls_and_requests(self):
        r = self.registry
        alice, bob, carol, dave = (sign_up(r, n, f"{n}@example.com") for n in ("alice", "bob", "carol", "dave"))

        def request(to):
            return r.post("/friends/request", signed_body(r, alice, "friend_request",
                                                          {"from_username": "alice", "to_username": to},
                                                          ["alice", to]))

        self.assertEqual(request("bob")[0], 200)
        self.assertEqual(request("carol")[0], 200)
        status, error = self.error_of(request("dave"))
        self.assertEqual(status, 429)
        self.assertTrue(is_a_limit(error), error)

        # Three signed calls made (the refused request counts too): three
        # more, then none until the first leaves the minute.
        def read(user):
            return r.post("/friends/list", signed_body(r, user, "get_friends", {"username": user.username},
                                                       [user.username]))

        self.assertEqual([read(alice)[0] for _ in range(5)], [200, 200, 200, 429, 429])
        status, error = self.error_of(read(alice))
        self.assertEqual(status, 429)
        self.assertTrue(is_a_limit(error), error)
        # Others go on.
        self.assertEqual(read(bob)[0], 200)


async def socket_status(registry, user, timestamp=None):
    """101 and the open socket, or the refusal's status and None."""
    try:
        return 101, await open_socket(registry, user, timestamp)
    except websockets.exceptions.InvalidStatusCode as refused:
        return refused.status_code, None


async def open_after_a_close(registry, user):
    """A socket for `user`, tried a few times: a place is given back once the
    server has seen the close, a moment after the client has."""
    for _ in range(50):
        status, ws = await socket_status(registry, user)
        if ws is not None:
            return ws
        await asyncio.sleep(0.1)
    raise AssertionError(f"no socket after a close (last status {status})")


class SocketLimits(RegistryTestCase):
    server_args = ("--sockets-per-account", "2", "--sockets-per-address", "3")

    def test_sockets_per_account_and_per_address(self):
        r = self.registry
        alice = sign_up(r, "alice", "alice@example.com")
        bob = sign_up(r, "bob", "bob@example.com")

        async def run():
            t = now()
            # The same signed query opens twice (a page reopening within the
            # second), but not past the account's two.
            a1 = (await socket_status(r, alice, t))[1]
            a2 = (await socket_status(r, alice, t))[1]
            self.assertIsNotNone(a1)
            self.assertIsNotNone(a2)
            self.assertEqual((await socket_status(r, alice))[0], 429)
            # Every test client is 127.0.0.1: bob gets the address's third.
            b1 = (await socket_status(r, bob))[1]
            self.assertIsNotNone(b1)
            self.assertEqual((await socket_status(r, bob))[0], 429)
            # A closed socket gives its place back, and notifications reach
            # the sockets that are left.
            await a1.close()
            b2 = await open_after_a_close(r, bob)
            self.assertEqual((await socket_status(r, bob))[0], 429)
            body = signed_body(r, alice, "friend_request", {"from_username": "alice", "to_username": "bob"},
                               ["alice", "bob"])
            self.assertEqual(r.post("/friends/request", body)[0], 200)
            for ws in (b1, b2):
                self.assertEqual((await next_message(ws))["from_username"], "alice")
            for ws in (a2, b1, b2):
                await ws.close()

        asyncio.run(run())

    def test_a_refused_socket_is_told_why(self):
        r = self.registry
        alice = sign_up(r, "alice", "alice@example.com")

        async def run():
            held = [(await socket_status(r, alice))[1] for _ in range(2)]
            _, sig, t = alice.signed("ws_connect", "alice")
            r.secrets.add(sig)
            status, body, _ = r.request("GET", f"/ws?username=alice&sig={sig}&timestamp={t}",
                                        headers={"Upgrade": "websocket", "Connection": "Upgrade",
                                                 "Sec-WebSocket-Key": "dGhlIHNhbXBsZSBub25jZQ==",
                                                 "Sec-WebSocket-Version": "13"})
            self.assertEqual(status, 429)
            self.assertTrue(is_a_limit(body["error"]), body)
            for ws in held:
                await ws.close()

        asyncio.run(run())


class SocketCap(RegistryTestCase):
    server_args = ("--max-sockets", "2")

    def test_the_server_holds_a_bounded_number_of_sockets(self):
        r = self.registry
        users = [sign_up(r, n, f"{n}@example.com") for n in ("alice", "bob", "carol")]

        async def run():
            held = [(await socket_status(r, u))[1] for u in users[:2]]
            self.assertNotIn(None, held)
            self.assertEqual((await socket_status(r, users[2]))[0], 503)
            await held.pop().close()
            held.append(await open_after_a_close(r, users[2]))
            for ws in held:
                await ws.close()

        asyncio.run(run())


class IdleClients(RegistryTestCase):
    server_args = ("--idle-timeout", "1")

    def closed_within(self, sock, seconds):
        """True when the server closes `sock` within `seconds` (data before the close is read)."""
        sock.settimeout(seconds)
        try:
            while sock.recv(4096):
                pass
            return True
        except socket.timeout:
            return False

    def test_silent_and_slow_clients_are_dropped(self):
        r = self.registry
        silent = socket.create_connection(("127.0.0.1", r.port))
        self.assertTrue(self.closed_within(silent, 10))
        # One byte now and then does not buy more time: the whole request is due.
        slow = socket.create_connection(("127.0.0.1", r.port))
        slow.settimeout(10)
        closed = False
        for _ in range(30):
            try:
                slow.sendall(b"G")
            except OSError:
                closed = True
                break
            if self.closed_within(slow, 0.25):
                closed = True
                break
        self.assertTrue(closed)
        silent.close()
        slow.close()

    def test_sockets_that_answer_pings_stay_and_dead_ones_go(self):
        r = self.registry
        alice = sign_up(r, "alice", "alice@example.com")
        bob = sign_up(r, "bob", "bob@example.com")

        async def run():
            ws = await open_socket(r, bob)  # the client library answers pings
            await asyncio.sleep(4)
            body = signed_body(r, alice, "friend_request", {"from_username": "alice", "to_username": "bob"},
                               ["alice", "bob"])
            self.assertEqual(r.post("/friends/request", body)[0], 200)
            self.assertEqual((await next_message(ws))["type"], "friend_request")
            await ws.close()

        asyncio.run(run())

        # A socket whose client never answers is closed after a ping goes unanswered.
        _, sig, t = bob.signed("ws_connect", "bob")
        r.secrets.add(sig)
        dead = socket.create_connection(("127.0.0.1", r.port))
        dead.sendall(
            (f"GET /ws?username=bob&sig={sig}&timestamp={t} HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\n"
             "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
             "Sec-WebSocket-Version: 13\r\n\r\n").encode()
        )
        dead.settimeout(10)
        self.assertIn(b"101", dead.recv(4096))
        self.assertTrue(self.closed_within(dead, 15))
        dead.close()

if __name__ == "__main__":
    unittest.main()
