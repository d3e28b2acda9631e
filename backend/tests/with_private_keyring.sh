#!/bin/sh
# Runs a command on a private session bus with an unlocked keyring of its own (gnome-keyring's
# Secret Service), in a throwaway home, so a test never sees the keyring of whoever runs it.
set -eu
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/home" "$scratch/run"
chmod 700 "$scratch/run"
export HOME="$scratch/home" XDG_DATA_HOME="$scratch/home/data" XDG_RUNTIME_DIR="$scratch/run"
exec dbus-run-session -- sh -c '
  printf "%s" "keyring-for-tests" | gnome-keyring-daemon --unlock --components=secrets --daemonize >/dev/null
  NUVOLET_TEST_PRIVATE_KEYRING=1 exec "$@"' sh "$@"
# The keyring daemon leaves with the bus it was started on.
