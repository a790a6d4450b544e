#!/bin/sh
# run_in_netns.sh PROGRAM ARGS...
# Runs PROGRAM in a network namespace of its own, whose one interface is the
# loopback, up and carrying multicast: what X-Plane's beacon tests send stays
# in it. As root the namespace needs no user namespace; otherwise one maps
# this user to root inside it. Fails, with the reason, where no namespace can
# be made: such a suite never runs on the machine's own network.
set -eu
if [ "${VOKA_NETNS_INSIDE:-}" != "1" ]; then
  if [ "$(id -u)" -eq 0 ]; then
    exec unshare --net env VOKA_NETNS_INSIDE=1 "$0" "$@"
  fi
  exec unshare --map-root-user --net env VOKA_NETNS_INSIDE=1 "$0" "$@"
fi
ip link set lo up
ip link set lo multicast on
ip route add 224.0.0.0/4 dev lo
exec "$@"
