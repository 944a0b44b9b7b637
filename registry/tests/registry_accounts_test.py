"""Integration tests of tavoku-registry's accounts: sign-up and sign-in with
codes, their limits, persistence across a restart, and the SMTP mailer. The
real server runs on 127.0.0.1; the client is this script.

Run one class: registry_accounts_test.py ClassName (ctest does, per class).
"""

import os
import re
import stat
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from registry_harness import (  # noqa: E402
    RegistryTestCase,
    Registry,
    User,
    now,
    sign_up,
    signed_body,
    verify,
)
from fake_smtp import FakeSmtpServer  # noqa: E402


class SignUpAndSignIn(RegistryTestCase):
    def test_sign_up_then_sign_in_by_name_and_by_email(self):
        r = self.registry
        before = now()
        alice = sign_up(r, "Alice", "alice@example.com")
        self.assertRegex(alice.storage_key, r"^[0-9a-f]{64}$")
        self.assertTrue(before - 1 <= alice.registered_at <= now() + 1)
        self.assertEqual(r.get("/lookup/alice"), (200, {"username": "Alice", "pubkey": alice.pubkey}))

        # By user name, in another letter case.
        status, _ = r.post("/auth/send-code", {"identifier": "ALICE"})
        self.assertEqual(status, 200)
        code = r.mail_to("alice@example.com")
        status, body = r.post("/auth/verify-code", {"identifier": "ALICE", "code": code})
        self.assertEqual(status, 200, body)
        self.assertEqual(
            body,
            {
                "email": "alice@example.com",
                "username": "Alice",
                "pubkey": alice.pubkey,
                "registered_at": alice.registered_at,
                "storage_key": alice.storage_key,
            },
        )

        # By e-mail address (a second account: one mailbox gets one code a minute).
        bob = sign_up(r, "bob", "Bob@Example.com")
        status, _ = r.post("/auth/send-code", {"identifier": "bob@example.COM"})
        self.assertEqual(status, 200)
        code = r.mail_to("Bob@Example.com")
        status, body = r.post("/auth/verify-code", {"identifier": "bob@example.com", "code": code})
        self.assertEqual(status, 200, body)
        self.assertEqual((body["username"], body["storage_key"]), ("bob", bob.storage_key))

    def test_codes_are_single_use_and_allow_five_wrong_tries(self):
        r = self.registry
        alice = sign_up(r, "alice", "alice@example.com")
        r.post("/auth/send-code", {"identifier": "alice"})
        code = r.mail_to("alice@example.com")
        wrong = "000000" if code != "000000" else "111111"
        for _ in range(4):
            self.assertEqual(
                self.error_of(r.post("/auth/verify-code", {"identifier": "alice", "code": wrong})),
                (400, "invalid code"),
            )
        # The fifth try is still allowed, and right.
        status, body = r.post("/auth/verify-code", {"identifier": "alice", "code": code})
        self.assertEqual((status, body["storage_key"]), (200, alice.storage_key))
        # Used once, gone.
        status, error = self.error_of(r.post("/auth/verify-code", {"identifier": "alice", "code": code}))
        self.assertEqual((status, error), (400, "invalid code"))

        # A sign-up code after five wrong tries is dead even when right.
        carol = User("carol", "carol@example.com")
        r.post("/register", {"email": carol.email, "username": carol.username})
        code = r.mail_to(carol.email)
        for _ in range(5):
            self.assertEqual(self.error_of(verify(r, carol, wrong))[1], "invalid code")
        status, error = self.error_of(verify(r, carol, code))
        self.assertEqual(status, 429)
        self.assertIn("too many attempts", error)
        self.assertEqual(r.get("/lookup/carol")[0], 404)

    def test_verify_needs_a_signature_by_the_key_it_registers(self):
        r = self.registry
        user = User("dave", "dave@example.com")
        r.post("/register", {"email": user.email, "username": user.username})
        code = r.mail_to(user.email)
        other = User("x", "x@example.com")
        forged = other.sign(f"{user.email}:{code}:{user.pubkey}")
        body = {"email": user.email, "code": code, "pubkey": user.pubkey, "sig": forged}
        self.assertEqual(self.error_of(r.post("/verify", body)), (401, "invalid signature"))
        # The refused signature did not use up the code.
        status, body = verify(r, user, code)
        self.assertEqual(status, 200, body)

    def test_send_code_does_not_reveal_whether_an_account_exists(self):
        r = self.registry
        sign_up(r, "alice", "alice@example.com")
        known = r.post("/auth/send-code", {"identifier": "alice"})
        self.assertFalse(r.no_mail(5))
        unknown = r.post("/auth/send-code", {"identifier": "nobody"})
        self.assertEqual(known, unknown)
        self.assertEqual(
            r.post("/auth/send-code", {"identifier": "alice@example.com"}),
            r.post("/auth/send-code", {"identifier": "nobody@example.com"}),
        )
        self.assertTrue(r.no_mail())  # alice's mailbox had its code for this minute
        # Tries behave alike too: five refusals, then the same lock-out.
        for identifier in ("alice", "nobody"):
            replies = [r.post("/auth/verify-code", {"identifier": identifier, "code": "999999"}) for _ in range(6)]
            statuses = [status for status, _ in replies]
            self.assertEqual(statuses, [400] * 5 + [429], identifier)

    def test_registration_refusals(self):
        r = self.registry
        sign_up(r, "alice", "alice@example.com")
        cases = [
            ({"email": "other@example.com", "username": "ALICE"}, 409, "username taken"),
            ({"email": "ALICE@example.com", "username": "alice2"}, 409, "email already registered"),
            ({"email": "e1@example.com", "username": "a"}, 400, "username too short"),
            ({"email": "e2@example.com", "username": "a" * 33}, 400, "username too long"),
            ({"email": "e3@example.com", "username": "al ice"}, 400, "invalid username"),
            ({"email": "e4@example.com", "username": "al:ice"}, 400, "invalid username"),
            ({"email": "not-an-address", "username": "erin"}, 400, "invalid email"),
            ({"email": "erin@example.com\r\nBcc: x@example.com", "username": "erin"}, 400, "invalid email"),
        ]
        for body, status, error in cases:
            got_status, got_error = self.error_of(r.post("/register", body))
            self.assertEqual(got_status, status, body)
            self.assertIn(error, got_error, body)
        self.assertTrue(r.no_mail())

    def test_one_code_per_address_per_minute(self):
        r = self.registry
        self.assertEqual(r.post("/register", {"email": "f@example.com", "username": "frank"})[0], 200)
        status, error = self.error_of(r.post("/register", {"email": "F@example.com", "username": "frank"}))
        self.assertEqual(status, 429)
        self.assertIn("rate limit exceeded", error)


class ClientCodeLimit(RegistryTestCase):
    server_args = ("--codes-per-client-hour", "3")

    def test_one_client_gets_a_bounded_number_of_codes(self):
        r = self.registry
        for i in range(3):
            self.assertEqual(r.post("/register", {"email": f"u{i}@example.com", "username": f"user{i}"})[0], 200)
        status, error = self.error_of(r.post("/register", {"email": "u9@example.com", "username": "user9"}))
        self.assertEqual(status, 429)
        self.assertIn("rate limit exceeded", error)
        self.assertEqual(r.post("/auth/send-code", {"identifier": "user0"})[0], 429)

    def test_sign_up_does_not_tell_who_has_an_account_past_the_limit(self):
        r = self.registry
        sign_up(r, "alice", "alice@example.com")  # one attempt
        taken_name = {"email": "new@example.com", "username": "alice"}
        taken_email = {"email": "alice@example.com", "username": "newname"}
        self.assertEqual(self.error_of(r.post("/register", taken_name)), (409, "username taken"))
        self.assertEqual(self.error_of(r.post("/register", taken_email)), (409, "email already registered"))
        # Refused attempts were paid for: from here the answer no longer says
        # whether the name or the address is taken.
        for body in (taken_name, taken_email, {"email": "free@example.com", "username": "free"}):
            status, error = self.error_of(r.post("/register", body))
            self.assertEqual(status, 429, body)
            self.assertIn("rate limit exceeded", error)


class ProxiedClients(unittest.TestCase):
    """Behind a reverse proxy every connection comes from the proxy (here the
    test itself, on 127.0.0.1): the per-client limits count the address the
    proxy puts last in X-Forwarded-For, and only when the proxy is trusted."""

    def test_forwarded_client_addresses_count_only_from_a_trusted_proxy(self):
        cases = [
            # (extra server options, X-Forwarded-For of each sign-up, statuses)
            (("--trusted-proxy", "127.0.0.1"),
             ["203.0.113.1", "203.0.113.1", "203.0.113.2", "198.51.100.9, 203.0.113.2", "garbage"],
             [200, 429, 200, 429, 200]),
            # Untrusted, the header is anyone's to write: one client in all.
            ((), ["203.0.113.1", "203.0.113.2"], [200, 429]),
        ]
        for args, forwarded, statuses in cases:
            with self.subTest(args=args):
                r = Registry(args=("--codes-per-client-hour", "1") + args)
                try:
                    r.start()
                    for n, (header, expected) in enumerate(zip(forwarded, statuses)):
                        status, body, _ = r.request(
                            "POST", "/register", body={"email": f"u{n}@example.com", "username": f"u{n}"},
                            headers={"X-Forwarded-For": header})
                        self.assertEqual(status, expected, (header, body))
                    self.assertEqual(r.stop(), 0, r.logs()[-4000:])
                finally:
                    r.close()


class Persistence(RegistryTestCase):
    def setUp(self):
        # The umask most servers start with; the database must not take it.
        self.old_umask = os.umask(0o022)
        self.addCleanup(os.umask, self.old_umask)
        super().setUp()
    def test_a_restart_keeps_accounts_friends_addresses_and_activity(self):
        r = self.registry
        alice = sign_up(r, "alice", "alice@example.com")
        bob = sign_up(r, "bob", "bob@example.com")
        fields = {"from_username": "alice", "to_username": "bob"}
        self.assertEqual(r.post("/friends/request", signed_body(r, alice, "friend_request", fields, ["alice", "bob"]))[0], 200)
        self.assertEqual(r.post("/friends/accept", signed_body(r, bob, "accept", {"username": "bob", "from_username": "alice"}, ["bob", "alice"]))[0], 200)
        addresses = '["/ip4/127.0.0.1/tcp/4001"]'
        self.assertEqual(r.post("/peer-id", signed_body(r, bob, "peer_id", {"username": "bob", "peer_id": "12D3KooWBob", "addresses": addresses}, ["bob", "12D3KooWBob", addresses]))[0], 200)
        activity = '{"Blender":{"name":"Blender","category":"Creative","total_seconds":90,"last_seen":1}}'
        self.assertEqual(r.post("/activity/update", signed_body(r, alice, "update_activity", {"username": "alice", "activity_data": activity}, ["alice"]))[0], 200)

        # The database and the files SQLite keeps beside it are the owner's
        # alone, whatever the umask the server started with (see setUp).
        for suffix in ("", "-wal", "-shm"):
            self.assertEqual(stat.S_IMODE(os.stat(r.db + suffix).st_mode), 0o600, suffix)

        self.assertEqual(r.stop(), 0)
        # The secret lives beside the database, readable by its owner only,
        # and the database never holds a storage key in the clear.
        secret_mode = stat.S_IMODE(os.stat(r.db + ".secret").st_mode)
        self.assertEqual(secret_mode, 0o600)
        stored = b""
        for suffix in ("", "-wal"):
            if os.path.exists(r.db + suffix):
                with open(r.db + suffix, "rb") as f:
                    stored += f.read()
        for user in (alice, bob):
            self.assertNotIn(user.storage_key.encode(), stored)
            self.assertNotIn(bytes.fromhex(user.storage_key), stored)

        r.start()
        self.assertEqual(r.get("/lookup/bob"), (200, {"username": "bob", "pubkey": bob.pubkey}))
        status, body = r.post("/friends/list", signed_body(r, alice, "get_friends", {"username": "alice"}, ["alice"]))
        self.assertEqual(status, 200)
        self.assertEqual([(f["username"], f["peer_id"], f["addresses"]) for f in body["friends"]],
                         [("bob", "12D3KooWBob", addresses)])
        status, body = r.get("/activity/alice")
        self.assertEqual((status, body["activity_data"]["Blender"]["total_seconds"]), (200, 90))
        r.post("/auth/send-code", {"identifier": "alice"})
        code = r.mail_to("alice@example.com")
        status, body = r.post("/auth/verify-code", {"identifier": "alice", "code": code})
        self.assertEqual((status, body["storage_key"]), (200, alice.storage_key))

    def test_a_secret_others_can_read_stops_the_start(self):
        r = self.registry
        self.assertEqual(r.stop(), 0)
        secret = r.db + ".secret"
        os.chmod(secret, 0o644)
        with self.assertRaises(AssertionError):
            r.start()
        self.assertIn(f"chmod 600 {secret}", r.logs())
        self.assertEqual(stat.S_IMODE(os.stat(secret).st_mode), 0o644)  # refused, not changed
        self.assertNotEqual(r.stop(), 0)  # collects the exited process
        os.chmod(secret, 0o600)
        r.start()
        self.assertEqual(r.get("/lookup/nobody")[0], 404)


class SmtpMailer(unittest.TestCase):
    def test_codes_go_out_through_smtp_with_the_password_kept_out_of_logs(self):
        password = "pw-" + os.urandom(8).hex()
        with FakeSmtpServer() as smtp:
            registry = Registry(
                args=("--mailer", "smtp"),
                env={
                    "TAVOKU_SMTP_URL": f"smtp://127.0.0.1:{smtp.port}",
                    "TAVOKU_SMTP_FROM": "registry@example.com",
                    "TAVOKU_SMTP_USER": "registry",
                    "TAVOKU_SMTP_PASSWORD": password,
                },
            )
            try:
                registry.start()
                user = User("alice", "alice@example.com")
                self.assertEqual(registry.post("/register", {"email": user.email, "username": "alice"})[0], 200)
                mail = smtp.next_mail()
                self.assertEqual(mail["rcpt"], ["<alice@example.com>"])
                self.assertEqual(mail["from"], "<registry@example.com>")
                self.assertEqual(mail["auth"], ("registry", password))
                code = re.search(r"code is (\d{6})\.", mail["data"]).group(1)
                registry.secrets.update({code, password})
                status, body = verify(registry, user, code)
                self.assertEqual(status, 200, body)
                self.assertEqual(registry.stop(), 0)
                output = registry.logs() + "".join(registry.stdout_lines)
                for secret in registry.secrets:
                    self.assertNotIn(secret, output)
            finally:
                registry.close()

    def test_missing_smtp_settings_stop_the_start(self):
        registry = Registry(args=("--mailer", "smtp"), env={"TAVOKU_SMTP_URL": "http://example.com"})
        try:
            with self.assertRaises(AssertionError):
                registry.start()
            self.assertIn("TAVOKU_SMTP_URL", registry.logs())
        finally:
            registry.close()

if __name__ == "__main__":
    unittest.main()
