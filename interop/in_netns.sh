#!/bin/sh
# Runs a command in a network namespace of its own whose loopback interface
# also carries the given IPv4 addresses, so that peers on this one machine
# can use addresses that no peer treats as private (js-libp2p's hole
# punching dials public addresses only). Nothing leaves the namespace.
# Exits 77 (skipped) when namespaces cannot be made here.
#   in_netns.sh 11.0.0.1 11.0.0.2 -- command args...
set -eu
if [ "${TAVOKU_IN_NETNS:-}" != 1 ]; then
  if ! unshare -n true 2>/dev/null; then
    echo "cannot create a network namespace; skipping" >&2
    exit 77
  fi
  TAVOKU_IN_NETNS=1 exec unshare -n sh "$0" "$@"
fi
ip link set lo up
while [ "$#" -gt 0 ] && [ "$1" != "--" ]; do
  ip addr add "$1/32" dev lo
  shift
done
[ "$#" -gt 0 ] && shift
exec "$@"
