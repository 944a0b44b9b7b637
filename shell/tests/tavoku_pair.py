"""Runs real `tavoku --headless` programs side by side on loopback and drives
them through their stdio bridge the way the page does.

A Program is one running process: JSON request lines go in on stdin, a reader
thread routes answers by id and queues events, and stderr goes to a log file
that can be searched. A Person is one user: a data folder and an identity that
outlive any single process, so a program can be stopped, killed or frozen and
started again with the same keys and the same message store. A Cluster owns a
temporary folder and every process started in it, and kills whatever is still
running when it is closed.

A program can also run inside a network namespace (shell/tests/netsim.py):
give the person a netsim Host (or any argv prefix) as `netns`, and the
cluster the relay and registry addresses the programs should use.

Every wait is bounded: replies, events and log lines are waited for at most a
given number of seconds (scaled by TAVOKU_E2E_TIME_SCALE for slow builds),
after which the wait fails with the tail of the program's log.

Used by shell/tests/two_programs_test.py and bench/two_programs/run.
"""
import atexit
import base64
import json
import os
import re
import shutil
import signal
import subprocess
import tempfile
import threading
import time

# A relay address on which nothing listens: the node's bootstrap dial is
# refused at once, so nothing leaves loopback and no test depends on a relay.
RELAY_PEER_ID = "12D3KooWGj3c82jxWJRmVUWHgehJ1kzYND3Cwid4BpUx4qjbMJxB"
REFUSING_RELAY = "/ip4/127.0.0.1/tcp/9/p2p/" + RELAY_PEER_ID
# Nothing listens there either; nothing in these runs should need a registry.
REFUSING_REGISTRY = "http://127.0.0.1:9"

LISTEN_RE = re.compile(r'listening on address.*addr="(/ip4/127\.0\.0\.1/tcp/\d+)"')


def listen_re(ip):
    """Matches the node's log line for a TCP listen address on `ip`."""
    return re.compile(r'listening on address.*addr="(/ip4/' + re.escape(ip) + r'/tcp/\d+)"')


def argv_prefix(netns):
    """The argv prefix that runs a program in `netns`: None (here), a list,
    or an object with a .prefix list (a netsim Host)."""
    if netns is None:
        return []
    return list(getattr(netns, "prefix", netns))


TIME_SCALE = float(os.environ.get("TAVOKU_E2E_TIME_SCALE", "1"))

# Every process and every cluster not yet closed, so that an interpreter exit
# (an interrupted run, say) still kills the programs and removes the folders.
_LIVE = set()
_OPEN_CLUSTERS = set()


@atexit.register
def _clean_up_leftovers():
    for program in list(_LIVE):
        program.kill()
    for cluster in list(_OPEN_CLUSTERS):
        cluster.close()


class HarnessError(AssertionError):
    """A bounded wait ran out, or the program went away while we waited."""


def short(value, limit=160):
    """A printable rendering of a JSON value with long texts cut short."""
    if isinstance(value, str):
        return repr(value) if len(value) <= limit else repr(value[:limit]) + f"...({len(value)} chars)"
    if isinstance(value, dict):
        return "{" + ", ".join(f"{k!r}: {short(v, limit)}" for k, v in value.items()) + "}"
    if isinstance(value, list):
        items = [short(v, limit) for v in value[:8]]
        if len(value) > 8:
            items.append(f"...({len(value)} items)")
        return "[" + ", ".join(items) + "]"
    return repr(value)


def blake3_hex(data):
    """BLAKE3 of bytes, as 64 lowercase hex characters, computed by b3sum."""
    out = subprocess.run(["b3sum", "--no-names"], input=data, capture_output=True,
                         check=True, timeout=120)
    return out.stdout.decode().split()[0]


def is_private_address(text):
    """The address filter of the event pump: loopback, unspecified and
    private-range addresses are never published."""
    if any(part in text for part in ("127.0.0.1", "::1", "0.0.0.0", "::/", "/ip4/192.168.", "/ip4/10.")):
        return True
    m = re.match(r"/ip4/172\.(\d+)\.", text)
    return bool(m) and 16 <= int(m.group(1)) <= 31


def matches(payload, match):
    if match is None:
        return True
    if callable(match):
        return match(payload)
    return isinstance(payload, dict) and all(payload.get(k) == v for k, v in match.items())


class Event:
    __slots__ = ("name", "payload", "seq", "at")

    def __init__(self, name, payload, seq, at):
        self.name, self.payload, self.seq, self.at = name, payload, seq, at

    def __repr__(self):
        return f"Event#{self.seq}({self.name}, {short(self.payload)})"


class Program:
    """One `tavoku --headless` process."""

    def __init__(self, binary, data_dir, log_path, name, env_extra=None, netns=None,
                 relay_addrs=REFUSING_RELAY, registry_url=REFUSING_REGISTRY):
        self.name = name
        self.data_dir = data_dir
        self.log_path = log_path
        # Filled in by Person.launch.
        self.pubkey = self.peer_id = self.address = None
        env = dict(os.environ)
        if not isinstance(relay_addrs, str):
            relay_addrs = ",".join(relay_addrs)
        env.update(TAVOKU_DATA_DIR=data_dir, NO_COLOR="1", TAVOKU_RELAY_ADDRS=relay_addrs,
                   TAVOKU_REGISTRY_URL=registry_url)
        env.setdefault("TAVOKU_LOG", "info")
        # No UPnP discovery onto the machine's network; the simulated
        # internet's tests turn it back on inside their namespaces.
        env.setdefault("TAVOKU_UPNP", "off")
        env.setdefault("TAVOKU_MDNS", "off")
        env.update(env_extra or {})
        # Logs go to a file: an unread pipe could fill up and stall the program.
        self._log = open(log_path, "wb")
        self.proc = subprocess.Popen(argv_prefix(netns) + [binary, "--headless"],
                                     stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=self._log, env=env)
        _LIVE.add(self)
        self._cond = threading.Condition()
        self._write_lock = threading.Lock()
        self._replies = {}
        self._events = []
        self._next_id = 0
        self._next_seq = 0
        self._eof = False
        self._bad_lines = []
        self.sent_at = {}
        self.frozen = False
        self._reader = threading.Thread(target=self._read, name=f"{name}-stdout", daemon=True)
        self._reader.start()

    # -- stdout -----------------------------------------------------------

    def _read(self):
        # Lines can be tens of megabytes (a file travels as base64 in one
        # line), so read whole lines and make no assumption about their size.
        try:
            for line in self.proc.stdout:
                at = time.perf_counter()
                try:
                    message = json.loads(line)
                except ValueError:
                    with self._cond:
                        self._bad_lines.append(line[:200])
                    continue
                with self._cond:
                    if isinstance(message, dict) and "event" in message:
                        self._events.append(Event(message["event"], message.get("payload"),
                                                  self._next_seq, at))
                        self._next_seq += 1
                    else:
                        self._replies[message.get("id")] = (message, at)
                    self._cond.notify_all()
        except (OSError, ValueError):
            pass
        finally:
            with self._cond:
                self._eof = True
                self._cond.notify_all()

    # -- requests -----------------------------------------------------------

    def send(self, cmd, args=None):
        """Writes one request line and returns its id without waiting."""
        with self._write_lock:
            self._next_id += 1
            request_id = self._next_id
            request = {"id": request_id, "cmd": cmd}
            if args is not None:
                request["args"] = args
            line = json.dumps(request, ensure_ascii=False).encode() + b"\n"
            self.sent_at[request_id] = time.perf_counter()
            try:
                self.proc.stdin.write(line)
                self.proc.stdin.flush()
            except (BrokenPipeError, ValueError, OSError) as e:
                raise HarnessError(f"{self.name}: cannot send {cmd}: {e}\n{self.log_tail()}")
        return request_id

    def reply(self, request_id, timeout=30, what="reply"):
        """The whole answer line for a request id: {"id":..,"ok":..} or {"id":..,"err":..}."""
        deadline = time.monotonic() + timeout * TIME_SCALE
        with self._cond:
            while request_id not in self._replies:
                left = deadline - time.monotonic()
                if self._eof:
                    raise HarnessError(f"{self.name}: program ended before the {what} "
                                       f"(exit {self.proc.poll()})\n{self.log_tail()}")
                if left <= 0:
                    raise HarnessError(f"{self.name}: no {what} within {timeout * TIME_SCALE:g} s"
                                       f"\n{self.log_tail()}")
                self._cond.wait(min(left, 0.5))
            message, at = self._replies.pop(request_id)
        self.last_reply_at = at
        return message

    def answered(self, request_id):
        """The answer line for a request id if it has come, without waiting."""
        with self._cond:
            found = self._replies.get(request_id)
        return found[0] if found else None

    def call(self, cmd, args=None, timeout=30):
        return self.reply(self.send(cmd, args), timeout, what=f"answer to {cmd}")

    def ok(self, cmd, args=None, timeout=30):
        answer = self.call(cmd, args, timeout)
        if "ok" not in answer:
            raise HarnessError(f"{self.name}: {cmd} failed: {short(answer)}")
        return answer["ok"]

    def err(self, cmd, args=None, timeout=30):
        answer = self.call(cmd, args, timeout)
        if "err" not in answer:
            raise HarnessError(f"{self.name}: {cmd} did not fail: {short(answer)}")
        return answer["err"]

    # -- events -------------------------------------------------------------

    def mark(self):
        """A position in the event stream: waits with since=mark see only later events."""
        with self._cond:
            return self._next_seq

    def wait_event(self, name, match=None, timeout=20, since=0):
        """Removes and returns the first queued event called `name` whose
        payload matches (a dict of expected members, or a predicate), waiting
        for it at most `timeout` seconds. Other events stay queued."""
        deadline = time.monotonic() + timeout * TIME_SCALE
        with self._cond:
            while True:
                for i, event in enumerate(self._events):
                    if event.seq >= since and event.name == name and matches(event.payload, match):
                        return self._events.pop(i)
                left = deadline - time.monotonic()
                if self._eof or left <= 0:
                    why = ("program ended" if self._eof
                           else f"nothing within {timeout * TIME_SCALE:g} s")
                    queued = "\n  ".join(repr(e) for e in self._events[-15:]) or "(none)"
                    raise HarnessError(f"{self.name}: no {name!r} event matching {short(match)}: "
                                       f"{why}; queued events:\n  {queued}\n{self.log_tail()}")
                self._cond.wait(min(left, 0.5))

    def take_events(self, name=None, match=None, since=0):
        """Removes and returns every queued event that fits, without waiting."""
        with self._cond:
            taken = [e for e in self._events
                     if e.seq >= since and (name is None or e.name == name) and matches(e.payload, match)]
            self._events = [e for e in self._events if e not in taken]
        return taken

    # -- log ----------------------------------------------------------------

    def log_text(self, since=0):
        with open(self.log_path, "rb") as f:
            f.seek(since)
            return f.read().decode(errors="replace")

    def log_size(self):
        return os.path.getsize(self.log_path)

    def log_tail(self, lines=40):
        try:
            text = self.log_text()
        except OSError:
            return f"--- {self.name}: no log"
        tail = [line[:400] for line in text.splitlines()[-lines:]]
        return f"--- last {len(tail)} log lines of {self.name}:\n" + "\n".join(tail)

    def wait_log(self, pattern, timeout=20, since=0):
        """The first match of a regular expression in the log from byte
        offset `since`, waiting at most `timeout` seconds for it."""
        regex = re.compile(pattern) if isinstance(pattern, str) else pattern
        deadline = time.monotonic() + timeout * TIME_SCALE
        pos, partial = since, ""
        while True:
            with open(self.log_path, "rb") as f:
                f.seek(pos)
                chunk = f.read()
            pos += len(chunk)
            lines = (partial + chunk.decode(errors="replace")).split("\n")
            partial = lines.pop()
            for line in lines:
                m = regex.search(line)
                if m:
                    return m
            if time.monotonic() > deadline or self.proc.poll() is not None:
                m = regex.search(partial)
                if m:
                    return m
                raise HarnessError(f"{self.name}: no log line matching {regex.pattern!r}"
                                   f"\n{self.log_tail()}")
            time.sleep(0.05)

    def listen_address(self, timeout=20, ip=None):
        """The TCP address the node listens on, as its log reports it: on
        loopback, or on `ip` when given."""
        return self.wait_log(listen_re(ip) if ip else LISTEN_RE, timeout).group(1)

    def quic_listen_address(self, timeout=20, ip="127.0.0.1"):
        """The QUIC address the node listens on at `ip`, from its log."""
        regex = re.compile(r'listening on address.*addr="(/ip4/' + re.escape(ip) +
                           r'/udp/\d+/quic-v1)"')
        return self.wait_log(regex, timeout).group(1)

    # -- process ------------------------------------------------------------

    @property
    def alive(self):
        return self.proc.poll() is None

    def freeze(self):
        self.proc.send_signal(signal.SIGSTOP)
        self.frozen = True

    def thaw(self):
        self.proc.send_signal(signal.SIGCONT)
        self.frozen = False

    def close(self, timeout=15):
        """Ends input and lets the program finish; kills it if it does not
        exit in time. Returns the exit status (negative for a signal)."""
        if self.frozen and self.alive:
            self.thaw()
        try:
            with self._write_lock:
                self.proc.stdin.close()
        except OSError:
            pass
        try:
            code = self.proc.wait(timeout=timeout * TIME_SCALE)
        except subprocess.TimeoutExpired:
            self.kill()
            code = self.proc.returncode
        self._finish()
        return code

    def kill(self):
        """SIGKILL, then reap. Safe to call more than once."""
        if self.proc.poll() is None:
            try:
                self.proc.kill()
            except OSError:
                pass
        try:
            self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            pass
        self._finish()

    def _finish(self):
        _LIVE.discard(self)
        self._reader.join(timeout=10)
        for stream in (self.proc.stdin, self.proc.stdout):
            try:
                stream.close()
            except OSError:
                pass
        self._log.close()


class Person:
    """One user: a data folder and an identity kept across program runs.

    The first launch generates the keypair and, when the person is meant to
    come back (restartable), saves it with a password; later launches load
    it. Saving and loading derive keys from the password on purpose slowly,
    so people that are never restarted skip the save."""

    def __init__(self, cluster, name, restartable=False, netns=None):
        self.cluster = cluster
        self.name = name
        self.restartable = restartable
        # Where the person's programs run, and the address others reach
        # them on there (a netsim Host's own, else loopback).
        self.netns = netns
        self.listen_ip = getattr(netns, "ip", None)
        self.data_dir = os.path.join(cluster.root, name)
        os.makedirs(self.data_dir, exist_ok=True)
        self.password = f"{name.lower()}@example.test"
        self.pubkey = None
        self.peer_id = None
        self.runs = 0
        self.program = None

    def spawn(self):
        """A bare process on this person's folder: no identity, no node."""
        self.runs += 1
        log_path = os.path.join(self.cluster.root, f"{self.name}-run{self.runs}.log")
        program = Program(self.cluster.binary, self.data_dir, log_path,
                          f"{self.name}#{self.runs}", self.cluster.env_extra, netns=self.netns,
                          relay_addrs=self.cluster.relay_addrs,
                          registry_url=self.cluster.registry_url)
        self.cluster.programs.append(program)
        program.pubkey, program.peer_id = self.pubkey, self.peer_id
        self.program = program
        return program

    def stop(self):
        return self.program.close() if self.program else None

    def kill(self):
        if self.program:
            self.program.kill()


class Cluster:
    """A temporary folder and every program started in it."""

    def __init__(self, binary, env_extra=None, relay_addrs=REFUSING_RELAY,
                 registry_url=REFUSING_REGISTRY):
        self.binary = os.path.abspath(binary)
        self.env_extra = env_extra
        # Every program's relays (multiaddresses, a list or one
        # comma-separated text) and registry; env_extra still overrides them.
        self.relay_addrs = relay_addrs
        self.registry_url = registry_url
        self.root = tempfile.mkdtemp(prefix="tavoku-e2e-")
        self.programs = []
        self.people = []
        _OPEN_CLUSTERS.add(self)

    def person(self, name, restartable=False, netns=None):
        person = Person(self, name, restartable, netns)
        self.people.append(person)
        return person

    def launch(self, *people, storage_keys=None, start_node=True):
        """Starts a program for each person and brings it to the same state
        in lock step (the slow key derivations run side by side): identity
        generated or loaded, storage key set when given, node started and
        its loopback address read from the log. Returns the programs."""
        storage_keys = storage_keys or {}
        programs = [p.spawn() for p in people]

        def step(cmd, args_of, expect=None):
            ids = [(prog, prog.send(cmd, args_of(person)), person)
                   for prog, person in zip(programs, people) if args_of(person) is not False]
            results = {}
            for prog, request_id, person in ids:
                answer = prog.reply(request_id, timeout=60, what=f"answer to {cmd}")
                if "ok" not in answer:
                    raise HarnessError(f"{prog.name}: {cmd} failed: {short(answer)}\n{prog.log_tail()}")
                if expect is not None and answer["ok"] != expect:
                    raise HarnessError(f"{prog.name}: {cmd} answered {short(answer['ok'])}")
                results[person.name] = answer["ok"]
            return results

        fresh = {p.name for p in people if p.pubkey is None}
        made = step("generate_keypair", lambda p: None if p.name in fresh else False)
        loaded = step("load_identity",
                      lambda p: False if p.name in fresh else {"password": p.password})
        for person in people:
            if person.name in made:
                person.pubkey = made[person.name]["pubkey_hex"]
            elif loaded[person.name]["pubkey_hex"] != person.pubkey:
                raise HarnessError(f"{person.name}: loaded identity {loaded[person.name]} "
                                   f"is not {person.pubkey}")
        step("save_identity",
             lambda p: {"password": p.password} if p.name in fresh and p.restartable else False,
             expect="keystore saved successfully")
        step("set_storage_key",
             lambda p: {"storageKeyHex": storage_keys[p.name]} if p.name in storage_keys else False)
        if start_node:
            started = step("start_p2p_node", lambda p: None)
            for person in people:
                if person.peer_id is not None and started[person.name] != person.peer_id:
                    raise HarnessError(f"{person.name}: peer id changed from {person.peer_id} "
                                       f"to {started[person.name]}")
                person.peer_id = started[person.name]
        for prog, person in zip(programs, people):
            prog.pubkey, prog.peer_id = person.pubkey, person.peer_id
            if start_node:
                prog.address = prog.listen_address(ip=person.listen_ip)
        return programs if len(programs) != 1 else programs[0]

    def snapshot(self, person, name):
        """Copies a stopped person's folder aside; restore() puts it back."""
        target = os.path.join(self.root, name)
        shutil.copytree(person.data_dir, target)
        return target

    def restore(self, person, snapshot):
        shutil.rmtree(person.data_dir)
        shutil.copytree(snapshot, person.data_dir)

    def close(self):
        _OPEN_CLUSTERS.discard(self)
        for program in self.programs:
            if program.alive:
                program.close(timeout=5)
            else:
                program.kill()
        if os.environ.get("TAVOKU_E2E_KEEP"):
            print(f"\nkept {self.root}")
        else:
            shutil.rmtree(self.root, ignore_errors=True)


def connect(a, b, attempts=4):
    """Program a dials program b on loopback and runs the key exchange; returns
    once both report "session-established" with the other's key. A first
    key-exchange init can race the connection and be dropped; asking again
    is the normal retry. Returns the two session events (a's, b's)."""
    args = {"peerPubkeyHex": b.pubkey, "peerIdStr": b.peer_id,
            "addressesJson": json.dumps([b.address])}
    since_a, since_b = a.mark(), b.mark()
    status = None
    for _ in range(attempts):
        status = a.ok("connect_to_peer", args)
        if status not in ("key exchange initiated", "session already established"):
            raise HarnessError(f"{a.name}: connect_to_peer answered {status!r}")
        try:
            ours = a.wait_event("session-established", {"peer_pubkey": b.pubkey}, timeout=5,
                                since=since_a)
            break
        except HarnessError:
            if not a.alive or not b.alive:
                raise
    else:
        raise HarnessError(f"{a.name} -> {b.name}: no session after {attempts} attempts "
                           f"(last answer {status!r})\n{a.log_tail()}\n{b.log_tail()}")
    theirs = b.wait_event("session-established", {"peer_pubkey": a.pubkey}, since=since_b)
    return ours, theirs


def random_file_base64(size):
    data = os.urandom(size)
    return data, base64.b64encode(data).decode()
