#!/bin/sh
# Runs a command in a network namespace of its own that has only a loopback interface, so a test
# may hold fixed ports (the backend's default 8080) without meeting another program's. Where no
# namespace can be made, the command runs as it is with NUVOLET_OWN_NETWORK=0 (such tests skip).
if [ "$(id -u)" = 0 ]; then flags=-n; else flags=-rn; fi
if unshare $flags sh -c 'ip link set lo up' 2>/dev/null; then
  exec unshare $flags sh -c 'ip link set lo up && NUVOLET_OWN_NETWORK=1 exec "$@"' sh "$@"
fi
echo "in-own-network.sh: no network namespace can be made here" >&2
NUVOLET_OWN_NETWORK=0 exec "$@"
