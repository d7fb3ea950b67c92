#!/usr/bin/env bash
# Runs a test program (the arguments) on an Xvfb display of its own. The
# server takes the first free display number itself (-displayfd), so tests
# started together, by one ctest or by two beside each other, never share a
# display or its window manager, as xvfb-run's look-then-start could.
set -uo pipefail

screen=${ZX_XVFB_SCREEN:-1280x1024x24}
folder=$(mktemp -d "${TMPDIR:-/tmp}/zx-xvfb.XXXXXX") || exit 1
server=
test=
finish() {
  if [ -n "$test" ]; then kill "$test" 2>/dev/null; fi
  if [ -n "$server" ]; then
    kill "$server" 2>/dev/null
    wait "$server" 2>/dev/null
  fi
  rm -rf "$folder"
}
trap finish EXIT
trap 'exit 143' TERM INT

# The server accepts any cookie of its authority file, whatever display the
# entry names; clients look theirs up by the number, added once it is known.
export XAUTHORITY="$folder/Xauthority"
cookie=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
touch "$XAUTHORITY"
xauth -q -f "$XAUTHORITY" add :0 . "$cookie"

Xvfb -displayfd 3 -screen 0 "$screen" -nolisten tcp -auth "$XAUTHORITY" 3>"$folder/display" \
  >"$folder/server.log" 2>&1 &
server=$!

# The number is written once the server accepts connections; a loaded
# machine may take a while.
for _ in $(seq 1 1200); do
  if grep -q '^[0-9][0-9]*$' "$folder/display" 2>/dev/null; then break; fi
  if ! kill -0 "$server" 2>/dev/null; then
    echo "with-xvfb: Xvfb ended before it took a display:" >&2
    cat "$folder/server.log" >&2
    exit 1
  fi
  sleep 0.1
done
number=$(head -n1 "$folder/display")
if [ -z "$number" ]; then
  echo "with-xvfb: Xvfb took no display within 120 s" >&2
  exit 1
fi
xauth -q -f "$XAUTHORITY" add ":$number" . "$cookie"
export DISPLAY=":$number"

# In the background, so that a TERM from ctest's time-out is taken at once.
"$@" &
test=$!
wait "$test"
code=$?
test=
exit "$code"
