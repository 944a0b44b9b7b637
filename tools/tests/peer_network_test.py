#!/usr/bin/env python3
"""The DHT and gossip sub-commands of tavoku-peer, against the real
tavoku-relay on loopback: a record put through the relay (which serves the
DHT from the start) is found by another process that knows only the relay;
a message published by one process reaches a subscriber; bad arguments
are refused with exit code 2 before anything starts.

usage: peer_network_test.py TAVOKU_PEER TAVOKU_RELAY
"""

import json
import os
import queue
import signal
import subprocess
import sys
import tempfile
import threading
import time

PATIENCE = 30  # seconds for anything that should happen soon
ENV = dict(os.environ, TAVOKU_UPNP="off", TAVOKU_MDNS="off", NO_COLOR="1")


def check(condition, what):
    if not condition:
        raise AssertionError(what)


class Process:
    """A child printing JSON lines, read by a thread so a wait has a deadline."""

    def __init__(self, args, keep_reading=False):
        self.args = args
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True, env=ENV)
        self.lines = []
        self.queue = None
        if keep_reading:
            self.queue = queue.Queue()
            threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.queue.put(line)
        self.queue.put(None)

    def next_event(self, wanted, patience=PATIENCE):
        deadline = time.monotonic() + patience
        while time.monotonic() < deadline:
            try:
                line = self.queue.get(timeout=max(0.0, deadline - time.monotonic()))
            except queue.Empty:
                break
            if line is None:
                break
            event = json.loads(line)
            self.lines.append(event)
            if event.get("event") == wanted or (wanted is None and "peer_id" in event):
                return event
        self.stop()
        raise AssertionError(f"{self.args[1:3]}: no {wanted} event; saw {self.lines}\n"
                             f"{self.proc.stderr.read()[-4000:]}")

    def finish(self, patience=PATIENCE):
        """Waits for the end; the exit code and every remaining line."""
        try:
            out, err = self.proc.communicate(timeout=patience)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            raise AssertionError(f"{self.args[1:3]} did not end: {self.lines}")
        events = [json.loads(line) for line in out.splitlines() if line.strip()]
        self.lines += events
        return self.proc.returncode, events, err

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(PATIENCE)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def one(events, name):
    found = [e for e in events if e.get("event") == name]
    check(len(found) == 1, f"expected one {name} event in {events}")
    return found[0]


def main():
    peer, relay_program = sys.argv[1], sys.argv[2]
    with tempfile.TemporaryDirectory() as directory:
        relay = Process([relay_program, "--listen", "/ip4/127.0.0.1/tcp/0",
                         "--key-file", os.path.join(directory, "relay.key")], keep_reading=True)
        try:
            ready = relay.next_event(None)
            relay_addr = ready["addrs"][0]

            # The relay lists the DHT among its protocols.
            code, events, err = Process([peer, "identify", "--to", relay_addr]).finish()
            check(code == 0, f"identify failed: {events} {err[-2000:]}")
            check("/tavoku/kad/1.0.0" in events[0]["protocols"], f"protocols {events}")

            # A client puts a record; the relay stores it.
            code, events, err = Process(
                [peer, "kad", "put", "greeting", "hello from a client", "--dial",
                 relay_addr]).finish()
            check(code == 0, f"put failed: {events} {err[-2000:]}")
            put = one(events, "put")
            check(put["success"] and put["stored_at"] >= 1, f"put {put}")

            # Another process that knows only the relay finds it there.
            code, events, err = Process(
                [peer, "kad", "get", "greeting", "--dial", relay_addr]).finish()
            check(code == 0, f"get failed: {events} {err[-2000:]}")
            record = one(events, "record")
            check(record["value"] == "hello from a client", f"record {record}")
            check(record["from"] == ready["peer_id"], f"record {record}")
            check(record["hops"] == 1 and record["requests"] >= 1, f"record {record}")

            # A key nobody put is reported missing, with exit code 1.
            code, events, _ = Process(
                [peer, "kad", "get", "nobody put this", "--dial", relay_addr]).finish()
            check(code == 1 and one(events, "not_found")["key"] == "nobody put this",
                  f"missing key: {code} {events}")
        finally:
            relay.stop()

    # Gossip between two processes: the subscriber listens, the publisher
    # dials it and publishes once the subscription is known.
    subscriber = Process([peer, "gossip", "sub", "news", "--listen", "/ip4/127.0.0.1/tcp/0"],
                         keep_reading=True)
    try:
        me = subscriber.next_event("peer_id")["peer_id"]
        address = subscriber.next_event("listening")["address"] + "/p2p/" + me
        code, events, err = Process(
            [peer, "gossip", "pub", "news", "first edition", "--dial", address]).finish()
        check(code == 0, f"publish failed: {events} {err[-2000:]}")
        published = one(events, "published")
        message = subscriber.next_event("message")
        check(message["data"] == "first edition" and message["topic"] == "news",
              f"message {message}")
        check(message["id"] == published["id"], f"ids {message} {published}")
    finally:
        subscriber.stop()

    # Refused before anything starts.
    for args in (["kad", "put", "key-without-value"], ["kad", "get", ""], ["kad", "list", "x"],
                 ["gossip", "pub", "topic"], ["gossip", "sub", "t", "--kad-mode", "bogus"],
                 ["kad", "get", "k", "--timeout-ms", "soon"]):
        result = subprocess.run([peer] + args, capture_output=True, text=True, env=ENV,
                                timeout=PATIENCE)
        check(result.returncode == 2 and "usage" in result.stderr, f"{args}: {result}")
    # Too big to leave: said so, nothing sent.
    for args in (["kad", "put", "big", "x" * 65537], ["gossip", "pub", "t", "x" * 65537]):
        code, events, _ = Process([peer] + args).finish()
        check(code == 2 and one(events, "error")["error"].startswith("the "),
              f"{args[:2]}: {code} {events}")
    print("tavoku-peer network commands: ok")


if __name__ == "__main__":
    main()
