#!/usr/bin/python3
"""Two real `tavoku --headless` programs on loopback, each with its own data
folder, talking to each other through the network the way two users' copies
of the program do, and driven through the stdio bridge the way the page
drives them.

Usage: two_programs_test.py [path/to/tavoku] [unittest options]
Environment: TAVOKU_E2E_TIME_SCALE=3 stretches every bounded wait (sanitizer
builds); TAVOKU_E2E_KEEP=1 keeps the data folders and logs of each run;
TAVOKU_PEER names the tavoku-peer tool (default: next to tavoku), which with
python3-nacl lets one test send a hand-made profile update.
"""
import base64
import json
import os
import re
import signal
import struct
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tavoku_pair import (REFUSING_RELAY, RELAY_PEER_ID, TIME_SCALE, Cluster, blake3_hex,  # noqa: E402
                         connect, is_private_address, random_file_base64)

TAVOKU = sys.argv.pop(1) if len(sys.argv) > 1 and not sys.argv[1].startswith("-") else "build/bin/tavoku"


def _interrupted(*_):
    raise KeyboardInterrupt


# ctest ends a test that runs too long with SIGTERM: stop the run the way
# Ctrl-C does, so that the leftover killer still ends every program.
signal.signal(signal.SIGTERM, _interrupted)

MAX_FILE = 52_428_800
MESSAGE_KEYS = ["content_id", "content", "timestamp_ms", "sender_pubkey", "is_outgoing"]
RECEIVED_KEYS = ["from_pubkey", "from_username", "content", "timestamp_ms", "content_id", "attachment"]
ATTACHMENT_KEYS = ["filename", "mime_type", "size", "data"]
PROFILE_KEYS = ["peer_pubkey", "avatar", "avatar_mime", "banner", "banner_mime", "bio", "status",
                "updated_at_ms"]
DELIVERED_KEYS = ["peer_pubkey", "content_id", "local_id"]
SENT_KEYS = ["client_id", "content_id", "local_id", "peer_pubkey", "queued", "timestamp_ms"]
HEX64 = r"^[0-9a-f]{64}$"
QUEUED = "message queued (peer offline)"


def stored(program, peer, limit=None):
    return program.ok("load_stored_messages", {"peerPubkeyHex": peer.pubkey, "limit": limit})


def by_content(messages, text):
    return [m for m in messages if m["content"] == text]


class TwoProgramsCase(unittest.TestCase):
    def send_text(self, sender, receiver, text):
        """sender -> receiver over a live session; returns receiver's event payload."""
        since = receiver.mark()
        self.assertEqual(sender.ok("send_dm", {"peerPubkeyHex": receiver.pubkey, "content": text}),
                         "message sent")
        return receiver.wait_event("message-received", {"content": text, "from_pubkey": sender.pubkey},
                                   since=since).payload

    def assert_nothing_else_arrives(self, sender, receiver, tag):
        """Sends one more text over the live session and waits for it. The
        sender's node sends in order, so anything it sent earlier has been
        handled by the receiver by then: every other "message-received" still
        queued at the receiver is one that should not have come."""
        marker = f"marker {tag} {time.monotonic_ns()}"
        self.send_text(sender, receiver, marker)
        extra = receiver.take_events("message-received")
        self.assertEqual([e.payload["content"] for e in extra], [],
                         f"{receiver.name} received more than expected")

    def assert_error_text(self, text, expected):
        """A text ending in ": " is a fixed prefix followed by a library's own
        wording (a hex or base64 decoder's); anything else must match exactly."""
        if expected.endswith(": "):
            self.assertTrue(text.startswith(expected) and len(text) > len(expected), text)
        else:
            self.assertEqual(text, expected)

    @staticmethod
    def early_in_second():
        """Waits, if need be, until the clock is early in a second, so that a
        text sent now is stamped with the same second on both sides."""
        while time.time() % 1 > 0.8:
            time.sleep(0.02)


class FreshPairCase(TwoProgramsCase):
    """Each test gets its own cluster; everything it started is killed at the end."""

    def setUp(self):
        self.cluster = Cluster(TAVOKU)
        self.addCleanup(self.cluster.close)


class SharedPairCase(TwoProgramsCase):
    """Two programs A and B with a session, shared by the tests of the class."""

    @classmethod
    def setUpClass(cls):
        cls.cluster = Cluster(TAVOKU)
        cls.addClassCleanup(cls.cluster.close)
        cls.a, cls.b = cls.cluster.launch(cls.cluster.person("A"), cls.cluster.person("B"))
        cls.sessions = connect(cls.a, cls.b)


class NodeCommandsTest(FreshPairCase):
    def test_start_refusals_connect_argument_errors_and_published_addresses(self):
        solo = self.cluster.person("Solo").spawn()
        self.assertIsNone(solo.ok("get_local_peer_id"))
        self.assertEqual(solo.ok("get_listening_addresses"), [])
        self.assertEqual(solo.err("start_p2p_node"), "no identity loaded")

        solo.ok("generate_keypair")
        someone = {"peerPubkeyHex": "ab" * 32, "peerIdStr": RELAY_PEER_ID, "addressesJson": None}
        self.assertEqual(solo.err("connect_to_peer", someone), "node not started")

        peer_id = solo.ok("start_p2p_node")
        self.assertRegex(peer_id, r"^12D3KooW[1-9A-HJ-NP-Za-km-z]{44}$")
        self.assertEqual(solo.ok("get_local_peer_id"), peer_id)
        self.assertEqual(solo.ok("get_identity")["peer_id"], peer_id)
        self.assertEqual(solo.err("start_p2p_node"), "node already running")

        for pubkey, peer, expected in [
            ("a" * 63, None, "invalid pubkey hex: "),
            ("a" * 63, RELAY_PEER_ID, "invalid pubkey hex: "),
            ("a" * 62, RELAY_PEER_ID, "pubkey must be 32 bytes"),
            ("cd" * 32, None, "peer not yet discovered - need peer_id"),
        ]:
            with self.subTest(pubkey=pubkey, peer=peer):
                args = {"peerPubkeyHex": pubkey, "peerIdStr": peer, "addressesJson": None}
                self.assert_error_text(solo.err("connect_to_peer", args), expected)

        # The node listens on every interface; the loopback and private ones
        # it learns are logged but never offered for publishing.
        solo.listen_address()
        logged = [line.split('addr="', 1)[1].split('"', 1)[0]
                  for line in solo.log_text().splitlines()
                  if "listening on address" in line and 'addr="' in line]
        published = solo.ok("get_listening_addresses")
        self.assertEqual([a for a in published if is_private_address(a)], [])
        if all(is_private_address(a) for a in logged):
            self.assertEqual(published, [])
        self.assertEqual(solo.close(), 0, "the program did not exit cleanly at end of input")


class QuicTest(FreshPairCase):
    def setUp(self):
        # The node's connection rows, with their remote address, are debug rows.
        self.cluster = Cluster(TAVOKU, env_extra={"TAVOKU_LOG": "info,tavoku_core::node=debug"})
        self.addCleanup(self.cluster.close)

    def test_session_and_texts_both_ways_over_quic(self):
        a, b = self.cluster.launch(self.cluster.person("A"), self.cluster.person("B"))
        # Only B's QUIC address is given (and the relay refuses): the session
        # can come up over QUIC alone.
        since_a, log_a, log_b = a.mark(), a.log_size(), b.log_size()
        b.address = b.quic_listen_address()
        connect(a, b)
        self.assertEqual(a.wait_event("peer-connected", {"peer_id": b.peer_id}, since=since_a)
                         .payload["connection_type"], "direct")
        a.wait_log(r"connection established.*" + re.escape(b.peer_id) +
                   r".*remote_address=\"" + re.escape(b.address), since=log_a)
        b.wait_log(r"connection established.*" + re.escape(a.peer_id) +
                   r".*remote_address=\"/ip4/127\.0\.0\.1/udp/\d+/quic-v1", since=log_b)
        for sender, receiver in ((a, b), (b, a)):
            for i in range(3):
                text = f"over quic {sender.name} {i}"
                since = sender.mark()
                self.assertEqual(self.send_text(sender, receiver, text)["content"], text)
                sender.wait_event("message-delivered", {"peer_pubkey": receiver.pubkey},
                                  since=since)


class SessionAndTextsTest(SharedPairCase):
    def test_key_exchange_completes_on_both_sides_once(self):
        a, b = self.a, self.b
        connected = a.wait_event("peer-connected", {"peer_id": b.peer_id})
        self.assertEqual(list(connected.payload), ["peer_id", "connection_type"])
        self.assertEqual(connected.payload["connection_type"], "direct")
        b.wait_event("peer-connected", {"peer_id": a.peer_id})
        ours, theirs = self.sessions
        self.assertEqual(ours.payload, {"peer_pubkey": b.pubkey})
        self.assertEqual(theirs.payload, {"peer_pubkey": a.pubkey})

        again = {"peerPubkeyHex": b.pubkey, "peerIdStr": b.peer_id,
                 "addressesJson": json.dumps([b.address])}
        self.assertEqual(a.ok("connect_to_peer", again), "session already established")
        # b learnt a's peer id from a's signed messages, so it needs none.
        self.assertEqual(b.ok("connect_to_peer", {"peerPubkeyHex": a.pubkey, "peerIdStr": None,
                                                  "addressesJson": None}),
                         "session already established")

    def test_texts_both_ways_are_stored_listed_and_acknowledged(self):
        a, b = self.a, self.b
        since_a = a.mark()
        to_b = self.send_text(a, b, "hello from A")
        self.assertEqual(list(to_b), RECEIVED_KEYS)
        self.assertEqual(to_b["from_pubkey"], a.pubkey)
        self.assertIsNone(to_b["from_username"])
        self.assertIsNone(to_b["attachment"])
        self.assertRegex(to_b["content_id"], HEX64)
        self.assertIsInstance(to_b["timestamp_ms"], int)
        delivered = a.wait_event("message-delivered", {"content_id": to_b["content_id"]}, since=since_a)
        self.assertEqual(delivered.payload, {"peer_pubkey": b.pubkey, "content_id": to_b["content_id"],
                                             "local_id": None})
        self.assertEqual(list(delivered.payload), DELIVERED_KEYS)

        a.ok("mark_conversation_read", {"peerPubkeyHex": b.pubkey})
        since_b = b.mark()
        to_a = self.send_text(b, a, "hello from B")
        self.assertEqual(to_a["from_pubkey"], b.pubkey)
        self.assertNotEqual(to_a["content_id"], to_b["content_id"])
        b.wait_event("message-delivered", {"content_id": to_a["content_id"], "peer_pubkey": a.pubkey},
                     since=since_b)

        # Both programs keep both texts, each from its own side.
        for program, peer in [(a, b), (b, a)]:
            with self.subTest(store=program.name):
                records = {m["content_id"]: m for m in stored(program, peer)}
                for event, sender in [(to_b, a), (to_a, b)]:
                    record = records[event["content_id"]]
                    self.assertEqual(list(record), MESSAGE_KEYS)
                    self.assertEqual(record["content"], event["content"])
                    self.assertEqual(record["sender_pubkey"], sender.pubkey)
                    self.assertEqual(record["is_outgoing"], sender is program)
                    if sender is not program:
                        self.assertEqual(record["timestamp_ms"], event["timestamp_ms"])

        history = a.ok("get_messages", {"peerPubkeyHex": b.pubkey})
        mine = [m for m in history if m["content_id"] in (to_b["content_id"], to_a["content_id"])]
        self.assertEqual([(m["content"], m["is_outgoing"]) for m in mine],
                         [("hello from A", True), ("hello from B", False)])
        self.assertEqual(list(mine[0]), MESSAGE_KEYS)

        summaries = [s for s in a.ok("get_conversations") if s["peer_pubkey"] == b.pubkey]
        self.assertEqual(len(summaries), 1)
        summary = summaries[0]
        self.assertEqual(list(summary), ["peer_pubkey", "peer_username", "last_message_preview",
                                         "last_activity_ms", "unread_count"])
        self.assertEqual(summary["last_message_preview"], history[-1]["content"])
        self.assertEqual(summary["last_activity_ms"], history[-1]["timestamp_ms"])
        self.assertEqual(summary["unread_count"], 1)

    def test_same_text_within_one_second_is_stored_once_but_arrives_twice(self):
        a, b = self.a, self.b
        text = f"twice {time.monotonic_ns()}"
        # Start early in a second so that both sends fall into it.
        while time.time() % 1 > 0.3:
            time.sleep(0.05)
        since = b.mark()
        for _ in range(2):
            self.assertEqual(a.ok("send_dm", {"peerPubkeyHex": b.pubkey, "content": text}), "message sent")
        first = b.wait_event("message-received", {"content": text}, since=since).payload
        second = b.wait_event("message-received", {"content": text}, since=since).payload
        self.assertNotEqual(first["content_id"], second["content_id"])
        self.assertEqual(first["timestamp_ms"] // 1000, second["timestamp_ms"] // 1000)

        for program, peer in [(a, b), (b, a)]:
            with self.subTest(program=program.name):
                self.assertEqual(len(by_content(stored(program, peer), text)), 1)
                in_memory = by_content(program.ok("get_messages", {"peerPubkeyHex": peer.pubkey}), text)
                self.assertEqual(len(in_memory), 2)

    def test_send_dm_refuses_empty_and_oversized_text(self):
        a, b = self.a, self.b
        for content, expected in [
            ("", "messaging error: message content cannot be empty"),
            ("a" * 8193, "message too large: 8193 bytes (max 8192)"),
            # The limit counts UTF-8 bytes: 4097 two-byte letters are 8194 bytes.
            ("\u00e9" * 4097, "message too large: 8194 bytes (max 8192)"),
        ]:
            with self.subTest(length=len(content.encode())):
                self.assertEqual(a.err("send_dm", {"peerPubkeyHex": b.pubkey, "content": content}),
                                 expected)
        for content in ["a" * 8192, "\u00e9" * 4096]:
            with self.subTest(accepted=len(content)):
                self.assertEqual(self.send_text(a, b, content)["content"], content)
        self.assert_nothing_else_arrives(a, b, "after refusals")


class OfflineQueueTest(FreshPairCase):
    def test_queued_text_goes_out_once_when_the_session_comes_up(self):
        a_person = self.cluster.person("A", restartable=True)
        b_person = self.cluster.person("B", restartable=True)
        a = self.cluster.launch(a_person)
        # B has an identity but is not running: A has never met it.
        self.cluster.launch(b_person, start_node=False).close()
        target = {"peerPubkeyHex": b_person.pubkey}
        self.assertEqual(a.err("send_dm", dict(target, content="")),
                         "messaging error: message content cannot be empty")
        self.assertEqual(a.err("send_dm", dict(target, content="x" * 8193)),
                         "message too large: 8193 bytes (max 8192)")
        self.assertEqual(a.ok("send_dm", dict(target, content="while you were away")), QUEUED)

        b = self.cluster.launch(b_person)
        since_a = a.mark()
        connect(a, b)
        got = b.wait_event("message-received", {"content": "while you were away"}).payload
        self.assertEqual(got["from_pubkey"], a.pubkey)
        self.assertRegex(got["content_id"], HEX64)
        # The flush is acknowledged like a direct send.
        delivered = a.wait_event("message-delivered", {"peer_pubkey": b.pubkey}, since=since_a)
        self.assertEqual(delivered.payload["content_id"], got["content_id"])
        # The refused texts were never queued, and the queued one came once.
        self.assert_nothing_else_arrives(a, b, "first session")

        # A new session later finds nothing left to send.
        a_person.stop()
        a = self.cluster.launch(a_person)
        connect(a, b)
        self.assert_nothing_else_arrives(a, b, "second session")


class PageIdsTest(FreshPairCase):
    """What the page learns of the texts it sends under its own ids."""

    def send_announced(self, program, peer, client_id, command="send_dm", **extra):
        """Sends with a clientId; returns (answer, the "message-sent" payload),
        which must have come before the answer."""
        since = program.mark()
        args = dict({"peerPubkeyHex": peer.pubkey, "clientId": client_id}, **extra)
        answer = program.ok(command, args)
        [sent] = program.take_events("message-sent", since=since)
        self.assertEqual(list(sent.payload), SENT_KEYS)
        self.assertEqual((sent.payload["client_id"], sent.payload["peer_pubkey"]), (client_id, peer.pubkey))
        return answer, sent.payload

    def test_sent_and_delivered_ids_match_and_queued_texts_keep_their_delivered_id(self):
        b_person = self.cluster.person("B", restartable=True)
        a, b = self.cluster.launch(self.cluster.person("A"), b_person)
        connect(a, b)

        # Sent at once, a text and a file: known by the id the peer gets.
        since_a, since_b = a.mark(), b.mark()
        answer, sent = self.send_announced(a, b, "page-1", content="right away")
        self.assertEqual(answer, "message sent")
        self.assertRegex(sent["content_id"], HEX64)
        # The queue entry it would get back, should the send fail later.
        self.assertRegex(sent["local_id"], r"^[0-9]+-[0-9a-f]{16}$")
        self.assertFalse(sent["queued"])
        got = b.wait_event("message-received", {"content": "right away"}, since=since_b).payload
        self.assertEqual(got["content_id"], sent["content_id"])
        delivered = a.wait_event("message-delivered", {"content_id": sent["content_id"]}, since=since_a)
        self.assertEqual(delivered.payload, {"peer_pubkey": b.pubkey, "content_id": sent["content_id"],
                                             "local_id": None})
        [record] = by_content(stored(a, b), "right away")
        self.assertEqual((record["content_id"], record["timestamp_ms"]),
                         (sent["content_id"], sent["timestamp_ms"]))

        answer, sent = self.send_announced(a, b, "page-2", command="send_dm_with_file", content="a file",
                                           filename="abc.txt", mimeType="text/plain",
                                           fileDataBase64="QUJD")
        self.assertEqual(answer, "file sent")
        self.assertEqual((sent["local_id"], sent["queued"]), (None, False))
        got = b.wait_event("message-received", {"content": "a file"}, since=since_b).payload
        self.assertEqual(got["content_id"], sent["content_id"])
        a.wait_event("message-delivered", {"content_id": sent["content_id"], "local_id": None}, since=since_a)

        # B goes away; A still has its session, so A seals and keeps a copy
        # of each text and queues it.
        b_person.stop()
        a.wait_event("peer-disconnected", {"peer_id": b.peer_id}, since=since_a)
        answer, away = self.send_announced(a, b, "page-3", content="while you were away")
        self.assertEqual(answer, QUEUED)
        self.assertRegex(away["content_id"], HEX64)
        self.assertTrue(away["queued"])
        self.assertIsInstance(away["local_id"], str)
        [copy] = by_content(stored(a, b), "while you were away")
        self.assertEqual((copy["content_id"], copy["timestamp_ms"]), (away["content_id"], away["timestamp_ms"]))

        # A text taken back before it left: deleted by its id and time.
        answer, regretted = self.send_announced(a, b, "page-4", content="never mind")
        self.assertEqual(answer, QUEUED)
        self.assertEqual(a.ok("delete_message", {"peerPubkeyHex": b.pubkey,
                                                 "contentId": regretted["content_id"],
                                                 "timestampMs": regretted["timestamp_ms"]}),
                         "delete queued (peer offline)")
        self.assertEqual(by_content(stored(a, b), "never mind"), [])

        b = self.cluster.launch(b_person)
        since_a = a.mark()
        # A still has its session with the old B, so the new B starts the exchange.
        connect(b, a)
        got = b.wait_event("message-received", {"content": "while you were away"}).payload
        delivered = a.wait_event("message-delivered", {"local_id": away["local_id"]}, since=since_a).payload
        self.assertEqual(delivered, {"peer_pubkey": b.pubkey, "content_id": got["content_id"],
                                     "local_id": away["local_id"]})
        # A keeps the text once, under the id B got and the time it was written.
        [kept] = by_content(stored(a, b), "while you were away")
        self.assertEqual((kept["content_id"], kept["timestamp_ms"], kept["is_outgoing"]),
                         (got["content_id"], away["timestamp_ms"], True))
        self.assert_nothing_else_arrives(a, b, "after the queue")

        # One deletion by that id reaches both copies.
        since_b = b.mark()
        self.assertEqual(a.ok("delete_message", {"peerPubkeyHex": b.pubkey, "contentId": got["content_id"],
                                                 "timestampMs": None}), "delete sent")
        b.wait_event("message-deleted", {"content_id": got["content_id"]}, since=since_b)
        for program, peer in [(a, b), (b, a)]:
            with self.subTest(store=program.name):
                self.assertEqual(by_content(stored(program, peer), "while you were away"), [])

    def test_client_id_refusals(self):
        a = self.cluster.launch(self.cluster.person("A"))
        target = {"peerPubkeyHex": "ab" * 32, "content": "x"}
        for client_id, expected in [
            ("c" * 129, "invalid args `clientId` for command `send_dm`: longer than 128 bytes"),
            (5, "invalid args `clientId` for command `send_dm`: expected a string or null, got a number"),
        ]:
            with self.subTest(client_id=str(client_id)[:8]):
                since = a.mark()
                self.assertEqual(a.err("send_dm", dict(target, clientId=client_id)), expected)
                self.assertEqual(a.take_events("message-sent", since=since), [])
        since = a.mark()
        self.assertEqual(a.ok("send_dm", dict(target, clientId=None)), QUEUED)
        self.assertEqual(a.take_events("message-sent", since=since), [])


class CrashTest(FreshPairCase):
    def test_pending_texts_survive_sigkill(self):
        a_person = self.cluster.person("A", restartable=True)
        a, b = self.cluster.launch(a_person, self.cluster.person("B"))
        texts = [f"pending {i}" for i in range(1, 4)]
        for text in texts:
            self.assertEqual(a.ok("send_dm", {"peerPubkeyHex": b.pubkey, "content": text}), QUEUED)
        a.kill()
        self.assertEqual(a.proc.returncode, -signal.SIGKILL)

        a = self.cluster.launch(a_person)
        connect(a, b)
        arrived = sorted(b.wait_event("message-received", {"from_pubkey": a.pubkey}).payload["content"]
                         for _ in texts)
        self.assertEqual(arrived, texts)
        self.assert_nothing_else_arrives(a, b, "after crash")


class StorageKeyTest(FreshPairCase):
    def test_entries_written_under_another_storage_key_wait_for_that_key(self):
        k1, k2 = "1f" * 32, "2e" * 32
        a_person = self.cluster.person("A", restartable=True)
        a, b = self.cluster.launch(a_person, self.cluster.person("B"), storage_keys={"A": k1})
        self.assertEqual(a.ok("send_dm", {"peerPubkeyHex": b.pubkey, "content": "X under K1"}), QUEUED)
        a_person.stop()

        a = self.cluster.launch(a_person, storage_keys={"A": k2})
        self.assertEqual(a.ok("send_dm", {"peerPubkeyHex": b.pubkey, "content": "Y under K2"}), QUEUED)
        connect(a, b)
        b.wait_event("message-received", {"content": "Y under K2", "from_pubkey": a.pubkey})
        self.assert_nothing_else_arrives(a, b, "under K2")
        a_person.stop()

        a = self.cluster.launch(a_person, storage_keys={"A": k1})
        connect(a, b)
        b.wait_event("message-received", {"content": "X under K1", "from_pubkey": a.pubkey})
        self.assert_nothing_else_arrives(a, b, "under K1 again")


class RequeueTest(FreshPairCase):
    def test_text_whose_request_fails_after_being_sent_is_queued_again(self):
        b_person = self.cluster.person("B", restartable=True)
        a, b = self.cluster.launch(self.cluster.person("A"), b_person)
        connect(a, b)
        # Frozen, B still holds the connection open, so A hands the text to
        # its node; killing B then makes that request fail.
        b.freeze()
        since_a = a.mark()
        self.assertEqual(a.ok("send_dm", {"peerPubkeyHex": b.pubkey, "content": "lost in flight"}),
                         "message sent")
        log_from = a.log_size()
        b.kill()
        # A connection over QUIC, if the two also made one, learns that B is
        # gone only at its idle time-out (30 s): no reset arrives over UDP.
        a.wait_event("peer-disconnected", {"peer_id": b.peer_id}, timeout=60, since=since_a)
        # The text is back in A's queue before B returns.
        a.wait_log("storing undelivered message as pending", timeout=60, since=log_from)

        b = self.cluster.launch(b_person)
        # A still has its session with the old B, so the new B starts the exchange.
        connect(b, a)
        got = b.wait_event("message-received", {"content": "lost in flight"}).payload
        self.assertEqual(got["from_pubkey"], a.pubkey)
        a.wait_event("message-delivered", {"content_id": got["content_id"]}, since=since_a)
        self.assert_nothing_else_arrives(a, b, "after requeue")


class HistoryTest(FreshPairCase):
    def test_history_response_adds_only_the_missing_messages(self):
        # A keeps a copy of its folder with the first three messages; after
        # two more it goes back to that copy, so B has five and A three.
        a_person = self.cluster.person("A", restartable=True)
        a, b = self.cluster.launch(a_person, self.cluster.person("B"))
        connect(a, b)
        for sender, receiver, text in [(a, b, "h1"), (b, a, "h2"), (a, b, "h3")]:
            # Both sides must file each text under the same second, or the
            # history answer would not recognise A's copies.
            self.early_in_second()
            self.send_text(sender, receiver, text)
        a_person.stop()
        snapshot = self.cluster.snapshot(a_person, "A-with-three")

        a = self.cluster.launch(a_person)
        connect(a, b)
        later = {text: self.send_text(sender, receiver, text)["content_id"]
                 for sender, receiver, text in [(b, a, "h4"), (a, b, "h5")]}
        b_records = stored(b, a)
        self.assertEqual([m["content"] for m in b_records], ["h1", "h2", "h3", "h4", "h5"])
        a_person.stop()

        self.cluster.restore(a_person, snapshot)
        a = self.cluster.launch(a_person)
        self.assertEqual([m["content"] for m in stored(a, b)], ["h1", "h2", "h3"])
        connect(a, b)
        since = a.mark()
        self.assertEqual(a.ok("request_history", {"peerPubkeyHex": b.pubkey, "sinceMs": None,
                                                  "limit": None}),
                         "history request sent")
        synced = a.wait_event("history-synced", since=since).payload
        self.assertEqual(list(synced), ["count", "peer_pubkey"])
        self.assertEqual(synced, {"count": 5, "peer_pubkey": b.pubkey})

        after = stored(a, b)
        self.assertEqual(sorted(m["content"] for m in after), ["h1", "h2", "h3", "h4", "h5"])
        for text, outgoing in [("h4", False), ("h5", True)]:
            [record] = by_content(after, text)
            self.assertEqual(record["content_id"], later[text])
            self.assertEqual(record["is_outgoing"], outgoing)
            self.assertEqual(record["sender_pubkey"], b.pubkey if text == "h4" else a.pubkey)


class DeleteTest(FreshPairCase):
    def test_delete_reaches_the_peer_now_or_once_it_is_back(self):
        b_person = self.cluster.person("B", restartable=True)
        a, b = self.cluster.launch(self.cluster.person("A"), b_person)
        connect(a, b)
        since_a = a.mark()
        ids = {}
        for text in ["delete me now", "delete me later", "keep me"]:
            ids[text] = self.send_text(a, b, text)["content_id"]
            a.wait_event("message-delivered", {"content_id": ids[text]}, since=since_a)

        for content_id, expected in [("a" * 63, "invalid content_id hex: "),
                                     ("a" * 62, "content_id must be 32 bytes")]:
            with self.subTest(content_id=len(content_id)):
                args = {"peerPubkeyHex": b.pubkey, "contentId": content_id, "timestampMs": None}
                self.assert_error_text(a.err("delete_message", args), expected)

        def delete(content_id):
            return a.ok("delete_message", {"peerPubkeyHex": b.pubkey, "contentId": content_id,
                                           "timestampMs": None})

        since_b = b.mark()
        self.assertEqual(delete(ids["delete me now"]), "delete sent")
        deleted = b.wait_event("message-deleted", since=since_b).payload
        self.assertEqual(list(deleted), ["peer_pubkey", "content_id", "timestamp_ms"])
        self.assertEqual(deleted, {"peer_pubkey": a.pubkey, "content_id": ids["delete me now"],
                                   "timestamp_ms": None})
        for program, peer in [(a, b), (b, a)]:
            self.assertEqual(sorted(m["content"] for m in stored(program, peer)),
                             ["delete me later", "keep me"])

        since_a = a.mark()
        b_person.stop()
        a.wait_event("peer-disconnected", {"peer_id": b.peer_id}, since=since_a)
        self.assertEqual(delete(ids["delete me later"]), "delete queued (peer offline)")
        self.assertEqual([m["content"] for m in stored(a, b)], ["keep me"])

        b = self.cluster.launch(b_person)
        self.assertEqual(len(by_content(stored(b, a), "delete me later")), 1)
        connect(b, a)
        deleted = b.wait_event("message-deleted", {"content_id": ids["delete me later"]}).payload
        self.assertEqual(deleted["peer_pubkey"], a.pubkey)
        self.assertEqual([m["content"] for m in stored(b, a)], ["keep me"])


class FileTest(FreshPairCase):
    def test_fifty_mebibyte_file_arrives_intact_and_stays_stored(self):
        a_person = self.cluster.person("A", restartable=True)
        b_person = self.cluster.person("B", restartable=True)
        a, b = self.cluster.launch(a_person, b_person)
        connect(a, b)

        def send_file(data_b64, filename="noise.bin", content=""):
            return a.call("send_dm_with_file", {"peerPubkeyHex": b.pubkey, "content": content,
                                                "filename": filename, "mimeType": "application/octet-stream",
                                                "fileDataBase64": data_b64}, timeout=180)

        for data_b64 in ["not base64!", "QUJD\n", "QQ"]:
            with self.subTest(base64=data_b64):
                self.assert_error_text(send_file(data_b64).get("err", ""), "invalid base64: ")
        too_big = base64.b64encode(bytes(MAX_FILE + 1)).decode()
        self.assertEqual(send_file(too_big).get("err"), "file too large (max 50MB)")
        del too_big

        data, data_b64 = random_file_base64(MAX_FILE)
        digest = blake3_hex(data)
        del data
        since_a, since_b = a.mark(), b.mark()
        self.assertEqual(send_file(data_b64).get("ok"), "file sent")
        got = b.wait_event("message-received", {"from_pubkey": a.pubkey}, timeout=180, since=since_b).payload
        self.assertEqual(list(got), RECEIVED_KEYS)
        self.assertEqual(got["content"], "")
        attachment = got["attachment"]
        self.assertEqual(list(attachment), ATTACHMENT_KEYS)
        self.assertEqual((attachment["filename"], attachment["mime_type"], attachment["size"]),
                         ("noise.bin", "application/octet-stream", MAX_FILE))
        self.assertEqual(blake3_hex(base64.b64decode(attachment["data"], validate=True)), digest)
        self.assertTrue(attachment["data"] == data_b64, "base64 text changed on the way")
        content_id = got["content_id"]
        del got, attachment
        a.wait_event("message-delivered", {"content_id": content_id}, timeout=60, since=since_a)

        def check_kept(program, peer, listing, outgoing):
            [message] = [m for m in listing if m["content_id"] == content_id]
            self.assertEqual(list(message), MESSAGE_KEYS + ["attachment"])
            self.assertEqual(message["is_outgoing"], outgoing)
            kept = message["attachment"]
            self.assertEqual(list(kept), ATTACHMENT_KEYS)
            self.assertEqual((kept["filename"], kept["mime_type"], kept["size"]),
                             ("noise.bin", "application/octet-stream", MAX_FILE))
            self.assertTrue(kept["data"] == data_b64, f"{program.name}: kept file differs")

        for program, peer, outgoing in [(a, b, True), (b, a, False)]:
            with self.subTest(before_restart=program.name):
                check_kept(program, peer, stored(program, peer), outgoing)
                check_kept(program, peer, program.ok("get_messages", {"peerPubkeyHex": peer.pubkey}),
                           outgoing)

        a_person.stop()
        b_person.stop()
        a, b = self.cluster.launch(a_person, b_person)
        for program, peer, outgoing in [(a, b, True), (b, a, False)]:
            with self.subTest(after_restart=program.name):
                check_kept(program, peer, stored(program, peer), outgoing)
        # Files are never queued.
        self.assertEqual(send_file("QUJD").get("err"),
                         "peer offline or no session - file messages require active connection")

        # Deleting the message, or the whole chat, removes the file with it.
        self.assertIn(b.ok("delete_message", {"peerPubkeyHex": a.pubkey, "contentId": content_id,
                                              "timestampMs": None}),
                      ("delete sent", "delete queued (peer offline)"))
        self.assertEqual([m for m in stored(b, a) if m["content_id"] == content_id], [])
        self.assertEqual(a.ok("clear_chat_history", {"peerPubkeyHex": b.pubkey}), "deleted 1 messages")
        self.assertEqual(stored(a, b), [])


class ProfileTest(SharedPairCase):
    def broadcast(self, **fields):
        args = {"avatar": None, "avatarMime": None, "banner": None, "bannerMime": None, "bio": None,
                "status": None}
        args.update(fields)
        return self.a.ok("broadcast_profile", args, timeout=120)

    def test_broadcast_reaches_the_connected_peer(self):
        a, b = self.a, self.b
        since = b.mark()
        self.assertEqual(self.broadcast(avatar="QVZB", avatarMime="image/png", banner="QkFO",
                                        bannerMime="image/jpeg", bio="likes \u00e9clairs", status="away"),
                         "sent to 1 peers")
        got = b.wait_event("profile-received", {"status": "away"}, since=since).payload
        self.assertEqual(list(got), PROFILE_KEYS)
        updated = got.pop("updated_at_ms")
        self.assertIsInstance(updated, int)
        self.assertGreater(updated, 0)
        self.assertEqual(got, {"peer_pubkey": a.pubkey, "avatar": "QVZB", "avatar_mime": "image/png",
                               "banner": "QkFO", "banner_mime": "image/jpeg", "bio": "likes \u00e9clairs",
                               "status": "away"})

    def test_request_profile_is_answered_with_online_status(self):
        a, b = self.a, self.b
        since = a.mark()
        self.assertEqual(a.ok("request_profile", {"peerPubkeyHex": b.pubkey}), "profile request sent")
        got = a.wait_event("profile-received", {"peer_pubkey": b.pubkey}, since=since).payload
        self.assertEqual(list(got), PROFILE_KEYS)
        self.assertIsInstance(got.pop("updated_at_ms"), int)
        self.assertEqual(got, {"peer_pubkey": b.pubkey, "avatar": None, "avatar_mime": None, "banner": None,
                               "banner_mime": None, "bio": None, "status": "online"})

    def test_request_profile_argument_errors(self):
        for pubkey, expected in [("a" * 63, "invalid pubkey hex: "),
                                 ("a" * 62, "pubkey must be 32 bytes"),
                                 (self.b.pubkey.upper(), "peer not connected"),
                                 ("ef" * 32, "peer not connected")]:
            with self.subTest(pubkey=pubkey):
                self.assert_error_text(self.a.err("request_profile", {"peerPubkeyHex": pubkey}), expected)

    def test_profile_update_naming_another_key_is_refused(self):
        # The bridge only ever sends our own key, so this update is made by
        # hand (the wire encoding of a signed envelope) and delivered with the
        # tavoku-peer tool from a throwaway key.
        tool = os.environ.get("TAVOKU_PEER") or os.path.join(os.path.dirname(os.path.abspath(TAVOKU)),
                                                              "tavoku-peer")
        if not os.access(tool, os.X_OK):
            self.skipTest(f"{tool} is not built")
        try:
            import nacl.signing
        except ImportError:
            self.skipTest("python3-nacl is not installed")
        a, b = self.a, self.b
        signer = nacl.signing.SigningKey.generate()
        signer_key = bytes(signer.verify_key)

        def text(value):
            return struct.pack("<Q", len(value)) + value

        def profile_envelope(claimed_key, status):
            payload = (struct.pack("<I", 5) + claimed_key  # ProfileUpdate, pubkey
                       + b"\0" * 5                          # no avatar, mimes, banner or bio
                       + b"\1" + text(status.encode())
                       + struct.pack("<Q", int(time.time() * 1000)))
            return text(payload) + signer_key + text(signer.sign(payload).signature)

        def deliver(envelope):
            out = subprocess.run([tool, "send", "--to", f"{b.address}/p2p/{b.peer_id}",
                                  "--data-hex", envelope.hex()],
                                 capture_output=True, text=True, timeout=30 * TIME_SCALE,
                                 env=dict(os.environ, NO_COLOR="1", TAVOKU_RELAY_ADDRS=REFUSING_RELAY))
            self.assertEqual(out.returncode, 0, out.stdout + out.stderr[-2000:])
            self.assertEqual(json.loads(out.stdout.splitlines()[-1])["event"], "ack")

        since, log_from = b.mark(), b.log_size()
        deliver(profile_envelope(bytes.fromhex(a.pubkey), "spoofed"))
        line = b.wait_log(r"rejecting profile update: pubkey mismatch \(spoofing attempt\)",
                          since=log_from).string
        self.assertIn(f'sender="{signer_key.hex()}"', line)
        self.assertIn(f'claimed="{a.pubkey}"', line)
        # The same sender naming its own key gets through, and is the only one.
        deliver(profile_envelope(signer_key, "honest"))
        got = b.wait_event("profile-received", {"status": "honest"}, since=since).payload
        self.assertEqual(got["peer_pubkey"], signer_key.hex())
        self.assertEqual(b.take_events("profile-received", since=since), [])

    def test_avatar_of_fifty_mebibytes_is_the_largest_accepted(self):
        a, b = self.a, self.b
        since = b.mark()
        self.assertEqual(self.broadcast(avatar="A" * MAX_FILE, avatarMime="image/png", status="big"),
                         "sent to 1 peers")
        got = b.wait_event("profile-received", {"status": "big"}, timeout=180, since=since).payload
        self.assertTrue(got["avatar"] == "A" * MAX_FILE, f"avatar of {len(got['avatar'] or '')} chars")
        del got

        since, log_from = b.mark(), b.log_size()
        self.assertEqual(self.broadcast(avatar="A" * (MAX_FILE + 1), status="too big"), "sent to 1 peers")
        line = b.wait_log("rejecting oversized avatar", timeout=180, since=log_from).string
        self.assertIn(f'peer="{a.pubkey}"', line)
        self.assertIn(f"avatar_size={MAX_FILE + 1}", line)
        # A later small profile comes through, and is the only one that does.
        self.assertEqual(self.broadcast(status="after"), "sent to 1 peers")
        b.wait_event("profile-received", {"status": "after"}, since=since)
        self.assertEqual(b.take_events("profile-received", since=since), [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
