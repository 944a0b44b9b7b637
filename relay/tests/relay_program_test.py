#!/usr/bin/env python3
"""Starts the real tavoku-relay on a free loopback port with a fresh key
directory: the key file is created owner-only, the JSON line names the
peer and its addresses, a restart keeps the peer id, SIGTERM ends it
cleanly, and the development key gives the development relay's id.

usage: relay_program_test.py TAVOKU_RELAY DEVELOPMENT_KEY_FILE
"""

import json
import os
import select
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import time

DEVELOPMENT_PEER_ID = "12D3KooWGj3c82jxWJRmVUWHgehJ1kzYND3Cwid4BpUx4qjbMJxB"
PATIENCE = 20  # seconds for anything that should happen at once


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start(program, key_file, port):
    return subprocess.Popen(
        [program, "--listen", f"/ip4/127.0.0.1/tcp/{port}", "--key-file", key_file,
         "--max-reservations", "16"],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def first_line(process):
    ready, _, _ = select.select([process.stdout], [], [], PATIENCE)
    if not ready:
        process.kill()
        raise AssertionError("no line on stdout in time")
    line = process.stdout.readline()
    if not line:
        raise AssertionError("relay ended early: " + process.stderr.read())
    return json.loads(line)


def stop(process):
    process.send_signal(signal.SIGTERM)
    try:
        code = process.wait(PATIENCE)
    except subprocess.TimeoutExpired:
        process.kill()
        raise AssertionError("relay did not stop on SIGTERM")
    assert code == 0, f"exit code {code}: {process.stderr.read()}"


def check(condition, what):
    if not condition:
        raise AssertionError(what)


def main():
    program, development_key = sys.argv[1], sys.argv[2]
    with tempfile.TemporaryDirectory() as directory:
        key_file = os.path.join(directory, "relay.key")
        port = free_port()

        relay = start(program, key_file, port)
        info = first_line(relay)
        peer_id = info["peer_id"]
        check(peer_id.startswith("12D3KooW"), f"peer id {peer_id}")
        check(info["addrs"] == [f"/ip4/127.0.0.1/tcp/{port}/p2p/{peer_id}"], f"addrs {info}")
        mode = stat.S_IMODE(os.stat(key_file).st_mode)
        check(mode == 0o600, f"key file mode {oct(mode)}")
        # It accepts TCP connections where it says.
        with socket.create_connection(("127.0.0.1", port), timeout=PATIENCE):
            pass
        stop(relay)

        relay = start(program, key_file, port)
        check(first_line(relay)["peer_id"] == peer_id, "restart changed the peer id")
        stop(relay)

        # A key others may read is refused.
        os.chmod(key_file, 0o644)
        relay = start(program, key_file, port)
        code = relay.wait(PATIENCE)
        check(code != 0 and relay.stdout.read() == "", "readable key file accepted")
        check("chmod 600" in relay.stderr.read(), "refusal does not say why")

        relay = start(program, development_key, free_port())
        check(first_line(relay)["peer_id"] == DEVELOPMENT_PEER_ID, "development key")
        stop(relay)
    print("relay program: ok")


if __name__ == "__main__":
    main()
