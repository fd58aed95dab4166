#!/bin/sh
# Runs a program with a throwaway login keyring: start it under dbus-run-session, which
# gives a private session bus; gnome-keyring-daemon then serves the Secret Service on it,
# unlocked with a known password, under a temporary home that goes away afterwards.
set -e
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export HOME="$home" XDG_DATA_HOME="$home/.local/share" XDG_RUNTIME_DIR="$home/run" XDG_CACHE_HOME="$home/.cache"
mkdir -m 700 -p "$XDG_RUNTIME_DIR"
eval "$(printf 'test-unlock\n' | gnome-keyring-daemon --unlock --components=secrets)" >/dev/null
# The daemon answers before it owns the Secret Service name on the bus; a call made in that
# moment fails. Wait (at most 10 s) until the name has its owner.
for _ in $(seq 200); do
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true' && break
  sleep 0.05
done
"$@"
