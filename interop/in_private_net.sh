#!/bin/sh
# Runs a command in a network namespace of its own, holding only a loopback
# interface with two more addresses: 11.0.0.1 and 12.0.0.1. Both count as
# global, as AutoNAT needs (js-libp2p refuses private and documentation
# ranges), and nothing sent to them leaves the namespace. A connection to
# either address comes from the other one, so two processes on the one
# interface see each other as two hosts.
#
# Exits 77 (skipped, for ctest) where network namespaces cannot be made.
set -eu
if [ "${TAVOKU_PRIVATE_NET:-}" != 1 ]; then
  if ! unshare --net true 2>/dev/null; then
    echo "in_private_net.sh: cannot make a network namespace here; skipping" >&2
    exit 77
  fi
  TAVOKU_PRIVATE_NET=1 exec unshare --net -- sh "$0" "$@"
fi
ip link set lo up
ip addr add 11.0.0.1/32 dev lo
ip addr add 12.0.0.1/32 dev lo
ip route change local 11.0.0.1 dev lo table local proto kernel scope host src 12.0.0.1
ip route change local 12.0.0.1 dev lo table local proto kernel scope host src 11.0.0.1
exec "$@"
