"""A small simulated internet in Linux network namespaces, for tests of NAT
traversal: public hosts, home routers that translate addresses the way real
ones do, and hosts behind them.

    with netsim.Internet() as net:
        server = net.add_public_host("srv")          # 192.0.2.x
        home = net.add_home("alice", nat="preserving")
        home.host.run(["some", "program"])           # 10.k.0.2 behind the router

Layout. The "internet" namespace holds one bridge, which is also the router
between the public ranges: public hosts get 192.0.2.0/24 addresses, home
routers' WAN sides 198.51.100.0/24. An UPnP router's WAN side is the one
exception: miniupnpd refuses to map ports on an external address from any
special-purpose range (the documentation ranges included), so it gets an
ordinary unicast address from UPNP_WAN_NET. Nothing leaves the namespaces,
so that address reaches nobody real.

Each home is a router namespace and one or more LAN hosts on 10.k.0.0/24 with
the router (10.k.0.1) as default route. The router masquerades outgoing
connections and keeps state: replies come back in, unsolicited connections
from the WAN side are dropped silently (no reset, as home routers do, which
is also what lets a TCP simultaneous open cross two of them). The kinds:

- "preserving": MASQUERADE, which keeps a connection's source port when it
  is free, so a peer can predict the mapped port and hole punching works;
- "random": MASQUERADE --random-fully, a new random port for every
  connection, so hole punching cannot cross;
- "upnp": as "preserving", plus miniupnpd on the LAN side (secure mode, LAN
  hosts may map ports 1024-65535 to themselves) and the rules it needs.

Everything is torn down when the Internet is closed, even after an error or
Ctrl-C: processes started in it are ended, namespaces deleted (their
interfaces go with them). Names carry the pid of the run ("tvk<pid>-<n>-..."),
and sweep(), also called on every start, removes what a killed run left.

Every wait is bounded. Requires root, iproute2 and iptables; the "upnp" kind
also miniupnpd and, for the tests, upnpc. available() says whether this
machine can run it.

Run as a program: `netsim.py sweep` cleans up after dead runs; the `agent`
sub-commands are the small TCP helpers Host runs inside namespaces.
"""
import atexit
import ipaddress
import itertools
import json
import os
import re
import select
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import uuid

PREFIX = "tvk"
_NAME_RE = re.compile(r"^tvk(\d+)-")
PUBLIC_NET = ipaddress.ip_network("192.0.2.0/24")
WAN_NET = ipaddress.ip_network("198.51.100.0/24")
UPNP_WAN_NET = ipaddress.ip_network("100.128.0.0/24")
NAT_KINDS = ("preserving", "random", "upnp")

# Ports miniupnpd lets LAN hosts map (the usual advice: never below 1024).
UPNP_PORTS = "1024-65535"

# Exit status of a skipped test: 0 on its own, 77 when CTest asks for it
# (SKIP_RETURN_CODE) by setting TAVOKU_SKIP_CODE.
SKIP_CODE = int(os.environ.get("TAVOKU_SKIP_CODE", "0"))

_serial = itertools.count(1)
_OPEN = set()


class NetsimError(RuntimeError):
    """A namespace command failed or a bounded wait ran out."""


def _cmd(argv, timeout=20, check=True, input=None):
    try:
        done = subprocess.run(argv, input=input, capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired as e:
        raise NetsimError(f"{' '.join(argv)}: no answer within {timeout} s") from e
    if check and done.returncode != 0:
        raise NetsimError(f"{' '.join(argv)} failed ({done.returncode}): "
                          f"{(done.stderr or done.stdout).strip()}")
    return done


def _ns_exec(ns, argv):
    return ["ip", "netns", "exec", ns, *argv]


def _pid_alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True


def _namespaces():
    out = _cmd(["ip", "netns", "list"], check=False).stdout
    return [line.split()[0] for line in out.splitlines() if line.strip()]


def _remove_namespace(ns):
    """Kills whatever still runs in namespace `ns` (only processes of our own
    runs live there) and deletes it."""
    pids = _cmd(["ip", "netns", "pids", ns], check=False).stdout.split()
    for pid in pids:
        try:
            os.kill(int(pid), signal.SIGKILL)
        except (ProcessLookupError, ValueError):
            pass
    _cmd(["ip", "netns", "del", ns], check=False)


def sweep():
    """Removes the namespaces of runs whose process is gone. Returns their names."""
    removed = []
    for ns in _namespaces():
        m = _NAME_RE.match(ns)
        if m and not _pid_alive(int(m.group(1))):
            _remove_namespace(ns)
            removed.append(ns)
    return removed


def miniupnpd_backend():
    """"nftables" or "iptables": where this miniupnpd keeps its rules."""
    out = _cmd(["miniupnpd", "--version"], check=False)
    return "nftables" if "nftables" in (out.stdout + out.stderr) else "iptables"


def available(upnp=False):
    """(True, "") when namespaces, addresses and NAT rules can be made here,
    else (False, why). With upnp=True miniupnpd and upnpc are needed too."""
    if os.geteuid() != 0:
        return False, "network namespaces need root"
    tools = ["ip", "iptables", "iptables-restore"] + (["miniupnpd", "upnpc"] if upnp else [])
    missing = [t for t in tools if shutil.which(t) is None]
    if missing:
        return False, "missing " + ", ".join(missing)
    probe = f"{PREFIX}{os.getpid()}-probe{next(_serial)}"
    try:
        made = _cmd(["ip", "netns", "add", probe], check=False)
        if made.returncode != 0:
            return False, f"cannot create a network namespace: {made.stderr.strip()}"
        nat = _cmd(_ns_exec(probe, ["iptables", "-t", "nat", "-L", "-n"]), check=False)
        if nat.returncode != 0:
            return False, f"iptables NAT unusable in a namespace: {nat.stderr.strip()}"
    except (OSError, NetsimError) as e:
        return False, str(e)
    finally:
        _cmd(["ip", "netns", "del", probe], check=False)
    return True, ""


def skip_unless_available(upnp=False):
    """Prints "SKIP: <why>" and exits (status SKIP_CODE) when this machine
    cannot run a simulated internet."""
    ok, why = available(upnp)
    if not ok:
        print(f"SKIP: {why}", flush=True)
        sys.exit(SKIP_CODE)


@atexit.register
def _close_leftovers():
    for net in list(_OPEN):
        net.close()


def _install_sigterm():
    # ctest ends an overlong test with SIGTERM: unwind like Ctrl-C does, so
    # the namespaces still go.
    if threading.current_thread() is threading.main_thread() and \
            signal.getsignal(signal.SIGTERM) is signal.SIG_DFL:
        def interrupted(*_):
            raise KeyboardInterrupt
        signal.signal(signal.SIGTERM, interrupted)


# -- nftables, for miniupnpd's nftables backend ---------------------------

# miniupnpd (nftables backend) adds its rules to chains it expects to exist
# in the inet table "filter": "miniupnpd" (forwarding), "prerouting_miniupnpd"
# and "postrouting_miniupnpd" (NAT). Without the nft tool, they are made here
# with one netlink batch. Constants from linux/netfilter/nf_tables.h and
# nfnetlink.h.
_NETLINK_NETFILTER = 12
_NFNL_SUBSYS_NFTABLES = 10
_NFNL_MSG_BATCH_BEGIN, _NFNL_MSG_BATCH_END = 0x10, 0x11
_NFT_MSG_NEWTABLE, _NFT_MSG_NEWCHAIN = 0, 3
_NLM_F_REQUEST, _NLM_F_ACK, _NLM_F_CREATE = 0x1, 0x4, 0x400
_NLMSG_ERROR = 2
_NLA_F_NESTED = 0x8000
_NFPROTO_INET = 1
_NFTA_TABLE_NAME = 1
_NFTA_CHAIN_TABLE, _NFTA_CHAIN_NAME, _NFTA_CHAIN_HOOK, _NFTA_CHAIN_TYPE = 1, 3, 4, 7
_NFTA_HOOK_HOOKNUM, _NFTA_HOOK_PRIORITY = 1, 2
_NF_INET_PRE_ROUTING, _NF_INET_POST_ROUTING = 0, 4
MINIUPNPD_NFT_CHAINS = [
    ("miniupnpd", None),
    ("prerouting_miniupnpd", ("nat", _NF_INET_PRE_ROUTING, -100)),
    ("postrouting_miniupnpd", ("nat", _NF_INET_POST_ROUTING, 100)),
]


def _nla(kind, data):
    size = 4 + len(data)
    return struct.pack("=HH", size, kind) + data + b"\0" * (-size % 4)


def _nlmsg(kind, flags, seq, family, res_id, payload):
    body = struct.pack("=BBH", family, 0, socket.htons(res_id)) + payload
    return struct.pack("=IHHII", 16 + len(body), kind, flags, seq, 0) + body


def nft_create_chains(table, chains, timeout=5.0):
    """Creates inet table `table` and its chains [(name, None | (type, hook,
    priority))] in the calling process's network namespace."""
    def text(value):
        return value.encode() + b"\0"

    ops = [(_NFT_MSG_NEWTABLE, _nla(_NFTA_TABLE_NAME, text(table)))]
    for name, hook in chains:
        attrs = _nla(_NFTA_CHAIN_TABLE, text(table)) + _nla(_NFTA_CHAIN_NAME, text(name))
        if hook:
            kind, number, priority = hook
            attrs += _nla(_NFTA_CHAIN_HOOK | _NLA_F_NESTED,
                          _nla(_NFTA_HOOK_HOOKNUM, struct.pack(">I", number)) +
                          _nla(_NFTA_HOOK_PRIORITY, struct.pack(">i", priority)))
            attrs += _nla(_NFTA_CHAIN_TYPE, text(kind))
        ops.append((_NFT_MSG_NEWCHAIN, attrs))
    batch = [_nlmsg(_NFNL_MSG_BATCH_BEGIN, _NLM_F_REQUEST, 1, 0, _NFNL_SUBSYS_NFTABLES, b"")]
    for seq, (op, attrs) in enumerate(ops, start=2):
        batch.append(_nlmsg((_NFNL_SUBSYS_NFTABLES << 8) | op,
                            _NLM_F_REQUEST | _NLM_F_CREATE | _NLM_F_ACK, seq, _NFPROTO_INET, 0,
                            attrs))
    batch.append(_nlmsg(_NFNL_MSG_BATCH_END, _NLM_F_REQUEST, len(ops) + 2, 0,
                        _NFNL_SUBSYS_NFTABLES, b""))
    with socket.socket(socket.AF_NETLINK, socket.SOCK_RAW, _NETLINK_NETFILTER) as sock:
        sock.settimeout(timeout)
        sock.bind((0, 0))
        sock.send(b"".join(batch))
        acked = 0
        while acked < len(ops):
            data = sock.recv(65536)
            offset = 0
            while offset + 16 <= len(data):
                size, kind = struct.unpack_from("=IH", data, offset)
                if kind == _NLMSG_ERROR:
                    (error,) = struct.unpack_from("=i", data, offset + 16)
                    if error:
                        raise NetsimError(f"nftables: {os.strerror(-error)}")
                    acked += 1
                offset += max(16, (size + 3) & ~3)


# -- hosts ------------------------------------------------------------------

class Host:
    """One namespace with an address: a public host, a LAN host or a router."""

    def __init__(self, internet, name, ns, ip):
        self.internet = internet
        self.name = name
        self.ns = ns
        self.ip = ip

    def __repr__(self):
        return f"Host({self.name}, {self.ns}, {self.ip})"

    @property
    def prefix(self):
        """The argv prefix that runs a program in this namespace."""
        return ["ip", "netns", "exec", self.ns]

    def popen(self, argv, **kw):
        """subprocess.Popen of argv in this namespace; ended when the Internet closes."""
        proc = subprocess.Popen(self.prefix + list(argv), **kw)
        self.internet._track(proc)
        return proc

    def run(self, argv, timeout=30, check=True, **kw):
        """subprocess.run of argv in this namespace (output captured as text
        unless told otherwise); a non-zero exit raises when check is set."""
        kw.setdefault("capture_output", True)
        kw.setdefault("text", True)
        try:
            done = subprocess.run(self.prefix + list(argv), timeout=timeout, **kw)
        except subprocess.TimeoutExpired as e:
            raise NetsimError(f"{self.name}: {' '.join(argv)} ran past {timeout} s") from e
        if check and done.returncode != 0:
            raise NetsimError(f"{self.name}: {' '.join(argv)} failed ({done.returncode}): "
                              f"{done.stderr}{done.stdout}")
        return done

    def _agent(self, *args):
        return [sys.executable, os.path.abspath(__file__), "agent", *map(str, args)]

    def tcp_server(self, port=0):
        """A TCP listener on 0.0.0.0:port in this namespace that tells each
        client the address it sees it come from (a line "ip port")."""
        return TcpServer(self, port)

    def tcp_connect(self, ip, port, timeout=3.0, local_port=0):
        """Connects to ip:port from this namespace (from local_port when
        given). Returns {"ok": True, "local": [ip, port], "observed": [ip,
        port] or None} or {"ok": False, "error": text}; never waits more than
        about `timeout` seconds."""
        done = self.run(self._agent("connect", ip, port, local_port, timeout),
                        timeout=timeout + 10, check=False)
        return _last_json(done.stdout, done.stderr)

    def forward(self, ip, port, local_port=0):
        """A listener on 127.0.0.1:local_port in this namespace that carries
        every connection on to ip:port (for programs that only talk plain
        text to their own machine). Returns a Forwarder; close() ends it."""
        return Forwarder(self, ip, port, local_port)

    def start_punch(self, local_port, ip, port, timeout=10.0, tag=None):
        """Starts a TCP simultaneous open from local_port to ip:port, as a
        hole punch does: connect attempts until one gets through or `timeout`
        seconds pass, then a line each way. Returns a Punch; result() waits."""
        return Punch(self, local_port, ip, port, timeout, tag or self.name)


def _last_json(stdout, stderr=""):
    for line in reversed(stdout.splitlines()):
        try:
            return json.loads(line)
        except ValueError:
            continue
    return {"ok": False, "error": f"no answer from the agent: {stderr.strip()[-400:]}"}


class _Agent:
    """A helper process in a namespace that runs until its input closes."""

    def close(self):
        try:
            self.proc.stdin.close()
            self.proc.wait(timeout=5)
        except (OSError, subprocess.TimeoutExpired):
            self.proc.kill()
            self.proc.wait(timeout=5)

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.close()


class TcpServer(_Agent):
    def __init__(self, host, port):
        self.host = host
        self.proc = host.popen(host._agent("serve", port), stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self._cond = threading.Condition()
        self._lines = []
        self._eof = False
        threading.Thread(target=self._read, daemon=True).start()
        self.port = self._next(10)["port"]

    def _read(self):
        for line in self.proc.stdout:
            with self._cond:
                self._lines.append(json.loads(line))
                self._cond.notify_all()
        with self._cond:
            self._eof = True
            self._cond.notify_all()

    def _next(self, timeout):
        deadline = time.monotonic() + timeout
        with self._cond:
            while not self._lines:
                left = deadline - time.monotonic()
                if self._eof or left <= 0:
                    raise NetsimError(f"{self.host.name}: tcp server said nothing within "
                                      f"{timeout} s: {self.proc.stderr.read() if self._eof else ''}")
                self._cond.wait(left)
            return self._lines.pop(0)

    def next_peer(self, timeout=10):
        """(ip, port) of the next accepted connection, as seen here."""
        ip, port = self._next(timeout)["peer"]
        return ip, port

    def peers_so_far(self):
        with self._cond:
            taken, self._lines = self._lines, []
        return [tuple(entry["peer"]) for entry in taken]



class Forwarder(_Agent):
    def __init__(self, host, ip, port, local_port):
        self.proc = host.popen(host._agent("forward", local_port, ip, port), stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        ready, _, _ = select.select([self.proc.stdout], [], [], 10)
        line = self.proc.stdout.readline() if ready else ""
        if not line:
            self.close()
            raise NetsimError(f"{host.name}: forwarder did not start: "
                              f"{self.proc.stderr.read() if self.proc.poll() is not None else ''}")
        self.port = json.loads(line)["port"]



class Punch:
    def __init__(self, host, local_port, ip, port, timeout, tag):
        self.timeout = timeout
        self.proc = host.popen(host._agent("punch", local_port, ip, port, timeout, tag),
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    def result(self):
        """{"ok": True, "got": the peer's line, "local": [ip, port]} or
        {"ok": False, "error": text}."""
        try:
            out, err = self.proc.communicate(timeout=self.timeout + 10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            out, err = self.proc.communicate(timeout=5)
        return _last_json(out, err)


class Home:
    """A router namespace and its LAN hosts. `router.ip` is its LAN address,
    `wan_ip` its address on the internet; `host` is the first LAN host."""

    def __init__(self, name, nat, router, hosts, wan_ip, lan):
        self.name = name
        self.nat = nat
        self.router = router
        self.hosts = hosts
        self.host = hosts[0]
        self.wan_ip = wan_ip
        self.lan = lan
        self.upnpd = None
        self.upnpd_log = None

    def __repr__(self):
        return f"Home({self.name}, {self.nat}, wan={self.wan_ip}, lan={self.lan})"


# -- the internet -------------------------------------------------------------

class Internet:
    """The namespaces of one test run. Use as a context manager."""

    def __init__(self):
        self.prefix = f"{PREFIX}{os.getpid()}-{next(_serial)}"
        self.inet_ns = f"{self.prefix}-inet"
        self.namespaces = []
        self.public_hosts = []
        self.homes = []
        self._processes = []
        self._public_ips = (str(ip) for ip in itertools.islice(PUBLIC_NET.hosts(), 9, None))
        self._wan_ips = (str(ip) for ip in itertools.islice(WAN_NET.hosts(), 1, None))
        self._upnp_wan_ips = (str(ip) for ip in itertools.islice(UPNP_WAN_NET.hosts(), 1, None))
        self._links = itertools.count(1)
        self.tmp = None
        self.closed = False

    # -- life ---------------------------------------------------------------

    def __enter__(self):
        try:
            self.start()
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *_):
        self.close()

    def start(self):
        _install_sigterm()
        sweep()
        _OPEN.add(self)
        self.tmp = tempfile.mkdtemp(prefix="tavoku-netsim-")
        self._add_ns(self.inet_ns)
        gateways = [self._gateway(net) for net in (PUBLIC_NET, WAN_NET, UPNP_WAN_NET)]
        self._ip(self.inet_ns, "link", "add", "br0", "type", "bridge")
        for gateway, net in zip(gateways, (PUBLIC_NET, WAN_NET, UPNP_WAN_NET)):
            self._ip(self.inet_ns, "addr", "add", f"{gateway}/{net.prefixlen}", "dev", "br0")
        self._ip(self.inet_ns, "link", "set", "br0", "up")
        # The bridge routes between the public ranges; redirects would only
        # teach hosts shortcuts around it.
        self._sysctl(self.inet_ns, "net.ipv4.ip_forward=1",
                     "net.ipv4.conf.all.send_redirects=0", "net.ipv4.conf.br0.send_redirects=0")
        return self

    def close(self):
        """Ends every process started here and deletes every namespace. Safe
        to call more than once."""
        if self.closed:
            return
        self.closed = True
        _OPEN.discard(self)
        for proc in self._processes:
            if proc.poll() is None:
                try:
                    proc.terminate()
                    proc.wait(timeout=3)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait(timeout=5)
                except OSError:
                    pass
        for ns in reversed(self.namespaces):
            _remove_namespace(ns)
        if self.tmp:
            shutil.rmtree(self.tmp, ignore_errors=True)

    def _track(self, proc):
        self._processes.append(proc)

    # -- building blocks --------------------------------------------------------

    @staticmethod
    def _gateway(net):
        return str(next(net.hosts()))

    def _add_ns(self, ns):
        _cmd(["ip", "netns", "add", ns])
        self.namespaces.append(ns)
        self._ip(ns, "link", "set", "lo", "up")

    @staticmethod
    def _ip(ns, *args):
        _cmd(["ip", "-n", ns, *args])

    @staticmethod
    def _sysctl(ns, *settings):
        _cmd(_ns_exec(ns, ["sysctl", "-q", "-w", *settings]))

    def _ns_name(self, name):
        if not re.fullmatch(r"[a-z0-9]{1,12}", name):
            raise ValueError(f"name {name!r}: 1-12 lowercase letters or digits")
        ns = f"{self.prefix}-{name}"
        if ns in self.namespaces:
            raise ValueError(f"name {name!r} already used")
        return ns

    def _plug(self, ns, ifname, ip, net):
        """A veth from the bridge into `ns`, named `ifname` there, with `ip`
        and a default route through the bridge."""
        port = f"v{next(self._links)}"
        self._ip(self.inet_ns, "link", "add", port, "type", "veth", "peer", "name", ifname,
                 "netns", ns)
        self._ip(self.inet_ns, "link", "set", port, "master", "br0", "up")
        self._ip(ns, "addr", "add", f"{ip}/{net.prefixlen}", "dev", ifname)
        self._ip(ns, "link", "set", ifname, "up")
        self._ip(ns, "route", "add", "default", "via", self._gateway(net))

    # -- public API ---------------------------------------------------------------

    def add_public_host(self, name):
        """A host with a public address (192.0.2.x) straight on the internet."""
        ns = self._ns_name(name)
        self._add_ns(ns)
        host = Host(self, name, ns, next(self._public_ips))
        self._plug(ns, "eth0", host.ip, PUBLIC_NET)
        self.public_hosts.append(host)
        return host

    def add_home(self, name, nat="preserving", hosts=1):
        """A home router of the given NAT kind (see the module's notes) with
        `hosts` LAN hosts. The router's namespace is "<name>gw", the hosts'
        "<name>", "<name>2", ..."""
        if nat not in NAT_KINDS:
            raise ValueError(f"nat must be one of {NAT_KINDS}, not {nat!r}")
        if not 1 <= hosts <= 8:
            raise ValueError("a home has 1 to 8 hosts")
        index = len(self.homes) + 1
        lan = ipaddress.ip_network(f"10.{index}.0.0/24")
        router_ns = self._ns_name(f"{name}gw")
        host_names = [name] + [f"{name}{i}" for i in range(2, hosts + 1)]
        host_nss = [self._ns_name(n) for n in host_names]

        self._add_ns(router_ns)
        if nat == "upnp":
            wan_ip, wan_net = next(self._upnp_wan_ips), UPNP_WAN_NET
        else:
            wan_ip, wan_net = next(self._wan_ips), WAN_NET
        self._plug(router_ns, "wan", wan_ip, wan_net)
        gateway = str(lan.network_address + 1)
        router = Host(self, f"{name}gw", router_ns, gateway)
        router.wan_ip = wan_ip
        self._ip(router_ns, "link", "add", "lan", "type", "bridge")
        self._ip(router_ns, "addr", "add", f"{gateway}/{lan.prefixlen}", "dev", "lan")
        self._ip(router_ns, "link", "set", "lan", "up")
        lan_hosts = []
        for i, (host_name, ns) in enumerate(zip(host_names, host_nss)):
            self._add_ns(ns)
            ip = str(lan.network_address + 2 + i)
            self._ip(router_ns, "link", "add", f"l{i}", "type", "veth", "peer", "name", "eth0",
                     "netns", ns)
            self._ip(router_ns, "link", "set", f"l{i}", "master", "lan", "up")
            self._ip(ns, "addr", "add", f"{ip}/{lan.prefixlen}", "dev", "eth0")
            self._ip(ns, "link", "set", "eth0", "up")
            self._ip(ns, "route", "add", "default", "via", gateway)
            lan_hosts.append(Host(self, host_name, ns, ip))

        self._sysctl(router_ns, "net.ipv4.ip_forward=1")
        backend = miniupnpd_backend() if nat == "upnp" else None
        _cmd(_ns_exec(router_ns, ["iptables-restore"]), input=_router_rules(nat, backend))
        home = Home(name, nat, router, lan_hosts, wan_ip, lan)
        self.homes.append(home)
        if nat == "upnp":
            if backend == "nftables":
                self._run_python_in(router_ns, "nft_create_chains",
                                    ["filter", MINIUPNPD_NFT_CHAINS])
            self._start_miniupnpd(home)
        return home

    def _run_python_in(self, ns, function, args):
        code = (f"import sys, json; sys.path.insert(0, {os.path.dirname(os.path.abspath(__file__))!r}); "
                f"import netsim; netsim.{function}(*json.loads(sys.argv[1]))")
        _cmd(_ns_exec(ns, [sys.executable, "-c", code, json.dumps(args)]))

    def _start_miniupnpd(self, home, timeout=10):
        conf = os.path.join(self.tmp, f"miniupnpd-{home.name}.conf")
        with open(conf, "w") as f:
            f.write("\n".join([
                "ext_ifname=wan",
                f"ext_ip={home.wan_ip}",
                "listening_ip=lan",
                "http_port=0",
                "enable_natpmp=no",
                "enable_upnp=yes",
                "secure_mode=yes",
                "system_uptime=no",
                "notify_interval=60",
                f"uuid={uuid.uuid4()}",
                f"allow {UPNP_PORTS} {home.lan} {UPNP_PORTS}",
                "deny 0-65535 0.0.0.0/0 0-65535",
                "",
            ]))
        home.upnpd_log = os.path.join(self.tmp, f"miniupnpd-{home.name}.log")
        pid_file = os.path.join(self.tmp, f"miniupnpd-{home.name}.pid")
        with open(home.upnpd_log, "wb") as log:
            home.upnpd = home.router.popen(["miniupnpd", "-d", "-4", "-f", conf, "-P", pid_file],
                                           stdout=log, stderr=subprocess.STDOUT,
                                           stdin=subprocess.DEVNULL)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with open(home.upnpd_log, errors="replace") as f:
                text = f.read()
            if re.search(r"HTTP listening on port \d+", text):
                return
            if home.upnpd.poll() is not None:
                break
            time.sleep(0.05)
        with open(home.upnpd_log, errors="replace") as f:
            raise NetsimError(f"miniupnpd in {home.router.ns} did not start:\n{f.read()[-2000:]}")


def _router_rules(nat, upnp_backend):
    """The router's iptables ruleset (iptables-restore input)."""
    masquerade = "-A POSTROUTING -o wan -j MASQUERADE" + (" --random-fully" if nat == "random" else "")
    nat_table = ["*nat", ":PREROUTING ACCEPT [0:0]", ":INPUT ACCEPT [0:0]", ":OUTPUT ACCEPT [0:0]",
                 ":POSTROUTING ACCEPT [0:0]"]
    filter_table = ["*filter", ":INPUT ACCEPT [0:0]", ":FORWARD DROP [0:0]", ":OUTPUT ACCEPT [0:0]"]
    if upnp_backend == "iptables":
        nat_table += [":MINIUPNPD - [0:0]", ":MINIUPNPD-POSTROUTING - [0:0]",
                      "-A PREROUTING -i wan -j MINIUPNPD",
                      "-A POSTROUTING -o wan -j MINIUPNPD-POSTROUTING"]
        filter_table += [":MINIUPNPD - [0:0]", "-A FORWARD -i wan -o lan -j MINIUPNPD"]
    nat_table += [masquerade, "COMMIT"]
    filter_table += [
        "-A FORWARD -m conntrack --ctstate ESTABLISHED,RELATED -j ACCEPT",
        "-A FORWARD -i lan -o wan -j ACCEPT",
    ]
    if upnp_backend == "nftables":
        # miniupnpd's own accept rules live in another table, and an accept
        # there does not override a drop here: let in what its DNAT sent.
        filter_table.append("-A FORWARD -i wan -o lan -m conntrack --ctstate DNAT -j ACCEPT")
    filter_table += [
        # Unsolicited traffic from the internet is dropped, not refused.
        "-A INPUT -i wan -m conntrack --ctstate ESTABLISHED,RELATED -j ACCEPT",
        "-A INPUT -i wan -j DROP",
        "COMMIT",
    ]
    return "\n".join(nat_table + filter_table) + "\n"


# -- agents: small TCP programs run inside namespaces --------------------------

def _say(value):
    print(json.dumps(value), flush=True)


def _agent_serve(port):
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("0.0.0.0", int(port)))
    listener.listen(64)
    _say({"port": listener.getsockname()[1]})
    # Serves until its input closes (the test ends or goes away).
    while True:
        ready, _, _ = select.select([listener, sys.stdin], [], [])
        if sys.stdin in ready and not sys.stdin.buffer.read1(4096):
            return
        if listener in ready:
            conn, peer = listener.accept()
            with conn:
                conn.settimeout(2)
                try:
                    conn.sendall(f"{peer[0]} {peer[1]}\n".encode())
                except OSError:
                    pass
            _say({"peer": [peer[0], peer[1]]})


# Connections one forwarder carries at once; more wait in the backlog.
FORWARD_MAX_CONNECTIONS = 64


def _pump(source, sink):
    try:
        while True:
            data = source.recv(65536)
            if not data:
                break
            sink.sendall(data)
    except OSError:
        pass
    finally:
        try:
            sink.shutdown(socket.SHUT_WR)
        except OSError:
            pass


def _agent_forward(local_port, ip, port):
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", int(local_port)))
    listener.listen(64)
    _say({"port": listener.getsockname()[1]})
    slots = threading.BoundedSemaphore(FORWARD_MAX_CONNECTIONS)

    def carry(conn):
        try:
            with conn, socket.create_connection((ip, int(port)), timeout=10) as out:
                out.settimeout(None)
                back = threading.Thread(target=_pump, args=(out, conn), daemon=True)
                back.start()
                _pump(conn, out)
                back.join()
        except OSError:
            pass
        finally:
            slots.release()

    # Forwards until its input closes (the test ends or goes away).
    while True:
        ready, _, _ = select.select([listener, sys.stdin], [], [])
        if sys.stdin in ready and not sys.stdin.buffer.read1(4096):
            return
        if listener in ready and slots.acquire(blocking=False):
            conn, _ = listener.accept()
            threading.Thread(target=carry, args=(conn,), daemon=True).start()
        elif listener in ready:
            time.sleep(0.05)


def _read_line(sock, limit=256):
    data = b""
    while not data.endswith(b"\n") and len(data) < limit:
        chunk = sock.recv(limit - len(data))
        if not chunk:
            break
        data += chunk
    return data.decode(errors="replace").strip()


def _bound_socket(local_port):
    sock = socket.socket()
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    if local_port:
        sock.bind(("0.0.0.0", local_port))
    return sock


def _agent_connect(ip, port, local_port, timeout):
    timeout = float(timeout)
    sock = _bound_socket(int(local_port))
    sock.settimeout(timeout)
    try:
        sock.connect((ip, int(port)))
        local = list(sock.getsockname())
        try:
            line = _read_line(sock)
            observed = [line.split()[0], int(line.split()[1])] if line else None
        except (OSError, IndexError, ValueError):
            observed = None
        _say({"ok": True, "local": local, "observed": observed})
    except OSError as e:
        _say({"ok": False, "error": f"{type(e).__name__}: {e}"})
    finally:
        sock.close()


def _agent_punch(local_port, ip, port, timeout, tag):
    deadline = time.monotonic() + float(timeout)
    last = "no attempt"
    while time.monotonic() < deadline:
        sock = _bound_socket(int(local_port))
        sock.settimeout(max(0.1, deadline - time.monotonic()))
        try:
            sock.connect((ip, int(port)))
            sock.sendall(f"hello from {tag}\n".encode())
            got = _read_line(sock)
            _say({"ok": True, "got": got, "local": list(sock.getsockname())})
            sock.close()
            return
        except OSError as e:
            last = f"{type(e).__name__}: {e}"
            sock.close()
            # A refusal comes back at once; try again shortly, the other
            # side's packets may not have opened its router yet.
            time.sleep(0.2)
    _say({"ok": False, "error": last})


def main(argv):
    if argv[:1] == ["sweep"]:
        for ns in sweep():
            print(f"removed {ns}")
        return 0
    if argv[:1] == ["agent"] and len(argv) >= 2:
        agents = {"serve": _agent_serve, "connect": _agent_connect, "punch": _agent_punch,
                  "forward": _agent_forward}
        agents[argv[1]](*argv[2:])
        return 0
    print("usage: netsim.py sweep | agent (serve|connect|punch|forward) ARGS...", file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
