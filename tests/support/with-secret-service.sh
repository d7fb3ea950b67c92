#!/bin/sh
# Runs a program on a private session bus with gnome-keyring's Secret Service
# on it, its login collection created and unlocked, its files in a temporary
# folder. The program finds the bus address in ZX_SECRET_SERVICE_BUS. The
# keyring daemon leaves when the bus does.
set -u
dir=$(mktemp -d "${TMPDIR:-/tmp}/zx-keyring-XXXXXX") || exit 1
trap 'rm -rf "$dir"' EXIT INT TERM
mkdir -m 700 "$dir/runtime" "$dir/data"
export XDG_RUNTIME_DIR="$dir/runtime" XDG_DATA_HOME="$dir/data"
dbus-run-session -- sh -c '
    if ! printf %s zx-test-password | gnome-keyring-daemon --unlock --components=secrets >/dev/null; then
        echo "with-secret-service: gnome-keyring-daemon --unlock failed" >&2
        exit 1
    fi
    ZX_SECRET_SERVICE_BUS="$DBUS_SESSION_BUS_ADDRESS" exec "$@"' sh "$@"
